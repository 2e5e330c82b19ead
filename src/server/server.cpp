#include "server/server.hpp"

#include "net/endpoint_text.hpp"
#include "net/listen.hpp"
#include "base/log.hpp"
#include "server/log_target.hpp"
#include "server/notify.hpp"
#include "server/session.hpp"
#include "net/tcp_options.hpp"
#include "ws/secure.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

namespace velmora_wsbridge::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using token = asio::as_tuple_t<asio::use_awaitable_t<>>;
using log::Level;

namespace {

// How long the listener rests after a failed accept (out of descriptors,
// say) before it tries again.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

// How long data queued to a shim may go unacknowledged before the kernel
// ends the connection: as long as the pings take to drop a silent shim (two
// ping intervals; 40 s with pings off), so that a session on a dead path
// frees its slot in time even while it has data to send.
std::chrono::milliseconds unacknowledged_limit(std::chrono::seconds ping) {
  return 2 * (ping.count() == 0 ? std::chrono::seconds(20) : ping);
}

}  // namespace

namespace {

// Reads the pair into `slot`, as the server starts and at each reload.
Result<void> load_tls(TlsSlot& slot, const std::string& cert_path,
                      const std::string& key_path) {
  auto context = ws::server_context(cert_path, key_path);
  if (!context) return std::move(context).error();
  // Served all the same: the operator may be renewing it right now.
  if (const std::string invalid = ws::server_certificate_validity(*context);
      !invalid.empty() && log::enabled(Level::warn)) {
    log::write(Level::warn, LOG_TARGET,
               text::cat("the certificate in --tls-cert '",
                         text::escape_controls(cert_path), "' ", invalid,
                         ": clients will refuse it"));
  }
  const std::lock_guard lock(slot.mutex);
  slot.context = std::move(*context);
  return Result<void>();
}

// Serves one connection up to its relay, whose handlers then hold it.
asio::awaitable<void> serve_session(std::shared_ptr<Session> session) {
  co_await session->run();
}

}  // namespace

std::string raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "open-file limit unknown: " +
           std::string(std::strerror(errno));
  }
  const rlim_t before = limit.rlim_cur;
  if (before == limit.rlim_max) return text::cat("open-file limit ", before);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return text::cat("open-file limit ", before, " (cannot raise it to ",
                     limit.rlim_max, ": ", std::strerror(errno), ")");
  }
  return text::cat("open-file limit ", limit.rlim_cur, " (raised from ", before,
                   ")");
}

Server::Server(asio::io_context& io, Config config,
               std::shared_ptr<Resolver> resolver)
    : config_(std::move(config)),
      acceptor_(io),
      drained_(io.get_executor()),
      closing_(io.get_executor()),
      tls_(std::make_shared<TlsSlot>()),
      resolver_(std::move(resolver)),
      admission_(
          AdmissionLimits{
              .max_handshakes = config_.max_handshakes,
              .max_handshakes_per_ip = config_.max_handshakes_per_ip,
              .max_connections = config_.max_connections,
              .max_sessions_per_client = config_.max_sessions_per_client},
          [this] {
            // The last connection gone: `run` may be waiting for it, on the
            // caller's loop (not while the server itself goes).
            if (auto self = weak_from_this().lock()) {
              asio::post(loops_.front()->executor,
                         [self] { self->drained_.raise(); });
            }
          }),
      services_(config_, admission_, *resolver_, io.get_executor(), *tls_,
                stopping_),
      budget_(config_.queue_memory_bytes) {
  loops_.push_back(std::make_unique<Loop>(io.get_executor(), budget_,
                                          &Session::on_deadline));
}

namespace {

// The chain for loops that could not be started: what ran out (the
// system's text, without Boost's " [system:24]" suffix) under what to do.
Error start_failure(const std::exception& failure, std::size_t wanted,
                    std::size_t failed) {
  std::error_code code;
  if (const auto* e = dynamic_cast<const std::system_error*>(&failure)) {
    code = e->code();
  } else if (const auto* b =
                 dynamic_cast<const boost::system::system_error*>(&failure)) {
    code = b->code();
  }
  std::string cause = code ? code.message() : failure.what();
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
    cause = "out of memory";
  }
  const bool descriptors = code.value() == EMFILE || code.value() == ENFILE;
  return Error(std::move(cause))
      .context(text::cat(
          "cannot start ", wanted, wanted == 1 ? " thread" : " threads",
          " (event loop ", failed, " of ", wanted, " failed): ",
          descriptors ? "raise the open-file limit or lower --threads"
                      : "free memory or threads on this machine, or lower "
                        "--threads"));
}

}  // namespace

Result<void> Server::start_loops() {
  const std::size_t wanted = std::max<std::size_t>(1, config_.threads);
  // The caller's loop is the first; each other loop runs on a thread of its
  // own.
  std::size_t loop = 2;
  try {
    if (tls()) {
      handshake_work_ = std::make_unique<asio::thread_pool>(
          std::max<std::size_t>(1, wanted / TLS_HANDSHAKE_LOOPS));
      services_.set_handshake_work(handshake_work_.get());
    }
    for (; loop <= wanted; ++loop) {
      // One thread per loop: no locking inside Asio either. A timer brings
      // up the loop's reactor (epoll, eventfd, timerfd) now, so that a
      // limit on descriptors shows here and not at the first session.
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      const asio::steady_timer probe(*contexts_.back());
      loops_.push_back(std::make_unique<Loop>(
          contexts_.back()->get_executor(), budget_, &Session::on_deadline));
    }
    for (loop = 2; loop <= wanted; ++loop) {
      asio::io_context& context = *contexts_[loop - 2];
      keep_running_.push_back(asio::make_work_guard(context));
      threads_.emplace_back([&context] { context.run(); });
    }
  } catch (const std::exception& failure) {
    // What was built is released by the destructor (threads joined).
    return start_failure(failure, wanted, loop);
  }
  return Result<void>();
}

Server::~Server() { stop_loops(); }

Result<std::shared_ptr<Server>> Server::bind(asio::io_context& io,
                                             Config config) {
  ResolverOptions lookups;
  lookups.max_in_flight = config.max_lookups;
  lookups.servers = config.name_servers;
  auto resolver = Resolver::create(io.get_executor(), std::move(lookups));
  if (!resolver) return resolver.error();

  std::shared_ptr<Server> server(
      new Server(io, std::move(config), std::move(*resolver)));
  // The loops come before the listener: a bridge that cannot run them all
  // never takes a connection. What was built is released with `server`.
  if (auto started = server->start_loops(); !started) {
    server->resolver_->shutdown();
    return std::move(started).error();
  }
  if (server->tls()) {
    if (auto loaded = server->reload_tls(); !loaded) {
      server->resolver_->shutdown();
      return std::move(loaded).error();
    }
  }
  const tcp::endpoint at = server->config_.listen;
  if (const auto ec = net::listen(server->acceptor_, at); ec) {
    server->resolver_->shutdown();
    return system_error(ec).context("listen on " + net::endpoint_text(at));
  }

  if (log::enabled(Level::info)) {
    std::string rules;
    for (const policy::AllowRule& rule : server->config_.allow) {
      if (!rules.empty()) rules.append(", ");
      rules.append(policy::to_string(rule));
    }
    std::string proxies;
    for (const policy::Network& network : server->config_.trusted_proxies) {
      proxies.append(proxies.empty() ? "; trusting X-Forwarded-For from "
                                     : ", ");
      proxies.append(policy::to_string(network));
    }
    // The path may be a secret: it is never logged.
    log::write(
        Level::info, LOG_TARGET,
        text::cat("listening on ", net::endpoint_text(server->local_endpoint()),
                  server->tls() ? " (wss)" : " (ws)", "; allowing ", rules,
                  proxies));
  }
  return server;
}

Result<void> Server::reload_tls() {
  return load_tls(*tls_, config_.tls_cert, config_.tls_key);
}

void Server::request_tls_reload(std::function<void()> done) {
  {
    const std::lock_guard lock(reloader_mutex_);
    if (!reloader_) {
      // What the thread holds: the slot and the paths, not the server.
      reloader_ = std::make_unique<Reloader>(
          [slot = tls_, cert = config_.tls_cert, key = config_.tls_key,
           done = std::move(done)] {
            auto reloaded = load_tls(*slot, cert, key);
            if (reloaded) {
              log::write(Level::info, LOG_TARGET,
                         "reloaded the TLS certificate and key");
            } else {
              log::write(Level::warn, LOG_TARGET,
                         "TLS reload failed, keeping the certificate in use: " +
                             reloaded.error().one_line());
            }
            if (done) done();
          });
    }
  }
  reloader_->request();
}

std::string Server::render_metrics() const {
  std::vector<const LoopCounters*> counters;
  for (const auto& loop : loops_) counters.push_back(&loop->counters);
  return server::render_metrics(counters, handshakes());
}

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<void> Server::run() {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<Server> self = shared_from_this();
  // However run ends (its frame destroyed with the caller's loop, say), the
  // other loops stop with it.
  struct StopLoops {
    Server& server;
    ~StopLoops() { server.stop_loops(); }
  } stop_loops_at_end{*this};

  std::uint64_t failed_accepts = 0;  // in a row
  while (!stopping_) {
    Loop& loop = *loops_[next_loop_];
    auto [ec, socket] = co_await acceptor_.async_accept(loop.executor, token{});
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
    serve(loop, std::move(socket));
  }

  // Draining: the sessions in their relay have the drain time to end by
  // themselves, unless a second shutdown closes them before. systemd's
  // status follows their number, once a second at most.
  if (!closed_sessions_) {
    const auto drain_end = std::chrono::steady_clock::now() + config_.drain_seconds;
    std::size_t shown = upgraded_sessions();
    for (;;) {
      const auto left = drain_end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto drained = wait_drained();
      auto tick = sleep(std::min<std::chrono::steady_clock::duration>(
          left, DRAIN_STATUS_EVERY));
      auto closed = closing_.wait();
      const auto first = co_await (std::move(drained) || std::move(tick) ||
                                   std::move(closed));
      if (first.index() != 1) break;
      if (const std::size_t now = upgraded_sessions(); now != shown) {
        shown = now;
        tell_systemd(text::cat("STATUS=draining: ", now, " sessions"));
      }
    }
    if (connections() != 0) close_sessions();
  }

  // Every session left has been asked to close.
  auto draining = wait_drained();
  auto grace = sleep(SHUTDOWN_GRACE);
  const auto first = co_await (std::move(draining) || std::move(grace));
  if (first.index() == 1) {
    if (log::enabled(Level::info)) {
      log::write(Level::info, LOG_TARGET,
                 text::cat("dropping ", connections(),
                           " connections still open after ",
                           SHUTDOWN_GRACE.count(), " s"));
    }
    on_every_loop([](Loop& each) {
      const std::vector<Session*> open(each.sessions.begin(),
                                       each.sessions.end());
      for (Session* session : open) session->force_close();
    });
    co_await wait_drained();
  }
  stop_loops();
  tell_systemd("STATUS=stopped");
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET, "stopped");
  }
}

void Server::tell_systemd(std::string_view state) const {
  if (config_.notify_systemd) notify(state);
}

void Server::stop_loops() {
  // Every session has ended (or the caller's loop is gone): what is left on
  // the other loops is handlers of ended work.
  keep_running_.clear();
  for (const auto& context : contexts_) context->stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    }
  }
  threads_.clear();
}

template <class Action>
void Server::on_every_loop(const Action& action) {
  action(*loops_.front());
  // What is posted to the other loops holds no handle on the server: run
  // stops those loops before it returns, and whatever they never ran goes
  // with them, so nothing there keeps the server (which owns them) alive.
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    Loop& loop = *loops_[i];
    asio::post(loop.executor, [&loop, action] { action(loop); });
  }
}

void Server::serve(Loop& loop, Loop::Socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  Admission::Lease lease = admission_.admit(peer.address());
  if (!lease) {
    // Closed without a word: an answer would cost what the limit saves.
    services_.log_limited(Level::debug,
                text::cat("connection ", net::endpoint_text(peer),
                          ": closed at once, over the limit of handshakes"));
    return;
  }
  next_loop_ = (next_loop_ + 1) % loops_.size();
  // Each frame goes out as it is written.
  socket.set_option(tcp::no_delay(true), ec);
  (void)net::set_user_timeout(socket.native_handle(),
                         unacknowledged_limit(config_.ping_interval));

  // No handle on the server until it runs (see on_every_loop).
  // The lease goes with the connection: whatever becomes of it (a reset
  // before its session runs, say), its count is given back once.
  auto start = [this, &loop, peer, lease = std::move(lease),
                socket = std::move(socket)]() mutable {
    // The session sees its services, which hold the server alive.
    auto session = std::make_shared<Session>(
        std::shared_ptr<Services>(shared_from_this(), &services_), loop,
        std::move(socket), peer, std::move(lease));
    // Told on its own loop when its place goes to a newer handshake; dropped
    // for room before it ran, it ends here.
    const bool attached = admission_.attach(
        session->lease(),
        [executor = loop.executor, weak = std::weak_ptr<Session>(session)] {
          asio::post(executor, [weak] {
            if (const auto alive = weak.lock()) alive->evict();
          });
        });
    if (!attached) return;
    asio::co_spawn(loop.executor, serve_session(std::move(session)),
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
  };
  if (&loop == loops_.front().get()) {
    start();
  } else {
    asio::post(loop.executor, std::move(start));
  }
}

void Server::shutdown() {
  if (stopping_.exchange(true)) {
    // Again: the sessions still open close now.
    close_sessions();
    return;
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  tell_systemd("STOPPING=1");
  if (config_.drain_seconds.count() == 0) {
    close_sessions();
  } else {
    const std::size_t sessions = upgraded_sessions();
    tell_systemd(text::cat("STATUS=draining: ", sessions, " sessions"));
    if (log::enabled(Level::info)) {
      log::write(Level::info, LOG_TARGET,
                 text::cat("draining: ", sessions, " sessions, up to ",
                           config_.drain_seconds.count(), " s"));
    }
    // Connections before their relay end as at a shutdown; a session
    // handed to its loop after this stops as it starts.
    on_every_loop([](Loop& each) {
      const std::vector<Session*> open(each.sessions.begin(),
                                       each.sessions.end());
      for (Session* session : open) session->drain();
    });
  }
  // Lookups end now, after their sessions have seen the shutdown: a hello
  // still waiting for its name is dropped, not refused.
  resolver_->shutdown();
  if (connections() == 0) drained_.raise();
}

void Server::close_sessions() {
  if (closed_sessions_) return;
  closed_sessions_ = true;
  const std::string closing =
      text::cat("shutting down: closing ", connections(), " connections");
  tell_systemd("STATUS=" + closing);
  if (log::enabled(Level::info)) log::write(Level::info, LOG_TARGET, closing);
  // Stopping a session only starts its end; none leaves the set here.
  on_every_loop([](Loop& each) {
    const std::vector<Session*> open(each.sessions.begin(),
                                     each.sessions.end());
    for (Session* session : open) session->stop();
  });
  closing_.raise();
}

asio::awaitable<void> Server::wait_drained() {
  while (connections() != 0) co_await drained_.wait();
}

asio::awaitable<void> Server::sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(acceptor_.get_executor(), d);
  co_await timer.async_wait(token{});
}

std::vector<std::size_t> Server::sessions_per_loop() const {
  std::vector<std::size_t> counts;
  for (const auto& loop : loops_) {
    counts.push_back(loop->open.load(std::memory_order_relaxed));
  }
  return counts;
}

}  // namespace velmora_wsbridge::server
