#include "shim/relay.hpp"

#include "frame/frame.hpp"
#include "log.hpp"
#include "endpoint_text.hpp"
#include "shim/log_target.hpp"
#include "text.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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
using ws::truncated_message_error;
using ws::ws_client_error;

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

// Both sockets' receives, kept pending from one pass of the UDP-to-bridge
// half to the next. A receive is never cancelled while the relay runs: one
// that lost the race to the other socket keeps its datagram (or its place in
// the queue) for the next pass, so nothing is taken off a socket and lost.
//
// Each datagram is received two bytes into its socket's buffer, behind room
// for its port, so the frame is built where the datagram landed: no copy and
// no allocation per datagram. A datagram longer than MAX_PACKET_BYTES is cut
// to it by the receive and the rest is lost.
//
// Shared by the half and the receives' handlers, so that a receive still
// pending when the half is dropped completes into a live buffer.
class UdpIntake : public std::enable_shared_from_this<UdpIntake> {
 public:
  struct Side {
    UdpSocket* socket = nullptr;
    std::uint16_t ace_port = 0;
    const char* recv_context = "";
    std::vector<std::uint8_t> frame =
        std::vector<std::uint8_t>(frame::MAX_FRAME_BYTES);
    UdpEndpoint source;
    bool done = false;  // a receive has completed and is not handled yet
    boost::system::error_code ec;
    std::size_t size = 0;
  };

  UdpIntake(UdpSocket& login, std::uint16_t ace_login_port, UdpSocket& world,
            std::uint16_t ace_world_port) {
    sides_[0].socket = &login;
    sides_[0].ace_port = ace_login_port;
    sides_[0].recv_context = "udp recv login";
    sides_[1].socket = &world;
    sides_[1].ace_port = ace_world_port;
    sides_[1].recv_context = "udp recv world";
  }

  // Starts the next receive on side `i` (its buffer is free again).
  void arm(std::size_t i) {
    Side& side = sides_[i];
    side.socket->async_receive_from(
        net::buffer(side.frame.data() + frame::PORT_PREFIX_BYTES,
                    frame::MAX_PACKET_BYTES),
        side.source,
        [self = shared_from_this(), i](boost::system::error_code ec,
                                       std::size_t n) {
          self->completed(i, ec, n);
        });
  }

  // A side whose receive has completed, the first one tried chosen at
  // random: neither socket is served exclusively while both are busy.
  Side* take(bool login_first) {
    for (std::size_t i : {login_first ? 0u : 1u, login_first ? 1u : 0u}) {
      if (sides_[i].done) {
        sides_[i].done = false;
        return &sides_[i];
      }
    }
    return nullptr;
  }

  std::size_t index_of(const Side& side) const {
    return &side == &sides_[0] ? 0 : 1;
  }

  // Completes when a receive completes (at once if one already has), or
  // with operation_aborted when the waiting half is cancelled.
  template <class Token>
  auto async_wait_any(Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          // (swap, not assignment: Asio 1.81's move assignment of
          // any_completion_handler recurses without end)
          Waiter(std::move(handler)).swap(waiter_);
          // The type-erased handler carries the cancellation slot on.
          auto slot = waiter_.get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([this](net::cancellation_type) {
              wake(net::error::operation_aborted, /*inline_ok=*/false);
            });
          }
        },
        token);
  }

 private:
  void completed(std::size_t i, boost::system::error_code ec, std::size_t n) {
    Side& side = sides_[i];
    side.done = true;
    side.ec = ec;
    side.size = n;
    wake({}, /*inline_ok=*/true);
  }

  void wake(boost::system::error_code ec, bool inline_ok) {
    if (!waiter_) return;
    Waiter waiter;
    waiter.swap(waiter_);
    waiter.get_cancellation_slot().clear();
    if (inline_ok) {
      // Already inside a completion on the half's own thread: resume it now.
      std::move(waiter)(ec);
    } else {
      net::post(sides_[0].socket->get_executor(),
                [waiter = std::move(waiter), ec]() mutable {
        std::move(waiter)(ec);
      });
    }
  }

  using Waiter = net::any_completion_handler<void(boost::system::error_code)>;

  std::array<Side, 2> sides_;
  Waiter waiter_;
};

}  // namespace

net::awaitable<Result<void>> forward_udp_to_ws(
    WsSendHalf ws, std::shared_ptr<UdpSocket> login,
    std::shared_ptr<UdpSocket> world, std::shared_ptr<ClientSourceCell> cell,
    std::uint16_t ace_login_port, std::uint16_t ace_world_port) {
  // Both receive buffers are allocated once, when the half starts.
  auto intake = std::make_shared<UdpIntake>(*login, ace_login_port, *world,
                                            ace_world_port);
  intake->arm(0);
  intake->arm(1);

  CoinFlip flip;
  for (;;) {
    UdpIntake::Side* got = intake->take(flip());
    if (got == nullptr) {
      auto [ec] = co_await intake->async_wait_any(token{});
      if (ec) co_return system_error(ec).context("udp recv");  // cancelled
      continue;
    }
    if (got->ec) co_return system_error(got->ec).context(got->recv_context);
    const std::size_t n = got->size;

    // The latest source on either socket is where everything goes back to;
    // it is written before the datagram is framed and sent.
    cell->source = got->source;

    frame::put_port(std::span(got->frame).first<frame::PORT_PREFIX_BYTES>(),
                    got->ace_port);
    auto [ec, written] = co_await ws.ws->async_write(
        net::buffer(got->frame.data(), frame::PORT_PREFIX_BYTES + n), token{});
    if (ec) co_return ws_client_error(ec).context("ws send");

    if (log::enabled(Level::trace)) {
      log::write(Level::trace, LOG_TARGET,
                 text::cat("udp→ws ", n, " bytes ← ", endpoint_text(got->source),
                           " via :", got->ace_port));
    }
    // Sent and flushed: the buffer takes the socket's next datagram.
    intake->arm(intake->index_of(*got));
  }
}

net::awaitable<Result<void>> forward_ws_to_udp(
    WsReceiveHalf ws, std::shared_ptr<UdpSocket> login,
    std::shared_ptr<UdpSocket> world, std::shared_ptr<ClientSourceCell> cell,
    std::uint16_t ace_login_port, std::uint16_t ace_world_port) {
  // Sends are tried without blocking first (see below).
  for (UdpSocket* socket : {login.get(), world.get()}) {
    boost::system::error_code ec;
    socket->non_blocking(true, ec);
  }
  // A close frame from the bridge ends the relay normally, whatever the
  // connection does afterwards: a bridge that closes its socket at once
  // makes the reply or the wait for its TCP close fail, not the close.
  auto close_received = std::make_shared<bool>(false);
  ws.ws->control_callback(
      [close_received](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) *close_received = true;
      });
  beast::flat_buffer buffer;
  buffer.reserve(frame::MAX_FRAME_BYTES);
  for (;;) {
    buffer.clear();
    // Beast answers pings and the closing handshake inside the read, and
    // hands back only whole data messages.
    auto [read_ec, size] = co_await ws.ws->async_read(buffer, token{});
    if (read_ec == websocket::error::closed || (read_ec && *close_received)) {
      if (log::enabled(Level::debug)) {
        log::write(Level::debug, LOG_TARGET, "ws closed by peer");
      }
      co_return Result<void>();
    }
    if (read_ec == net::error::eof) {
      // A clean end only between messages: a stream cut inside a frame or
      // a fragmented message has lost data.
      if (ws.ws->next_layer().mid_message()) {
        co_return truncated_message_error(read_ec).context("ws read");
      }
      co_return Result<void>();
    }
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

    // The payload goes out straight from the received message, at once when
    // the socket can take it, else once it can.
    boost::system::error_code send_ec;
    std::size_t sent = socket->send_to(
        net::buffer(payload.data(), payload.size()), destination, 0, send_ec);
    if (send_ec == net::error::would_block || send_ec == net::error::try_again) {
      auto [ec, n] = co_await socket->async_send_to(
          net::buffer(payload.data(), payload.size()), destination, token{});
      send_ec = ec;
      sent = n;
    }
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
