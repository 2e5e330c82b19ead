// What both programs' entry points do the same way before and after their
// own work: the runtime, the logger and the error report.
//
// start_process ignores broken-pipe signals (a write to a connection the
// peer has closed must fail, not kill the process), creates the runtime and
// installs the logger from VELMORA_LOG / VELMORA_LOG_STYLE. When the runtime
// cannot be created it writes "Failed building the Runtime: …" and gives
// false, leaving `io` empty: the caller then exits with status 101.
// report_failure writes the error report to standard error and gives 1;
// failure_chain turns an exception into a chain for it.
#pragma once

#include "base/error.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>

namespace velmora_wsbridge {

inline constexpr int RUNTIME_FAILURE_STATUS = 101;

[[nodiscard]] bool start_process(std::optional<boost::asio::io_context>& io);

int report_failure(const Error& error);

// The chain for an exception that ended a program's main work: `context`
// over the exception's own text, so that it is reported (status 1) like
// every other failure.
[[nodiscard]] Error failure_chain(const std::exception_ptr& failure,
                                  std::string context);

}  // namespace velmora_wsbridge
