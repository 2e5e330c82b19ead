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
// says "Connection: close" or speaks HTTP/1.0 without keep-alive), and at most
// MAX_CONNECTIONS connections are open at once: one beyond is closed as it
// is accepted, without an answer. A connection ended by the listener lets
// the client read the answer before it closes (its sending side shut down,
// what the client still sends read and dropped for a short while).
//
// Everything runs on the executor given to `bind`; the callbacks are called
// there too. Nothing it does throws out of that loop: an exception from a
// callback ends its connection. `stop`, from any thread, closes the
// listening socket and every connection at once; the listener goes when the
// last of its connections and the caller's handle have gone.
#pragma once

#include "error.hpp"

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
#include <memory>
#include <string>
#include <vector>

namespace velmora_wsbridge::metrics {

// The longest request head read: request line, fields and the blank line.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8 * 1024;
// The time a request has to come whole (from the start of the wait for it,
// keep-alive waits included), and an answer to be taken.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{5};
inline constexpr std::size_t MAX_CONNECTIONS = 16;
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

  static boost::asio::awaitable<void> accept(std::shared_ptr<Listener> self);
  static boost::asio::awaitable<void> serve(std::shared_ptr<Listener> self,
                                            Stream stream);
  void close_all();

  Executor executor_;
  Endpoints endpoints_;
  std::chrono::steady_clock::duration request_timeout_;
  Acceptor acceptor_;
  Timer retry_;  // the rest after a failed accept
  // On the executor only.
  bool stopped_ = false;
  std::vector<Stream*> streams_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace velmora_wsbridge::metrics
