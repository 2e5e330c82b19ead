// The bridge server: one listening socket, N event loops (one of them the
// caller's, each other one on a thread of its own), and one session per
// connection, which lives its whole life on one loop.
//
// bind opens the listening socket ("listen on <address>" over the system's
// reason when it cannot) and the name resolver, and logs "listening on
// <address>; allowing <rules>". run starts the other loops, accepts
// connections on the caller's loop and deals them out to the loops in turn,
// until shutdown; then it waits for every session to end, stops the other
// loops and returns. Sessions hold the server alive; it goes when the last
// of them and the caller's handle have gone, on the caller's loop.
//
// shutdown (on the caller's loop, at a signal) drains: it closes the
// listening socket at once (accepting() turns false), drops the connections
// still in their upgrade or hello, ends every name lookup, and gives the
// sessions in their relay `drain_seconds` to end by themselves. Then, or at
// a second shutdown, every session left is closed with 1001 "going away";
// sessions still open SHUTDOWN_GRACE later are dropped. A drain time of 0
// closes them at the first. With `notify_systemd`, systemd hears of it too
// (server/notify.hpp): "STOPPING=1" and "STATUS=draining: N sessions" at the
// first shutdown, the number again as it falls (once a second at most), then
// "STATUS=shutting down: closing N connections".
//
// Limits, exact across loops (counted under one lock, never on the data
// path): a connection that has not finished its upgrade is a handshake; at
// most `max_handshakes` of them at once, and `max_handshakes_per_ip` from
// one source (0: no such limit): a connection beyond either is closed at
// once, so that nobody without the path can crowd out the shims. A source is
// an IPv4 address or an IPv6 /64 (limit_source.hpp). When all
// `max_handshakes` are taken, a connection from a source holding fewer of
// them than the source holding the most takes the place of that source's
// oldest handshake, which is dropped: stalled handshakes from a few
// sources keep nobody else out. Each handshake is a lease taken at the acceptance under the
// source it was counted with, and given back exactly once: at its upgrade,
// or when the connection goes, in whatever phase and on whatever loop. Upgraded
// connections count against `max_connections` (an upgrade beyond it is
// answered 503), and against `max_sessions_per_client` for the address the
// connection stands for: its peer's, or behind a trusted proxy the client
// the proxy names (policy/forwarded.hpp); an upgrade beyond that is answered
// 429 and counted. The queues to the shims take their memory from one budget
// of `queue_memory_bytes`. Name lookups run on the caller's loop, at most
// `max_lookups` at once, whichever loop asks.
//
// With TLS, the handshakes' computing (key exchange, signature) runs on
// threads of its own, one per TLS_HANDSHAKE_LOOPS loops and at least one:
// they bound how much of it runs at once, and a flood of handshakes takes
// no time from the sessions relaying on the loops, which only read and
// write the handshakes' bytes.
//
// What the sessions of one loop share lives in its `Loop`: the queues'
// pool, and the buffers a session reads into between two waits.
#pragma once

#include "base/error.hpp"
#include "net/limit_source.hpp"
#include "base/log.hpp"
#include "server/config.hpp"
#include "ws/frame_queue.hpp"
#include "server/log_budget.hpp"
#include "net/deadline_line.hpp"
#include "server/resolver.hpp"
#include "datagram/udp.hpp"
#include "server/metrics.hpp"
#include "server/reloader.hpp"
#include "net/wake.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's context, in the TLS build

namespace velmora_wsbridge::server {

class Server;
class Session;
// What new connections' TLS is made from, behind its lock.
struct TlsSlot;

// A connection's place among the handshakes, under the source it was
// counted with. Given back once: by release, by the upgrade, or when the
// lease goes; from any loop.
struct Loop;
struct HandshakeEntry;

class HandshakeLease {
 public:
  HandshakeLease() = default;
  HandshakeLease(HandshakeLease&& other) noexcept;
  HandshakeLease& operator=(HandshakeLease&& other) noexcept;
  ~HandshakeLease() { release(); }

  // Still held.
  [[nodiscard]] explicit operator bool() const { return server_ != nullptr; }
  // The peer's address it was taken for.
  [[nodiscard]] const boost::asio::ip::address& address() const {
    return address_;
  }
  void release();

 private:
  friend class Server;
  using Entry = std::list<HandshakeEntry>::iterator;
  HandshakeLease(Server& server, boost::asio::ip::address address, Entry entry);

  Server* server_ = nullptr;
  boost::asio::ip::address address_;
  Entry entry_{};  // in the server's list of handshakes
};

// A handshake in the server's list, oldest first (under its lock).
struct HandshakeEntry {
  boost::asio::ip::address source;
  Loop* loop = nullptr;
  std::weak_ptr<Session> session;  // once it runs
  bool evicted = false;            // dropped for room, no longer counted
};

// How often, at most, the status for systemd follows a drain.
inline constexpr std::chrono::seconds DRAIN_STATUS_EVERY{1};
// How long sessions get to finish their closing handshake on shutdown.
inline constexpr std::chrono::seconds SHUTDOWN_GRACE{3};
// The most a session reads off its socket at once.
inline constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
// Datagrams taken off one UDP socket per wake-up, and the room in front of
// each for its frame's header (WebSocket header and port).
inline constexpr std::size_t RECEIVE_BATCH = 32;
inline constexpr std::size_t FRAME_ROOM = 4 + 2;
// Datagrams for the game server sent with one system call at most.
inline constexpr std::size_t SEND_BATCH = 64;
// Loops per thread for the TLS handshakes' computing.
inline constexpr std::size_t TLS_HANDSHAKE_LOOPS = 4;
// Lines that strangers' connections cause (refusals), at most this many a
// second after a burst of as many again.
inline constexpr double REFUSAL_LINES_PER_SECOND = 10;
inline constexpr std::size_t REFUSAL_LINES_BURST = 50;

// Raises this process's open-file limit to its hard limit (each session
// holds a TCP and a UDP socket) and gives the line that says so:
// "open-file limit 1048576 (raised from 1024)", or with the reason it could
// not be raised.
[[nodiscard]] std::string raise_open_file_limit();

// One event loop's share of the server. Touched only on its own loop.
struct Loop {
  // The loop's own executor type: a session's TCP socket and the waits on
  // it carry 8 bytes of it instead of a polymorphic executor's 56.
  using Executor = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

  Loop(Executor loop_executor, ws::ChunkBudget& budget);

  Executor executor;
  ws::ChunkPool pool;
  // What a session reads into between two waits: the TCP stream, and
  // datagrams with room for their frame's header in front.
  std::vector<std::uint8_t> read_buffer;
  datagram::Intake intake;
  // Datagrams for the game server taken from one read, sent together.
  datagram::Outbox outbox;
  // The sessions' next keep-alive ticks, and the limits of their closes.
  net::DeadlineLine pings;
  net::DeadlineLine closes;
  std::unordered_set<Session*> sessions;
  // This loop's share of the metrics, on cache lines of its own.
  alignas(128) LoopCounters counters;
  // sessions.size(), readable from any thread.
  std::atomic<std::size_t> open{0};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // On `io`, which the caller runs on one thread: the first event loop.
  [[nodiscard]] static Result<std::shared_ptr<Server>> bind(
      boost::asio::io_context& io, Config config);
  ~Server();

  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;
  [[nodiscard]] const Config& config() const { return config_; }

  [[nodiscard]] boost::asio::awaitable<void> run();
  // The first call drains, a later one closes every session now.
  void shutdown();

  // Whether new connections are taken: true until draining starts. From
  // any thread.
  [[nodiscard]] bool accepting() const {
    return !stopping_.load(std::memory_order_relaxed);
  }
  // Upgrades answered 429, over `max_sessions_per_client`, since the start.
  [[nodiscard]] std::uint64_t over_client_limit() const {
    return over_client_limit_.load(std::memory_order_relaxed);
  }

  // Connections open now, before their upgrade and after, on every loop.
  [[nodiscard]] std::size_t connections() const {
    return open_.load(std::memory_order_relaxed);
  }
  // Handshakes in flight now, and the sources they are counted under.
  [[nodiscard]] HandshakeCounts handshakes() const;
  // Bytes the queues to the shims hold in memory now.
  [[nodiscard]] std::size_t queue_memory() const {
    return budget_.chunks_in_use() * ws::ChunkPool::CHUNK_BYTES;
  }
  // With TLS: reads the certificate and key files again and serves new
  // connections with them; on failure keeps the pair in use and gives why.
  // A certificate outside its validity is served, with a warning. From any
  // thread; it waits for the files.
  [[nodiscard]] Result<void> reload_tls();
  // With TLS: the same on a thread of its own, off the event loops (a
  // certificate on a FIFO or a stalled mount holds up nothing else), and
  // logs how it went; requests that come while one runs make one more run
  // after it. `done`, from the first request, is called on that thread after
  // each run. From any thread.
  void request_tls_reload(std::function<void()> done = {});
  [[nodiscard]] bool tls() const { return !config_.tls_cert.empty(); }

  // The metrics of every loop, summed, in the Prometheus text format.
  // From any thread.
  [[nodiscard]] std::string render_metrics() const;

  // Event loops: config().threads.
  [[nodiscard]] std::size_t loops() const { return loops_.size(); }
  // The sessions on each loop now, the caller's loop first.
  [[nodiscard]] std::vector<std::size_t> sessions_per_loop() const;

 private:
  friend class Session;
  friend class HandshakeLease;

  Server(boost::asio::io_context& io, Config config,
         std::shared_ptr<Resolver> resolver);

  // Builds the other loops and starts their threads; on failure gives what
  // ran out and what to do.
  [[nodiscard]] Result<void> start_loops();
  boost::asio::awaitable<void> wait_drained();
  // Sessions past their upgrade, open now, on every loop.
  [[nodiscard]] std::size_t upgraded_sessions();
  // Sends `state` to systemd when the configuration says so.
  void tell_systemd(std::string_view state) const;
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

  // Admits a new connection from `address` as a handshake, counted at
  // once; an empty lease when it is over a handshake limit.
  [[nodiscard]] HandshakeLease admit(const boost::asio::ip::address& address);
  // The oldest handshake of the source that holds the most, dropped (on its
  // loop) to make room for one from `source`; false when `source` holds as
  // many itself.
  [[nodiscard]] bool evict_for(const boost::asio::ip::address& source);
  // The session that holds `handshake`, on `loop`; false when the
  // handshake was dropped meanwhile.
  [[nodiscard]] bool attach(const HandshakeLease& handshake, Loop& loop,
                            const std::shared_ptr<Session>& session);
  // Hands an admitted connection to `loop`, where its session runs.
  void serve(Loop& loop, Loop::Socket socket);
  // Runs `action` on every loop's thread, on this one at once.
  template <class Action>
  void on_every_loop(const Action& action);
  void stop_loops();

  // Sessions enter and leave on their loop.
  void enter(Loop& loop, Session& session);
  void leave(Loop& loop, Session& session);
  // At the upgrade of a connection that stands for `client`: it stops
  // counting as a handshake and counts against the connection limit and the
  // client's; or, when one of them is reached, stays a handshake.
  enum class Upgrade { done, over_connections, over_client };
  [[nodiscard]] Upgrade upgrade(HandshakeLease& handshake,
                                const boost::asio::ip::address& client);
  // Gives a held lease back, with limits_mutex_ held.
  void end_handshake(HandshakeLease& handshake);
  // Closes every session with 1001 now (once).
  void close_sessions();

  // A name lookup on the resolver's loop, from any loop; not cancellable,
  // but bounded by `time_limit` and by shutdown.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<policy::IpAddress>>> lookup(
      std::string name, std::chrono::steady_clock::duration time_limit);

  // Logs a line that strangers can cause (a refusal, a connection turned
  // away), within the budget for such lines: the volume they can make is
  // bounded whatever they send.
  void log_limited(log::Level level, std::string_view line);

  Config config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  net::Wake drained_;  // wakes `run` when the last session ends
  net::Wake closing_;  // wakes `run` when the sessions are closed before time
  std::atomic<bool> stopping_{false};  // draining, or closing
  bool closed_sessions_ = false;       // on the caller's loop
  std::atomic<std::size_t> open_{0};

  // The handshake and connection counts, from every loop.
  mutable std::mutex limits_mutex_;
  std::size_t handshakes_ = 0;
  // By net::limit_source.
  std::unordered_map<boost::asio::ip::address, std::size_t> handshakes_by_ip_;
  std::list<HandshakeEntry> handshake_list_;  // oldest first
  std::size_t upgraded_ = 0;
  // Upgraded connections by the client address's net::limit_source, when that
  // limit is on.
  std::unordered_map<boost::asio::ip::address, std::size_t> upgraded_by_client_;
  std::atomic<std::uint64_t> over_client_limit_{0};

  // What new connections' TLS is made from (empty without TLS).
  [[nodiscard]] std::shared_ptr<ssl_ctx_st> tls_context() const;
  // Shared with the reloads' thread, which may outlive the server.
  std::shared_ptr<TlsSlot> tls_;
  std::unique_ptr<Reloader> reloader_;
  // The TLS handshakes' computing (with TLS only); idle once every session
  // has gone, before the server goes.
  std::unique_ptr<boost::asio::thread_pool> handshake_work_;

  std::shared_ptr<Resolver> resolver_;  // on the caller's loop
  ws::ChunkBudget budget_;
  // The other loops' contexts, then every loop's share (the caller's
  // first), destroyed before the contexts they use.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_loop_ = 0;
  std::vector<boost::asio::executor_work_guard<
      boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;

  std::mutex log_mutex_;
  LogBudget refusal_lines_;
};

}  // namespace velmora_wsbridge::server
