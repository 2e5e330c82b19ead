#include "shim/relay.hpp"

#include "net/endpoint_text.hpp"
#include "frame/frame.hpp"
#include "base/log.hpp"
#include "shim/log_target.hpp"
#include "base/text.hpp"
#include "datagram/udp.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <random>
#include <span>
#include <utility>

namespace velmora_wsbridge::shim {

namespace asio = boost::asio;
using token = asio::as_tuple_t<asio::use_awaitable_t<>>;
using boost::system::error_code;
using log::Level;
using ws::truncated_message_error;
using ws::ws_client_error;

namespace {

// Datagrams taken per batch (half of them per socket at most), and sent
// per call on one socket.
constexpr std::size_t BATCH_DATAGRAMS = 64;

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

// Which UDP sockets have datagrams waiting, from readiness waits kept
// pending between passes (a wait takes nothing off a socket, so no datagram
// is ever lost to a cancelled operation), whether the bridge connection
// takes more after a write it cut short, and a wake-up for the writer when
// a control frame could not go out at once.
//
// Shared by the half and the waits' handlers, so that a wait still pending
// when the half is dropped completes into a live object. (Not a net::Wake: a
// socket's completion resumes the half right there, with no timer to arm
// and no further pass through the event loop per batch.)
class Readiness : public std::enable_shared_from_this<Readiness> {
 public:
  struct Side {
    UdpSocket* socket = nullptr;
    bool armed = false;  // a wait is pending
    bool ready = false;  // datagrams may be queued (or the wait failed)
    error_code ec;
  };

  Readiness(UdpSocket& login, UdpSocket& world)
      : ex_(login.get_executor()) {
    sides_[0].socket = &login;
    sides_[1].socket = &world;
  }

  Side& side(std::size_t i) { return sides_[i]; }

  // Waits for the bridge connection to take more, unless a wait is pending.
  void arm_write(ws::Client::tcp_socket& socket) {
    if (write_.armed) return;
    write_.armed = true;
    write_.ready = false;
    socket.async_wait(ws::Client::tcp_socket::wait_write,
                      [self = shared_from_this()](error_code ec) {
                        Side& w = self->write_;
                        w.armed = false;
                        w.ready = true;
                        w.ec = ec;
                        self->wake({}, /*inline_ok=*/true);
                      });
  }
  // A write wait is pending: the connection took less than it was given.
  [[nodiscard]] bool write_blocked() const { return write_.armed; }
  // The connection takes more (or its wait failed: `ec`); taken here.
  [[nodiscard]] std::optional<error_code> take_writable() {
    if (!write_.ready) return std::nullopt;
    write_.ready = false;
    return write_.ec;
  }

  // Waits for side `i` to become readable, unless a wait is pending.
  void arm(std::size_t i) {
    Side& side = sides_[i];
    if (side.armed) return;
    side.armed = true;
    side.ready = false;
    side.socket->async_wait(
        UdpSocket::wait_read,
        [self = shared_from_this(), i](error_code ec) {
          Side& s = self->sides_[i];
          s.armed = false;
          s.ready = true;
          s.ec = ec;
          self->wake({}, /*inline_ok=*/true);
        });
  }

  // From the other half: the bridge connection has a control frame waiting.
  void notify() {
    notified_ = true;
    wake({}, /*inline_ok=*/false);
  }

  // Something to do: a side ready, or a notification (taken here).
  bool take_work() {
    const bool notified = notified_;
    notified_ = false;
    return notified || sides_[0].ready || sides_[1].ready || write_.ready;
  }

  // Completes when a side becomes ready or a notification comes, or with
  // operation_aborted when the waiting half is cancelled.
  template <class Token>
  auto async_wait_any(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          // (swap, not assignment: Asio 1.81's move assignment of
          // any_completion_handler recurses without end)
          Waiter(std::move(handler)).swap(waiter_);
          // The type-erased handler carries the cancellation slot on.
          auto slot = waiter_.get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type) {
              wake(asio::error::operation_aborted, /*inline_ok=*/false);
            });
          }
        },
        token);
  }

 private:
  void wake(error_code ec, bool inline_ok) {
    if (!waiter_) return;
    Waiter waiter;
    waiter.swap(waiter_);
    waiter.get_cancellation_slot().clear();
    if (inline_ok) {
      // Already inside a completion on the half's own thread: resume it now.
      std::move(waiter)(ec);
    } else {
      asio::post(ex_, [waiter = std::move(waiter), ec]() mutable {
        std::move(waiter)(ec);
      });
    }
  }

  using Waiter = asio::any_completion_handler<void(error_code)>;

  asio::any_io_executor ex_;
  std::array<Side, 2> sides_;
  Side write_;  // the bridge connection's (socket unused)
  bool notified_ = false;
  Waiter waiter_;
};

// The batch's slots: each datagram lands behind room for the longest frame
// header and its port, so its frame (header, port, masked datagram) is built
// where it landed, then copied once into the connection's write queue. A
// datagram longer than MAX_PACKET_BYTES is cut to it by the receive and the
// rest is lost.
constexpr std::size_t HEADER_ROOM = 8;  // a header for <= 65535 bytes
constexpr std::size_t SLOT_ROOM = HEADER_ROOM + frame::PORT_PREFIX_BYTES;

// Builds slot `i`'s frame in place and gives it.
std::span<const std::uint8_t> frame_in_place(datagram::Intake& intake,
                                             std::size_t i,
                                             std::uint16_t ace_port,
                                             ws::MaskKey key) {
  std::uint8_t* base = intake.slot(i).data();
  const std::size_t payload = frame::PORT_PREFIX_BYTES + intake.size(i);
  const std::size_t header = ws::header_size(payload);
  std::uint8_t* start = base + HEADER_ROOM - header;
  ws::write_header(std::span(start, header), ws::Opcode::binary, true, payload,
                   key);
  frame::put_port(std::span<std::uint8_t, frame::PORT_PREFIX_BYTES>(
                      base + HEADER_ROOM, frame::PORT_PREFIX_BYTES),
                  ace_port);
  ws::mask(std::span(base + HEADER_ROOM, payload), key);
  return {start, header + payload};
}

// The debug line for datagrams dropped before the bridge connection took
// them: at most one a second, with the count since the last one.
class DropReport {
 public:
  void maybe_log(const ws::Client& client, ws::Stamp now) {
    const std::uint64_t dropped = client.dropped();
    if (dropped == reported_ || now - last_ < REPORT_INTERVAL) return;
    if (log::enabled(Level::debug)) {
      log::write(Level::debug, LOG_TARGET,
                 text::cat("udp→ws dropped ", dropped - reported_,
                           " datagrams that waited over ",
                           MAX_QUEUE_DELAY.count(),
                           " ms for the bridge connection"));
    }
    reported_ = dropped;
    last_ = now;
  }

 private:
  static constexpr std::chrono::seconds REPORT_INTERVAL{1};
  std::uint64_t reported_ = 0;
  ws::Stamp last_{};
};

// Queues one datagram's frame: with no room left, the oldest frames not
// begun make way for it, the late ones first; the newest are kept.
// Once the connection is closing nothing is queued.
void queue_datagram(ws::Client& client, std::span<const std::uint8_t> frame,
                    ws::Stamp received) {
  if (client.queue_data(frame, received) || client.closing()) return;
  const ws::Stamp now = std::chrono::steady_clock::now();
  client.drop_late(now);
  while (!client.queue_data(frame, received)) {
    if (!client.drop_oldest(now)) return;  // nothing to make way: lost
  }
}

// Clears the connection's stall hook when the half ends.
struct StallHookScope {
  ws::Client& client;
  ~StallHookScope() { client.on_write_stalled(nullptr); }
};

// The datagrams of one read of the bridge connection bound for one UDP
// socket, sent with one call (more when the socket cannot take them all).
class Outbox {
 public:
  bool full() const { return out_.full(); }
  bool empty() const { return out_.empty(); }
  void add(UdpEndpoint destination, std::span<const std::uint8_t> payload) {
    out_.add(payload, destination);
  }

  // Sends every datagram in order, waiting for the socket when it is full.
  asio::awaitable<Result<void>> send(UdpSocket& socket, std::uint16_t port) {
    for (;;) {
      const std::size_t from = out_.first_unsent();
      const datagram::Outbox::Sent sent = out_.send(socket);
      for (std::size_t k = from; k < from + sent.count; ++k) {
        const std::span<const std::uint8_t> payload = out_.payload(k);
        if (out_.sent_size(k) != payload.size()) {
          Error error(text::cat("short udp write to ",
                                net::endpoint_text(out_.destination(k)), ": ",
                                out_.sent_size(k), "/", payload.size(),
                                " bytes"));
          out_.clear();
          co_return error;
        }
        if (log::enabled(Level::trace)) {
          log::write(Level::trace, LOG_TARGET,
                     text::cat("ws→udp ", payload.size(), " bytes → ",
                               net::endpoint_text(out_.destination(k)), " via :",
                               port));
        }
      }
      if (!sent.error) break;
      error_code ec = sent.error;
      if (ec == asio::error::would_block) {
        ec = co_await datagram::wait_writable(socket);
        if (!ec) continue;
      }
      Error error = system_error(ec).context(
          text::cat("udp send_to ",
                    net::endpoint_text(out_.destination(out_.first_unsent())),
                    " via :", port));
      out_.clear();
      co_return error;
    }
    out_.clear();
    co_return Result<void>();
  }

 private:
  datagram::Outbox out_{BATCH_DATAGRAMS};
};

// Both sockets' outboxes.
struct Outboxes {
  Outbox login;
  Outbox world;
  UdpSocket& login_socket;
  UdpSocket& world_socket;
  std::uint16_t login_port;
  std::uint16_t world_port;
};

asio::awaitable<Result<void>> send_outboxes(Outboxes& out) {
  if (!out.login.empty()) {
    auto sent = co_await out.login.send(out.login_socket, out.login_port);
    if (!sent) co_return sent;
  }
  if (!out.world.empty()) {
    auto sent = co_await out.world.send(out.world_socket, out.world_port);
    if (!sent) co_return sent;
  }
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> forward_udp_to_ws(
    WsSendHalf ws, std::shared_ptr<UdpSocket> login,
    std::shared_ptr<UdpSocket> world, std::shared_ptr<ClientSourceCell> cell,
    std::uint16_t ace_login_port, std::uint16_t ace_world_port) {
  ws::Client& client = *ws.ws;
  for (UdpSocket* socket : {login.get(), world.get()}) {
    error_code ignored;
    socket->non_blocking(true, ignored);
  }
  const std::array<std::uint16_t, 2> ace_ports{ace_login_port, ace_world_port};
  const std::array<const char*, 2> recv_context{"udp recv login",
                                                "udp recv world"};
  // The batch's slots are allocated once, when the half starts.
  datagram::Intake intake(BATCH_DATAGRAMS, SLOT_ROOM, frame::MAX_PACKET_BYTES);
  auto ready = std::make_shared<Readiness>(*login, *world);
  ready->arm(0);
  ready->arm(1);
  client.on_write_stalled([ready] { ready->notify(); });
  const StallHookScope hook_scope{client};
  for (UdpSocket* socket : {login.get(), world.get()}) {
    (void)datagram::stamp_arrivals(*socket);  // without it: the time of reading
  }
  client.set_max_delay(MAX_QUEUE_DELAY);

  // A write that fails once the bridge's close has been received is the
  // end of a normal close, not a failure.
  const auto send_failed = [&client](error_code ec) -> Result<void> {
    if (client.close_received()) return Result<void>();
    return ws_client_error(ec).context("ws send");
  };

  auto ex = co_await asio::this_coro::executor;
  CoinFlip flip;
  DropReport report;
  for (;;) {
    if (client.closing()) {
      // The connection is closing: nothing more is sent. The other half
      // ends the relay.
      asio::steady_timer never(ex);
      never.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await never.async_wait(token{});
      co_return system_error(ec).context("udp recv");
    }
    if (!ready->take_work()) {
      auto [ec] = co_await ready->async_wait_any(token{});
      if (ec) co_return system_error(ec).context("udp recv");  // cancelled
      continue;
    }
    if (const auto writable = ready->take_writable(); writable && *writable) {
      co_return send_failed(*writable);
    }

    // The sockets are read whether or not the bridge connection takes
    // more: while it is slow the datagrams wait in our queue, where the late
    // ones are dropped oldest first, not in the sockets' buffers, where the
    // newest would be.
    // Each socket takes at most half the batch, the first one tried chosen
    // at random: neither is served exclusively while both are busy.
    std::size_t used = 0;
    bool took = false;
    const bool login_first = flip();
    for (std::size_t i : {login_first ? 0u : 1u, login_first ? 1u : 0u}) {
      Readiness::Side& side = ready->side(i);
      if (!side.ready) continue;
      if (side.ec) co_return system_error(side.ec).context(recv_context[i]);
      const std::size_t room = BATCH_DATAGRAMS / 2;
      auto got = intake.receive(*side.socket, used, room);
      if (!got) co_return system_error(got.error()).context(recv_context[i]);
      // Fewer than asked for: the socket has nothing more queued.
      if (*got < room) ready->arm(i);
      took = took || *got > 0;
      for (std::size_t k = used; k < used + *got; ++k) {
        // The latest source on either socket is where everything goes back
        // to; it is written before the datagram is framed.
        cell->source = intake.source(k);
        queue_datagram(client, frame_in_place(intake, k, ace_ports[i],
                                              client.next_key()),
                       intake.received(k));
        if (log::enabled(Level::trace)) {
          log::write(Level::trace, LOG_TARGET,
                     text::cat("udp→ws ", intake.size(k), " bytes ← ",
                               net::endpoint_text(*cell->source), " via :",
                               ace_ports[i]));
        }
      }
      used += *got;
    }
    // A write cut short waits for the connection to take more; until then
    // the queue only sheds what is late.
    if (!ready->write_blocked()) {
      if (auto flushed = client.flush(); flushed) {
        co_return send_failed(flushed);
      }
    } else if (took) {
      client.drop_late(std::chrono::steady_clock::now());
    }
    if (client.write_pending()) ready->arm_write(client.socket());
    if (client.dropped() != 0) {
      report.maybe_log(client, std::chrono::steady_clock::now());
    }
    if (!client.write_pending() && took) {
      // Let the other half and the sockets' waits run before the next
      // batch: a busy socket must not hold the thread.
      co_await asio::post(ex, token{});
    }
  }
}

asio::awaitable<Result<void>> forward_ws_to_udp(
    WsReceiveHalf ws, std::shared_ptr<UdpSocket> login,
    std::shared_ptr<UdpSocket> world, std::shared_ptr<ClientSourceCell> cell,
    std::uint16_t ace_login_port, std::uint16_t ace_world_port) {
  ws::Client& client = *ws.ws;
  for (UdpSocket* socket : {login.get(), world.get()}) {
    error_code ignored;
    socket->non_blocking(true, ignored);
  }
  // The datagrams of the bytes read so far, per socket; they point into the
  // connection's read buffer and are sent before it is read into again.
  Outboxes out{{}, {}, *login, *world, ace_login_port, ace_world_port};

  for (;;) {
    const ws::Event event = client.next();
    switch (event.kind) {
      case ws::EventKind::need_more: {
        auto sending = send_outboxes(out);
        auto sent = co_await std::move(sending);
        if (!sent) co_return sent;
        auto read_ec = co_await client.read_some();
        if (read_ec == asio::error::eof) {
          // A stream cut inside a frame or a fragmented message has lost
          // data. Even between messages, an end without a close frame is a
          // bridge that crashed or a path that broke, not a normal close.
          if (client.mid_message()) {
            co_return truncated_message_error(read_ec).context("ws read");
          }
          co_return Error("the bridge closed the connection without a close "
                          "frame")
              .context("ws read");
        }
        if (read_ec) co_return ws_client_error(read_ec).context("ws read");
        continue;
      }
      case ws::EventKind::ping:
        // Answered ahead of any data still waiting to go out.
        client.queue_control(ws::make_pong(event.payload, client.next_key()));
        continue;
      case ws::EventKind::pong:
        continue;
      case ws::EventKind::close: {
        // What came before the close is still delivered.
        auto sending = send_outboxes(out);
        auto sent = co_await std::move(sending);
        if (log::enabled(Level::debug)) {
          log::write(Level::debug, LOG_TARGET, "ws closed by peer");
        }
        client.answer_close(event.close_code);
        co_await client.finish_closing();
        if (!sent) co_return sent;
        co_return Result<void>();
      }
      case ws::EventKind::error: {
        auto sending = send_outboxes(out);
        auto sent = co_await std::move(sending);
        const error_code ec = event.error;
        client.fail(ec);
        co_await client.finish_closing();
        if (!sent) co_return sent;
        co_return ws_client_error(ec).context("ws read");
      }
      case ws::EventKind::text: {
        auto sending = send_outboxes(out);
        auto sent = co_await std::move(sending);
        if (!sent) co_return sent;
        co_return Error("non-binary ws frame is not part of the protocol");
      }
      case ws::EventKind::binary:
        break;
    }

    auto decoded = frame::decode_frame(event.payload);
    if (!decoded) {
      auto sending = send_outboxes(out);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent;
      co_return std::move(decoded).error().context("decode ws frame");
    }
    const std::uint16_t port = decoded->port;
    const std::span<const std::uint8_t> payload = decoded->payload;

    Outbox* outbox = nullptr;
    if (port == ace_login_port) {
      outbox = &out.login;
    } else if (port == ace_world_port) {
      outbox = &out.world;
    } else {
      auto sending = send_outboxes(out);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent;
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
    outbox->add(*cell->source, payload);
    // A message assembled in the reader lasts only until the next event;
    // a full outbox has no room for more.
    if (event.assembled || outbox->full()) {
      auto sending = send_outboxes(out);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent;
    }
  }
}

asio::awaitable<Result<void>> run_with_sockets(
    std::unique_ptr<ws::Client> ws, Config config,
    std::shared_ptr<UdpSocket> login, std::shared_ptr<UdpSocket> world) {
  // Split: both halves share the one connection, one reading and one
  // writing.
  std::shared_ptr<ws::Client> client(std::move(ws));
  auto cell = std::make_shared<ClientSourceCell>();

  // The first half to finish ends the relay; the other is cancelled at its
  // wait. Each half is resumed by its own completions, so a busy half cannot
  // starve the other.
  // (Each half is created in a statement of its own: g++ 12 destroys
  // temporaries twice in a full expression that holds a co_await.)
  using namespace asio::experimental::awaitable_operators;
  auto ws_to_udp = forward_ws_to_udp(WsReceiveHalf{client}, login, world, cell,
                                     config.ace_login_port,
                                     config.ace_world_port);
  auto udp_to_ws = forward_udp_to_ws(WsSendHalf{client}, login, world, cell,
                                     config.ace_login_port,
                                     config.ace_world_port);
  auto finished = co_await (std::move(ws_to_udp) || std::move(udp_to_ws));

  const bool ws_half = finished.index() == 0;
  Result<void> outcome = ws_half ? std::move(std::get<0>(finished))
                                 : std::move(std::get<1>(finished));
  // A write can fail because the bridge sent its close and dropped the
  // connection before the reading half saw the close: that is a normal end.
  if (!ws_half && !outcome && client->drain_for_close()) {
    outcome = Result<void>();
  }
  if (log::enabled(Level::debug)) {
    log::write(Level::debug, LOG_TARGET,
               (ws_half ? "ws→udp half exited: " : "udp→ws half exited: ") +
                   debug_outcome(outcome));
  }
  co_return outcome;
}

}  // namespace velmora_wsbridge::shim
