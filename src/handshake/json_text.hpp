// Small JSON text pieces shared by the hello writer and reader: the string
// escaper, the UTF-8 rules and the human-readable form of a float.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora_wsbridge::handshake::json {

// Appends `s` as a JSON string in double quotes: quotation mark and reverse
// solidus escaped, control characters U+0000 to U+001F as \b \f \n \r \t or
// \u00xx (lower-case hex), every other byte unchanged.
void append_string(std::string& out, std::string_view s);

// A float as a reader expects it: the shortest decimal that reads back as
// the same double, with ".0" added to whole numbers ("1.5", "100000.0",
// "-0.0"). Outside 1e-5 <= |value| < 1e16 (zero excepted) it is written in
// scientific form with a bare exponent ("1e300", "2.5e-7").
[[nodiscard]] std::string describe_float(double value);

}  // namespace velmora_wsbridge::handshake::json
