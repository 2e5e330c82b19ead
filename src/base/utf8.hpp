// UTF-8 (RFC 3629) rules shared by the command line, the logger's
// environment and the JSON hello: overlong forms, surrogates and code points
// above U+10FFFF are refused.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora_wsbridge::utf8 {

// The length of the sequence a lead byte starts (1 to 4), or 0 when the byte
// cannot start one.
[[nodiscard]] std::size_t sequence_length(unsigned char lead);

// Whether `byte` may stand at position `index` (1 to 3) of a sequence led by
// `lead`.
[[nodiscard]] bool follows(unsigned char lead, std::size_t index,
                           unsigned char byte);

[[nodiscard]] bool is_valid(std::string_view s);

}  // namespace velmora_wsbridge::utf8
