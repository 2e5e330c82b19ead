// The log target of the bridge server's own records.
#pragma once

#include <string_view>

namespace velmora_wsbridge::server {

inline constexpr std::string_view LOG_TARGET = "velmora_wsbridge::server";

}  // namespace velmora_wsbridge::server
