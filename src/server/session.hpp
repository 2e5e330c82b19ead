// One connection to the bridge, from its acceptance to its end, framed on
// the TCP socket itself.
//
// Request: the HTTP request head within the request timeout (404, 426, 400,
// 431, 429 or 503 answers end the connection, after the peer has had a
// moment to read them). Until its upgrade the connection counts as a
// handshake (the server's own bound and its bound per peer address), from
// then on against the connection limit and the limit per client address:
// the peer's, or from a trusted proxy the client its X-Forwarded-For names
// (policy/forwarded.hpp), which the session's log lines then show with the
// peer ("203.0.113.7 via 127.0.0.1:40312").
//
// Hello, under the hello deadline (from the connection's acceptance until
// the hello is read): the client's first message, at most MAX_HELLO_BYTES
// of text (more: close 1009). Bytes that came behind the request head, and
// frames behind the hello, are the WebSocket stream's and are read in
// order. A name is looked up by the server's resolver within what is left
// of the deadline (LOOKUP_TIMEOUT at most); a lookup that fails or runs out
// of time is refused like any other hello: the refusal record, then close
// 1008. An accepted hello gets a UDP socket of the game server's family and
// the acceptance record, then the relay:
//
// - frames from the shim go to the game server's address and the frame's
//   port, which must be one of the hello's two (else close 1008); a text
//   message closes with 1003, a message over 4098 bytes with 1009, a
//   protocol error with 1002 (1007 for text that is not UTF-8);
// - datagrams from the game server's address and either port go back as
//   frames tagged with that port; others are dropped and counted, as are
//   datagrams over 4096 bytes, datagrams that find the queue to the shim
//   full (its own bound, or the memory of all queues) and sends that fail;
//   a datagram that has waited in the queue longer than the delay budget
//   (from its arrival on the socket) is dropped unsent, oldest first, and
//   counted as late; a frame begun is finished;
// - a ping after at most one ping interval of silence; nothing heard in
//   the interval after it drops the connection, so that a shim gone silent
//   is dropped within two intervals.
//
// Writes never wait for the socket: frames are queued, and whatever the
// socket takes goes out at once in one gathered write; only what it cannot
// take waits for it. Control frames (pongs, pings) go ahead of data frames
// not yet begun, never cutting a frame; our close goes after the data queued
// before it (the refusal record, say), or at once when it answers the
// client's close (what the client would no longer read is dropped).
//
// Closing: a close the client starts is answered, the sending side shut
// down, and the client given CLOSE_TIMEOUT to close TCP; a close the server
// starts (shutdown 1001, protocol errors) waits as long for the client's
// answer. Either way the connection is then closed.
//
// One phase value says where the connection is (request, hello, lookup,
// relay, closing, closed), moving forward only; the greeting's coroutine
// (server/greeting.cpp) runs the first three under its deadline watcher, the
// readiness handlers (server/session.cpp) the rest. The WebSocket side is a
// ws::Connection of the server role; what the session sees of the server is
// its Services, and its place among the limits is its Admission lease,
// given back when it goes.
//
// Every session that passed its hello ends with one info line: how it ended,
// how long it lasted, what went each way and what was dropped; how it ended
// is also a kind (SessionEnd), which the metrics count. The request
// target (it may hold the secret path) is never logged; text from the peer
// is logged escaped and cut short.
#pragma once

#include "frame/frame.hpp"
#include "handshake/hello.hpp"
#include "net/deadline_line.hpp"
#include "net/wake.hpp"
#include "server/admission.hpp"
#include "server/loop.hpp"
#include "server/metrics.hpp"
#include "server/services.hpp"
#include "ws/connection.hpp"
#include "ws/framing.hpp"
#include "ws/outgoing.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora_wsbridge::server {

// The longest hello; a longer one is closed with 1009.
inline constexpr std::size_t MAX_HELLO_BYTES = 4096;
// The frames waiting for one shim, in bytes.
inline constexpr std::size_t QUEUE_BYTES = 256 * 1024;
// What the kernel may hold of a session's bytes not yet acknowledged by the
// shim (SO_SNDBUF; the kernel doubles it): a fixed bound instead of its
// autotuning, which grows to megabytes for a shim that does not read. Ample
// for a game's traffic: 64 KiB a round trip.
inline constexpr int SESSION_SEND_BUFFER = 32 * 1024;
// The longest closing handshake, either side's, before the socket is closed.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{3};
// How long a connection answered with an HTTP error may go on sending
// before it is closed (so that it reads the answer instead of a reset).
inline constexpr std::chrono::seconds LINGER_TIMEOUT{2};
// The longest name lookup, within the hello deadline.
inline constexpr std::chrono::seconds LOOKUP_TIMEOUT{5};

// The counters of one relay, as its end line shows them.
struct RelayCounters {
  std::uint64_t to_game_datagrams = 0;
  std::uint64_t to_game_bytes = 0;
  std::uint64_t to_shim_datagrams = 0;
  std::uint64_t to_shim_bytes = 0;
  std::uint64_t foreign = 0;      // datagrams from another source
  std::uint64_t oversized = 0;    // datagrams over MAX_PACKET_BYTES
  std::uint64_t queue_full = 0;   // datagrams the queue had no room for
  std::uint64_t send_failed = 0;  // UDP sends that failed
  std::uint64_t late = 0;  // datagrams over the delay budget, dropped unsent
};

// How a session ended: the kind its metric counts, and the words of its
// log line ("closed by shim", "shim gone: Connection reset by peer", …).
struct SessionEnding {
  SessionEnd kind = SessionEnd::connection_lost;
  std::string text;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Where a connection is (one value, moving forward only): the request head and its upgrade, the hello,
  // the hello's lookup and answer, the relay, our close queued (the relay's
  // or a refusal's), nothing more to read.
  enum class Phase : std::uint8_t {
    request,
    hello,
    lookup,
    relay,
    closing,
    closed
  };

  // On `loop`'s thread, with a socket of that loop from `peer`, admitted
  // as a handshake: the lease its session holds until it goes.
  Session(std::shared_ptr<Services> services, Loop& loop, Loop::Socket socket,
          const boost::asio::ip::tcp::endpoint& peer, Admission::Lease lease);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection up to the relay (a coroutine, while the
  // greeting's deadlines run), then hands it to the relay's handlers, which
  // hold the session until it ends.
  [[nodiscard]] boost::asio::awaitable<void> run();

  // Shutdown: before the relay, drop the connection; in it, close with
  // 1001 "going away".
  void stop();
  // Draining: before the hello is answered, as stop(); after, nothing: the
  // session may end by itself.
  void drain();
  // Drops the connection now, wherever the session is.
  void force_close();
  // Before the upgrade: drops the connection, whose handshake made room for
  // a newer one; after, nothing.
  void evict();

  // A line's call when the session's deadline there has passed.
  static void on_deadline(net::DeadlineLine::Hook& hook);

  // Its place among the handshakes, then the sessions.
  [[nodiscard]] const Admission::Lease& lease() const { return lease_; }

 private:
  enum class Greeting { done, refused, accepted };

  // The greeting (server/greeting.cpp): the request, its upgrade and the
  // hello, under their deadlines.
  boost::asio::awaitable<Greeting> greet();
  boost::asio::awaitable<void> watch_deadline();
  boost::asio::awaitable<bool> upgrade();
  boost::asio::awaitable<void> linger();
  boost::asio::awaitable<std::optional<std::string>> read_hello();
  boost::asio::awaitable<Greeting> answer_hello(std::string text);
  // Queues the refusal record and a close 1008 with the code's token.
  Greeting refuse(handshake::RefusalCode code, std::string reason);
  // The phase moves on to `next`; the greeting's deadline watcher looks
  // again.
  void enter(Phase next);
  void wake_watcher();

  // The relay (with the game server's socket), or only the closing
  // handshake of a refused hello: readiness handlers, each holding the
  // session, and no coroutine. An idle session waits on its sockets and its
  // timer and holds no buffer.
  void start_relay();
  // Reads the shim's frames: a wait for readiness, then reads of the
  // loop's buffer until one takes less than it could.
  void wait_readable();
  void on_readable(const boost::system::error_code& ec);
  void wait_datagrams();
  void on_datagrams(const boost::system::error_code& ec);
  // Takes what the UDP socket holds, a batch or two; false once the socket
  // failed (the session is then closing).
  bool take_datagrams();
  // Waits for the socket to take more, once the last write was cut short.
  void wait_writable();
  void on_writable(const boost::system::error_code& ec);
  // The ping interval in the relay, then the closing handshake's limit, on
  // the loop's lines.
  void arm_timer();
  void deadline_passed();

  // Reads what the socket holds into `got`, which becomes the bytes read
  // (waiting only when nothing is there): or the error (the end of the
  // stream as eof).
  boost::asio::awaitable<boost::system::error_code> read_some(
      std::span<std::uint8_t>& got);
  // Takes every event of `input` in the relay (or of the bytes the
  // connection holds, with none), then sends the datagrams they carried to
  // the game server together.
  void take_frames(std::span<std::uint8_t>* input);
  // One event of the relay; false at the end of the input, a close or an
  // error.
  bool take_event(const ws::Event& event);
  void take_message(const ws::Event& event);
  // Adds `frame`'s payload to the loop's batch for the game server, at the
  // frame's port, which must be one of the hello's (else the session closes
  // with 1008); `assembled`: the payload lies in the reader, not in the
  // input, and goes at once.
  void send_to_game(const frame::DecodedFrame& frame, bool assembled);
  // Sends the batch, counting what went and what did not.
  void send_batch();
  // Queues one received datagram for the shim, or drops it: `size` bytes
  // (more than MAX_PACKET_BYTES for one cut short) of `datagram`.
  void take_datagram(const boost::asio::ip::udp::endpoint& source,
                     std::span<const std::uint8_t> datagram, std::size_t size,
                     ws::Stamp received);

  // Writing: writes what the socket takes (pongs the connection queued as
  // it read included); a ping first with `ping`.
  void ping();
  void flush();
  // Counts (and traces) each relay frame written whole.
  static void frame_written(void* context, ws::FrameTag tag,
                            ws::Outgoing::Waited waited);
  // Counts (and traces) each relay frame dropped as late.
  static void frame_late(void* context, ws::FrameTag tag,
                         ws::Outgoing::Waited waited);
  // Starts the closing handshake with `code` and `reason` (once), and keeps
  // `how` as the way the session ended unless one is known already.
  void start_close(ws::CloseCode code, std::string_view reason,
                   SessionEnd kind, std::string how);
  // Answers the client's close with its code.
  void answer_close(std::optional<std::uint16_t> code);
  // Our close is queued: the closing handshake is bounded, and goes out.
  void closing();
  void fail(const boost::system::error_code& ec);
  void note_end(SessionEnd kind, std::string how);
  // Closes the TCP connection, so that whatever the session waits for ends
  // at once.
  void drop();
  void log_debug(std::string_view what) const;
  void log_end() const;

  std::shared_ptr<Services> services_;
  Loop& loop_;
  const Config& config_;
  // The WebSocket connection on the TCP socket: its transport (plain TCP,
  // or this session's TLS), the bytes held (behind the request head or the
  // hello), the reader, the write queue, the close state.
  ws::Connection<ws::Role::server, Loop::Socket> connection_;
  // The connection's place among the handshakes, then the sessions.
  Admission::Lease lease_;
  // "address:port", for log lines; once upgraded from a trusted proxy,
  // "client via address:port".
  std::string peer_;
  std::chrono::steady_clock::time_point started_;
  Phase phase_ = Phase::request;
  // The phase the greeting's deadline passed in.
  std::optional<Phase> timed_out_in_;
  bool stopping_ = false;  // shutdown: no new relay
  bool accepted_ = false;  // the hello was accepted: a relay with the game

  // Whether anything came since the last ping tick, and the ticks in a row
  // that found nothing.
  bool heard_ = false;
  std::uint8_t silent_ticks_ = 0;
  // The greeting's deadline watcher's wake-up, while it lasts; then the
  // session's place in the loop's line of ping ticks or closes.
  net::Wake* greeting_wake_ = nullptr;
  net::DeadlineLine::Hook deadline_{.owner = this};

  // What the hello asked for, once accepted.
  boost::asio::ip::udp::endpoint game_;  // the address used, login port
  std::uint16_t login_port_ = 0;
  std::uint16_t world_port_ = 0;
  boost::asio::ip::udp::socket udp_;

  // Writing.
  bool write_blocked_ = false;  // the socket took less than was there
  bool write_waiting_ = false;  // a wait for the socket to take more is on

  // Closing.
  bool send_shut_ = false;       // our sending side is shut down
  std::chrono::steady_clock::time_point close_started_;
  std::optional<SessionEnding> end_;  // how the session ended
  RelayCounters counters_;
};

}  // namespace velmora_wsbridge::server
