// velmora-wsbridge-server: the bridge. Accepts the shims' WebSocket
// connections and relays each one's frames to and from the game server's
// UDP ports that its hello names, when the allow rules let it.
#include "entry.hpp"
#include "endpoint_text.hpp"
#include "log.hpp"
#include "metrics/listener.hpp"
#include "server/cli.hpp"
#include "server/config.hpp"
#include "server/log_target.hpp"
#include "server/notify.hpp"
#include "server/server.hpp"
#include "text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace net = boost::asio;
namespace server = velmora_wsbridge::server;
using velmora_wsbridge::report_failure;
using velmora_wsbridge::start_process;

int main(int argc, char** argv) {
  std::optional<net::io_context> io;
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
  {
    // The signals are caught from here on, before anything listens: one
    // that comes while the bridge starts waits for it, and none ends it by
    // its default action.
    net::signal_set signals(*io, SIGINT, SIGTERM);
    net::signal_set reloads(*io, SIGHUP);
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

    // Metrics and health checks, on a listener of their own.
    std::shared_ptr<velmora_wsbridge::metrics::Listener> metrics;
    if (const auto& at = bridge->config().metrics_listen) {
      std::weak_ptr<server::Server> weak = bridge;
      auto listening = velmora_wsbridge::metrics::Listener::bind(
          io->get_executor(), *at,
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
      velmora_wsbridge::log::write(
          velmora_wsbridge::log::Level::info, server::LOG_TARGET,
          "metrics on http://" +
              velmora_wsbridge::endpoint_text(metrics->local_endpoint()) +
              "/metrics");
    }

    // The first signal drains, a second closes what is left at once.
    // Sessions end within the drain time and the shutdown's grace time, and
    // name lookups end with the first signal: nothing outlasts it by more
    // than that.
    std::function<void()> wait_signal = [&] {
      signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        bridge->shutdown();
        wait_signal();
      });
    };
    wait_signal();
    // SIGHUP reloads, and never ends the bridge. With TLS it reads the
    // certificate and key again (they are renewed every few weeks); open
    // sessions go on with the pair they began with. Without TLS there is
    // nothing to read again.
    std::function<void()> await_reload = [&] {
      reloads.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        // While draining, systemd has been told the bridge is stopping.
        const bool serving = bridge->accepting();
        if (serving) server::notify_reloading();
        if (!bridge->tls()) {
          velmora_wsbridge::log::write(
              velmora_wsbridge::log::Level::info, server::LOG_TARGET,
              "SIGHUP: nothing to reload without TLS");
        } else if (auto reloaded = bridge->reload_tls()) {
          velmora_wsbridge::log::write(
              velmora_wsbridge::log::Level::info, server::LOG_TARGET,
              "reloaded the TLS certificate and key");
        } else {
          velmora_wsbridge::log::write(
              velmora_wsbridge::log::Level::warn, server::LOG_TARGET,
              "TLS reload failed, keeping the certificate in use: " +
                  reloaded.error().one_line());
        }
        if (serving) server::notify("READY=1");
        await_reload();
      });
    };
    await_reload();
    // Both listeners are open and the signals are caught: systemd may send
    // traffic and signals now.
    server::notify(velmora_wsbridge::text::cat(
        "READY=1\nSTATUS=listening on ",
        velmora_wsbridge::endpoint_text(bridge->local_endpoint())));
    net::co_spawn(*io, bridge->run(), [&](std::exception_ptr failure) {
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
  }
  if (failed) return report_failure(*failed);
  return 0;
}
