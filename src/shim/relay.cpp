#include "shim/relay.hpp"

#include "frame/frame.hpp"
#include "log.hpp"
#include "shim/driver.hpp"
#include "shim/endpoint_text.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace velmora_wsbridge::shim {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using token = net::as_tuple_t<net::use_awaitable_t<>>;
using log::Level;

namespace {

// A cheap random bit source for which socket is tried first: neither socket
// may be served exclusively while both are busy.
class CoinFlip {
 public:
  CoinFlip() : state_(std::random_device{}() | 1u) {}
  bool operator()() {
    // xorshift32
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return (state_ & 1u) != 0;
  }

 private:
  std::uint32_t state_;
};

struct UdpSide {
  UdpSocket* socket;
  std::uint16_t ace_port;
  const char* recv_context;
  std::uint8_t* frame;  // port prefix, then room for the largest datagram
};

}  // namespace

net::awaitable<Result<void>> forward_udp_to_ws(
    WsSendHalf ws, std::shared_ptr<UdpSocket> login,
    std::shared_ptr<UdpSocket> world, std::shared_ptr<ClientSourceCell> cell,
    std::uint16_t ace_login_port, std::uint16_t ace_world_port) {
  // One buffer per socket, allocated once. Each datagram is received two bytes
  // in, behind room for its port, so the frame is built where the datagram
  // landed: no copy, no allocation per datagram. A datagram longer than
  // MAX_PACKET_BYTES is cut to it by the receive and the rest is lost.
  std::vector<std::uint8_t> buffers(2 * frame::MAX_FRAME_BYTES);
  const std::array<UdpSide, 2> sides{{
      {login.get(), ace_login_port, "udp recv login", buffers.data()},
      {world.get(), ace_world_port, "udp recv world",
       buffers.data() + frame::MAX_FRAME_BYTES},
  }};

  // Datagrams are taken with non-blocking receives after a readiness wait:
  // a readiness wait that loses the race to the other socket is cancelled
  // without taking anything off its socket, where a cancelled receive might
  // already have taken its datagram and lost it.
  for (const UdpSide& side : sides) {
    boost::system::error_code ec;
    side.socket->non_blocking(true, ec);
    if (ec) co_return system_error(ec).context(side.recv_context);
  }

  CoinFlip flip;
  UdpEndpoint source;
  for (;;) {
    const UdpSide* got = nullptr;
    std::size_t n = 0;
    const std::size_t first = flip() ? 1 : 0;
    for (std::size_t i = 0; i < 2 && got == nullptr; ++i) {
      const UdpSide& side = sides[(first + i) % 2];
      boost::system::error_code ec;
      n = side.socket->receive_from(
          net::buffer(side.frame + frame::PORT_PREFIX_BYTES,
                      frame::MAX_PACKET_BYTES),
          source, 0, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        continue;
      }
      if (ec) co_return system_error(ec).context(side.recv_context);
      got = &side;
    }

    if (got == nullptr) {
      // Both queues are empty: sleep until either socket is readable.
      using namespace net::experimental::awaitable_operators;
      // (The operands are built in statements of their own: g++ 12
      // mishandles temporaries in a full expression that holds a co_await.)
      auto login_ready = login->async_wait(UdpSocket::wait_read, token{});
      auto world_ready = world->async_wait(UdpSocket::wait_read, token{});
      auto ready = co_await (std::move(login_ready) || std::move(world_ready));
      const std::size_t which = ready.index();
      const auto [ec] = which == 0 ? std::get<0>(ready) : std::get<1>(ready);
      if (ec) co_return system_error(ec).context(sides[which].recv_context);
      continue;
    }

    // The latest source on either socket is where everything goes back to;
    // it is written before the datagram is framed and sent.
    cell->source = source;

    got->frame[0] = static_cast<std::uint8_t>(got->ace_port >> 8);
    got->frame[1] = static_cast<std::uint8_t>(got->ace_port & 0xff);
    auto [ec, written] = co_await ws.ws->async_write(
        net::buffer(got->frame, frame::PORT_PREFIX_BYTES + n), token{});
    if (ec) co_return ws_client_error(ec).context("ws send");

    if (log::enabled(Level::trace)) {
      std::string line = text::cat("udp→ws ", n, " bytes ← ");
      append_endpoint(line, source.address(), source.port());
      line.append(text::cat(" via :", got->ace_port));
      log::write(Level::trace, LOG_TARGET, line);
    }
  }
}

net::awaitable<Result<void>> forward_ws_to_udp(
    WsReceiveHalf ws, std::shared_ptr<UdpSocket> login,
    std::shared_ptr<UdpSocket> world, std::shared_ptr<ClientSourceCell> cell,
    std::uint16_t ace_login_port, std::uint16_t ace_world_port) {
  beast::flat_buffer buffer;
  buffer.reserve(frame::MAX_FRAME_BYTES);
  for (;;) {
    buffer.clear();
    // Beast answers pings and the closing handshake inside the read, and
    // hands back only whole data messages.
    auto [read_ec, size] = co_await ws.ws->async_read(buffer, token{});
    if (read_ec == websocket::error::closed) {
      if (log::enabled(Level::debug)) {
        log::write(Level::debug, LOG_TARGET, "ws closed by peer");
      }
      co_return Result<void>();
    }
    if (read_ec == net::error::eof) co_return Result<void>();  // stream ended
    if (read_ec) co_return ws_client_error(read_ec).context("ws read");
    if (!ws.ws->got_binary()) {
      co_return Error("non-binary ws frame is not part of the protocol");
    }

    const auto bytes = std::span<const std::uint8_t>(
        static_cast<const std::uint8_t*>(buffer.data().data()), size);
    auto decoded = frame::decode_frame(bytes);
    if (!decoded) co_return std::move(decoded).error().context("decode ws frame");
    const std::uint16_t port = decoded->port;
    const std::span<const std::uint8_t> payload = decoded->payload;

    UdpSocket* socket = nullptr;
    if (port == ace_login_port) {
      socket = login.get();
    } else if (port == ace_world_port) {
      socket = world.get();
    } else {
      co_return Error(text::cat("ws frame source port ", port,
                                " not on allowlist (login=", ace_login_port,
                                ", world=", ace_world_port, ")"));
    }

    if (!cell->source) {
      if (log::enabled(Level::warn)) {
        log::write(Level::warn, LOG_TARGET,
                   text::cat("dropping ws frame port=", port, " (",
                             payload.size(),
                             " bytes): no velmora udp source seen yet"));
      }
      continue;
    }
    const UdpEndpoint destination = *cell->source;

    // The payload goes out straight from the received message.
    auto [send_ec, sent] = co_await socket->async_send_to(
        net::buffer(payload.data(), payload.size()), destination, token{});
    if (send_ec) {
      co_return system_error(send_ec).context(
          text::cat("udp send_to ", endpoint_text(destination), " via :", port));
    }
    if (sent != payload.size()) {
      co_return Error(text::cat("short udp write to ", endpoint_text(destination),
                                ": ", sent, "/", payload.size(), " bytes"));
    }
    if (log::enabled(Level::trace)) {
      log::write(Level::trace, LOG_TARGET,
                 text::cat("ws→udp ", sent, " bytes → ",
                           endpoint_text(destination), " via :", port));
    }
  }
}

net::awaitable<Result<void>> run_with_sockets(
    std::unique_ptr<WsStream> ws, Config config,
    std::shared_ptr<UdpSocket> login, std::shared_ptr<UdpSocket> world) {
  // Split: both halves share the one stream, one reading and one writing.
  std::shared_ptr<WsStream> stream(std::move(ws));
  stream->binary(true);
  auto cell = std::make_shared<ClientSourceCell>();

  // The first half to finish ends the relay; the other is cancelled at its
  // wait. Each half is resumed by its own completions, so a busy half cannot
  // starve the other.
  // (Each half is created in a statement of its own: g++ 12 destroys
  // temporaries twice in a full expression that holds a co_await.)
  using namespace net::experimental::awaitable_operators;
  auto ws_to_udp = forward_ws_to_udp(WsReceiveHalf{stream}, login, world, cell,
                                     config.ace_login_port,
                                     config.ace_world_port);
  auto udp_to_ws = forward_udp_to_ws(WsSendHalf{stream}, login, world, cell,
                                     config.ace_login_port,
                                     config.ace_world_port);
  auto finished = co_await (std::move(ws_to_udp) || std::move(udp_to_ws));

  const bool ws_half = finished.index() == 0;
  Result<void> outcome = ws_half ? std::move(std::get<0>(finished))
                                 : std::move(std::get<1>(finished));
  if (log::enabled(Level::debug)) {
    log::write(Level::debug, LOG_TARGET,
               (ws_half ? "ws→udp half exited: " : "udp→ws half exited: ") +
                   debug_outcome(outcome));
  }
  co_return outcome;
}

}  // namespace velmora_wsbridge::shim
