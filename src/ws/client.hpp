// The shim's WebSocket connection to the bridge (`Client`: the connection in
// the client role, ws/connection.hpp) and the waits the shim's coroutines
// make on it; the connection's state is the connection's alone.
//
// `read_some`: once `next` gave need_more, waits for the socket (unless the
// last read filled the buffer, when more may be there already) and reads
// what it holds. `write_all` writes everything queued, waiting for the
// socket as it fills; `write_whole` then writes one frame of any size (the
// hello's). `finish_closing`, once our close is queued: sends what is
// queued, waits at most CLOSING_HANDSHAKE_WAIT for the bridge to close TCP
// (reading and dropping what it sends meanwhile), then closes the socket.
#pragma once

#include "ws/connection.hpp"
#include "ws/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <span>

namespace velmora_wsbridge::ws {

using Client = Connection<Role::client>;

// The end of the stream as boost::asio::error::eof.
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> read_some(
    Client& client);
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_all(
    Client& client);
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_whole(
    Client& client, std::span<const std::uint8_t> frame);
[[nodiscard]] boost::asio::awaitable<void> finish_closing(Client& client);

}  // namespace velmora_wsbridge::ws
