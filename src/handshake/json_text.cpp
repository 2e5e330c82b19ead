/*
 * Turns strings into JSON string literals and doubles into short readable decimals. A double is
 * written in fixed or scientific notation according to its magnitude, and the scientific form then
 * passes through bare_exponent to lose its plus sign and padding zeros.
 */
#include "handshake/json_text.hpp"

#include <charconv>
#include <cmath>

namespace velmora_wsbridge::handshake::json {

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    // Unsigned, so that bytes of multi-byte UTF-8 characters do not fall under the control
    // character test where char is signed.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

namespace {

// "1.5e+300" -> "1.5e300", "1e-07" -> "1e-7".
std::string bare_exponent(std::string_view s) {
  const auto e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, e + 1));
  std::size_t i = e + 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') out.push_back('-');
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  // The loop above leaves the last digit standing even if it is a zero, so the exponent never ends
  // up empty.
  out.append(s.substr(i));
  return out;
}

}  // namespace

std::string describe_float(double value) {
  // Big enough for any shortest fixed form in the range below, and for any
  // scientific form.
  char buf[64];
  const double magnitude = std::fabs(value);
  // NaN fails every comparison and infinity the finiteness test, so both take the scientific
  // branch, where to_chars writes them as words.
  if (std::isfinite(value) &&
      (value == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16))) {
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, ec == std::errc() ? end : buf);
    // The shortest fixed form of a whole number has no point: 100000 becomes "100000.0", which
    // tells it apart from an integer.
    if (out.find('.') == std::string::npos) out.append(".0");
    return out;
  }
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                       std::chars_format::scientific);
  return bare_exponent(std::string_view(buf, ec == std::errc() ? end : buf));
}

}  // namespace velmora_wsbridge::handshake::json
