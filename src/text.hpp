// Small text helpers shared by the modules (no <format> on g++ 12).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora_wsbridge::text {

namespace detail {

inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }

template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append(std::string& out, I value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

}  // namespace detail

// Concatenates strings, characters and integers (integers in decimal).
template <class... Parts>
[[nodiscard]] std::string cat(const Parts&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

// Text from a peer, fit for a log line or a terminal: control characters
// (C0 and DEL) shown as escapes ("\n", "\u{1b}"), everything else as is.
[[nodiscard]] inline std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      constexpr char hex[] = "0123456789abcdef";
      out.append("\\u{");
      if (byte >= 0x10) out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
      out.push_back('}');
    }
  }
  return out;
}

}  // namespace velmora_wsbridge::text
