// What both programs' entry points do the same way before and after their
// own work: the runtime, the logger and the error report.
//
// start_process ignores broken-pipe signals (a write to a connection the
// peer has closed must fail, not kill the process), creates the runtime and
// installs the logger from VELMORA_LOG / VELMORA_LOG_STYLE. When the runtime
// cannot be created it writes "Failed building the Runtime: …" and gives
// false, leaving `io` empty: the caller then exits with status 101.
// report_failure writes the error report to standard error and gives 1.
#pragma once

#include "error.hpp"

#include <boost/asio/io_context.hpp>

#include <optional>

namespace velmora_wsbridge {

inline constexpr int RUNTIME_FAILURE_STATUS = 101;

[[nodiscard]] bool start_process(std::optional<boost::asio::io_context>& io);

int report_failure(const Error& error);

}  // namespace velmora_wsbridge
