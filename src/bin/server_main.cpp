// velmora-wsbridge-server: the bridge. Accepts the shims' WebSocket
// connections and relays each one's frames to and from the game server's
// UDP ports that its hello names, when the allow rules let it.
#include "bin/entry.hpp"
#include "net/endpoint_text.hpp"
#include "base/log.hpp"
#include "metrics/listener.hpp"
#include "server/cli.hpp"
#include "server/config.hpp"
#include "server/log_target.hpp"
#include "server/notify.hpp"
#include "server/server.hpp"
#include "base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace asio = boost::asio;
namespace server = velmora_wsbridge::server;
using velmora_wsbridge::report_failure;
using velmora_wsbridge::start_process;

int main(int argc, char** argv) {
  std::optional<asio::io_context> io;
  if (!start_process(io)) return velmora_wsbridge::RUNTIME_FAILURE_STATUS;

  server::Cli cli = server::parse_cli_or_exit(argc, argv);
  auto config = server::Config::from_cli(std::move(cli));
  if (!config) return report_failure(config.error());
  config->notify_systemd = true;
  if (const auto warning = server::exposure_warning(*config)) {
    velmora_wsbridge::log::write(velmora_wsbridge::log::Level::warn,
                                 server::LOG_TARGET, *warning);
  }

  std::optional<velmora_wsbridge::Error> failed;
  // Whatever is thrown where nothing else catches it (a signal set or a
  // listener that cannot be made for want of descriptors or memory) is
  // reported like every other failure, never a call to terminate.
  try {
    // The signals are caught from here on, before anything listens: one
    // that comes while the bridge starts waits for it, and none ends it by
    // its default action.
    asio::signal_set signals(*io, SIGINT, SIGTERM);
    asio::signal_set reloads(*io, SIGHUP);
    const std::string files = server::raise_open_file_limit();
    auto bound = server::Server::bind(*io, std::move(*config));
    if (!bound) return report_failure(bound.error());
    std::shared_ptr<server::Server> bridge = std::move(*bound);
    if (velmora_wsbridge::log::enabled(velmora_wsbridge::log::Level::info)) {
      const std::size_t loops = bridge->loops();
      velmora_wsbridge::log::write(
          velmora_wsbridge::log::Level::info, server::LOG_TARGET,
          velmora_wsbridge::text::cat(loops, loops == 1 ? " thread" : " threads",
                                      "; ", files));
    }

    // Metrics and health checks, on a listener of their own, on a loop and
    // a thread of their own: a flood of scrapes does not slow the sessions,
    // nor do busy sessions keep a health check waiting. The thread ends
    // (and is joined) before the bridge's last handle here goes, so the
    // bridge is never destroyed there.
    std::optional<asio::io_context> metrics_io;
    std::shared_ptr<velmora_wsbridge::metrics::Listener> metrics;
    struct MetricsThread {
      std::optional<asio::io_context>& io;
      std::thread thread;
      ~MetricsThread() {
        if (io) io->stop();
        if (thread.joinable()) thread.join();
      }
    } metrics_thread{metrics_io, {}};
    if (const auto& at = bridge->config().metrics_listen) {
      metrics_io.emplace(1);
      std::weak_ptr<server::Server> weak = bridge;
      auto listening = velmora_wsbridge::metrics::Listener::bind(
          metrics_io->get_executor(), *at,
          {.render =
               [weak] {
                 const auto alive = weak.lock();
                 return alive ? alive->render_metrics() : std::string();
               },
           .ready =
               [weak] {
                 const auto alive = weak.lock();
                 return alive && alive->accepting();
               }});
      if (!listening) {
        bridge->shutdown();
        return report_failure(listening.error());
      }
      metrics = std::move(*listening);
      metrics->start();
      metrics_thread.thread = std::thread([&metrics_io] { metrics_io->run(); });
      velmora_wsbridge::log::write(
          velmora_wsbridge::log::Level::info, server::LOG_TARGET,
          "metrics on http://" +
              velmora_wsbridge::net::endpoint_text(metrics->local_endpoint()) +
              "/metrics");
    }

    // The first signal drains, a second closes what is left at once.
    // Sessions end within the drain time and the shutdown's grace time, and
    // name lookups end with the first signal: nothing outlasts it by more
    // than that.
    // Cleared at the first signal; read by the reload's thread, which may
    // outlive this block.
    const auto serving = std::make_shared<std::atomic<bool>>(true);
    std::function<void()> wait_signal = [&] {
      signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        serving->store(false);
        bridge->shutdown();
        wait_signal();
      });
    };
    wait_signal();
    // SIGHUP reloads, and never ends the bridge. With TLS it reads the
    // certificate and key again (they are renewed every few weeks), off the
    // event loops; open sessions go on with the pair they began with.
    // Without TLS there is nothing to read again. systemd hears of the
    // reload when it is over (while draining, it has been told the bridge
    // is stopping, and hears nothing).
    std::function<void()> await_reload = [&] {
      reloads.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (serving->load()) server::notify_reloading();
        const auto reloaded = [serving] {
          if (serving->load()) server::notify("READY=1");
        };
        if (!bridge->tls()) {
          velmora_wsbridge::log::write(
              velmora_wsbridge::log::Level::info, server::LOG_TARGET,
              "SIGHUP: nothing to reload without TLS");
          reloaded();
        } else {
          bridge->request_tls_reload(reloaded);
        }
        await_reload();
      });
    };
    await_reload();
    // Both listeners are open and the signals are caught: systemd may send
    // traffic and signals now.
    server::notify(velmora_wsbridge::text::cat(
        "READY=1\nSTATUS=listening on ",
        velmora_wsbridge::net::endpoint_text(bridge->local_endpoint())));
    asio::co_spawn(*io, bridge->run(), [&](std::exception_ptr failure) {
      signals.cancel();
      reloads.cancel();
      if (metrics) metrics->stop();
      if (!failure) return;
      // A server that cannot go on fails like every other failure, so that
      // a supervisor restarts it.
      failed = velmora_wsbridge::failure_chain(failure, "server failed");
      bridge->shutdown();
    });
    io->run();
  } catch (const std::exception&) {
    failed = velmora_wsbridge::failure_chain(std::current_exception(),
                                             "cannot run the bridge");
  }
  if (failed) return report_failure(*failed);
  return 0;
}
