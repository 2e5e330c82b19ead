// The shared text helpers: how text that came from a peer is written so that
// it cannot write to the user's terminal.
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora_test {
namespace {

using velmora_wsbridge::text::escape_controls;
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
      // Quotes and backslashes are escaped only inside quotes.
      {R"(say "hi" \n)", R"(say "hi" \n)", R"("say \"hi\" \\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_controls(c.in), c.escaped);
    EXPECT_EQ(quote_escaped(c.in), c.quoted);
  }
}

}  // namespace
}  // namespace velmora_test
