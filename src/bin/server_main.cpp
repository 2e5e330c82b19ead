// velmora-wsbridge-server: the bridge. Accepts the shims' WebSocket
// connections and relays each one's frames to and from the game server's
// UDP ports that its hello names, when the allow rules let it.
#include "entry.hpp"
#include "log.hpp"
#include "server/cli.hpp"
#include "server/config.hpp"
#include "server/log_target.hpp"
#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace net = boost::asio;
namespace server = velmora_wsbridge::server;
using velmora_wsbridge::report_failure;
using velmora_wsbridge::start_process;
namespace vlog = velmora_wsbridge::log;

namespace {

// From the signal to the exit, whatever still runs: the sessions have
// SHUTDOWN_GRACE for their closing handshakes, then are dropped; a name
// lookup still on the resolver's thread is the only thing that can outlast
// that.
constexpr std::chrono::milliseconds EXIT_LIMIT{4500};

}  // namespace

int main(int argc, char** argv) {
  std::optional<net::io_context> io;
  if (!start_process(io)) return velmora_wsbridge::RUNTIME_FAILURE_STATUS;

  server::Cli cli = server::parse_cli_or_exit(argc, argv);
  auto config = server::Config::from_cli(std::move(cli));
  if (!config) return report_failure(config.error());

  bool forced = false;
  {
    auto bound = server::Server::bind(io->get_executor(), std::move(*config));
    if (!bound) return report_failure(bound.error());
    std::shared_ptr<server::Server> bridge = std::move(*bound);

    net::signal_set signals(*io, SIGINT, SIGTERM);
    net::steady_timer exit_limit(*io);
    signals.async_wait(
        [&](const boost::system::error_code& ec, int) {
          if (ec) return;
          bridge->shutdown();
          exit_limit.expires_after(EXIT_LIMIT);
          exit_limit.async_wait([&](const boost::system::error_code& late) {
            if (late) return;
            forced = true;
            io->stop();
          });
        });
    net::co_spawn(*io, bridge->run(), [&](std::exception_ptr failure) {
      signals.cancel();
      exit_limit.cancel();
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        vlog::write(vlog::Level::error, server::LOG_TARGET,
                   std::string("server failed: ") + e.what());
      }
    });
    io->run();
    if (forced) {
      // A lookup blocks the resolver's thread, which the runtime would join
      // on the way out: leave without tearing anything down.
      vlog::write(vlog::Level::warn, server::LOG_TARGET,
                 "exiting with work still pending");
      std::fflush(stderr);
      std::_Exit(0);
    }
  }
  return 0;
}
