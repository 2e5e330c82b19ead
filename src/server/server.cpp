#include "server/server.hpp"

#include "endpoint_text.hpp"
#include "log.hpp"
#include "server/log_target.hpp"
#include "server/session.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <utility>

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
net::awaitable<void> serve_session(std::unique_ptr<Session> session) {
  co_await session->run();
}

}  // namespace

Server::Server(net::any_io_executor executor, Config config,
               std::shared_ptr<Resolver> resolver)
    : config_(std::move(config)),
      acceptor_(executor),
      drained_(executor),
      resolver_(std::move(resolver)),
      pool_(config_.queue_memory_bytes),
      read_buffer_(READ_BUFFER_BYTES),
      datagram_buffer_(RECEIVE_BATCH * DATAGRAM_SLOT_BYTES),
      refusal_lines_(REFUSAL_LINES_PER_SECOND, REFUSAL_LINES_BURST) {}

Result<std::shared_ptr<Server>> Server::bind(net::any_io_executor executor,
                                             Config config) {
  ResolverOptions lookups;
  lookups.max_in_flight = config.max_lookups;
  lookups.servers = config.name_servers;
  auto resolver = Resolver::create(executor, std::move(lookups));
  if (!resolver) return resolver.error();

  std::shared_ptr<Server> server(
      new Server(executor, std::move(config), std::move(*resolver)));
  const tcp::endpoint at = server->config_.listen;
  tcp::acceptor& acceptor = server->acceptor_;
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // A restarted bridge takes its port back while old connections linger in
  // TIME_WAIT; a port another socket listens on stays refused.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    server->resolver_->shutdown();
    return system_error(ec).context("listen on " + endpoint_text(at));
  }

  if (log::enabled(Level::info)) {
    std::string rules;
    for (const policy::AllowRule& rule : server->config_.allow) {
      if (!rules.empty()) rules.append(", ");
      rules.append(policy::to_string(rule));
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
    serve(std::move(socket));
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

bool Server::admits(const net::ip::address& address) const {
  if (handshakes_ >= config_.max_handshakes) return false;
  if (config_.max_handshakes_per_ip == 0) return true;
  const auto it = handshakes_by_ip_.find(address);
  return it == handshakes_by_ip_.end() ||
         it->second < config_.max_handshakes_per_ip;
}

void Server::serve(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  if (!admits(peer.address())) {
    // Closed without a word: an answer would cost what the limit saves.
    log_limited(Level::debug,
                text::cat("connection ", endpoint_text(peer),
                          ": closed at once, over the limit of handshakes"));
    return;
  }
  // Each frame goes out as it is written.
  socket.set_option(tcp::no_delay(true), ec);

  // The session counts from here, before its coroutine first runs.
  auto session = std::make_unique<Session>(shared_from_this(), std::move(socket));
  auto serving = serve_session(std::move(session));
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
  // Lookups end now, with their sessions' hellos.
  resolver_->shutdown();
  // Stopping a session only starts its end; none leaves the set here.
  const std::vector<Session*> open(sessions_.begin(), sessions_.end());
  for (Session* session : open) session->stop();
}

net::awaitable<void> Server::wait_drained() {
  while (!sessions_.empty()) co_await drained_.wait();
}

net::awaitable<void> Server::sleep(std::chrono::steady_clock::duration d) {
  net::steady_timer timer(acceptor_.get_executor(), d);
  co_await timer.async_wait(token{});
}

void Server::enter(Session& session) {
  sessions_.insert(&session);
  ++handshakes_;
  ++handshakes_by_ip_[session.peer_address()];
}

void Server::end_handshake(Session& session) {
  --handshakes_;
  const auto it = handshakes_by_ip_.find(session.peer_address());
  if (it != handshakes_by_ip_.end() && --it->second == 0) {
    handshakes_by_ip_.erase(it);
  }
}

bool Server::upgrade(Session& session) {
  if (upgraded_ >= config_.max_connections) return false;
  end_handshake(session);
  ++upgraded_;
  return true;
}

void Server::leave(Session& session) {
  sessions_.erase(&session);
  if (session.handshaking()) {
    end_handshake(session);
  } else {
    --upgraded_;
  }
  if (sessions_.empty()) drained_.raise();
}

void Server::log_limited(Level level, std::string_view line) {
  if (!log::enabled(level)) return;
  const auto admitted = refusal_lines_.admit(std::chrono::steady_clock::now());
  if (!admitted) return;
  if (*admitted == 0) {
    log::write(level, LOG_TARGET, line);
  } else {
    log::write(level, LOG_TARGET,
               text::cat(line, " (", *admitted,
                         " more such lines were left out)"));
  }
}

}  // namespace velmora_wsbridge::server
