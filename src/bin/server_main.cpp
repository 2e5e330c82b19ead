// velmora-wsbridge-server: the bridge. Accepts the shims' WebSocket
// connections and relays each one's frames to and from the game server's
// UDP ports that its hello names, when the allow rules let it.
#include "error.hpp"
#include "log.hpp"
#include "logging/logger.hpp"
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
using velmora_wsbridge::Error;
using velmora_wsbridge::Result;
namespace vlog = velmora_wsbridge::log;

namespace {

// From the signal to the exit, whatever still runs: the sessions have
// SHUTDOWN_GRACE for their closing handshakes, then are dropped; a name
// lookup still on the resolver's thread is the only thing that can outlast
// that.
constexpr std::chrono::milliseconds EXIT_LIMIT{4500};

// Writes the error report; a failure to write it changes nothing.
int report_failure(const Error& error) {
  const std::string report = error.report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);

  // The runtime: the event loop runs on this thread, which alone performs
  // all socket I/O (the resolver's thread only posts completions). Creating
  // a timer brings up the reactor now rather than at first use, so a system
  // that refuses it is reported here.
  std::optional<net::io_context> io;
  try {
    io.emplace(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
    net::steady_timer probe(*io);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  velmora_wsbridge::logging::install_logger(
      {.filter = "VELMORA_LOG", .style = "VELMORA_LOG_STYLE"});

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
