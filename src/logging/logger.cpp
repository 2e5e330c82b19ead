/*
 * Filters log records and writes them to a file descriptor, either as bracketed lines or as
 * one-line journal entries. install_logger reads the environment, settles the journal question,
 * the filter and the colour, and registers a StreamLogger. From then on each record passes admits,
 * is formatted into a buffer of the calling thread, and is written under a process-wide mutex.
 * write_report shares that mutex and the journal decision but skips the filter. The journal flag
 * has to be stored before the first report, because the report's form depends on it.
 */
#include "logging/logger.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora_wsbridge::logging {

namespace {

using log::Level;

constexpr std::string_view DEFAULT_FILTER = "info";

constexpr char ESC = '\x1b';
constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view SUBTLE = "\x1b[90m";
constexpr std::string_view CONTINUATION = "\n    ";

// Guards standard error so that lines from different threads never
// interleave; taken only for the single write of a finished line.
std::mutex& stream_mutex() {
  // Built at the first call, so it is ready even if a static object in another source file logs
  // during start-up.
  static std::mutex mutex;
  return mutex;
}

// Every logger installed stays alive, and reachable, until the process ends:
// another thread may still be logging while the process exits.
std::vector<std::unique_ptr<StreamLogger>>& installed_loggers() {
  // Allocated and never deleted: a plain static vector would be destroyed at exit and take its
  // loggers with it. No lock covers the vector, so installs must not run at the same time.
  static auto* loggers = new std::vector<std::unique_ptr<StreamLogger>>();
  return *loggers;
}

// Writes all of `data` to `fd`; errors lose the rest, silently.
void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    // write may accept only part of the data; the loop drops what was taken and offers the rest
    // again.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted by a signal before anything was written: nothing is lost, so try again.
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, independent of the locale. Texts of different length are never equal.
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

std::optional<Level> parse_level(std::string_view s) noexcept {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> names{{
      {"off", Level::off},
      {"error", Level::error},
      {"warn", Level::warn},
      {"info", Level::info},
      {"debug", Level::debug},
      {"trace", Level::trace},
  }};
  for (const auto& [name, level] : names) {
    if (equals_ignoring_case(s, name)) return level;
  }
  return std::nullopt;
}

// A directive for the same target (or both without one) replaces the earlier
// one where it stands.
void insert_directive(std::vector<Directive>& directives, Directive d) {
  // Two absent targets compare equal, so in "info,debug" the later level replaces the earlier one.
  // This leaves at most one directive per target.
  const auto same = std::ranges::find(directives, d.target, &Directive::target);
  if (same != directives.end()) {
    *same = std::move(d);
  } else {
    directives.push_back(std::move(d));
  }
}

// An absent target counts as length 0 and so sorts to the front, where admits looks last.
std::size_t target_length(const Directive& d) noexcept {
  return d.target ? d.target->size() : 0;
}

bool is_byte(unsigned char c, unsigned char lo, unsigned char hi) noexcept {
  return c >= lo && c <= hi;
}

// The length of the escape sequence that starts at text[pos] (an ESC),
// following ECMA-48: CSI up to its final byte, control strings (OSC, DCS,
// SOS, PM, APC) up to BEL or ST, anything else up to its final byte. A
// malformed sequence ends before the first byte that cannot belong to it; an
// unterminated one runs to the end of the text.
std::size_t escape_length(std::string_view text, std::size_t pos) noexcept {
  std::size_t i = pos + 1;
  // A lone ESC at the end counts as a sequence of one byte. The result is at least 1 on every
  // path, which is what keeps the callers' loops moving.
  if (i == text.size()) return 1;
  const auto byte = [&text](std::size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned char introducer = byte(i);
  if (introducer == '[') {
    // Parameter bytes, then intermediate bytes, then one final byte: for ESC [ 3 1 m the loops
    // pass "31", the 'm' closes it, and the length is 5.
    ++i;
    while (i < text.size() && is_byte(byte(i), 0x30, 0x3f)) ++i;
    while (i < text.size() && is_byte(byte(i), 0x20, 0x2f)) ++i;
    if (i < text.size() && is_byte(byte(i), 0x40, 0x7e)) ++i;
    return i - pos;
  }
  if (introducer == ']' || introducer == 'P' || introducer == 'X' ||
      introducer == '^' || introducer == '_') {
    for (++i; i < text.size(); ++i) {
      if (byte(i) == 0x07) return i + 1 - pos;
      // Both bytes of the terminator are counted. An ESC followed by anything else does not end
      // the string.
      if (byte(i) == 0x1b && i + 1 < text.size() && text[i + 1] == '\\') {
        return i + 2 - pos;
      }
    }
    return i - pos;
  }
  while (i < text.size() && is_byte(byte(i), 0x20, 0x2f)) ++i;
  // Covers short forms such as ESC 7, and ESC ( B, where '(' is an intermediate byte and the
  // length is 3.
  if (i < text.size() && is_byte(byte(i), 0x30, 0x7e)) ++i;
  return i - pos;
}

// Appends the message with continuation lines indented, dropping escape
// sequences when `strip` is set.
void append_message(std::string& out, std::string_view message, bool strip) {
  std::size_t i = 0;
  while (i < message.size()) {
    const char c = message[i];
    if (c == '\n') {
      out.append(CONTINUATION);
      ++i;
    } else if (strip && c == ESC) {
      // Jumps over the whole sequence, including any line feeds inside a control string; those
      // produce no continuation line.
      i += escape_length(message, i);
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

void append_timestamp(std::string& out, std::time_t now) {
  std::tm tm{};
  if (::gmtime_r(&now, &tm) == nullptr) {
    // Falls back to 1970-01-01T00:00:00Z. Day and year are set because an all-zero tm would print
    // as 1900-01-00.
    tm = std::tm{};
    tm.tm_mday = 1;
    tm.tm_year = 70;
  }
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  // snprintf returns the length it wanted to write, which can exceed the buffer; the minimum
  // limits the copy to what is really there.
  if (n > 0)
    out.append(buf, std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

struct LevelLook {
  std::string_view word;   // padded to five characters
  std::string_view style;  // SGR codes put before the word
};

LevelLook look_of(Level level) noexcept {
  switch (level) {
    case Level::error:
      return {"ERROR", "\x1b[1m\x1b[31m"};  // bold, then red
    case Level::warn:
      return {"WARN ", "\x1b[33m"};
    case Level::info:
      return {"INFO ", "\x1b[32m"};
    case Level::debug:
      return {"DEBUG", "\x1b[34m"};
    case Level::trace:
      return {"TRACE", "\x1b[36m"};
    // admits refuses records of this level, so the word below appears only if format_line is
    // called with it directly.
    case Level::off:
      break;
  }
  return {"OFF  ", ""};
}

// Decided once at install, read by the error report at exit.
std::atomic<bool> journal_stream{false};

// systemd sets JOURNAL_STREAM to the device and inode of the stream it connected. A process can
// inherit the variable while its standard error has been redirected, so the variable counts only
// if it matches the descriptor as it is now.
bool stream_is_journal(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return names_stream(value, static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino));
}

// Keeps unset apart from empty, which matters to decide_colour: CI counts as soon as it is set,
// even to nothing.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string filter_text(const char* value) {
  if (value == nullptr) return std::string(DEFAULT_FILTER);
  const std::string_view text(value);
  if (!utf8::is_valid(text)) return std::string(DEFAULT_FILTER);
  return std::string(text);
}

// Takes a comma-separated list of directives, optionally followed by a slash and a regex. A faulty
// part becomes a warning and is left out while the others still count. "info,net=debug/timeout"
// admits messages containing "timeout", from debug up for targets starting with "net" and from
// info up for the rest.
ParsedFilter parse_filter(std::string_view text) {
  ParsedFilter out;
  std::vector<Directive> directives;

  std::string_view mods = text;
  bool too_many_slashes = false;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    if (text.find('/', slash + 1) != std::string_view::npos) {
      out.warnings.push_back(
          text::cat("invalid logging spec '", text, "' (too many '/'s)"));
      // Nothing in such a text is used, neither directives nor a regex, so the fallback below
      // leaves errors only.
      too_many_slashes = true;
    } else {
      mods = text.substr(0, slash);
      const std::string_view pattern = text.substr(slash + 1);
      try {
        // nosubs because only match or no match is asked for. If the pattern does not compile, the
        // expression stays empty and the directives before the slash still apply.
        out.filter.expression.emplace(
            pattern.begin(), pattern.end(),
            std::regex::ECMAScript | std::regex::nosubs);
      } catch (const std::regex_error& e) {
        out.warnings.push_back(text::cat("invalid regex filter - ", e.what()));
      }
    }
  }

  if (!too_many_slashes) {
    std::size_t start = 0;
    // At the last piece `comma` equals the size, and the step past it makes `start` larger than
    // the size, which ends the loop. An empty text runs through once and yields nothing.
    while (start <= mods.size()) {
      const std::size_t comma = std::min(mods.find(',', start), mods.size());
      const std::string_view piece = trim(mods.substr(start, comma - start));
      start = comma + 1;
      if (piece.empty()) continue;

      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is a level for all targets if it names one; any other word is taken as a
        // target with everything enabled.
        if (auto level = parse_level(piece)) {
          insert_directive(directives, {std::nullopt, *level});
        } else {
          insert_directive(directives, {std::string(piece), Level::trace});
        }
        continue;
      }
      if (piece.find('=', eq + 1) != std::string_view::npos) {
        out.warnings.push_back(text::cat("invalid logging spec '", piece, "'"));
        continue;
      }
      const std::string_view target = piece.substr(0, eq);
      const std::string_view level_text = trim(piece.substr(eq + 1));
      // "net=" means the same as "net".
      if (level_text.empty()) {
        insert_directive(directives, {std::string(target), Level::trace});
      } else if (auto level = parse_level(level_text)) {
        insert_directive(directives, {std::string(target), *level});
      } else {
        out.warnings.push_back(
            text::cat("invalid logging spec '", level_text, "'"));
      }
    }
  }

  if (directives.empty()) directives.push_back({std::nullopt, Level::error});
  // Puts the longest target last, where the backward search in admits begins:
  // "net::tls=debug,info,net=warn" becomes info, net, net::tls. Targets of equal length keep their
  // written order.
  std::ranges::stable_sort(directives, {}, target_length);
  out.filter.directives = std::move(directives);
  return out;
}

// The upper bound over all directives; a record above it is refused whatever its target. Relies on
// Level being ordered from off upwards to the more detailed levels.
log::Level max_level(const Filter& filter) noexcept {
  Level max = Level::off;
  for (const auto& d : filter.directives) max = std::max(max, d.level);
  return max;
}

bool admits(const Filter& filter, log::Level level, std::string_view target,
            std::string_view message) {
  if (level == Level::off) return false;
  const auto& ds = filter.directives;
  // Searching backwards finds the longest matching prefix, and that directive alone decides: with
  // "info,net=off" an error from "net" is refused although info would admit it. The match is by
  // characters, so "net" also covers "network".
  const auto decider =
      std::find_if(ds.rbegin(), ds.rend(), [&](const Directive& d) {
        return !d.target || target.starts_with(*d.target);
      });
  if (decider == ds.rend() || level > decider->level) return false;
  // Comes after the level test, so refused records never cost a regex search. It sees the message
  // only, not the target.
  if (filter.expression) {
    return std::regex_search(message.begin(), message.end(),
                             *filter.expression);
  }
  return true;
}

// The first rule that applies wins: the explicit style, then NO_COLOR, CLICOLOR_FORCE, CLICOLOR
// set to 0, and last the terminal. With both NO_COLOR=1 and CLICOLOR_FORCE=1 there is no colour.
bool decide_colour(const ColourInputs& in) {
  if (in.style == "always") return true;
  if (in.style == "never") return false;

  const bool clicolor_refused = in.clicolor && *in.clicolor == "0";
  // Set but empty counts as requested, since only "0" refuses.
  const bool clicolor_requested = in.clicolor && *in.clicolor != "0";
  if (in.no_color && !in.no_color->empty()) return false;
  if (in.clicolor_force && !in.clicolor_force->empty()) return true;
  if (clicolor_refused) return false;
  if (!in.stderr_is_terminal) return false;
  if (in.term && *in.term != "dumb") return true;
  // Reached only on a terminal whose TERM is unset or "dumb"; colour then needs CLICOLOR or CI.
  if (clicolor_requested) return true;
  return in.ci.has_value();
}

// Copies whole runs between escape sequences. An unterminated control string swallows the rest of
// the text.
void append_without_escapes(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t esc = std::min(text.find(ESC, i), text.size());
    out.append(text.substr(i, esc - i));
    if (esc == text.size()) break;
    i = esc + escape_length(text, esc);
  }
}

// Appends to `out` without clearing it. Without colour a line reads "[1970-01-01T00:00:00Z INFO
// net] text", with two blanks because the level word is padded to five characters.
void format_line(std::string& out, log::Level level, std::string_view target,
                 std::string_view message, std::time_t now, bool colour) {
  const LevelLook look = look_of(level);
  const auto styled = [&out, colour](std::string_view style,
                                     std::string_view piece) {
    if (colour && !style.empty()) {
      out.append(style);
      out.append(piece);
      // Reset after every piece, so no style runs into the text that follows.
      out.append(RESET);
    } else {
      out.append(piece);
    }
  };

  styled(SUBTLE, "[");
  append_timestamp(out, now);
  out.push_back(' ');
  styled(look.style, look.word);
  if (!target.empty()) {
    out.push_back(' ');
    if (colour) {
      // Escape sequences in target and message survive only when colour is on.
      out.append(target);
    } else {
      append_without_escapes(out, target);
    }
  }
  styled(SUBTLE, "]");
  out.push_back(' ');
  append_message(out, message, !colour);
  out.push_back('\n');
}

// "8:1234" names device 8, inode 1234. A missing colon or a part that does not parse as a number
// counts as no match.
bool names_stream(std::string_view journal_stream, std::uint64_t device,
                  std::uint64_t inode) noexcept {
  const auto colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto dev = text::whole_decimal(journal_stream.substr(0, colon));
  const auto ino = text::whole_decimal(journal_stream.substr(colon + 1));
  return dev && ino && *dev == device && *ino == inode;
}

bool stderr_is_journal() noexcept {
  // Relaxed is enough: the flag stands alone and no other data is published through it. Before
  // install_logger has run the answer is false.
  return journal_stream.load(std::memory_order_relaxed);
}

int journal_priority(log::Level level) noexcept {
  switch (level) {
    case Level::error:
      return 3;
    case Level::warn:
      return 4;
    case Level::info:
      return 6;
    // Syslog priorities end at 7, debug, so trace has to share it.
    case Level::off:
    case Level::debug:
    case Level::trace:
      break;
  }
  return 7;
}

// The priority prefix holds for a single line, so the text is folded into one: "a\n  b\n" at error
// level becomes "<3>a b". Blank lines vanish, and the one-digit priority is what makes the
// character arithmetic work.
void journal_entry(std::string& out, log::Level level, std::string_view text) {
  out.push_back('<');
  out.push_back(static_cast<char>('0' + journal_priority(level)));
  out.push_back('>');
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view piece = trim(text.substr(0, end));
    // The last piece may have no line feed, and removing more than is left would be undefined.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (piece.empty()) continue;
    if (!first) out.push_back(' ');
    first = false;
    append_without_escapes(out, piece);
  }
  out.push_back('\n');
}

// Outside the journal the text goes out unchanged, so the caller supplies the final line feed. No
// filter is applied.
void write_report(log::Level level, std::string_view text) {
  if (!stderr_is_journal()) {
    std::lock_guard lock(stream_mutex());
    write_all(2, text);
    return;
  }
  std::string entry;
  journal_entry(entry, level, text);
  std::lock_guard lock(stream_mutex());
  write_all(2, entry);
}

StreamLogger::StreamLogger(Filter filter, bool colour, int fd, Output output)
    : filter_(std::move(filter)), colour_(colour), fd_(fd), output_(output) {}

void StreamLogger::log(log::Level level, std::string_view target,
                       std::string_view message) {
  // A record that cannot be formatted or written is lost; the caller is
  // never told.
  try {
    // Inside the try block because the regex search can throw.
    if (!admits(filter_, level, target, message)) return;
    // Each thread formats into its own buffer, which keeps its capacity.
    thread_local std::string line;
    line.clear();
    if (output_ == Output::journal) {
      // The target in brackets, as on a line, before the message.
      thread_local std::string text;
      text.clear();
      if (!target.empty()) text.append("[").append(target).append("] ");
      text.append(message);
      journal_entry(line, level, text);
    } else {
      format_line(line, level, target, message, std::time(nullptr), colour_);
    }
    // Held across all the partial writes of one line, so another thread cannot slip in between
    // them.
    std::lock_guard lock(stream_mutex());
    write_all(fd_, line);
  } catch (...) {
  }
}

void install_logger(const Variables& variables) {
  const bool journal = stream_is_journal(2);
  // Stored before the filter is parsed, since its warnings go through write_report, which reads
  // this flag.
  journal_stream.store(journal, std::memory_order_relaxed);
  ParsedFilter parsed =
      parse_filter(filter_text(std::getenv(variables.filter.c_str())));
  for (const auto& warning : parsed.warnings) {
    // Reported directly, because no logger is registered yet and the filter itself could hide
    // them.
    write_report(Level::warn, text::cat("warning: ", warning, ", ignoring it\n"));
  }

  const bool colour = decide_colour({
      .style = env(variables.style.c_str()),
      .no_color = env("NO_COLOR"),
      .clicolor_force = env("CLICOLOR_FORCE"),
      .clicolor = env("CLICOLOR"),
      .term = env("TERM"),
      .ci = env("CI"),
      .stderr_is_terminal = ::isatty(2) == 1,
  });

  // The list owns the logger from here on. The raw pointer handed over below stays valid when the
  // vector grows, as only the owning pointers move.
  auto& logger = installed_loggers().emplace_back(std::make_unique<StreamLogger>(
      std::move(parsed.filter), colour && !journal, 2,
      journal ? Output::journal : Output::lines));
  // Asks the logger for its filter, because the parsed one has been moved from.
  log::set_logger(logger.get(), max_level(logger->filter()));
}

}  // namespace velmora_wsbridge::logging
