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
// Toward the bridge, datagrams that waited longer than the delay budget
// (MAX_QUEUE_DELAY unless the configuration lifts it) since the kernel
// received them, or since the relay began for those that came while the
// shim dialled and greeted, are dropped unsent, oldest first (a game has
// moved on from them, and everything behind them would wait too): the
// sockets are read while the connection is slow, so that the wait happens
// in our queue and not in the sockets' buffers. A debug line at most once a
// second gives the count, and a last one the rest when the half ends.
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
#include "datagram/readiness.hpp"
#include "shim/config.hpp"
#include "ws/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmora_wsbridge::shim {

using UdpSocket = boost::asio::ip::udp::socket;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// What both halves share, owned by run_with_sockets (or by a test running
// one half), which outlives them: the bridge connection, the game client's
// two sockets and the ACE ports their datagrams are tagged with, the game
// client's latest source, the sending half's readiness set and its delay
// budget.
//
// The connection: the sending half queues data frames and writes them; the
// receiving half reads, and its pongs and its close go out ahead of the data
// not yet begun. The source is empty until the first datagram; the sending
// half writes it for every datagram before it is framed, the receiving half
// sends everything back to it. Both halves run on the one thread of the
// driver's executor and touch what they share only between their waits.
struct Relay {
  Relay(ws::Client& connection, UdpSocket& login_socket,
        UdpSocket& world_socket, std::uint16_t login_port,
        std::uint16_t world_port)
      : ws(connection),
        login(login_socket),
        world(world_socket),
        ace_login_port(login_port),
        ace_world_port(world_port),
        ready(login_socket.get_executor()) {}

  ws::Client& ws;
  UdpSocket& login;
  UdpSocket& world;
  std::uint16_t ace_login_port;
  std::uint16_t ace_world_port;
  std::optional<UdpEndpoint> source;
  datagram::Readiness ready;
  std::chrono::milliseconds max_queue_delay = MAX_QUEUE_DELAY;
};

[[nodiscard]] boost::asio::awaitable<Result<void>> forward_udp_to_ws(
    Relay& relay);

[[nodiscard]] boost::asio::awaitable<Result<void>> forward_ws_to_udp(
    Relay& relay);

// Takes a connection whose handshake is done; gives the outcome of the half
// that ended first, after logging it at debug level.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_with_sockets(
    std::unique_ptr<ws::Client> ws, Config config,
    std::shared_ptr<UdpSocket> login, std::shared_ptr<UdpSocket> world);

}  // namespace velmora_wsbridge::shim
