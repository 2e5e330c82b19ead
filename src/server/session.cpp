#include "server/session.hpp"

// A session's readiness handlers: the relay, and the closing handshake
// after it or after a refused hello. The greeting before them is
// server/greeting.cpp.
#include "server/session.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "datagram/udp.hpp"
#include "net/endpoint_text.hpp"
#include "net/tcp_options.hpp"
#include "server/log_target.hpp"
#include "ws/errors.hpp"

#include <boost/beast/websocket/error.hpp>

#include <utility>

namespace velmora_wsbridge::server {

namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
using log::Level;

namespace {

// "12.345 s"
std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  const auto fraction = ms % 1000;
  return text::cat(ms / 1000, '.', fraction < 100 ? "0" : "",
                   fraction < 10 ? "0" : "", fraction, " s");
}

ws::ControlFrame make_ping() {
  ws::ControlFrame frame;
  frame.size = ws::write_unmasked_header(frame.storage, ws::Opcode::ping, true, 0);
  return frame;
}

// A relay frame's first byte: FIN and the binary opcode.
constexpr std::uint8_t BINARY_FINAL = 0x82;

}  // namespace

Session::Session(std::shared_ptr<Services> services, Loop& loop,
                 Loop::Socket socket, const tcp::endpoint& peer,
                 Admission::Lease lease)
    : services_(std::move(services)),
      loop_(loop),
      config_(services_->config()),
      transport_(config_.transport != nullptr ? config_.transport
                                              : &ws::plain_transport()),
      socket_(std::move(socket)),
      lease_(std::move(lease)),
      peer_(net::endpoint_text(peer)),
      started_(std::chrono::steady_clock::now()),
      reader_(frame::MAX_FRAME_BYTES, ws::Role::server),
      udp_(socket_.get_executor()),
      out_(loop_.pool, QUEUE_BYTES) {
  // The peer is the one the accept saw: once the peer has reset the
  // connection, the socket no longer knows it.
  error_code ec;
  socket_.non_blocking(true, ec);
  loop_.sessions.insert(this);
  loop_.open.fetch_add(1, std::memory_order_relaxed);
  // A shutdown that came before the session was served.
  if (services_->stopping()) stop();
}

Session::~Session() {
  net::DeadlineLine::leave(deadline_);
  if (lease_.upgraded()) {
    LoopCounters& counters = loop_.counters;
    counters.sessions_open.sub();
    counters.sessions_ended[index(end_ ? end_->kind
                                       : SessionEnd::connection_lost)]
        .add();
    if (close_started_ != std::chrono::steady_clock::time_point{}) {
      counters.close_seconds.observe(std::chrono::steady_clock::now() -
                                     close_started_);
    }
  }
  if (accepted_) log_end();
  loop_.sessions.erase(this);
  loop_.open.fetch_sub(1, std::memory_order_relaxed);
  // The lease goes back last: the server may be waiting for it.
  lease_.release();
}

void Session::log_debug(std::string_view what) const {
  if (log::enabled(Level::debug)) {
    services_->log_limited(Level::debug,
                         text::cat("connection ", peer_, ": ", what));
  }
}

void Session::start_relay() {
  // The kernel keeps little of what the shim has not taken, so that the
  // queue (bounded per session and by --queue-memory, and in time by the
  // delay budget) is where the backlog waits.
  (void)net::bound_send_queue(socket_.native_handle(), SESSION_SEND_BUFFER);
  if (stopping_) {
    start_close(CLOSE_GOING_AWAY, "going away", SessionEnd::shut_down,
                "shut down");
  }
  if (!pending_input_.empty()) {
    std::vector<std::uint8_t> held = std::move(pending_input_);
    pending_input_ = {};
    take_frames(held);
  }
  if (phase_ == Phase::closed) return;
  wait_readable();
  if (accepted_) wait_datagrams();
  arm_timer();
}

void Session::wait_readable() {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) {
                       self->on_readable(ec);
                     });
}

void Session::on_readable(const error_code& wait_ec) {
  if (phase_ == Phase::closed) return;
  if (wait_ec) {
    note_end(SessionEnd::connection_lost, "shim gone: " + wait_ec.message());
    drop();
    return;
  }
  // What the socket holds, in reads of the loop's buffer; a read that does
  // not fill it took everything, and the next bytes wake the wait again.
  std::vector<std::uint8_t>& buffer = loop_.read_buffer;
  for (;;) {
    const ws::IoResult got = transport_->read(socket_.native_handle(), buffer);
    const std::size_t n = got.bytes;
    const error_code ec = got.error;
    if (ws::would_block(ec)) break;
    if (ec) {
      note_end(SessionEnd::connection_lost,
               ec == asio::error::eof ? std::string("shim gone")
                                      : "shim gone: " + ec.message());
      drop();
      return;
    }
    take_frames(std::span<std::uint8_t>(buffer).first(n));
    if (phase_ == Phase::closed) return;
    if (n < buffer.size()) break;
  }
  wait_readable();
}

void Session::take_frames(std::span<std::uint8_t> input) {
  heard_ = true;
  // The datagrams of this input go out together, before the bytes they lie
  // in are read over.
  take_events(input);
  send_batch();
}

void Session::take_events(std::span<std::uint8_t>& input) {
  for (;;) {
    const ws::Event event = reader_.next(input);
    switch (event.kind) {
      case ws::EventKind::need_more:
        return;
      case ws::EventKind::ping:
        if (phase_ < Phase::closing) {
          queue_control(ws::make_pong(event.payload));
        }
        break;
      case ws::EventKind::pong:
        break;
      case ws::EventKind::close:
        close_received_ = true;
        // Answered with its own code; once our close is out as well, the
        // sending side is shut (flush) and the client closes TCP.
        start_close(event.close_code.value_or(CLOSE_NORMAL), {},
                    SessionEnd::closed_by_shim, "closed by shim");
        flush();
        return;
      case ws::EventKind::error:
        fail(event.error);
        return;
      case ws::EventKind::text:
      case ws::EventKind::binary:
        take_message(event);
        break;
    }
  }
}

void Session::take_message(const ws::Event& event) {
  // Once closing, nothing more goes to the game server.
  if (phase_ >= Phase::closing) return;
  if (event.kind == ws::EventKind::text) {
    start_close(CLOSE_UNKNOWN_DATA, "text messages are not part of the protocol",
                SessionEnd::protocol_error, "protocol error: text message");
    return;
  }
  auto decoded = frame::decode_frame(event.payload);
  if (!decoded) {
    // (error() gives a copy: keep the text, not a reference into it.)
    const std::string message = decoded.error().message();
    start_close(CLOSE_POLICY, message, SessionEnd::protocol_error,
                "protocol error: " + message);
    return;
  }
  send_to_game(*decoded, event.assembled);
}

void Session::send_to_game(const frame::DecodedFrame& frame, bool assembled) {
  const std::uint16_t port = frame.port;
  if (port != login_port_ && port != world_port_) {
    const std::string message = text::cat("frame port ", port, " not in hello");
    start_close(CLOSE_POLICY, message, SessionEnd::protocol_error,
                "protocol error: " + message);
    return;
  }
  datagram::Outbox& outbox = loop_.outbox;
  if (outbox.full()) send_batch();
  outbox.add(frame.payload, datagram::Endpoint(game_.address(), port));
  // A message assembled from fragments lies in the reader, where the next
  // one goes: it leaves now.
  if (assembled) send_batch();
}

void Session::send_batch() {
  datagram::Outbox& outbox = loop_.outbox;
  if (outbox.empty()) return;
  // Never waits: datagrams the socket cannot take now are lost, as they
  // could be on the way.
  const datagram::Outbox::Sent sent = outbox.send(udp_);
  const std::size_t done = outbox.first_unsent();
  for (std::size_t i = 0; i < outbox.size(); ++i) {
    const std::size_t size = outbox.payload(i).size();
    const bool went = i < done && outbox.sent_size(i) == size;
    if (went) {
      ++counters_.to_game_datagrams;
      counters_.to_game_bytes += size;
      loop_.counters.datagrams[index(Direction::to_game)].add();
      loop_.counters.bytes[index(Direction::to_game)].add(size);
    } else {
      ++counters_.send_failed;
      loop_.counters.dropped[index(Drop::send_failed)].add();
    }
    if (log::enabled(Level::trace)) {
      const std::string to = net::endpoint_text(outbox.destination(i));
      log::write(Level::trace, LOG_TARGET,
                 went ? text::cat(peer_, ": ws→udp ", size, " bytes → ", to)
                      : text::cat(peer_, ": udp send of ", size, " bytes to ",
                                  to, " failed: ",
                                  i < done ? std::string("short write")
                                           : sent.error.message()));
    }
  }
  outbox.clear();
}

void Session::wait_datagrams() {
  udp_.async_wait(udp::socket::wait_read,
                  [self = shared_from_this()](const error_code& ec) {
                    self->on_datagrams(ec);
                  });
}

void Session::on_datagrams(const error_code& ec) {
  if (phase_ == Phase::closed || ec) return;  // the session is ending
  // Take what is there, a batch or two, then let the other sessions run.
  if (!take_datagrams()) return;
  flush();
  if (phase_ != Phase::closed) wait_datagrams();
}

bool Session::take_datagrams() {
  datagram::Intake& intake = loop_.intake;
  for (int round = 0; round < 2; ++round) {
    const auto received = intake.receive(udp_);
    if (!received) {
      // The system's report that an earlier send found no one listening:
      // nothing to take this time.
      if (received.error() == asio::error::connection_refused) continue;
      // The game server's socket failed: the bridge's own fault, not the
      // shim's nor its connection's.
      start_close(CLOSE_INTERNAL_ERROR, "internal error",
                  SessionEnd::internal_error,
                  "udp receive failed: " + received.error().message());
      return false;
    }
    const std::size_t n = *received;
    for (std::size_t i = 0; i < n; ++i) {
      take_datagram(intake.source(i), intake.slot(i),
                    intake.truncated(i) ? frame::MAX_PACKET_BYTES + 1
                                        : intake.size(i),
                    intake.received(i));
    }
    // Fewer than a batch: the socket is empty.
    if (n < intake.slots()) return true;
  }
  return true;
}

void Session::take_datagram(const udp::endpoint& source,
                            std::span<std::uint8_t> slot, std::size_t size,
                            ws::Stamp received) {
  const char* dropped = nullptr;
  if (source.address() != game_.address() ||
      (source.port() != login_port_ && source.port() != world_port_)) {
    ++counters_.foreign;
    loop_.counters.dropped[index(Drop::foreign_source)].add();
    dropped = "foreign source";
  } else if (size > frame::MAX_PACKET_BYTES) {
    ++counters_.oversized;
    loop_.counters.dropped[index(Drop::oversized)].add();
    dropped = "over 4096 bytes";
  } else if (phase_ >= Phase::closing) {
    return;  // closing: nothing more goes to the shim
  } else {
    // The frame's header goes right in front of the port and the payload.
    const std::size_t payload = frame::PORT_PREFIX_BYTES + size;
    const std::size_t head = ws::unmasked_header_size(payload);
    const std::size_t begin = FRAME_ROOM - frame::PORT_PREFIX_BYTES - head;
    (void)ws::write_unmasked_header(slot.subspan(begin), ws::Opcode::binary,
                                    true, payload);
    frame::put_port(slot.subspan(FRAME_ROOM - frame::PORT_PREFIX_BYTES)
                        .first<frame::PORT_PREFIX_BYTES>(),
                    source.port());
    if (out_.push(slot.subspan(begin, head + payload), received)) return;
    ++counters_.queue_full;
    loop_.counters.dropped[index(Drop::queue_full)].add();
    dropped = "queue full";
  }
  if (log::enabled(Level::trace)) {
    log::write(Level::trace, LOG_TARGET,
               text::cat(peer_, ": dropped a datagram of ", size,
                         size > frame::MAX_PACKET_BYTES ? " or more" : "",
                         " bytes from ", net::endpoint_text(source), ": ", dropped));
  }
}

void Session::queue_control(const ws::ControlFrame& frame) {
  if (phase_ == Phase::closed) return;
  (void)out_.push_control(frame);
  if (!write_blocked_) flush();
}

void Session::flush() {
  if (phase_ == Phase::closed || write_blocked_) return;
  const ws::Outgoing::Flushed flushed =
      out_.flush(*transport_, socket_.native_handle(), &Session::frame_written,
                 this, {config_.max_queue_delay, &Session::frame_late});
  if (flushed.error) {
    // The connection is gone; the read side ends the session.
    note_end(SessionEnd::connection_lost,
             "shim gone: " + flushed.error.message());
    drop();
    return;
  }
  if (flushed.blocked) {
    write_blocked_ = true;
    wait_writable();
    return;
  }
  // Both closes have crossed and ours is out: the sending side is shut, and
  // the client closes TCP (the closing limit drops it otherwise).
  if (out_.close_written() && close_received_ && !send_shut_) {
    send_shut_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

void Session::frame_written(void* context, std::span<const std::uint8_t> frame,
                            ws::Outgoing::Waited waited) {
  auto& self = *static_cast<Session*>(context);
  if (frame.size() < 2 || frame[0] != BINARY_FINAL) return;
  if (waited) self.loop_.counters.queue_wait_seconds.observe(*waited);
  // A relay frame written whole: one datagram delivered.
  const std::size_t head = (frame[1] & 0x7F) == 126 ? 4 : 2;
  if (frame.size() < head + frame::PORT_PREFIX_BYTES) return;
  const std::size_t payload = frame.size() - head - frame::PORT_PREFIX_BYTES;
  ++self.counters_.to_shim_datagrams;
  self.counters_.to_shim_bytes += payload;
  self.loop_.counters.datagrams[index(Direction::to_shim)].add();
  self.loop_.counters.bytes[index(Direction::to_shim)].add(payload);
  if (log::enabled(Level::trace)) {
    const auto port =
        static_cast<std::uint16_t>((frame[head] << 8) | frame[head + 1]);
    log::write(Level::trace, LOG_TARGET,
               text::cat(self.peer_, ": udp→ws ", payload, " bytes ← ",
                         net::endpoint_text(udp::endpoint(self.game_.address(),
                                                     port))));
  }
}

void Session::frame_late(void* context, std::span<const std::uint8_t> frame,
                         ws::Outgoing::Waited waited) {
  auto& self = *static_cast<Session*>(context);
  ++self.counters_.late;
  self.loop_.counters.dropped[index(Drop::late)].add();
  if (log::enabled(Level::trace)) {
    const std::size_t head = frame.size() > 1 && (frame[1] & 0x7F) == 126 ? 4 : 2;
    const std::size_t payload =
        frame.size() >= head + frame::PORT_PREFIX_BYTES
            ? frame.size() - head - frame::PORT_PREFIX_BYTES
            : 0;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            waited.value_or(std::chrono::nanoseconds::zero()))
            .count();
    log::write(Level::trace, LOG_TARGET,
               text::cat(self.peer_, ": dropped a datagram of ", payload,
                         " bytes for the shim: late (waited ", ms, " ms)"));
  }
}

void Session::wait_writable() {
  if (write_waiting_) return;
  write_waiting_ = true;
  socket_.async_wait(tcp::socket::wait_write,
                     [self = shared_from_this()](const error_code& ec) {
                       self->on_writable(ec);
                     });
}

void Session::on_writable(const error_code& ec) {
  write_waiting_ = false;
  // A failed wait means a connection that is gone: the read side sees its
  // end and ends the session.
  if (phase_ == Phase::closed || ec) return;
  write_blocked_ = false;
  flush();
}

void Session::arm_timer() {
  if (phase_ == Phase::closed) return;
  if (phase_ == Phase::closing) {
    // The closing handshake, either side's, is bounded.
    loop_.closes.join(deadline_, close_started_ + CLOSE_TIMEOUT);
  } else if (config_.ping_interval.count() == 0) {
    net::DeadlineLine::leave(deadline_);
  } else {
    // Half-interval ticks: see deadline_passed.
    loop_.pings.join(deadline_,
                     std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(config_.ping_interval) / 2);
  }
}

void Session::on_deadline(net::DeadlineLine::Hook& hook) {
  static_cast<Session*>(hook.owner)->deadline_passed();
}

void Session::deadline_passed() {
  if (phase_ == Phase::closed) return;
  if (phase_ == Phase::closing) {
    log_debug(text::cat("closing handshake not over within ",
                        CLOSE_TIMEOUT.count(), " s; dropped"));
    drop();
    return;
  }
  // A tick every half interval: the first silent one pings (after half an
  // interval to a whole one of silence), the third drops a shim that has not
  // answered in the whole interval since, within two intervals of the last
  // thing heard. An idle shim that answers is pinged once an interval.
  if (heard_) {
    heard_ = false;
    silent_ticks_ = 0;
  } else if (++silent_ticks_ == 1) {
    queue_control(make_ping());
  } else if (silent_ticks_ >= 3) {
    note_end(SessionEnd::ping_timeout, "no answer to pings");
    drop();
    return;
  }
  arm_timer();
}

void Session::start_close(std::uint16_t code, std::string_view reason,
                          SessionEnd kind, std::string how) {
  note_end(kind, std::move(how));
  if (phase_ >= Phase::closing) return;
  enter(Phase::closing);
  close_started_ = std::chrono::steady_clock::now();
  out_.push_close(ws::make_close(code, reason), close_received_);
  // The keep-alive turns to bounding the close (before the relay, the
  // greeting's end starts it).
  arm_timer();
  if (!write_blocked_) flush();
}

void Session::fail(const error_code& ec) {
  if (ec == websocket::error::message_too_big) {
    start_close(CLOSE_TOO_BIG, {}, SessionEnd::protocol_error,
                text::cat("protocol error: message over ", frame::MAX_FRAME_BYTES,
                          " bytes"));
  } else if (ec == websocket::error::bad_frame_payload) {
    start_close(CLOSE_BAD_PAYLOAD, {}, SessionEnd::protocol_error,
                "protocol error: " + ec.message());
  } else {
    start_close(CLOSE_PROTOCOL_ERROR, {}, SessionEnd::protocol_error,
                "protocol error: " + ec.message());
  }
}

void Session::note_end(SessionEnd kind, std::string how) {
  if (!end_) end_ = SessionEnding{kind, std::move(how)};
}

void Session::log_end() const {
  if (!log::enabled(Level::info)) return;
  const RelayCounters& c = counters_;
  log::write(
      Level::info, LOG_TARGET,
      text::cat("session ", peer_, " ended after ",
                duration_text(std::chrono::steady_clock::now() - started_),
                ": ", end_ ? std::string_view(end_->text) : "ended", "; to game ",
                c.to_game_datagrams, " datagrams (", c.to_game_bytes,
                " bytes), to shim ", c.to_shim_datagrams, " datagrams (",
                c.to_shim_bytes, " bytes); dropped ", c.foreign, " foreign, ",
                c.oversized, " oversized, ", c.queue_full, " queue full, ",
                c.send_failed, " send failed, ", c.late, " late"));
}

void Session::stop() {
  stopping_ = true;
  if (phase_ >= Phase::relay) {
    start_close(CLOSE_GOING_AWAY, "going away", SessionEnd::shut_down,
                "shut down");
  } else {
    // Before the relay: the deadline's watcher drops the connection.
    wake_watcher();
  }
}

void Session::drain() {
  // Once the hello's acceptance is out, the client is in its relay, even
  // if the session has yet to start it.
  if (phase_ < Phase::relay) stop();
}

void Session::force_close() {
  note_end(SessionEnd::shut_down, "shut down");
  drop();
}

void Session::evict() {
  if (lease_.upgraded()) return;
  log_debug("dropped before the upgrade: its place went to a new connection");
  drop();
}

void Session::drop() {
  enter(Phase::closed);
  // Every wait ends now, and the session with the last of them.
  error_code ignored;
  socket_.close(ignored);
  udp_.close(ignored);
  net::DeadlineLine::leave(deadline_);
}

}  // namespace velmora_wsbridge::server
