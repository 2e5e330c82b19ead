/*
 * Decodes UTF-8 one sequence at a time and reads decimal integers without exceptions. One decoding
 * step serves both the lossy copy and the code point lists that the similarity score compares.
 * That step consumes at least one byte even of malformed input, so the loops over it end. The
 * integer reader is separate and returns either the number or a reason.
 */
#include "cli/cli_text.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace velmora_wsbridge::cli {

namespace {

// Lies above U+10FFFF, the last code point, so no decoded character can equal it.
constexpr char32_t INVALID = 0xFFFFFFFF;

struct Decoded {
  char32_t code_point;  // INVALID for a malformed sequence
  std::size_t length;   // bytes consumed; for a malformed sequence, its
                        // longest valid-looking prefix (at least 1)
};

// Decodes the sequence at the start of `s` (not empty).
Decoded decode(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t length = utf8::sequence_length(lead);
  if (length == 0) return {INVALID, 1};
  if (length == 1) return {lead, 1};
  // The mask keeps the lead byte's payload bits and each later byte adds six. For E2 82 AC the
  // length is 3 and the mask 0x0F, so cp goes 0x2, 0x82, 0x20AC.
  char32_t cp = lead & (0xFFu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return {INVALID, i};
    const auto c = static_cast<unsigned char>(s[i]);
    // The offending byte is not counted in the length, so the caller decodes it afresh as a
    // possible lead byte.
    if (!utf8::follows(lead, i, c)) return {INVALID, i};
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return {cp, length};
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const Decoded d = decode(s);
    out.push_back(d.code_point);
    s.remove_prefix(d.length);
  }
  return out;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (d.code_point == INVALID) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(0, d.length));
    }
    s.remove_prefix(d.length);
  }
  return out;
}

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  // Characters match when equal and no farther apart than the window.
  const std::size_t longer = std::max(a.size(), b.size());
  // The sizes are unsigned, so subtracting 1 from a half of zero would wrap to a huge window.
  const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    // When b is much shorter than a, this can fall below the start, and the loop then does not
    // run.
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = true;
      b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;

  // Half the matched characters that are out of order.
  std::size_t out_of_order = 0;
  // Both sides have the same number of matched flags, so j finds a partner for each matched i
  // without running off b. For "martha" and "marhta", t and h differ in place: out_of_order is 2,
  // t is 1, and the score is (1 + 1 + 5/6) / 3, about 0.944.
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++out_of_order;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(out_of_order) / 2.0;
  return (m / static_cast<double>(a.size()) +
          m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

std::variant<std::int64_t, std::string_view> parse_i64(std::string_view s) {
  if (s.empty())
    return std::string_view("cannot parse integer from empty string");
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::string_view("invalid digit found in string");
  }
  // Digit by digit: a bad digit is reported where it stands, an overflow as
  // soon as the digits so far no longer fit.
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::string_view("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      // The division test comes first so that value * 10 cannot overflow in the second test.
      if (value < min / 10 || value * 10 < min + digit) {
        return std::string_view("number too small to fit in target type");
      }
      // Negative numbers are built downwards because the minimum, -9223372036854775808, has no
      // positive counterpart in 64 bits.
      value = value * 10 - digit;
    } else {
      if (value > max / 10 || value * 10 > max - digit) {
        return std::string_view("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace velmora_wsbridge::cli
