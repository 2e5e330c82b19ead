/*
 * Reads JSON out of one text front to back, one byte at a time, keeping line, column and nesting
 * depth in step with the position. Bytes are consumed only through read(), so error() can stamp
 * the current place on a message at any moment. head() picks the kind of value from its first byte
 * and stops right after an opening bracket; next_key, colon and next_element then lead through the
 * contents until the closing bracket is read, which gives the depth level back. skip_value drives
 * the same calls itself, recursively. After an error the position stays in the middle of the text,
 * so the caller has to give up on it.
 */
#include "handshake/json_reader.hpp"

#include "base/utf8.hpp"

#include "handshake/json_text.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

namespace velmora_wsbridge::handshake::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives -1 for anything that is no hex digit; hex4 tests for that before it converts to unsigned.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte takes the high bits and each following byte six more: U+20AC becomes E2 82 AC.
// Expects a code point that may be encoded at all; escape() has refused lone surrogates and joined
// pairs before it calls this.
void append_utf8(std::string& out, unsigned code_point) {
  auto put = [&out](unsigned byte) { out.push_back(static_cast<char>(byte)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

// Whether a well-formed float that a double cannot hold is too large (rather
// than too small): its leading significant digit stands at a power of ten
// of 0 or more.
bool too_large(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::int64_t integer_digits = 0;
  std::int64_t leading = 0;  // power of ten of the first non-zero digit
  bool found = false;
  for (; i < number.size() && is_digit(number[i]); ++i, ++integer_digits) {
    if (!found && number[i] != '0') {
      found = true;
      leading = -integer_digits;  // corrected by integer_digits below
    }
  }
  // With n integer digits and the first non-zero one at index k the power is n - 1 - k: "120.5"
  // gives 3 - 1 - 0 = 2.
  if (found) leading += integer_digits - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    for (std::int64_t k = 1; i < number.size() && is_digit(number[i]);
         ++i, ++k) {
      // Counts only when the integer part was zero: in "0.001" the digit is found at k = 3, so the
      // power is -3.
      if (!found && number[i] != '0') {
        found = true;
        leading = -k;
      }
    }
  }
  // Only zeros: the value is zero whatever exponent follows.
  if (!found) return false;
  std::int64_t exponent = 0;
  if (i < number.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    // Indexing without a bound check relies on number() having demanded a digit after the exponent
    // mark and its sign.
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    // Saturates far beyond any double's range.
    for (; i < number.size(); ++i) {
      // Growth stops once a billion is reached, so the exponent stays below ten billion and
      // neither this step nor the sum below can overflow, however many digits are written.
      if (exponent < 1'000'000'000)
        exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 0 + 400, too large; "0.001e-400" gives -3 - 400, too small. The sign is enough
  // because the caller asks only about numbers already known not to fit.
  return leading + exponent >= 0;
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::string: {
      std::string out = "string ";
      append_string(out, value.text);
      return out;
    }
    case Value::Kind::integer:
      return text::cat("integer `", value.text, "`");
    case Value::Kind::floating:
      return text::cat("floating point `", describe_float(value.number), "`");
    case Value::Kind::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::null:
      return "null";
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return "value";
}

Error Reader::error(std::string_view message) const {
  return Error(text::cat(message, " at line ", line_, " column ", column_));
}

std::optional<char> Reader::peek_raw() const {
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

std::optional<char> Reader::peek() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) read();
  return peek_raw();
}

// The line advances only when the byte after a line feed is read, so an error at the line feed
// still names the line it ends. Reading "a\nb" passes through 1:1, 1:2 and 2:1. At the end of the
// text nothing moves, and the position stays on the last byte.
void Reader::read() {
  if (pos_ >= text_.size()) return;
  if (after_line_feed_) {
    ++line_;
    column_ = 0;
  }
  ++column_;
  after_line_feed_ = text_[pos_] == '\n';
  ++pos_;
}

Result<Value> Reader::value_head() { return head(true); }

// Recurses through skip_rest once per open bracket, with the depth check in head() as the limit.
// Passing false lets a skipped "1e999" through, since only its syntax matters here.
Result<void> Reader::skip_value() {
  auto value = head(false);
  if (!value) return value.error();
  if (value->kind == Value::Kind::array || value->kind == Value::Kind::object) {
    return skip_rest(value->kind);
  }
  return {};
}

Result<Value> Reader::head(bool need_number_value) {
  const auto c = peek();
  if (!c) return error("EOF while parsing a value");
  Value value;
  switch (*c) {
    case '"': {
      read();
      auto s = string_body();
      if (!s) return s.error();
      value.kind = Value::Kind::string;
      value.text = std::move(*s);
      return value;
    }
    case '[':
    case '{':
      // Read before the depth check, so that the error names the bracket that goes too deep.
      read();
      // Bounds the recursion of skip_value, whatever the input holds.
      if (depth_ == MAX_DEPTH) return error("recursion limit exceeded");
      // Undone by next_item or end_array when the matching closing bracket is read. A container
      // left half read keeps its level.
      ++depth_;
      value.kind = *c == '[' ? Value::Kind::array : Value::Kind::object;
      return value;
    case 't':
    case 'f': {
      const bool truth = *c == 't';
      auto word = ident(truth ? "true" : "false");
      if (!word) return word.error();
      value.kind = Value::Kind::boolean;
      value.boolean = truth;
      return value;
    }
    case 'n': {
      auto word = ident("null");
      if (!word) return word.error();
      value.kind = Value::Kind::null;
      return value;
    }
    default:
      if (*c == '-' || is_digit(*c)) return number(need_number_value);
      // Consumed only so that the error position names this byte and not the one before it.
      read();
      return error("expected value");
  }
}

// Starts where head() stops, just behind the opening bracket. `first` belongs to this one
// container; nested ones get their own through the recursion.
Result<void> Reader::skip_rest(Value::Kind container) {
  bool first = true;
  if (container == Value::Kind::object) {
    for (;;) {
      auto key = next_key(first);
      if (!key) return key.error();
      if (!*key) return {};
      if (auto c = colon(); !c) return c.error();
      if (auto v = skip_value(); !v) return v.error();
    }
  }
  for (;;) {
    auto more = next_element(first);
    if (!more) return more.error();
    if (!*more) return {};
    if (auto v = skip_value(); !v) return v.error();
  }
}

// The closing bracket is tested before any separator, so an empty container ends here too. After a
// comma the next byte is handed back even if it is the closing bracket: for "[1,]" the second call
// reads the comma and returns ']', which the caller turns into "trailing comma".
Result<std::optional<char>> Reader::next_item(bool& first, char close,
                                              const char* eof_message,
                                              const char* separator_message) {
  auto c = peek();
  if (!c) return error(eof_message);
  if (*c == close) {
    read();
    --depth_;
    return std::optional<char>();
  }
  if (first) {
    first = false;
  } else if (*c == ',') {
    read();
    c = peek();
  } else {
    read();
    return error(separator_message);
  }
  // Only a comma with nothing after it leads here; a text that ends earlier was caught above with
  // the container's own message.
  if (!c) return error("EOF while parsing a value");
  return c;
}

Result<std::optional<std::string>> Reader::next_key(bool& first) {
  auto item = next_item(first, '}', "EOF while parsing an object",
                        "expected `,` or `}`");
  if (!item) return item.error();
  // The outer Result holds an error or an answer; an empty optional inside it means that the
  // object has ended.
  if (!*item) return std::optional<std::string>();
  const char c = **item;
  read();
  if (c == '"') {
    auto key = string_body();
    if (!key) return key.error();
    return std::optional<std::string>(std::move(*key));
  }
  // A closing brace can arrive here only after a comma, because next_item consumes it in any other
  // place.
  if (c == '}') return error("trailing comma");
  return error("key must be a string");
}

Result<void> Reader::colon() {
  const auto c = peek();
  if (!c) return error("EOF while parsing an object");
  read();
  if (*c != ':') return error("expected `:`");
  return {};
}

Result<bool> Reader::next_element(bool& first) {
  auto item = next_item(first, ']', "EOF while parsing a list",
                        "expected `,` or `]`");
  if (!item) return item.error();
  if (!*item) return false;
  if (**item == ']') {
    read();
    return error("trailing comma");
  }
  return true;
}

// Keeps apart from next_item because any further element is an error here, and the byte after the
// comma decides which: ",]" is a trailing comma, ",2" trailing characters at the 2.
Result<void> Reader::end_array() {
  auto c = peek();
  if (!c) return error("EOF while parsing a list");
  read();
  if (*c == ']') {
    --depth_;
    return {};
  }
  if (*c != ',') return error("expected `,` or `]`");
  c = peek();
  if (!c) return error("EOF while parsing a value");
  read();
  if (*c == ']') return error("trailing comma");
  return error("trailing characters");
}

Result<void> Reader::end() {
  if (!peek()) return {};
  read();
  return error("trailing characters");
}

// Stops at the first byte that differs, so "nul1" fails at the 1. What follows the word is not
// examined: "truex" gives true, and the x is left for the next call to deal with.
Result<void> Reader::ident(std::string_view word) {
  read();  // the first letter, already seen
  for (std::size_t i = 1; i < word.size(); ++i) {
    const auto c = peek_raw();
    if (!c) return error("EOF while parsing a value");
    read();
    if (*c != word[i]) return error("expected ident");
  }
  return {};
}

Result<std::string> Reader::string_body() {
  std::string out;
  for (;;) {
    // Looks without skipping whitespace, since blanks inside the quotes are part of the string.
    const auto c = peek_raw();
    if (!c) return error("EOF while parsing a string");
    read();
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // in the range test below.
    const auto byte = static_cast<unsigned char>(*c);
    if (*c == '"') {
      return Result<std::string>(boost::system::in_place_value, std::move(out));
    }
    if (*c == '\\') {
      if (auto e = escape(out); !e) return e.error();
      continue;
    }
    if (byte < 0x20) {
      return error(
          "control character (\\u0000-\\u001F) found while parsing a string");
    }
    out.push_back(*c);
    if (byte < 0x80) continue;
    // Text from the WebSocket is valid UTF-8 already; this keeps the
    // decoded strings valid whatever bytes come in.
    const std::size_t length = utf8::sequence_length(byte);
    if (length == 0) return error("invalid unicode code point");
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = peek_raw();
      if (!next) return error("EOF while parsing a string");
      read();
      // The lead byte is passed along because in UTF-8 it narrows the second byte: after 0xE0, for
      // example, that byte has to be 0xA0 or higher.
      if (!utf8::follows(byte, k, static_cast<unsigned char>(*next))) {
        return error("invalid unicode code point");
      }
      out.push_back(*next);
    }
  }
}

Result<void> Reader::escape(std::string& out) {
  const auto c = peek_raw();
  if (!c) return error("EOF while parsing a string");
  read();
  if (*c != 'u') {
    // The two tables run in parallel and must keep the same order: 'n' stands at index 5 in
    // `named`, and the line feed at index 5 in `meant`.
    static constexpr std::string_view named = "\"\\/bfnrt";
    static constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
    const auto k = named.find(*c);
    if (k == std::string_view::npos) return error("invalid escape");
    out.push_back(meant[k]);
    return {};
  }
  auto first = hex4();
  if (!first) return first.error();
  unsigned code_point = *first;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    return error("invalid unicode code point");
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    // A leading surrogate must be followed at once by a trailing one.
    for (char expected : {'\\', 'u'}) {
      const auto next = peek_raw();
      if (!next) return error("EOF while parsing a string");
      read();
      if (*next != expected) return error("unexpected end of hex escape");
    }
    auto second = hex4();
    if (!second) return second.error();
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return error("lone leading surrogate in hex escape");
    }
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(out, code_point);
  return {};
}

// Takes exactly four digits, so the result never exceeds 0xFFFF. Further hex digits belong to the
// string as ordinary text.
Result<unsigned> Reader::hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto c = peek_raw();
    if (!c) return error("EOF while parsing a string");
    read();
    const int digit = hex_value(*c);
    if (digit < 0) return error("invalid escape");
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// Demands at least one digit, so "1." and "1e" fail here.
Result<void> Reader::digits() {
  const auto c = peek_raw();
  if (!c) return error("invalid number");
  read();
  if (!is_digit(*c)) return error("invalid number");
  while (peek_raw() && is_digit(*peek_raw())) read();
  return {};
}

// Checks the grammar by hand and only then converts, because the accepted syntax and the error
// positions must be those of JSON. An integer is returned as text without any range check; a
// caller that wants a certain width has to convert it.
Result<Value> Reader::number(bool need_value) {
  const std::size_t start = pos_;
  // An empty optional compares unequal to a character, so the end of the text simply falls through
  // to the check below.
  if (peek_raw() == '-') read();
  const auto lead = peek_raw();
  if (!lead) return error("invalid number");
  read();
  if (*lead == '0') {
    // No leading zeros (RFC 8259, section 6).
    if (const auto next = peek_raw(); next && is_digit(*next)) {
      read();
      return error("invalid number");
    }
  } else if (is_digit(*lead)) {
    while (peek_raw() && is_digit(*peek_raw())) read();
  } else {
    return error("invalid number");
  }
  bool integer = true;
  if (peek_raw() == '.') {
    read();
    integer = false;
    if (auto d = digits(); !d) return d.error();
  }
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    read();
    integer = false;
    if (peek_raw() == '+' || peek_raw() == '-') read();
    if (auto d = digits(); !d) return d.error();
  }
  // Nothing beyond the number has been consumed, since the loops only peek at the byte that ends
  // them. The slice is therefore exactly the number.
  const std::string_view written = text_.substr(start, pos_ - start);
  Value value;
  if (integer) {
    value.kind = Value::Kind::integer;
    value.text = std::string(written);
    return value;
  }
  value.kind = Value::Kind::floating;
  // On out_of_range from_chars does not store a result, and the same code covers too large and too
  // small, so too_large has to look at the text.
  const auto [end, ec] = std::from_chars(
      written.data(), written.data() + written.size(), value.number);
  if (ec == std::errc::result_out_of_range) {
    if (too_large(written)) {
      if (need_value) return error("number out of range");
      value.number = 0;
    } else {
      // Keeps the sign, so "-1e-400" is described as "-0.0".
      value.number = written.front() == '-' ? -0.0 : 0.0;
    }
  } else if (ec != std::errc() || end != written.data() + written.size()) {
    return error("invalid number");
  }
  return value;
}

}  // namespace velmora_wsbridge::handshake::json
