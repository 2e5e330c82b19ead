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
// Limits, exact across loops, are the admission's (server/admission.hpp): a
// connection over a handshake limit is closed at once, so that nobody
// without the path can crowd out the shims; an upgrade beyond
// `max_connections` is answered 503, one beyond `max_sessions_per_client`
// 429 and counted. Each connection holds its lease from its acceptance to
// its end, in whatever phase and on whatever loop; a session sees no more
// of the server than its services (server/services.hpp). The queues to the shims take their memory from one budget
// of `queue_memory_bytes`. Name lookups run on the caller's loop, at most
// `max_lookups` at once, whichever loop asks.
//
// With TLS, the handshakes' computing (key exchange, signature) runs on
// threads of its own, one per TLS_HANDSHAKE_LOOPS loops and at least one:
// they bound how much of it runs at once, and a flood of handshakes takes
// no time from the sessions relaying on the loops, which only read and
// write the handshakes' bytes.
//
// What the sessions of one loop share lives in its `Loop` (server/loop.hpp):
// the queues' pool, and the buffers a session reads into between two waits.
#pragma once

#include "base/error.hpp"
#include "base/log.hpp"
#include "net/wake.hpp"
#include "server/admission.hpp"
#include "server/config.hpp"
#include "server/loop.hpp"
#include "server/metrics.hpp"
#include "server/reloader.hpp"
#include "server/resolver.hpp"
#include "server/services.hpp"
#include "ws/frame_queue.hpp"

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

namespace velmora_wsbridge::server {

// How often, at most, the status for systemd follows a drain.
inline constexpr std::chrono::seconds DRAIN_STATUS_EVERY{1};
// How long sessions get to finish their closing handshake on shutdown.
inline constexpr std::chrono::seconds SHUTDOWN_GRACE{3};
// Loops per thread for the TLS handshakes' computing.
inline constexpr std::size_t TLS_HANDSHAKE_LOOPS = 4;
// Raises this process's open-file limit to its hard limit (each session
// holds a TCP and a UDP socket) and gives the line that says so:
// "open-file limit 1048576 (raised from 1024)", or with the reason it could
// not be raised.
[[nodiscard]] std::string raise_open_file_limit();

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
    return admission_.over_client_limit();
  }

  // Connections open now, before their upgrade and after, on every loop.
  [[nodiscard]] std::size_t connections() const { return admission_.open(); }
  // Handshakes in flight now, and the sources they are counted under.
  [[nodiscard]] HandshakeCounts handshakes() const {
    return admission_.handshakes();
  }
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
  Server(boost::asio::io_context& io, Config config,
         std::shared_ptr<Resolver> resolver);

  // Builds the other loops and starts their threads; on failure gives what
  // ran out and what to do.
  [[nodiscard]] Result<void> start_loops();
  boost::asio::awaitable<void> wait_drained();
  // Sessions past their upgrade, open now, on every loop.
  [[nodiscard]] std::size_t upgraded_sessions() const {
    return admission_.upgraded();
  }
  // Sends `state` to systemd when the configuration says so.
  void tell_systemd(std::string_view state) const;
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

  // Hands an admitted connection to `loop`, where its session runs.
  void serve(Loop& loop, Loop::Socket socket);
  // Runs `action` on every loop's thread, on this one at once.
  template <class Action>
  void on_every_loop(const Action& action);
  void stop_loops();

  // Closes every session with 1001 now (once).
  void close_sessions();

  Config config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  net::Wake drained_;  // wakes `run` when the last session ends
  net::Wake closing_;  // wakes `run` when the sessions are closed before time
  std::atomic<bool> stopping_{false};  // draining, or closing
  bool closed_sessions_ = false;       // on the caller's loop

  // Shared with the reloads' thread, which may outlive the server.
  std::shared_ptr<TlsSlot> tls_;
  std::mutex reloader_mutex_;
  std::unique_ptr<Reloader> reloader_;
  // The TLS handshakes' computing (with TLS only); idle once every session
  // has gone, before the server goes.
  std::unique_ptr<boost::asio::thread_pool> handshake_work_;

  std::shared_ptr<Resolver> resolver_;  // on the caller's loop
  // Which connections are taken, and what their sessions see of the
  // server; both outlive every lease, held by the other loops' handlers
  // until those loops' contexts go.
  Admission admission_;
  Services services_;
  ws::ChunkBudget budget_;
  // The other loops' contexts, then every loop's share (the caller's
  // first), destroyed before the contexts they use.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_loop_ = 0;
  std::vector<boost::asio::executor_work_guard<
      boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora_wsbridge::server
