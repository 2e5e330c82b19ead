// Small text helpers shared by the modules (no <format> on g++ 12).
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Text that came from a peer, made safe to write to a terminal or a log:
// control characters (U+0000 to U+001F, U+007F and U+0080 to U+009F), the
// line and paragraph separators (U+2028, U+2029) and the bidirectional
// controls (U+202A to U+202E, U+2066 to U+2069), which could end a log line
// or make it read in another order, are written as escapes, "\t", "\n" and
// "\r" for those three and "\u{1b}" (lower-case hex, no leading zeros) for
// the others; a byte that is not part of valid UTF-8 is written as "\xff".
// Everything else, UTF-8 included, is kept byte for byte.
[[nodiscard]] std::string escape_controls(std::string_view s);

// The most bytes of escaped peer text that escape_peer keeps.
inline constexpr std::size_t PEER_TEXT_MAX_BYTES = 256;

// Peer text made safe and short for a log line or a refusal reason: escaped
// as escape_controls does, then cut to at most `max_bytes` bytes at an
// escape or a character's boundary, never inside one. A cut text is
// followed by a marker of how many bytes of the original were left out,
// "…(+3840 bytes)", which is not counted in `max_bytes`.
[[nodiscard]] std::string escape_peer(
    std::string_view s, std::size_t max_bytes = PEER_TEXT_MAX_BYTES);

// A decimal number that is the whole of `s` (digits only, no sign, no
// blanks) and fits 64 bits; nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> whole_decimal(std::string_view s) noexcept;

// Whether `s` is one or more ASCII digits and nothing else.
[[nodiscard]] constexpr bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The last dot-separated label of a host name, one final dot left aside:
// "b" of "a.b" and of "a.b.".
[[nodiscard]] constexpr std::string_view last_label(
    std::string_view name) noexcept {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The same in double quotes, with '"' and '\' escaped too, so that the
// quoted text reads back unambiguously: a"b\n becomes "a\"b\\n".
[[nodiscard]] std::string quote_escaped(std::string_view s);

}  // namespace velmora_wsbridge::text
