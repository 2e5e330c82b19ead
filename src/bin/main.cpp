// velmora-wsbridge: relays an unchanged UDP game client's datagrams over one
// WebSocket connection to a remote bridge, and back.
#include "error.hpp"
#include "logging/logger.hpp"
#include "shim/cli.hpp"
#include "shim/config.hpp"
#include "shim/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace net = boost::asio;
using velmora_wsbridge::Error;
using velmora_wsbridge::Result;

namespace {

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
  // all socket I/O, so the reactor needs no locks of its own (the resolver's
  // thread only posts completions to the scheduler, which keeps its lock).
  // Creating a timer brings up the reactor (epoll, eventfd, timerfd) now
  // rather than at first use, so a system that refuses them is reported here.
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

  velmora_wsbridge::shim::Cli cli =
      velmora_wsbridge::shim::parse_cli_or_exit(argc, argv);
  auto config = velmora_wsbridge::shim::Config::from_cli(std::move(cli));
  if (!config) return report_failure(config.error());

  Result<void> outcome = Error("connection driver ended without an outcome");
  net::co_spawn(*io, velmora_wsbridge::shim::run(std::move(*config)),
                [&outcome](std::exception_ptr ep, Result<void> result) {
                  if (!ep) {
                    outcome = std::move(result);
                    return;
                  }
                  try {
                    std::rethrow_exception(ep);
                  } catch (const std::exception& e) {
                    outcome = Error(std::string("connection driver failed: ") +
                                    e.what());
                  } catch (...) {
                    outcome = Error("connection driver failed");
                  }
                });
  io->run();
  io.reset();  // release everything the driver held before exiting

  if (!outcome) return report_failure(outcome.error());
  return 0;
}
