// The connection driver: binds the two UDP sockets, dials and greets the
// bridge, then runs both relay halves until the first one ends. Its outcome
// is the process's: success (the bridge closed normally) or an error chain.
#pragma once

#include "error.hpp"
#include "shim/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace velmora_wsbridge::shim {

// The log target of the shim's own records.
inline constexpr std::string_view LOG_TARGET = "velmora_wsbridge::shim";

[[nodiscard]] boost::asio::awaitable<Result<void>> run(Config config);

}  // namespace velmora_wsbridge::shim
