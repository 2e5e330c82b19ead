// The bridge server: one listening socket and one session per connection,
// all on the caller's event loop (one thread).
//
// bind opens the listening socket ("listen on <address>" over the system's
// reason when it cannot) and logs "listening on <address>; allowing
// <rules>". run accepts connections until shutdown, then waits for every
// session to end and returns. shutdown stops accepting and closes every
// session with 1001 "going away"; sessions still open after
// SHUTDOWN_GRACE are dropped. Sessions hold the server alive; it goes when
// the last of them and the caller's handle have gone.
//
// Connections are counted from their acceptance to their end. One beyond
// `max_connections` gets its request read and a 503 answer; when
// MAX_REFUSING such answers are already under way, a further connection is
// closed at once without one.
#pragma once

#include "error.hpp"
#include "server/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_set>

namespace velmora_wsbridge::server {

class Session;

// How long sessions get to finish their closing handshake on shutdown.
inline constexpr std::chrono::seconds SHUTDOWN_GRACE{3};
// Most connections over the limit that are being answered 503 at once.
inline constexpr std::size_t MAX_REFUSING = 64;

class Server : public std::enable_shared_from_this<Server> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Server>> bind(
      boost::asio::any_io_executor executor, Config config);

  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;
  [[nodiscard]] const Config& config() const { return config_; }

  [[nodiscard]] boost::asio::awaitable<void> run();
  void shutdown();

  // Connections open now (within the limit, and over it).
  [[nodiscard]] std::size_t connections() const { return sessions_.size(); }

 private:
  friend class Session;

  Server(boost::asio::any_io_executor executor, Config config);

  boost::asio::awaitable<void> wait_drained();
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

  // Sessions enter at their start and leave at their end.
  void enter(Session& session);
  void leave(Session& session);

  Config config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer drained_;  // wakes `run` when sessions end
  std::unordered_set<Session*> sessions_;
  std::size_t admitted_ = 0;  // within the limit
  std::size_t refusing_ = 0;  // over it, being answered 503
  bool stopping_ = false;
};

}  // namespace velmora_wsbridge::server
