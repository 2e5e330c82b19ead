// What a session may use of the server, and no more: the configuration,
// the admission of connections, the name lookups (on the resolver's loop,
// from any loop), the TLS context new connections are served with and the
// threads their handshakes compute on, the budget of log lines strangers
// can cause, and whether the server is stopping (read only).
//
// The server owns them and outlives every session that holds them.
#pragma once

#include "base/error.hpp"
#include "base/log.hpp"
#include "policy/allow.hpp"
#include "server/admission.hpp"
#include "server/config.hpp"
#include "server/log_budget.hpp"
#include "server/resolver.hpp"
#include "ws/secure.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_wsbridge::server {

// Lines that strangers' connections cause (refusals), at most this many a
// second after a burst of as many again.
inline constexpr double REFUSAL_LINES_PER_SECOND = 10;
inline constexpr std::size_t REFUSAL_LINES_BURST = 50;

// What new connections' TLS is made from, behind its lock; shared with the
// reloads' thread, which may outlive the server.
struct TlsSlot {
  std::mutex mutex;
  ws::ServerContext context;
};

class Services {
 public:
  Services(const Config& config, Admission& admission, Resolver& resolver,
           boost::asio::io_context::executor_type resolver_loop,
           TlsSlot& tls, const std::atomic<bool>& stopping);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] Admission& admission() const { return admission_; }
  // Shutting down: draining, or closing.
  [[nodiscard]] bool stopping() const {
    return stopping_.load(std::memory_order_relaxed);
  }

  // A name lookup on the resolver's loop, from any loop; not cancellable,
  // but bounded by `time_limit` and by shutdown.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<policy::IpAddress>>>
  lookup(std::string name, std::chrono::steady_clock::duration time_limit) const;

  // What new connections' TLS is made from; empty without TLS.
  [[nodiscard]] ws::ServerContext tls_context() const;
  // The threads the TLS handshakes compute on (with TLS only).
  [[nodiscard]] boost::asio::thread_pool* handshake_work() const {
    return handshake_work_;
  }
  void set_handshake_work(boost::asio::thread_pool* work) {
    handshake_work_ = work;
  }

  // Logs a line that strangers can cause (a refusal, a connection turned
  // away), within the budget for such lines: the volume they can make is
  // bounded whatever they send. From any loop.
  void log_limited(log::Level level, std::string_view line);

 private:
  const Config& config_;
  Admission& admission_;
  Resolver& resolver_;
  boost::asio::io_context::executor_type resolver_loop_;
  TlsSlot& tls_;
  const std::atomic<bool>& stopping_;
  boost::asio::thread_pool* handshake_work_ = nullptr;

  std::mutex log_mutex_;
  LogBudget refusal_lines_;
};

}  // namespace velmora_wsbridge::server
