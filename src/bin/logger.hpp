// The process-wide logger: filter from VELMORA_LOG, style from
// VELMORA_LOG_STYLE, one line per record on standard error.
#pragma once

namespace velmora_wsbridge::logging {

// Reads the environment, writes any filter warnings to standard error and
// installs the logger for the rest of the process. Called once, first.
void install_logger();

}  // namespace velmora_wsbridge::logging
