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

// Text that came from a peer, made safe to write to a terminal: control
// characters (U+0000 to U+001F, U+007F and U+0080 to U+009F) are written as
// escapes, "\t", "\n" and "\r" for those three and "\u{1b}" (lower-case
// hex, no leading zeros) for the others; a byte that is not part of valid
// UTF-8 is written as "\xff". Everything else, UTF-8 included, is kept
// byte for byte.
[[nodiscard]] std::string escape_controls(std::string_view s);

// The same in double quotes, with '"' and '\' escaped too, so that the
// quoted text reads back unambiguously: a"b\n becomes "a\"b\\n".
[[nodiscard]] std::string quote_escaped(std::string_view s);

}  // namespace velmora_wsbridge::text
