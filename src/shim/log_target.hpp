// The log target of the shim's own records.
#pragma once

#include <string_view>

namespace velmora_wsbridge::shim {

inline constexpr std::string_view LOG_TARGET = "velmora_wsbridge::shim";

}  // namespace velmora_wsbridge::shim
