// A strict RFC 8259 reader over one text, read front to back, for mapping a
// JSON value onto a record by hand. No Asio in here.
//
// The caller walks the text with value_head, next_key/colon and
// next_element, and skips what it does not need with skip_value. Every
// error is one message followed by " at line {} column {}" (see `error`).
//
// Positions name the last byte read: its line, counted from 1 (a line feed
// belongs to the line it ends), and its column, the 1-based byte offset of
// that byte within its line. Before anything is read the position is line 1
// column 0. The reader stops right after the byte that shows an error, so a
// syntax error names the offending byte (at the end of the text, the last
// byte), and an error about a value names the value's last byte, or its
// opening bracket for an array or object.
//
// Values: strings are decoded (every escape, surrogate pairs joined; raw
// bytes must be well-formed UTF-8, else "invalid unicode code point", as is
// a lone trailing surrogate escape). Numbers keep their text; a float whose
// value is too large for a double fails with "number out of range" where its
// value is wanted, and is only checked for its syntax where it is skipped;
// one too small becomes 0. Arrays and objects nest at most MAX_DEPTH deep;
// one more opening bracket fails with "recursion limit exceeded".
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_wsbridge::handshake::json {

inline constexpr std::size_t MAX_DEPTH = 128;

// A value as found where one was expected: a whole scalar, or only the
// opening bracket of an array or object.
struct Value {
  enum class Kind { string, integer, floating, boolean, null, array, object };
  Kind kind = Kind::null;
  std::string text;   // string: the decoded text; integer: as written
  double number = 0;  // floating
  bool boolean = false;

  friend bool operator==(const Value&, const Value&) = default;
};

// How a value is named in "invalid type" and "invalid value" messages:
// string "…" (escaped as JSON), integer `…` (as written), floating point `…`
// (see describe_float), boolean `…`, null, sequence, map.
[[nodiscard]] std::string describe(const Value& value);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // `message` followed by " at line {} column {}" for the current position.
  [[nodiscard]] Error error(std::string_view message) const;

  // Reads one value if it is a scalar, or only its opening bracket (one
  // level deeper) if it is an array or object.
  [[nodiscard]] Result<Value> value_head();

  // Reads one whole value, checking only its syntax.
  [[nodiscard]] Result<void> skip_value();

  // After an object's opening bracket: the next member's key, or nothing
  // when the closing bracket is read (one level up). `first` starts true.
  [[nodiscard]] Result<std::optional<std::string>> next_key(bool& first);
  // Between a key and its value.
  [[nodiscard]] Result<void> colon();

  // After an array's opening bracket: true when another element follows
  // (not yet read), false when the closing bracket is read (one level up).
  [[nodiscard]] Result<bool> next_element(bool& first);
  // Ends an array whose further elements the caller does not take: the
  // closing bracket, else "trailing comma" for ",]" and "trailing
  // characters" for a further element.
  [[nodiscard]] Result<void> end_array();

  // Only whitespace may remain, else "trailing characters".
  [[nodiscard]] Result<void> end();

 private:
  // Skips whitespace; the next byte, not yet read, or nothing at the end.
  [[nodiscard]] std::optional<char> peek();
  // The next byte without skipping anything, or nothing at the end.
  [[nodiscard]] std::optional<char> peek_raw() const;
  void read();

  // Between the members of an object or the elements of an array: reads the
  // closing bracket `close` (one level up; nothing) or, after the first
  // item, the comma; gives the byte that starts the next item, not yet read.
  [[nodiscard]] Result<std::optional<char>> next_item(
      bool& first, char close, const char* eof_message,
      const char* separator_message);
  [[nodiscard]] Result<Value> head(bool need_number_value);
  [[nodiscard]] Result<void> skip_rest(Value::Kind container);
  [[nodiscard]] Result<void> ident(std::string_view word);
  [[nodiscard]] Result<std::string> string_body();
  [[nodiscard]] Result<void> escape(std::string& out);
  [[nodiscard]] Result<unsigned> hex4();
  [[nodiscard]] Result<Value> number(bool need_value);
  [[nodiscard]] Result<void> digits();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  bool after_line_feed_ = false;
  std::size_t depth_ = 0;
};

}  // namespace velmora_wsbridge::handshake::json
