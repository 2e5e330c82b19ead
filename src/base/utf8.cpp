#include "base/utf8.hpp"

namespace velmora_wsbridge::utf8 {

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool follows(unsigned char lead, std::size_t index, unsigned char byte) {
  // Only the second byte has a narrower range than 0x80..0xBF, and only
  // after these leads (RFC 3629, section 4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (index == 1) {
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  }
  return byte >= low && byte <= high;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t length = sequence_length(lead);
    if (length == 0 || s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if (!follows(lead, k, static_cast<unsigned char>(s[i + k]))) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

}  // namespace velmora_wsbridge::utf8
