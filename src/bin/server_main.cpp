// velmora-wsbridge-server: the bridge. Accepts the shims' WebSocket
// connections and relays each one's frames to and from the game server's
// UDP ports that its hello names, when the allow rules let it.
#include "entry.hpp"
#include "log.hpp"
#include "server/cli.hpp"
#include "server/config.hpp"
#include "server/log_target.hpp"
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

  std::optional<velmora_wsbridge::Error> failed;
  {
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

    // The first signal drains, a second closes what is left at once.
    // Sessions end within the drain time and the shutdown's grace time, and
    // name lookups end with the first signal: nothing outlasts it by more
    // than that.
    net::signal_set signals(*io, SIGINT, SIGTERM);
    std::function<void()> wait_signal = [&] {
      signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        bridge->shutdown();
        wait_signal();
      });
    };
    wait_signal();
    net::co_spawn(*io, bridge->run(), [&](std::exception_ptr failure) {
      signals.cancel();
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
