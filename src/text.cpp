#include "text.hpp"

#include "utf8.hpp"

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

// Appends `s` with its control characters and invalid bytes escaped, and
// with '"' and '\' escaped too when `quoting`.
void append_escaped(std::string& out, std::string_view s, bool quoting) {
  std::size_t i = 0;
  while (i < s.size()) {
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
      ++i;
      continue;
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
    } else if (lead == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls (0x9B alone starts a CSI).
      append_code_point_escape(out, static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
}

}  // namespace

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, /*quoting=*/false);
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

}  // namespace velmora_wsbridge::text
