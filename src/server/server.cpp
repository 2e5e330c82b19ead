#include "server/server.hpp"

#include "endpoint_text.hpp"
#include "log.hpp"
#include "server/log_target.hpp"
#include "server/session.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

namespace velmora_wsbridge::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using token = net::as_tuple_t<net::use_awaitable_t<>>;
using log::Level;

namespace {

// How long the listener rests after a failed accept (out of descriptors,
// say) before it tries again.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

// Serves one connection; the session is owned by this coroutine's frame.
net::awaitable<void> serve(std::unique_ptr<Session> session) {
  co_await session->run();
}

}  // namespace

Server::Server(net::any_io_executor executor, Config config)
    : config_(std::move(config)), acceptor_(executor), drained_(executor) {}

Result<std::shared_ptr<Server>> Server::bind(net::any_io_executor executor,
                                             Config config) {
  std::shared_ptr<Server> server(new Server(executor, std::move(config)));
  const tcp::endpoint at = server->config_.listen;
  tcp::acceptor& acceptor = server->acceptor_;
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // A restarted bridge takes its port back while old connections linger in
  // TIME_WAIT; a port another socket listens on stays refused.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return system_error(ec).context("listen on " + endpoint_text(at));

  if (log::enabled(Level::info)) {
    std::string rules;
    for (const AllowRule& rule : server->config_.allow) {
      if (!rules.empty()) rules.append(", ");
      rules.append(to_string(rule));
    }
    // The path may be a secret: it is never logged.
    log::write(Level::info, LOG_TARGET,
               text::cat("listening on ", endpoint_text(server->local_endpoint()),
                         "; allowing ", rules));
  }
  return server;
}

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

net::awaitable<void> Server::run() {
  using namespace net::experimental::awaitable_operators;
  const std::shared_ptr<Server> self = shared_from_this();
  std::uint64_t failed_accepts = 0;  // in a row
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(token{});
    if (stopping_) break;
    if (ec) {
      // Out of descriptors, typically: connections wait in the backlog
      // until sessions end. One line per streak, not one per attempt.
      if (failed_accepts++ == 0 && log::enabled(Level::warn)) {
        log::write(Level::warn, LOG_TARGET,
                   text::cat("accept failed: ", ec.message(),
                             "; trying again every ", ACCEPT_RETRY.count(),
                             " ms"));
      }
      co_await sleep(ACCEPT_RETRY);
      continue;
    }
    if (failed_accepts > 0) {
      if (log::enabled(Level::info)) {
        log::write(Level::info, LOG_TARGET,
                   text::cat("accepting again after ", failed_accepts,
                             " failed attempts"));
      }
      failed_accepts = 0;
    }
    // Each frame goes out as it is written.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    const bool admitted = admitted_ < config_.max_connections;
    if (!admitted && refusing_ >= MAX_REFUSING) {
      if (log::enabled(Level::debug)) {
        const tcp::endpoint peer = socket.remote_endpoint(ignored);
        log::write(Level::debug, LOG_TARGET,
                   text::cat("connection ", endpoint_text(peer),
                             ": closed at once, ", refusing_,
                             " connections over the limit already wait for "
                             "their 503"));
      }
      continue;  // the socket closes here
    }
    // The session counts from here, before its coroutine first runs.
    auto session = std::make_unique<Session>(self, std::move(socket), admitted);
    auto serving = serve(std::move(session));
    net::co_spawn(acceptor_.get_executor(), std::move(serving),
                  [](std::exception_ptr failure) {
                    if (!failure) return;
                    try {
                      std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                      log::write(Level::error, LOG_TARGET,
                                 text::cat("session failed: ", e.what()));
                    } catch (...) {
                      log::write(Level::error, LOG_TARGET, "session failed");
                    }
                  });
  }

  // Shutting down: every session has been asked to close.
  auto draining = wait_drained();
  auto grace = sleep(SHUTDOWN_GRACE);
  const auto first = co_await (std::move(draining) || std::move(grace));
  if (first.index() == 1) {
    if (log::enabled(Level::info)) {
      log::write(Level::info, LOG_TARGET,
                 text::cat("dropping ", sessions_.size(),
                           " connections still open after ",
                           SHUTDOWN_GRACE.count(), " s"));
    }
    const std::vector<Session*> open(sessions_.begin(), sessions_.end());
    for (Session* session : open) session->force_close();
    co_await wait_drained();
  }
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET, "stopped");
  }
}

void Server::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET,
               text::cat("shutting down: closing ", sessions_.size(),
                         " connections"));
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Stopping a session only starts its end; none leaves the set here.
  const std::vector<Session*> open(sessions_.begin(), sessions_.end());
  for (Session* session : open) session->stop();
}

net::awaitable<void> Server::wait_drained() {
  while (!sessions_.empty()) {
    drained_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await drained_.async_wait(token{});
  }
}

net::awaitable<void> Server::sleep(std::chrono::steady_clock::duration d) {
  net::steady_timer timer(acceptor_.get_executor(), d);
  co_await timer.async_wait(token{});
}

void Server::enter(Session& session) {
  sessions_.insert(&session);
  ++(session.admitted() ? admitted_ : refusing_);
}

void Server::leave(Session& session) {
  sessions_.erase(&session);
  --(session.admitted() ? admitted_ : refusing_);
  if (sessions_.empty()) drained_.cancel();
}

}  // namespace velmora_wsbridge::server
