// Text helpers of the command-line parser: lossy UTF-8, the similarity
// behind the similar-argument tip, and the decimal integer reader whose
// failure reasons appear in usage errors (and in value checks that read a
// number, such as a port inside an address).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velmora_wsbridge::cli {

// `s` with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view s);

// Jaro similarity of two valid UTF-8 texts, by code point: 1 for equal
// texts, 0 for texts with nothing in common.
[[nodiscard]] double jaro(std::string_view a, std::string_view b);

// A signed 64-bit decimal integer with an optional "+" or "-" and nothing
// else (no blanks). On failure gives the reason: "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit
// in target type" or "number too small to fit in target type".
[[nodiscard]] std::variant<std::int64_t, std::string_view> parse_i64(
    std::string_view s);

}  // namespace velmora_wsbridge::cli
