// velmora-wsbridge: relays an unchanged UDP game client's datagrams over one
// WebSocket connection to a remote bridge, and back.
#include "bin/entry.hpp"
#include "base/error.hpp"
#include "shim/cli.hpp"
#include "shim/config.hpp"
#include "shim/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace asio = boost::asio;
using velmora_wsbridge::Error;
using velmora_wsbridge::report_failure;
using velmora_wsbridge::Result;
using velmora_wsbridge::start_process;

// Gives 0 when the driver ends well, 1 for a refused configuration or a failed driver, and 101
// when the runtime cannot be created.
int main(int argc, char** argv) {
  std::optional<asio::io_context> io;
  if (!start_process(io)) return velmora_wsbridge::RUNTIME_FAILURE_STATUS;

  velmora_wsbridge::shim::Cli cli =
      velmora_wsbridge::shim::parse_cli_or_exit(argc, argv);
  auto config = velmora_wsbridge::shim::Config::from_cli(std::move(cli));
  if (!config) return report_failure(config.error());

  // Starts as a failure, so that a loop that runs out of work before the completion handler is
  // called still ends with status 1.
  Result<void> outcome = Error("connection driver ended without an outcome");
  asio::co_spawn(*io, velmora_wsbridge::shim::run(std::move(*config)),
                [&outcome](std::exception_ptr ep, Result<void> result) {
                  // After an exception the result is only a default value, which would read as
                  // success, so the outcome is built from the exception instead.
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
  // Blocks until the loop has no work left; the handler sets the outcome on this same thread, so
  // reading it afterwards needs no lock.
  io->run();
  io.reset();  // release everything the driver held before exiting

  if (!outcome) return report_failure(outcome.error());
  return 0;
}
