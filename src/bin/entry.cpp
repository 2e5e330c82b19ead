#include "bin/entry.hpp"

#include "logging/logger.hpp"

#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

namespace velmora_wsbridge {

namespace asio = boost::asio;

bool start_process(std::optional<asio::io_context>& io) {
  std::signal(SIGPIPE, SIG_IGN);

  // The event loop runs on the main thread, which alone performs all socket
  // I/O, so the reactor needs no locks of its own (the resolver's thread
  // only posts completions to the scheduler, which keeps its lock).
  // Creating a timer brings up the reactor (epoll, eventfd, timerfd) now
  // rather than at first use, so a system that refuses them is reported
  // here.
  try {
    io.emplace(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
    asio::steady_timer probe(*io);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    io.reset();
    return false;
  }

  logging::install_logger(
      {.filter = "VELMORA_LOG", .style = "VELMORA_LOG_STYLE"});
  return true;
}

int report_failure(const Error& error) {
  // A failure to write the report changes nothing. In the journal the chain
  // goes on one line, as the log lines do.
  std::fflush(stderr);
  logging::write_report(log::Level::error,
                        logging::stderr_is_journal()
                            ? "Error: " + error.one_line()
                            : error.report());
  return 1;
}

Error failure_chain(const std::exception_ptr& failure, std::string context) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return Error(e.what()).context(std::move(context));
  } catch (...) {
    return Error(std::move(context));
  }
}

}  // namespace velmora_wsbridge
