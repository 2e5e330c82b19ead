/*
 * Checks a logger from its filter text through to the bytes it writes. Tables drive the steps that
 * depend only on their arguments: parsing a filter, admitting a record, formatting a line at a
 * given time, deciding on colour and building a journal entry. The writing tests give the logger a
 * pipe, which a helper thread drains until the write end closes, and then examine the collected
 * text. The install tests also change state shared by the whole process, namely the environment,
 * descriptor 2 and the global logger, so they restore the first two and detach the logger before
 * the next test.
 */
#include "logging/logger.hpp"
#include "base/log.hpp"
#include "support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora_wsbridge::log::Level;
namespace logging = velmora_wsbridge::logging;

// SHIM and FRAME share a leading part, so a directive such as "velmora" covers both, while neither
// is a prefix of the other. OTHER shares nothing with them and shows what a target without its own
// directive gets.
constexpr std::string_view SHIM = "velmora_wsbridge::shim";
constexpr std::string_view FRAME = "velmora_wsbridge::frame";
constexpr std::string_view OTHER = "hyper::client";

// The shim's variables.
const logging::Variables VARIABLES = {.filter = "VELMORA_LOG",
                                      .style = "VELMORA_LOG_STYLE"};

// Level::off is left out because it serves here only as a limit. The checks compare with `level <=
// most`, so they rely on the enum running from off through error up to trace.
constexpr std::array<Level, 5> LEVELS = {Level::error, Level::warn, Level::info,
                                         Level::debug, Level::trace};

// 2025-01-31T12:34:56Z
constexpr std::time_t JAN_31 = 1738326896;

// The fixed default time makes the whole line predictable, so tests can compare it exactly,
// timestamp included.
std::string line(Level level, std::string_view target, std::string_view message,
                 bool colour, std::time_t now = JAN_31) {
  std::string out;
  logging::format_line(out, level, target, message, now, colour);
  return out;
}

// Filter text -> warnings and, per target, the most verbose level let through
// (off: nothing). Every level of every target is probed.
struct FilterCase {
  const char* text;  // the variable's value; nullptr when unset
  // In the order of the faulty parts, and without the "warning: " and ", ignoring it" that the
  // installed logger puts around them.
  std::vector<std::string> warnings;
  Level shim;
  Level frame;
  Level other;
};

// Unset or undecodable text means info, but text that is set and holds no usable directive means
// error. In "warn,velmora_wsbridge::shim=debug" the shim matches its own directive and gets debug,
// while the other two fall back to the bare warn. A name with no level, or an empty one, lets
// everything through for that target and nothing for the rest. One faulty directive is dropped
// alone, as in "foo=loud,info", whereas a second slash discards the whole text.
TEST(LoggerFilter, AdmitsByTargetAndLevel) {
  const std::vector<FilterCase> cases = {
      {nullptr, {}, Level::info, Level::info, Level::info},
      {"\xff\xfe", {}, Level::info, Level::info, Level::info},  // not UTF-8
      {"", {}, Level::error, Level::error, Level::error},
      {" , ,", {}, Level::error, Level::error, Level::error},
      {"debug", {}, Level::debug, Level::debug, Level::debug},
      {"TRACE", {}, Level::trace, Level::trace, Level::trace},
      {"off", {}, Level::off, Level::off, Level::off},
      {"warn,velmora_wsbridge::shim=debug",
       {},
       Level::debug,
       Level::warn,
       Level::warn},
      {"velmora_wsbridge::shim", {}, Level::trace, Level::off, Level::off},
      {"velmora_wsbridge::shim=", {}, Level::trace, Level::off, Level::off},
      {"info,warn", {}, Level::warn, Level::warn, Level::warn},
      // A byte prefix covers longer targets; the longest match decides.
      {"error,velmora=Info,velmora_wsbridge::shim=off",
       {},
       Level::off,
       Level::info,
       Level::error},
      {" info , velmora_wsbridge::frame=  Debug ",
       {},
       Level::info,
       Level::debug,
       Level::info},
      {"a/b/c",
       {"invalid logging spec 'a/b/c' (too many '/'s)"},
       Level::error,
       Level::error,
       Level::error},
      {"foo=loud",
       {"invalid logging spec 'loud'"},
       Level::error,
       Level::error,
       Level::error},
      {"foo=loud,info",
       {"invalid logging spec 'loud'"},
       Level::info,
       Level::info,
       Level::info},
      {"debug, a=b=c ,x=5",
       {"invalid logging spec 'a=b=c'", "invalid logging spec '5'"},
       Level::debug,
       Level::debug,
       Level::debug},
  };

  for (const auto& c : cases) {
    // Turns nullptr into the default text, so the trace below has to look at c.text to tell an
    // unset variable from one that is set.
    const std::string text = logging::filter_text(c.text);
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : "'" + text + "'");
    const logging::ParsedFilter parsed = logging::parse_filter(text);
    EXPECT_EQ(parsed.warnings, c.warnings);
    // No row carries a usable message expression: the only text with slashes, "a/b/c", is rejected
    // as a whole.
    EXPECT_FALSE(parsed.filter.expression.has_value());
    // The overall maximum is the most verbose directive. It equals the largest of the three
    // expectations because in each row that directive applies to at least one probed target.
    EXPECT_EQ(logging::max_level(parsed.filter),
              std::max({c.shim, c.frame, c.other}));
    const std::array<std::pair<std::string_view, Level>, 3> targets = {
        {{SHIM, c.shim}, {FRAME, c.frame}, {OTHER, c.other}}};
    for (const auto& [target, most] : targets) {
      for (Level level : LEVELS) {
        // With a limit of off the comparison is false for all five levels, so the same line also
        // checks that a silenced target admits nothing.
        EXPECT_EQ(logging::admits(parsed.filter, level, target, "m"),
                  level <= most)
            << target << " level " << static_cast<int>(level);
      }
    }
  }
}

// Here "bb=trace" overwrites "bb=info" instead of adding an entry, and the sort then puts the
// nameless directive first, followed by "a", "bb" and "aaa". With the shortest names first, the
// last directive that matches a target is the most specific one.
TEST(LoggerFilter, ReplacesInPlaceThenOrdersByTargetLength) {
  const auto parsed =
      logging::parse_filter("bb=info,aaa=debug,a=warn,bb=trace,error");
  using D = logging::Directive;
  // "bb" keeps the slot of its first appearance among the equal lengths.
  EXPECT_EQ(parsed.filter.directives,
            (std::vector<D>{{std::nullopt, Level::error},
                            {"a", Level::warn},
                            {"bb", Level::trace},
                            {"aaa", Level::debug}}));
  // Equal lengths keep their order, and x stays ahead of y although its final level came last.
  // Removing and appending the repeated name would give y, x.
  EXPECT_EQ(logging::parse_filter("x=info,y=warn,x=debug").filter.directives,
            (std::vector<D>{{"x", Level::debug}, {"y", Level::warn}}));
}

// The text after the slash is an extra condition: a record needs both a sufficient level for its
// target and a match somewhere in its message. The match is not anchored, so "redialing" passes
// too.
TEST(LoggerFilter, MessageExpression) {
  const auto parsed = logging::parse_filter("info/dialing");
  EXPECT_TRUE(parsed.warnings.empty());
  const auto& f = parsed.filter;
  EXPECT_TRUE(
      logging::admits(f, Level::info, SHIM,
                      "listening udp 127.0.0.1:9000 (login); dialing ws://b/"));
  EXPECT_TRUE(logging::admits(f, Level::error, OTHER, "redialing"));
  EXPECT_FALSE(
      logging::admits(f, Level::info, SHIM, "ws connected to ws://b/"));
  // The message matches, but debug lies beyond the info directive, so the expression cannot widen
  // what the level allows.
  EXPECT_FALSE(logging::admits(f, Level::debug, SHIM, "dialing"));

  // A second line of the message is searched too.
  EXPECT_TRUE(logging::admits(f, Level::warn, SHIM, "first\nthen dialing"));

  // A pattern that does not compile: warned about, the directives still apply.
  const auto bad = logging::parse_filter("debug/dial(ing");
  // Stops the test here if the list is empty, since the next lines index its first element.
  ASSERT_EQ(bad.warnings.size(), 1u);
  EXPECT_THAT(bad.warnings[0], testing::StartsWith("invalid regex filter - "));
  // The wording of the reason is left open; only its presence is required.
  EXPECT_GT(bad.warnings[0].size(),
            std::string_view("invalid regex filter - ").size());
  EXPECT_FALSE(bad.filter.expression.has_value());
  EXPECT_TRUE(logging::admits(bad.filter, Level::debug, SHIM, "anything"));
}

// Text that is not valid UTF-8 is treated like an unset variable and gives "info", while valid
// non-ASCII text and the empty string come back unchanged.
TEST(LoggerFilter, FilterVariableMustBeUtf8) {
  EXPECT_EQ(logging::filter_text(nullptr), "info");
  EXPECT_EQ(logging::filter_text(""), "");
  EXPECT_EQ(logging::filter_text("velmora=debug/r\xc3\xa9seau"),
            "velmora=debug/r\xc3\xa9seau");
  // The malformed forms are a stray continuation byte, a lead byte at the end, an overlong
  // encoding, a surrogate, a value above U+10FFFF and a three-byte sequence cut short. A check of
  // lead and continuation bits alone would accept some of them.
  for (const char* bad : {"\x80", "debug\xc3", "\xc0\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_EQ(logging::filter_text(bad), "info") << bad;
  }
}

// Level names are padded to five characters so that targets line up, which gives INFO two spaces
// before its target. Lines after the first are indented by four spaces, so a message cannot start
// a line that looks like a new record.
TEST(LoggerFormat, PlainLines) {
  EXPECT_EQ(
      line(Level::info, SHIM, "ws connected to ws://127.0.0.1:8080/", false),
      "[2025-01-31T12:34:56Z INFO  velmora_wsbridge::shim] ws connected "
      "to ws://127.0.0.1:8080/\n");
  // Without a target the separating space goes as well, and the bracket follows the level
  // directly.
  EXPECT_EQ(line(Level::error, "", "boom", false),
            "[2025-01-31T12:34:56Z ERROR] boom\n");
  // The final newline of the message counts as a line break too and leaves an indented empty line.
  EXPECT_EQ(line(Level::trace, SHIM, "first\nsecond\n", false),
            "[2025-01-31T12:34:56Z TRACE velmora_wsbridge::shim] first\n"
            "    second\n"
            "    \n");
  // This time has a one-digit month, day, hour, minute and second, so it shows the zero padding.
  EXPECT_EQ(line(Level::warn, "t", "", false, 1741064767),
            "[2025-03-04T05:06:07Z WARN  t] \n");
  EXPECT_EQ(line(Level::debug, "t", "x", false, 0),
            "[1970-01-01T00:00:00Z DEBUG t] x\n");
}

// Only the brackets and the level are styled; the time, the target and the message stay plain.
TEST(LoggerFormat, ColouredLines) {
  // Brackets bright black (90); ERROR bold (1) then red (31) as two
  // sequences; every styled piece ends with the reset (0).
  const std::string open = "\x1b[90m[\x1b[0m2025-01-31T12:34:56Z ";
  const std::string close = " velmora_wsbridge::shim\x1b[90m]\x1b[0m msg\n";
  EXPECT_EQ(line(Level::error, SHIM, "msg", true),
            open + "\x1b[1m\x1b[31mERROR\x1b[0m" + close);
  // The padding space belongs to the coloured piece, so the reset comes after five characters for
  // every level.
  EXPECT_EQ(line(Level::warn, SHIM, "msg", true),
            open + "\x1b[33mWARN \x1b[0m" + close);
  EXPECT_EQ(line(Level::info, SHIM, "msg", true),
            open + "\x1b[32mINFO \x1b[0m" + close);
  EXPECT_EQ(line(Level::debug, SHIM, "msg", true),
            open + "\x1b[34mDEBUG\x1b[0m" + close);
  EXPECT_EQ(line(Level::trace, SHIM, "msg", true),
            open + "\x1b[36mTRACE\x1b[0m" + close);
  EXPECT_EQ(line(Level::info, "", "a\nb", true),
            open + "\x1b[32mINFO \x1b[0m\x1b[90m]\x1b[0m a\n    b\n");
}

// Whole sequences must go, including their parameters and any title or link address they carry,
// not just the escape byte. A sequence that never ends swallows the rest of the message, while a
// malformed one stops at the newline and so keeps the line break. One literal is split in two
// because the letters c after \x1b would otherwise be read as further hex digits.
TEST(LoggerFormat, ColourOffRemovesEscapeSequences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"a\x1b[2Jb\x1b[?25lc", "abc"},
      {"\x1b]0;title\x07shown", "shown"},
      {"\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1bP1$r0m\x1b\\d", "d"},
      {"a\x1b(Bb\x1b"
       "cc\x1b=d",
       "abcd"},
      {"cut\x1b]0;never ends", "cut"},
      {"broken\x1b[12\nnext", "broken\n    next"},  // malformed CSI
      {"end\x1b", "end"},
  };
  for (const auto& [message, shown] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(
        line(Level::info, SHIM, message, false),
        "[2025-01-31T12:34:56Z INFO  velmora_wsbridge::shim] " + shown + "\n");
  }
  // The target is cleaned in the same way as the message.
  EXPECT_EQ(line(Level::info, "odd\x1b[31mtarget", "m", false),
            "[2025-01-31T12:34:56Z INFO  oddtarget] m\n");
  // With colour on, a message goes out as it is.
  EXPECT_EQ(line(Level::info, "", "\x1b[1mx", true),
            "\x1b[90m[\x1b[0m2025-01-31T12:34:56Z \x1b[32mINFO \x1b[0m"
            "\x1b[90m]\x1b[0m \x1b[1mx\n");
}

struct ColourCase {
  const char* why;
  // Fields a row leaves out stay unset, which differs from an empty string: an empty TERM still
  // allows colour on a terminal, a missing one does not.
  logging::ColourInputs inputs;
  bool colour;
};

// The rows fix an order of precedence. A style of exactly "always" or "never" decides first, then
// a non-empty NO_COLOR, then a non-empty CLICOLOR_FORCE, then CLICOLOR=0. After that colour needs
// a terminal, along with a TERM other than "dumb", a CLICOLOR that is set or a CI that is set.
TEST(LoggerColour, Decision) {
  // Works on a copy of the row's inputs and changes only the terminal flag.
  const auto tty = [](logging::ColourInputs in) {
    in.stderr_is_terminal = true;
    return in;
  };
  const std::vector<ColourCase> cases = {
      {"nothing set, not a terminal", {}, false},
      {"terminal without TERM", tty({}), false},
      {"terminal with TERM", tty({.term = "xterm-256color"}), true},
      {"terminal with empty TERM", tty({.term = ""}), true},
      {"dumb terminal", tty({.term = "dumb"}), false},
      {"dumb terminal, CLICOLOR requested",
       tty({.clicolor = "1", .term = "dumb"}), true},
      {"CLICOLOR empty counts as requested", tty({.clicolor = ""}), true},
      {"dumb terminal on CI", tty({.term = "dumb", .ci = ""}), true},
      {"NO_COLOR beats CLICOLOR_FORCE",
       tty({.no_color = "1", .clicolor_force = "1", .term = "xterm"}), false},
      {"empty NO_COLOR is ignored", tty({.no_color = "", .term = "xterm"}),
       true},
      {"CLICOLOR_FORCE without terminal", {.clicolor_force = "1"}, true},
      {"empty CLICOLOR_FORCE is ignored", {.clicolor_force = ""}, false},
      {"CLICOLOR_FORCE beats CLICOLOR=0",
       {.clicolor_force = "yes", .clicolor = "0"},
       true},
      {"CLICOLOR=0 refuses", tty({.clicolor = "0", .term = "xterm", .ci = "1"}),
       false},
      {"not a terminal beats TERM, CLICOLOR and CI",
       {.clicolor = "1", .term = "xterm", .ci = "1"},
       false},
      {"always, redirected, NO_COLOR",
       {.style = "always", .no_color = "1"},
       true},
      {"never on a forced terminal",
       tty({.style = "never", .clicolor_force = "1", .term = "xterm"}), false},
      {"auto is automatic", tty({.style = "auto", .term = "xterm"}), true},
      {"ALWAYS is not always", {.style = "ALWAYS"}, false},
      {"Never is not never", tty({.style = "Never", .term = "xterm"}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::decide_colour(c.inputs), c.colour) << c.why;
  }
}

// Reads everything written to a pipe until its write end closes.
class PipeReader {
 public:
  // Draining starts at once, because a pipe holds a limited amount and a writer would block for
  // good if reading began only after it had finished. The thread keeps a pointer to this object,
  // which must therefore stay where it is.
  PipeReader() {
    // Close-on-exec keeps the pipe out of programs started meanwhile; a write end inherited there
    // would hold back the end of file.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) break;
        data_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // Covers a test that leaves early without calling finish(). The write end is closed before the
  // join, since the thread ends only when read() reports the end of the data or an error.
  ~PipeReader() {
    close_write();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  // The descriptor stays owned by this object and becomes -1 after finish(), so callers may
  // duplicate it but must not close it.
  int write_fd() const { return fds_[1]; }
  // Call this once, after every duplicate of the write end has been closed; otherwise the join
  // waits forever. The join also makes data_ readable here without a lock.
  std::string finish() {
    close_write();
    reader_.join();
    return data_;
  }

 private:
  // Setting -1 lets finish() and the destructor both call this. Closing the same number twice
  // could hit an unrelated descriptor that has since been given that number.
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::string data_;
  std::thread reader_;
};

TEST(LoggerWrite, ConcurrentLinesStayWhole) {
  // Lines longer than the pipe's atomic write size, from several threads at
  // once: each must arrive in one piece, and filtered records not at all.
  constexpr int THREADS = 4;
  constexpr int RECORDS = 150;
  // Bodies run from 9000 bytes down to 3000 in steps of 1000, as i % 7 goes from 0 to 6.
  constexpr std::size_t BODY = 9000;
  PipeReader pipe;
  {
    // The inner block ends the logger's life before finish() closes the descriptor it writes to.
    logging::StreamLogger logger(logging::parse_filter("info").filter, false,
                                 pipe.write_fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // t is captured by value because the loop changes it while the thread runs.
      threads.emplace_back([&logger, t] {
        // Each thread writes a letter of its own, so a foreign letter within a body reveals two
        // mixed lines.
        const char fill = static_cast<char>('a' + t);
        for (int i = 0; i < RECORDS; ++i) {
          // Varying lengths exercise the reused per-thread buffer.
          const std::size_t len = BODY - static_cast<std::size_t>(i % 7) * 1000;
          logger.log(Level::info, SHIM, std::string(len, fill));
          logger.log(Level::debug, SHIM, "dropped");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string out = pipe.finish();

  const std::regex head(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFO  "
      "velmora_wsbridge::shim\\] ");
  // The time in this sample is irrelevant; only the length counts, and that is the same for any
  // four-digit year.
  constexpr std::size_t HEAD = std::string_view(
                                   "[2025-01-31T12:34:56Z INFO  "
                                   "velmora_wsbridge::shim] ")
                                   .size();
  std::array<std::size_t, THREADS> seen{};
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string_view one(out.data() + start, end - start);
    start = end + 1;
    // Guarantees a body of at least one character before body[0] is read.
    ASSERT_GT(one.size(), HEAD);
    ASSERT_TRUE(std::regex_match(one.begin(), one.begin() + HEAD, head))
        << one.substr(0, HEAD);
    const std::string_view body = one.substr(HEAD);
    const char fill = body[0];
    // Must hold before the letter is turned into an index into seen.
    ASSERT_TRUE(fill >= 'a' && fill < 'a' + THREADS) << body.substr(0, 40);
    ASSERT_EQ(body.find_first_not_of(fill), std::string_view::npos)
        << "mixed line " << body.substr(0, 40);
    auto& n = seen[static_cast<std::size_t>(fill - 'a')];
    // One thread's records arrive in the order it logged them, so the count so far equals the
    // record's i. For the ninth line of a letter, n is 8, 8 % 7 is 1 and the body must have 8000
    // characters.
    EXPECT_EQ(body.size(), BODY - (n % 7) * 1000);
    ++n;
  }
  for (std::size_t n : seen) EXPECT_EQ(n, std::size_t{RECORDS});
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied before the change, because the
  // pointer from getenv() may not survive it.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name,
                        old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Goes backwards so that, for a name set twice, the value saved first is written last. The
    // journal test does this with JOURNAL_STREAM: undoing its second change brings back the pipe's
    // numbers, and undoing the first brings back the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs `body` with standard error sent to a pipe; gives what it wrote.
template <class Body>
std::string capture_stderr(Body body) {
  PipeReader pipe;
  // Keeps the real standard error open under another number. Putting it back over descriptor 2
  // also closes that copy of the pipe's write end, without which finish() would never see the end
  // of the data.
  const int saved = ::dup(2);
  ::dup2(pipe.write_fd(), 2);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  return pipe.finish();
}

// Runs the whole path from the variables to the bytes: two faulty directives are reported and
// skipped, the shim's is kept, and the "always" style wins over NO_COLOR.
TEST(LoggerInstall, FromEnvironmentWithForcedColourToAPipe) {
  ScopedEnv env;
  env.set("VELMORA_LOG", "foo=loud,velmora_wsbridge::shim=debug,a=b=c");
  env.set("VELMORA_LOG_STYLE", "always");
  env.set("NO_COLOR", "1");
  namespace log = velmora_wsbridge::log;

  const std::string err = capture_stderr([] {
    // Belongs inside the capture because installing is what writes the filter warnings.
    logging::install_logger(VARIABLES);
    log::write(Level::debug, SHIM, "hello\nworld");
    log::write(Level::trace, SHIM, "too verbose");
    log::write(Level::info, OTHER, "no directive for this target");
  });
  // Installing also sets the global maximum, here debug from the one valid directive. It has to be
  // read before the next line resets it.
  EXPECT_EQ(log::max_level(), Level::debug);
  log::set_logger(nullptr, Level::off);

  const std::string warnings =
      "warning: invalid logging spec 'loud', ignoring it\n"
      "warning: invalid logging spec 'a=b=c', ignoring it\n";
  ASSERT_THAT(err, testing::StartsWith(warnings));
  const std::string rest = err.substr(warnings.size());
  const std::string open = "\x1b[90m[\x1b[0m";
  ASSERT_THAT(rest, testing::StartsWith(open));
  // The clock is real here, so the 20 characters of the timestamp are cut out, checked for their
  // shape and reused in the expected line.
  const std::string stamp = rest.substr(open.size(), 20);
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << stamp;
  // Comparing the whole remainder also proves that the trace record and the one for the other
  // target left nothing behind.
  EXPECT_EQ(rest, open + stamp +
                      " \x1b[34mDEBUG\x1b[0m velmora_wsbridge::shim"
                      "\x1b[90m]\x1b[0m hello\n    world\n");
}

TEST(LoggerInstall, UnsetVariablesMeanInfoWithoutColourWhenRedirected) {
  ScopedEnv env;
  // Cleared because the environment the tests run in could otherwise change the level or force
  // colour.
  for (const char* name : {"VELMORA_LOG", "VELMORA_LOG_STYLE", "NO_COLOR",
                           "CLICOLOR", "CLICOLOR_FORCE"}) {
    env.set(name, nullptr);
  }
  namespace log = velmora_wsbridge::log;
  const std::string err = capture_stderr([] {
    logging::install_logger(VARIABLES);
    log::write(Level::info, OTHER, "shown");
    log::write(Level::debug, OTHER, "hidden");
  });
  EXPECT_EQ(log::max_level(), Level::info);
  log::set_logger(nullptr, Level::off);
  // The pattern has to match the entire output, so a "hidden" line or a colour sequence would fail
  // it.
  EXPECT_THAT(err, testing::MatchesRegex(
                       "\\[[-0-9T:]{19}Z INFO  hyper::client\\] shown\n"));
}

TEST(LoggerProcess, FilterWarningsOnStandardError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/c",
       "warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n"},
      {"foo=loud,a=b=c",
       "warning: invalid logging spec 'loud', ignoring it\n"
       "warning: invalid logging spec 'a=b=c', ignoring it\n"},
  };
  for (const auto& [filter, warnings] : cases) {
    SCOPED_TRACE(filter);
    velmora_test::ProcessOptions options;
    options.env = {{"VELMORA_LOG", filter}};
    // Even a run that only prints its help and succeeds reports faulty filters, and it does so on
    // standard error, apart from the help text.
    const auto r = velmora_test::run_binary({"--help"}, options);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warnings);
    EXPECT_THAT(r.out, testing::HasSubstr("--bridge <BRIDGE>"));
  }
}

}  // namespace

namespace journal_tests {

// JOURNAL_STREAM names standard error's device and inode, in decimal; any
// other value, or another file, leaves the lines as they are.
TEST(LoggerJournal, StreamDecision) {
  struct Case {
    std::string_view value;
    bool journal;
  };
  // Both numbers must match in full. A missing half, a sign, a leading space or a trailing
  // character makes the value invalid rather than being skipped.
  const Case cases[] = {
      {"2049:131075", true},   {"2049:131076", false}, {"2048:131075", false},
      {"2049:131075x", false}, {"2049", false},        {":131075", false},
      {"2049:", false},        {"", false},            {"-2049:131075", false},
      {" 2049:131075", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(logging::names_stream(c.value, 2049, 131075), c.journal);
  }
}

// One entry per record: the priority prefix of sd-daemon(3), no timestamp,
// no colour, the lines joined.
TEST(LoggerJournal, EntryFormat) {
  struct Case {
    Level level;
    std::string_view text;
    std::string_view entry;
  };
  // Syslog priorities have nothing below debug, so trace shares 7 with it. Since the journal takes
  // each line as an entry of its own, line breaks, blank lines and indentation shrink to single
  // spaces and one newline ends the entry.
  const Case cases[] = {
      {Level::error, "failed", "<3>failed\n"},
      {Level::warn, "careful", "<4>careful\n"},
      {Level::info, "listening", "<6>listening\n"},
      {Level::debug, "detail", "<7>detail\n"},
      {Level::trace, "datagram", "<7>datagram\n"},
      // The error report and a usage error: one entry, their lines joined.
      {Level::error, "Error: listen on 127.0.0.1:1\n\nCaused by:\n    busy\n",
       "<3>Error: listen on 127.0.0.1:1 Caused by: busy\n"},
      {Level::info, "a\r\nb\n", "<6>a b\n"},
      // Escape sequences never reach the journal.
      {Level::warn, "\x1b[31mred\x1b[0m text", "<4>red text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    logging::journal_entry(out, c.level, c.text);
    EXPECT_EQ(out, c.entry);
  }
}

TEST(LoggerJournal, InstalledOnTheJournalsStreamWritesEntries) {
  PipeReader pipe;
  struct stat st{};
  // A pipe has a device and an inode too, so naming them in JOURNAL_STREAM makes the logger take
  // this pipe for the journal.
  ASSERT_EQ(::fstat(pipe.write_fd(), &st), 0);
  ScopedEnv env;
  env.set("VELMORA_LOG", "debug,x=loud");
  env.set("VELMORA_LOG_STYLE", "always");  // the journal takes no colour
  const std::string stream =
      std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  env.set("JOURNAL_STREAM", stream.c_str());
  namespace log = velmora_wsbridge::log;

  const int saved = ::dup(2);
  ::dup2(pipe.write_fd(), 2);
  logging::install_logger(VARIABLES);
  log::write(Level::error, SHIM, "two\nlines");
  log::write(Level::debug, "", "no target");
  // Asked while descriptor 2 is still the pipe.
  const bool journal = logging::stderr_is_journal();
  ::dup2(saved, 2);
  ::close(saved);
  log::set_logger(nullptr, Level::off);
  // The next install decides again, for the tests that follow.
  env.set("JOURNAL_STREAM", nullptr);

  EXPECT_TRUE(journal);
  // The filter warning becomes an entry of its own at warning priority. Despite the "always" style
  // there is no colour, the target stands in brackets without a time or level name, and an empty
  // target leaves no brackets.
  EXPECT_EQ(pipe.finish(),
            "<4>warning: invalid logging spec 'loud', ignoring it\n"
            "<3>[velmora_wsbridge::shim] two lines\n"
            "<7>no target\n");
}

}  // namespace journal_tests
