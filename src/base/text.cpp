#include "base/text.hpp"

#include "base/utf8.hpp"

#include <algorithm>

namespace velmora_wsbridge::text {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned value) {
  char digits[8];
  std::size_t n = 0;
  do {
    digits[n++] = HEX[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_code_point_escape(std::string& out, unsigned code_point) {
  switch (code_point) {
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    default:
      out.append("\\u{");
      append_hex(out, code_point);
      out.push_back('}');
  }
}

// Whether the character a 3-byte sequence encodes is one that can end a
// line or reorder what follows it: U+2028, U+2029, U+202A to U+202E (the
// bidirectional embeddings and overrides) and U+2066 to U+2069 (the
// isolates).
bool is_line_or_bidi_control(unsigned code_point) {
  return (code_point >= 0x2028 && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

// Appends the one character or invalid byte that starts `s[i]`, escaped
// when it must be, with '"' and '\' escaped too when `quoting`; gives how
// many bytes of `s` it took.
std::size_t append_escaped_unit(std::string& out, std::string_view s,
                                std::size_t i, bool quoting) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = utf8::sequence_length(lead);
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size() ||
        !utf8::follows(lead, k, static_cast<unsigned char>(s[i + k]))) {
      length = 0;
      break;
    }
  }
  if (length == 0) {
    out.append("\\x");
    out.push_back(HEX[lead >> 4]);
    out.push_back(HEX[lead & 0xF]);
    return 1;
  }
  if (length == 1) {
    if (lead < 0x20 || lead == 0x7F) {
      append_code_point_escape(out, lead);
    } else if (quoting && (lead == '"' || lead == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(lead));
    } else {
      out.push_back(static_cast<char>(lead));
    }
    return 1;
  }
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (lead == 0xC2 && second < 0xA0) {
    // U+0080 to U+009F, the C1 controls (0x9B alone starts a CSI).
    append_code_point_escape(out, second);
    return length;
  }
  if (length == 3) {
    const unsigned code_point = ((lead & 0x0Fu) << 12) |
                                ((second & 0x3Fu) << 6) |
                                (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    if (is_line_or_bidi_control(code_point)) {
      append_code_point_escape(out, code_point);
      return length;
    }
  }
  out.append(s.substr(i, length));
  return length;
}

// Appends `s` with its control characters and invalid bytes escaped, and
// with '"' and '\' escaped too when `quoting`.
void append_escaped(std::string& out, std::string_view s, bool quoting) {
  std::size_t i = 0;
  while (i < s.size()) i += append_escaped_unit(out, s, i, quoting);
}

}  // namespace

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, /*quoting=*/false);
  return out;
}

std::string escape_peer(std::string_view s, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(s.size(), max_bytes));
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t kept = out.size();
    const std::size_t taken = append_escaped_unit(out, s, i, /*quoting=*/false);
    if (out.size() > max_bytes) {
      // The unit would cross the limit: drop it whole, with the rest.
      out.resize(kept);
      break;
    }
    i += taken;
  }
  if (i < s.size()) {
    const std::size_t left_out = s.size() - i;
    out.append(cat("\u2026(+", left_out, left_out == 1 ? " byte)" : " bytes)"));
  }
  return out;
}

std::string quote_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  append_escaped(out, s, /*quoting=*/true);
  out.push_back('"');
  return out;
}

std::optional<std::uint64_t> whole_decimal(std::string_view s) noexcept {
  std::uint64_t n = 0;
  const char* end = s.data() + s.size();
  const auto [at, ec] = std::from_chars(s.data(), end, n);
  if (s.empty() || ec != std::errc() || at != end) return std::nullopt;
  return n;
}

}  // namespace velmora_wsbridge::text
