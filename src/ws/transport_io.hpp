// Waiting reads and writes through a connection's transport, for the steps
// that wait in a coroutine (the HTTP upgrade, the hello): `read_some` reads
// what the socket holds, waiting for it only when nothing is there;
// `write_all` writes every byte (and whatever the transport held back),
// waiting for the socket as it fills.
#pragma once

#include "ws/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora_wsbridge::ws {

// Gives the bytes read into `into` (at least one), or the error (the end of
// the stream as eof).
template <class Socket>
boost::asio::awaitable<IoResult> read_some(Transport& transport,
                                           Socket& socket,
                                           std::span<std::uint8_t> into) {
  using token = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  for (;;) {
    const IoResult got = transport.read(socket.native_handle(), into);
    if (!would_block(got.error)) co_return got;
    auto [ec] = co_await socket.async_wait(
        boost::asio::socket_base::wait_read, token{});
    if (ec) co_return IoResult{0, ec};
  }
}

template <class Socket>
boost::asio::awaitable<boost::system::error_code> write_all(
    Transport& transport, Socket& socket, std::string_view bytes) {
  using token = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  while (!bytes.empty() || transport.write_pending()) {
    const iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    const IoResult put = transport.write(
        socket.native_handle(), std::span(&piece, bytes.empty() ? 0 : 1));
    if (put.error && !would_block(put.error)) co_return put.error;
    bytes.remove_prefix(put.bytes);
    if (bytes.empty() && !transport.write_pending()) break;
    auto [ec] = co_await socket.async_wait(
        boost::asio::socket_base::wait_write, token{});
    if (ec) co_return ec;
  }
  co_return boost::system::error_code();
}

}  // namespace velmora_wsbridge::ws
