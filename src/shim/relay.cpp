#include "shim/relay.hpp"

#include "net/endpoint_text.hpp"
#include "frame/frame.hpp"
#include "base/log.hpp"
#include "shim/log_target.hpp"
#include "base/text.hpp"
#include "datagram/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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

// The sending half's slots in the relay's readiness set.
constexpr std::size_t LOGIN = 0;
constexpr std::size_t WORLD = 1;
constexpr std::size_t WRITABLE = 2;  // the bridge connection takes more

// Datagrams dropped before the bridge connection took them, and the debug
// line that gives their count: at most one a second, with the count since
// the last one, and one for the rest when the half ends, however it ends.
class LateDrops {
 public:
  explicit LateDrops(std::chrono::milliseconds budget) : budget_(budget) {}
  LateDrops(const LateDrops&) = delete;
  LateDrops& operator=(const LateDrops&) = delete;
  ~LateDrops() { report(); }

  // The delay budget's report of a frame dropped late.
  static void count(void* context, ws::FrameTag, ws::Outgoing::Waited) {
    ++static_cast<LateDrops*>(context)->dropped_;
  }

  void maybe_log(ws::Stamp now) {
    if (dropped_ == reported_ || now - last_ < REPORT_INTERVAL) return;
    report();
    last_ = now;
  }

 private:
  void report() {
    if (dropped_ == reported_) return;
    if (log::enabled(Level::debug)) {
      log::write(Level::debug, LOG_TARGET,
                 text::cat("udp→ws dropped ", dropped_ - reported_,
                           " datagrams that waited over ", budget_.count(),
                           " ms for the bridge connection"));
    }
    reported_ = dropped_;
  }

  static constexpr std::chrono::seconds REPORT_INTERVAL{1};
  std::chrono::milliseconds budget_;
  std::uint64_t dropped_ = 0;
  std::uint64_t reported_ = 0;
  ws::Stamp last_{};
};

// Queues one datagram's frame: with no room left, the oldest frames not
// begun make way for it, the late ones first; the newest are kept. Once the
// connection is closing nothing is queued.
void queue_datagram(ws::Client& client, std::uint16_t ace_port,
                    std::span<const std::uint8_t> datagram, ws::Stamp received,
                    LateDrops& late, const ws::Outgoing::Budget& budget) {
  if (client.queue_datagram(ace_port, datagram, received) ||
      client.close_queued()) {
    return;
  }
  const ws::Stamp now = std::chrono::steady_clock::now();
  client.drop_late(now, &late, budget);
  while (!client.queue_datagram(ace_port, datagram, received)) {
    if (!client.drop_oldest(now, &late, budget.on_late)) return;  // lost
  }
}

// Sends every datagram of `out` in order through `socket`, waiting for it
// when it is full; `out` is empty after.
asio::awaitable<Result<void>> send_all(datagram::Outbox& out,
                                       UdpSocket& socket, std::uint16_t port) {
  for (;;) {
    const std::size_t from = out.first_unsent();
    const datagram::Outbox::Sent sent = out.send(socket);
    for (std::size_t k = from; k < from + sent.count; ++k) {
      const std::span<const std::uint8_t> payload = out.payload(k);
      if (out.sent_size(k) != payload.size()) {
        Error error(text::cat("short udp write to ",
                              net::endpoint_text(out.destination(k)), ": ",
                              out.sent_size(k), "/", payload.size(),
                              " bytes"));
        out.clear();
        co_return error;
      }
      if (log::enabled(Level::trace)) {
        log::write(Level::trace, LOG_TARGET,
                   text::cat("ws→udp ", payload.size(), " bytes → ",
                             net::endpoint_text(out.destination(k)), " via :",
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
                  net::endpoint_text(out.destination(out.first_unsent())),
                  " via :", port));
    out.clear();
    co_return error;
  }
  out.clear();
  co_return Result<void>();
}

// The datagrams of the bytes read so far, per socket: views into the
// connection's read buffer, sent before it is read into again.
struct Deliveries {
  datagram::Outbox login{BATCH_DATAGRAMS};
  datagram::Outbox world{BATCH_DATAGRAMS};
};

asio::awaitable<Result<void>> deliver(Relay& relay, Deliveries& out) {
  if (!out.login.empty()) {
    auto sending = send_all(out.login, relay.login, relay.ace_login_port);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  if (!out.world.empty()) {
    auto sending = send_all(out.world, relay.world, relay.ace_world_port);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  co_return Result<void>();
}

// Where the reading half goes once the events of the bytes held are
// routed: read on, deliver and route on (a message assembled in the
// reader lasts only until the next event; a full outbox has no room for
// more), or end with `end` once what came before is delivered.
struct Routed {
  bool read_on = false;
  std::optional<Result<void>> end;
  bool peer_closed = false;  // the end is the bridge's close

  static Routed read() { return {true, std::nullopt, false}; }
  static Routed deliver() { return {false, std::nullopt, false}; }
  static Routed ending(Result<void> outcome, bool peer_closed = false) {
    return {false, std::move(outcome), peer_closed};
  }
};

// Takes the events of the bytes held into the outboxes, without waiting.
// Pings are answered by the connection itself; a close or a protocol error
// queues our close.
Routed route(Relay& relay, Deliveries& out) {
  ws::Client& client = relay.ws;
  for (;;) {
    const ws::Event event = client.next();
    switch (event.kind) {
      case ws::EventKind::need_more:
        return Routed::read();
      case ws::EventKind::ping:
      case ws::EventKind::pong:
        continue;
      case ws::EventKind::close:
        client.answer_close(event.close_code);
        return Routed::ending(Result<void>(), /*peer_closed=*/true);
      case ws::EventKind::error:
        client.fail(event.error);
        return Routed::ending(ws_client_error(event.error).context("ws read"));
      case ws::EventKind::text:
        return Routed::ending(
            Error("non-binary ws frame is not part of the protocol"));
      case ws::EventKind::binary:
        break;
    }

    auto decoded = frame::decode_frame(event.payload);
    if (!decoded) {
      return Routed::ending(
          std::move(decoded).error().context("decode ws frame"));
    }
    const std::uint16_t port = decoded->port;
    const std::span<const std::uint8_t> payload = decoded->payload;
    datagram::Outbox* outbox = port == relay.ace_login_port   ? &out.login
                               : port == relay.ace_world_port ? &out.world
                                                              : nullptr;
    if (outbox == nullptr) {
      return Routed::ending(Error(text::cat(
          "ws frame source port ", port, " not on allowlist (login=",
          relay.ace_login_port, ", world=", relay.ace_world_port, ")")));
    }
    if (!relay.source) {
      if (log::enabled(Level::warn)) {
        log::write(Level::warn, LOG_TARGET,
                   text::cat("dropping ws frame port=", port, " (",
                             payload.size(),
                             " bytes): no velmora udp source seen yet"));
      }
      continue;
    }
    outbox->add(payload, *relay.source);
    if (event.assembled || outbox->full()) return Routed::deliver();
  }
}

// A pong the sending half's writes have not taken along goes out now; one
// the connection cannot take at once wakes the sending half, which waits
// for the connection to take more.
void send_pongs(Relay& relay) {
  ws::Client& client = relay.ws;
  if (client.controls_waiting() == 0) return;
  // With data queued, the sending half's next write takes the pong along.
  if (!client.data_pending() && client.flush().error) return;
  if (client.write_pending()) relay.ready.nudge();
}

}  // namespace

asio::awaitable<Result<void>> forward_udp_to_ws(Relay& relay) {
  ws::Client& client = relay.ws;
  datagram::Readiness& ready = relay.ready;
  const std::array<UdpSocket*, 2> sockets{&relay.login, &relay.world};
  const std::array<std::uint16_t, 2> ace_ports{relay.ace_login_port,
                                               relay.ace_world_port};
  const std::array<const char*, 2> recv_context{"udp recv login",
                                                "udp recv world"};
  // The batch's slots are allocated once, when the half starts. A datagram
  // longer than MAX_PACKET_BYTES is cut to it by the receive and the rest is
  // lost.
  datagram::Intake intake(BATCH_DATAGRAMS, frame::MAX_PACKET_BYTES);
  for (const std::size_t i : {LOGIN, WORLD}) {
    ready.arm(i, *sockets[i], UdpSocket::wait_read);
    (void)datagram::stamp_arrivals(*sockets[i]);  // else: the time of reading
  }
  LateDrops late(relay.max_queue_delay);
  const ws::Outgoing::Budget budget{relay.max_queue_delay, &LateDrops::count};
  // A datagram that came while the shim was still dialling or greeting
  // waited for a connection that did not exist yet, not for a slow one: its
  // wait counts from here, so that it reaches the bridge however long the
  // dial took.
  const ws::Stamp relay_began = std::chrono::steady_clock::now();

  // A write that fails once the bridge's close has been received is the
  // end of a normal close, not a failure.
  const auto send_failed = [&client](error_code ec) -> Result<void> {
    if (client.close_received()) return Result<void>();
    return ws_client_error(ec).context("ws send");
  };

  auto ex = co_await asio::this_coro::executor;
  CoinFlip flip;
  for (;;) {
    co_await ready.wait();
    // A nudge only wakes the half: the write below takes the pong along.
    (void)ready.take_nudge();
    if (client.close_queued()) {
      // The connection is closing: nothing more is sent, and the sockets
      // are not read. The other half ends the relay.
      for (const std::size_t i : {LOGIN, WORLD, WRITABLE}) ready.clear(i);
      continue;
    }
    if (ready.ready(WRITABLE)) {
      ready.clear(WRITABLE);
      if (const error_code ec = ready.error(WRITABLE); ec) {
        co_return send_failed(ec);
      }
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
    for (const std::size_t i :
         {login_first ? LOGIN : WORLD, login_first ? WORLD : LOGIN}) {
      if (!ready.ready(i)) continue;
      if (const error_code ec = ready.error(i); ec) {
        co_return system_error(ec).context(recv_context[i]);
      }
      const std::size_t room = BATCH_DATAGRAMS / 2;
      auto got = intake.receive(*sockets[i], used, room);
      if (!got) co_return system_error(got.error()).context(recv_context[i]);
      // Fewer than asked for: the socket has nothing more queued.
      if (*got < room) ready.arm(i, *sockets[i], UdpSocket::wait_read);
      took = took || *got > 0;
      for (std::size_t k = used; k < used + *got; ++k) {
        // The latest source on either socket is where everything goes back
        // to; it is written before the datagram is framed.
        relay.source = intake.source(k);
        queue_datagram(client, ace_ports[i], intake.datagram(k),
                       std::max(intake.received(k), relay_began), late,
                       budget);
        if (log::enabled(Level::trace)) {
          log::write(Level::trace, LOG_TARGET,
                     text::cat("udp→ws ", intake.size(k), " bytes ← ",
                               net::endpoint_text(*relay.source), " via :",
                               ace_ports[i]));
        }
      }
      used += *got;
    }
    // A write cut short waits for the connection to take more; until then
    // the queue only sheds what is late.
    if (!ready.armed(WRITABLE)) {
      if (const error_code ec = client.flush(&late, budget).error; ec) {
        co_return send_failed(ec);
      }
    } else if (took) {
      client.drop_late(std::chrono::steady_clock::now(), &late, budget);
    }
    if (client.write_pending()) {
      ready.arm(WRITABLE, client.socket(), ws::Client::socket_type::wait_write);
    }
    late.maybe_log(std::chrono::steady_clock::now());
    if (!client.write_pending() && took) {
      // Let the other half and the sockets' waits run before the next
      // batch: a busy socket must not hold the thread.
      co_await asio::post(ex, token{});
    }
  }
}

asio::awaitable<Result<void>> forward_ws_to_udp(Relay& relay) {
  ws::Client& client = relay.ws;
  Deliveries out;
  for (;;) {
    // Route the events of the bytes held, without waiting.
    Routed routed = route(relay, out);
    // Send once: the datagrams they carried, and the pongs.
    auto delivering = deliver(relay, out);
    auto sent = co_await std::move(delivering);
    send_pongs(relay);

    // Then end, once what came before is delivered.
    if (routed.end) {
      if (routed.peer_closed && log::enabled(Level::debug)) {
        log::write(Level::debug, LOG_TARGET, "ws closed by peer");
      }
      if (client.close_queued()) co_await ws::finish_closing(client);
      if (!sent) co_return sent;
      co_return std::move(*routed.end);
    }
    if (!sent) co_return sent;
    if (!routed.read_on) continue;

    // Or read on.
    auto read_ec = co_await ws::read_some(client);
    if (read_ec == asio::error::eof) {
      // A stream cut inside a frame or a fragmented message has lost data.
      // Even between messages, an end without a close frame is a bridge
      // that crashed or a path that broke, not a normal close.
      if (client.mid_message()) {
        co_return truncated_message_error(read_ec).context("ws read");
      }
      co_return Error("the bridge closed the connection without a close "
                      "frame")
          .context("ws read");
    }
    if (read_ec) co_return ws_client_error(read_ec).context("ws read");
  }
}

asio::awaitable<Result<void>> run_with_sockets(
    std::unique_ptr<ws::Client> ws, Config config,
    std::shared_ptr<UdpSocket> login, std::shared_ptr<UdpSocket> world) {
  // What both halves share lives here, in the frame that outlives them.
  Relay relay(*ws, *login, *world, config.ace_login_port,
              config.ace_world_port);
  relay.max_queue_delay = config.max_queue_delay;

  // The first half to finish ends the relay; the other is cancelled at its
  // wait. Each half is resumed by its own completions, so a busy half cannot
  // starve the other.
  // (Each half is created in a statement of its own: g++ 12 destroys
  // temporaries twice in a full expression that holds a co_await.)
  using namespace asio::experimental::awaitable_operators;
  auto ws_to_udp = forward_ws_to_udp(relay);
  auto udp_to_ws = forward_udp_to_ws(relay);
  auto finished = co_await (std::move(ws_to_udp) || std::move(udp_to_ws));

  const bool ws_half = finished.index() == 0;
  Result<void> outcome = ws_half ? std::move(std::get<0>(finished))
                                 : std::move(std::get<1>(finished));
  // A write can fail because the bridge sent its close and dropped the
  // connection before the reading half saw the close: that is a normal end.
  if (!ws_half && !outcome && ws->drain_for_close()) {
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
