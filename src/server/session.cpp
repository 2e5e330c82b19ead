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

#include <utility>

namespace velmora_wsbridge::server {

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

}  // namespace

Session::Session(std::shared_ptr<Services> services, Loop& loop,
                 Loop::Socket socket, const tcp::endpoint& peer,
                 Admission::Lease lease)
    : services_(std::move(services)),
      loop_(loop),
      config_(services_->config()),
      connection_(std::move(socket),
                  config_.transport != nullptr ? *config_.transport
                                               : ws::plain_transport(),
                  loop_.pool, QUEUE_BYTES, frame::MAX_FRAME_BYTES),
      lease_(std::move(lease)),
      // The peer is the one the accept saw: once the peer has reset the
      // connection, the socket no longer knows it.
      peer_(net::endpoint_text(peer)),
      started_(std::chrono::steady_clock::now()),
      udp_(loop_.executor) {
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
    // The close's duration first: a scrape that counts this end sees its
    // close too.
    if (close_started_ != std::chrono::steady_clock::time_point{}) {
      counters.close_seconds.observe(std::chrono::steady_clock::now() -
                                     close_started_);
    }
    counters.sessions_ended[index(end_ ? end_->kind
                                       : SessionEnd::connection_lost)]
        .add();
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
  (void)net::bound_send_queue(connection_.socket().native_handle(),
                              SESSION_SEND_BUFFER);
  if (stopping_) {
    start_close(ws::CloseCode::going_away, "going away", SessionEnd::shut_down,
                "shut down");
  }
  // Frames that came behind the hello, first.
  if (connection_.holds_input()) take_frames(nullptr);
  if (phase_ == Phase::closed) return;
  // Their datagrams are sent: an idle session keeps no buffer for them.
  connection_.let_go_of_input();
  wait_readable();
  if (accepted_) wait_datagrams();
  arm_timer();
}

void Session::wait_readable() {
  connection_.socket().async_wait(tcp::socket::wait_read,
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
    const ws::IoResult got = connection_.read(buffer);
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
    std::span<std::uint8_t> input = std::span<std::uint8_t>(buffer).first(n);
    take_frames(&input);
    if (phase_ == Phase::closed) return;
    if (n < buffer.size()) break;
  }
  wait_readable();
}

void Session::take_frames(std::span<std::uint8_t>* input) {
  heard_ = true;
  // The datagrams of this input go out together, before the bytes they lie
  // in are read over.
  for (;;) {
    const bool more = take_event(input != nullptr ? connection_.next(*input)
                                                  : connection_.next());
    if (!more) break;
  }
  send_batch();
}

bool Session::take_event(const ws::Event& event) {
  switch (event.kind) {
    case ws::EventKind::need_more:
      return false;
    case ws::EventKind::ping:
      // The connection queued the answer (before our close only).
      if (!write_blocked_) flush();
      return true;
    case ws::EventKind::pong:
      return true;
    case ws::EventKind::close:
      // Answered with its own code; once our close is out as well, the
      // sending side is shut (flush) and the client closes TCP.
      note_end(SessionEnd::closed_by_shim, "closed by shim");
      answer_close(event.close_code);
      flush();
      return false;
    case ws::EventKind::error:
      fail(event.error);
      return false;
    case ws::EventKind::text:
    case ws::EventKind::binary:
      take_message(event);
      return true;
  }
  return false;
}

void Session::take_message(const ws::Event& event) {
  // Once closing, nothing more goes to the game server.
  if (phase_ >= Phase::closing) return;
  if (event.kind == ws::EventKind::text) {
    start_close(ws::CloseCode::unknown_data, "text messages are not part of the protocol",
                SessionEnd::protocol_error, "protocol error: text message");
    return;
  }
  auto decoded = frame::decode_frame(event.payload);
  if (!decoded) {
    // (error() gives a copy: keep the text, not a reference into it.)
    const std::string message = decoded.error().message();
    start_close(ws::CloseCode::policy, message, SessionEnd::protocol_error,
                "protocol error: " + message);
    return;
  }
  send_to_game(*decoded, event.assembled);
}

void Session::send_to_game(const frame::DecodedFrame& frame, bool assembled) {
  const std::uint16_t port = frame.port;
  if (port != login_port_ && port != world_port_) {
    const std::string message = text::cat("frame port ", port, " not in hello");
    start_close(ws::CloseCode::policy, message, SessionEnd::protocol_error,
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
      start_close(ws::CloseCode::internal_error, "internal error",
                  SessionEnd::internal_error,
                  "udp receive failed: " + received.error().message());
      return false;
    }
    const std::size_t n = *received;
    for (std::size_t i = 0; i < n; ++i) {
      take_datagram(intake.source(i), intake.datagram(i),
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
                            std::span<const std::uint8_t> datagram,
                            std::size_t size, ws::Stamp received) {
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
    // Framed where it waits, tagged with its port and size.
    if (connection_.queue_datagram(source.port(), datagram.first(size),
                                   received)) {
      return;
    }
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

void Session::ping() {
  if (phase_ == Phase::closed) return;
  connection_.queue_ping();
  if (!write_blocked_) flush();
}

void Session::flush() {
  if (phase_ == Phase::closed || write_blocked_) return;
  const ws::Outgoing::Flushed flushed =
      connection_.flush(&Session::frame_written, this,
                        {config_.max_queue_delay, &Session::frame_late});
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
  if (connection_.close_written() && connection_.close_received() &&
      !send_shut_) {
    send_shut_ = true;
    error_code ignored;
    connection_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

void Session::frame_written(void* context, ws::FrameTag tag,
                            ws::Outgoing::Waited waited) {
  auto& self = *static_cast<Session*>(context);
  if (!tag.relay) return;
  if (waited) self.loop_.counters.queue_wait_seconds.observe(*waited);
  // A relay frame written whole: one datagram delivered.
  const std::size_t payload = tag.datagram_bytes;
  ++self.counters_.to_shim_datagrams;
  self.counters_.to_shim_bytes += payload;
  self.loop_.counters.datagrams[index(Direction::to_shim)].add();
  self.loop_.counters.bytes[index(Direction::to_shim)].add(payload);
  if (log::enabled(Level::trace)) {
    log::write(Level::trace, LOG_TARGET,
               text::cat(self.peer_, ": udp→ws ", payload, " bytes ← ",
                         net::endpoint_text(udp::endpoint(self.game_.address(),
                                                          tag.port))));
  }
}

void Session::frame_late(void* context, ws::FrameTag tag,
                         ws::Outgoing::Waited waited) {
  auto& self = *static_cast<Session*>(context);
  ++self.counters_.late;
  self.loop_.counters.dropped[index(Drop::late)].add();
  if (log::enabled(Level::trace)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            waited.value_or(std::chrono::nanoseconds::zero()))
            .count();
    log::write(Level::trace, LOG_TARGET,
               text::cat(self.peer_, ": dropped a datagram of ",
                         tag.datagram_bytes, " bytes for the shim: late (waited ",
                         ms, " ms)"));
  }
}

void Session::wait_writable() {
  if (write_waiting_) return;
  write_waiting_ = true;
  connection_.socket().async_wait(tcp::socket::wait_write,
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
    ping();
  } else if (silent_ticks_ >= 3) {
    note_end(SessionEnd::ping_timeout, "no answer to pings");
    drop();
    return;
  }
  arm_timer();
}

void Session::start_close(ws::CloseCode code, std::string_view reason,
                          SessionEnd kind, std::string how) {
  note_end(kind, std::move(how));
  if (phase_ >= Phase::closing) return;
  connection_.close(code, reason);
  closing();
}

void Session::answer_close(std::optional<std::uint16_t> code) {
  if (phase_ >= Phase::closing) return;
  connection_.answer_close(code);
  closing();
}

void Session::closing() {
  enter(Phase::closing);
  close_started_ = std::chrono::steady_clock::now();
  // The keep-alive turns to bounding the close (before the relay, the
  // greeting's end starts it).
  arm_timer();
  if (!write_blocked_) flush();
}

void Session::fail(const error_code& ec) {
  const ws::CloseCode code = ws::close_code_for(ec);
  start_close(code, {}, SessionEnd::protocol_error,
              code == ws::CloseCode::too_big
                  ? text::cat("protocol error: message over ",
                              frame::MAX_FRAME_BYTES, " bytes")
                  : "protocol error: " + ec.message());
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
    start_close(ws::CloseCode::going_away, "going away", SessionEnd::shut_down,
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
  connection_.socket().close(ignored);
  udp_.close(ignored);
  net::DeadlineLine::leave(deadline_);
}

}  // namespace velmora_wsbridge::server
