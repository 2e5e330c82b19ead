// The shared text helpers: how text that came from a peer is written so that
// it cannot write to the user's terminal.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora_test {
namespace {

using velmora_wsbridge::text::escape_controls;
using velmora_wsbridge::text::escape_peer;
using velmora_wsbridge::text::PEER_TEXT_MAX_BYTES;
using velmora_wsbridge::text::quote_escaped;

TEST(Text, ControlCharactersAreEscapedAndEverythingElseKept) {
  struct Case {
    std::string in;
    std::string escaped;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", "", R"("")"},
      {"no such host", "no such host", R"("no such host")"},
      {"a\nb\r\tc", R"(a\nb\r\tc)", R"("a\nb\r\tc")"},
      // An escape sequence and a forged line.
      {"x\n\x1b[31mError: forged", R"(x\n\u{1b}[31mError: forged)",
       R"("x\n\u{1b}[31mError: forged")"},
      {std::string("nul\0!", 5), R"(nul\u{0}!)", R"("nul\u{0}!")"},
      {"\x01\x1f\x7f", R"(\u{1}\u{1f}\u{7f})", R"("\u{1}\u{1f}\u{7f}")"},
      // The C1 controls, U+0080 to U+009F (U+009B is a CSI of its own).
      {"\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       R"(\u{80}\u{9b}2J\u{9f})", R"("\u{80}\u{9b}2J\u{9f}")"},
      // Other UTF-8 stays byte for byte, U+00A0 right after the C1 range too.
      {"\xc2\xa0 caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xae",
       "\xc2\xa0 caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xae",
       "\"\xc2\xa0 caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xae\""},
      // Bytes that are not UTF-8, a lone 0x9B among them.
      {"a\x9b"
       "b\xff\xc3",
       R"(a\x9bb\xff\xc3)", R"("a\x9bb\xff\xc3")"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)", R"("\xed\xa0\x80")"},
      // The line and paragraph separators and the bidirectional controls,
      // at the edges of their ranges; their neighbours are kept.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"(a\u{2028}b\u{2029}c)", R"("a\u{2028}b\u{2029}c")"},
      {"\xe2\x80\xaa"
       "x\xe2\x80\xae",
       R"(\u{202a}x\u{202e})", R"("\u{202a}x\u{202e}")"},
      {"\xe2\x81\xa6"
       "x\xe2\x81\xa9",
       R"(\u{2066}x\u{2069})", R"("\u{2066}x\u{2069}")"},
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\""},
      // Cut short, the separator is not a separator.
      {"\xe2\x80", R"(\xe2\x80)", R"("\xe2\x80")"},
      // Quotes and backslashes are escaped only inside quotes.
      {R"(say "hi" \n)", R"(say "hi" \n)", R"("say \"hi\" \\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_controls(c.in), c.escaped);
    EXPECT_EQ(quote_escaped(c.in), c.quoted);
  }
}

TEST(Text, PeerTextIsEscapedThenCutAtABoundary) {
  const std::string e_acute = "\xc3\xa9";           // 2 bytes
  const std::string rtl_override = "\xe2\x80\xae";  // escaped: 8 bytes
  const std::string more = "\xe2\x80\xa6(+";        // the marker's start
  struct Case {
    std::string in;
    std::size_t max_bytes;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + more + "1 byte)"},
      {"abc", 0, more + "3 bytes)"},
      // An escape is kept whole or left out whole.
      {"ab\n", 3, "ab" + more + "1 byte)"},
      {"ab\n", 4, R"(ab\n)"},
      {"a\x1b[0m", 6, "a" + more + "4 bytes)"},
      {"a\x1b[0m", 7, R"(a\u{1b})" + more + "3 bytes)"},
      {"a" + rtl_override + "b", 8, "a" + more + "4 bytes)"},
      {"a" + rtl_override + "b", 9, R"(a\u{202e})" + more + "1 byte)"},
      {"a\xff", 4, "a" + more + "1 byte)"},
      // So is a character of more than one byte.
      {"ab" + e_acute, 3, "ab" + more + "2 bytes)"},
      {"ab" + e_acute, 4, "ab" + e_acute},
      // The count is of the original's bytes, not of their escapes.
      {std::string(4, '\x01'), 14, R"(\u{1}\u{1})" + more + "2 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " in " + std::to_string(c.max_bytes));
    EXPECT_EQ(escape_peer(c.in, c.max_bytes), c.out);
  }

  // The default keeps PEER_TEXT_MAX_BYTES bytes.
  const std::string hello(4096, 'h');
  EXPECT_EQ(escape_peer(hello),
            std::string(PEER_TEXT_MAX_BYTES, 'h') + more + "3840 bytes)");
  EXPECT_EQ(escape_peer(hello.substr(0, PEER_TEXT_MAX_BYTES)),
            hello.substr(0, PEER_TEXT_MAX_BYTES));
}

}  // namespace
}  // namespace velmora_test
