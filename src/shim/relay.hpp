// The datagram relay: the two halves that carry datagrams between the game
// client's UDP sockets and the bridge, and `run_with_sockets`, which runs
// them side by side until the first one ends.
//
// Both halves work in batches: every datagram queued on a UDP socket is
// taken with one receive call and each is framed as its own WebSocket
// message, all of them written with one gathered write; the bridge
// connection is read in large pieces and every whole message in them is
// sent on with one send call per socket. Nothing waits for more data.
//
// Toward the bridge, datagrams that waited longer than MAX_QUEUE_DELAY
// since the kernel received them are dropped unsent, oldest first (a game
// has moved on from them, and everything behind them would wait too): the
// sockets are read while the connection is slow, so that the wait happens
// in our queue and not in the sockets' buffers. A debug line at most once a
// second gives the count.
//
// forward_udp_to_ws ends only with an error ("udp recv login", "udp recv
// world", "ws send"), or with success when the bridge's close frame has been
// received and a write fails after it. forward_ws_to_udp ends with
// success when the bridge sends a close frame (whatever the connection does
// after it), otherwise with an error ("ws read", a stream that ends without
// a close frame among them, "non-binary ws frame
// is not part of the protocol", "decode ws frame", the allowlist error, "udp
// send_to …", "short udp write to …"). Either may be cancelled at any of its
// waits.
#pragma once

#include "base/error.hpp"
#include "shim/config.hpp"
#include "ws/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmora_wsbridge::shim {

// The longest a datagram from the game client waits for the bridge
// connection before it is dropped as late.
inline constexpr std::chrono::milliseconds MAX_QUEUE_DELAY{100};


using UdpSocket = boost::asio::ip::udp::socket;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// The game client's most recent UDP source address, on either socket; empty
// until the first datagram. Written by the UDP-to-bridge half for every
// datagram before it is framed, read by the bridge-to-UDP half as the
// destination of everything that goes back.
//
// Both halves run on the one thread of the driver's executor and touch the
// cell only between their waits, never across one: every access is already
// exclusive, so the cell needs no lock of its own.
struct ClientSourceCell {
  std::optional<UdpEndpoint> source;
};

// The two sides of the one bridge connection. The sending half queues data
// frames and writes them; the receiving half reads, and queues the pongs and
// the close answer, which go out ahead of the data not yet begun.
struct WsSendHalf {
  std::shared_ptr<ws::Client> ws;
};
struct WsReceiveHalf {
  std::shared_ptr<ws::Client> ws;
};

[[nodiscard]] boost::asio::awaitable<Result<void>> forward_udp_to_ws(
    WsSendHalf ws, std::shared_ptr<UdpSocket> login,
    std::shared_ptr<UdpSocket> world, std::shared_ptr<ClientSourceCell> cell,
    std::uint16_t ace_login_port, std::uint16_t ace_world_port);

[[nodiscard]] boost::asio::awaitable<Result<void>> forward_ws_to_udp(
    WsReceiveHalf ws, std::shared_ptr<UdpSocket> login,
    std::shared_ptr<UdpSocket> world, std::shared_ptr<ClientSourceCell> cell,
    std::uint16_t ace_login_port, std::uint16_t ace_world_port);

// Takes a connection whose handshake is done; gives the outcome of the half
// that ended first, after logging it at debug level.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_with_sockets(
    std::unique_ptr<ws::Client> ws, Config config,
    std::shared_ptr<UdpSocket> login, std::shared_ptr<UdpSocket> world);

}  // namespace velmora_wsbridge::shim
