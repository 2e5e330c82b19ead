// A small HTTP/1.1 listener for the bridge's metrics and health, on an
// address of its own, apart from the bridge's port.
//
//   GET /metrics  200, the render callback's text (CONTENT_TYPE)
//   GET /healthz  200 "ok\n" while the process runs
//   GET /readyz   200 "ready\n" while the ready callback says so, else 503
//                 "draining\n"
//
// HEAD gets the same answers without their bodies; another path is 404,
// another method on these paths 405. Only the path counts, not a query.
//
// It is meant for a private network but holds on an open one: a request
// head is at most MAX_REQUEST_HEAD_BYTES (431 over it, 400 for one that is
// malformed, then the connection ends; a body is never read, and ends the
// connection after its answer), each request must come whole and each
// answer be taken within the request timeout (REQUEST_TIMEOUT unless `bind`
// is given another; else the connection is closed), a connection serves at
// most MAX_REQUESTS_PER_CONNECTION requests (keep-alive, unless the client
// says "Connection: close" or speaks HTTP/1.0 without keep-alive). At most
// MAX_CONNECTIONS connections are open at once, and MAX_CONNECTIONS_PER_SOURCE
// from one source (limit_source.hpp), so that a health check is answered
// whatever one peer holds: a new connection over either bound takes the
// place of a connection waiting for its request, the oldest idle
// keep-alive one first (from the same source, over that source's bound),
// then the oldest still sending its head; when every one is being
// answered, the new one is closed as it is accepted, without an answer. A
// connection ended by the listener lets the client read the answer before
// it closes (its sending side shut down, what the client still sends read
// and dropped for a short while).
//
// Everything runs on the executor given to `bind` (best a loop of its own,
// so that scrapes and the sessions never wait for each other); the
// callbacks are called there too. Nothing it does throws out of that loop: an exception from a
// callback ends its connection. `stop`, from any thread, closes the
// listening socket and every connection at once; the listener goes when the
// last of its connections and the caller's handle have gone.
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace velmora_wsbridge::metrics {

// The longest request head read: request line, fields and the blank line.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8 * 1024;
// The time a request has to come whole (from the start of the wait for it,
// keep-alive waits included), and an answer to be taken.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{5};
inline constexpr std::size_t MAX_CONNECTIONS = 16;
inline constexpr std::size_t MAX_CONNECTIONS_PER_SOURCE = 4;
inline constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 100;

struct Endpoints {
  // The text of /metrics, in the exposition format.
  std::function<std::string()> render;
  // Whether /readyz answers 200 (else 503): false while draining.
  std::function<bool()> ready;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Opens the listening socket on `at`; the error says "listen for metrics
  // on <address>" over the system's reason.
  [[nodiscard]] static Result<std::shared_ptr<Listener>> bind(
      Executor executor, const boost::asio::ip::tcp::endpoint& at,
      Endpoints endpoints,
      std::chrono::steady_clock::duration request_timeout = REQUEST_TIMEOUT);

  // Starts accepting, on the executor; once.
  void start();
  void stop();

  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Connections open now, readable from any thread.
  [[nodiscard]] std::size_t connections() const {
    return open_.load(std::memory_order_relaxed);
  }

 private:
  using Stream = boost::beast::basic_stream<boost::asio::ip::tcp, Executor>;
  using Acceptor =
      boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;
  using Timer = boost::asio::basic_waitable_timer<
      std::chrono::steady_clock,
      boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

  Listener(Executor executor, Endpoints endpoints,
           std::chrono::steady_clock::duration request_timeout);

  // One open connection, on the executor.
  struct Connection {
    Stream* stream = nullptr;
    boost::asio::ip::address source;
    // Waiting for a request: `idle` between two requests (kept alive, none
    // of the next one read yet), else in its head; `since`: since when.
    bool waiting = true;
    bool idle = false;
    std::chrono::steady_clock::time_point since;
    bool evicted = false;  // closed to make room, not gone yet
  };
  using Connections = std::list<Connection>;

  static boost::asio::awaitable<void> accept(std::shared_ptr<Listener> self);
  static boost::asio::awaitable<void> serve(std::shared_ptr<Listener> self,
                                            Stream stream,
                                            Connections::iterator at);
  // Makes room for a connection from `source`: true when there is (a
  // waiting one closed if need be), false when the new one must go.
  bool make_room(const boost::asio::ip::address& source);
  // The connection to close for room among those `from` selects: the
  // oldest idle one, else the oldest waiting one; end() when none.
  template <class Filter>
  Connections::iterator victim(const Filter& from);
  void close_all();

  Executor executor_;
  Endpoints endpoints_;
  std::chrono::steady_clock::duration request_timeout_;
  Acceptor acceptor_;
  Timer retry_;  // the rest after a failed accept
  // On the executor only.
  bool stopped_ = false;
  Connections connections_;  // oldest first
  std::atomic<std::size_t> open_{0};
};

}  // namespace velmora_wsbridge::metrics
