// The version both programs report; the project's version in CMake.
#pragma once

#include <string_view>

namespace velmora_wsbridge {

inline constexpr std::string_view VERSION = "0.1.0";

}  // namespace velmora_wsbridge
