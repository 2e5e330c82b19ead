// The process-wide logger: filter and style from two environment variables
// the program names, one line per record on standard error.
//
// Filter text: "directives[/regex]", directives separated by ",", each
// "level", "target" or "target=level". Unset or not valid UTF-8 means "info";
// set but yielding no directive means "error". A record passes when the
// directive with the longest target that prefixes the record's target (or the
// one without target) admits its level, and, with a regex, when the message
// contains a match.
//
// Line: "[2025-01-31T12:34:56Z INFO  target] message\n", continuation lines
// indented by four blanks; coloured with ANSI SGR codes when the colour
// decision says so, and free of any escape sequence otherwise.
//
// When standard error is the systemd journal's stream (JOURNAL_STREAM names
// its device and inode, as systemd sets it for a service), each record goes
// out as one journal entry instead: "<6>[target] message\n", the level as the
// priority prefix of sd-daemon(3) (error 3, warn 4, info 6, debug and trace
// 7), no timestamp of its own (the journal stamps each entry) and no colour;
// the lines of a message of several lines are joined into one, since the
// journal makes an entry of every line it reads. The error report at exit
// and usage errors follow the same rule (`journal_entry`).
//
// The pieces below (parser, admission, formatter, colour decision) are pure so
// they can be checked without a terminal or the process environment.
#pragma once

#include "base/log.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_wsbridge::logging {

// The environment variables the logger reads.
struct Variables {
  std::string filter;  // the filter text, as above
  std::string style;   // "always", "never", anything else: automatic
};

// Reads the environment, writes any filter warnings to standard error and
// installs the logger for the rest of the process. Called once, first.
void install_logger(const Variables& variables);

// One filter directive. No target (nullopt) and an empty target ("=info")
// both match every record, but only equal ones replace each other.
struct Directive {
  std::optional<std::string> target;
  log::Level level = log::Level::error;

  friend bool operator==(const Directive&, const Directive&) = default;
};

struct Filter {
  // Ordered by target length, shortest first; never empty once parsed.
  std::vector<Directive> directives;
  std::optional<std::regex> expression;
};

struct ParsedFilter {
  Filter filter;
  // Each rejected item, e.g. "invalid logging spec 'loud'"; the caller adds
  // "warning: " and ", ignoring it".
  std::vector<std::string> warnings;
};

[[nodiscard]] ParsedFilter parse_filter(std::string_view text);

// The filter text for the value of the filter variable (null when unset).
[[nodiscard]] std::string filter_text(const char* value);

// The most verbose level any directive admits: the global maximum.
[[nodiscard]] log::Level max_level(const Filter& filter) noexcept;

[[nodiscard]] bool admits(const Filter& filter, log::Level level,
                          std::string_view target, std::string_view message);

// Every input of the colour decision; an unset variable is nullopt.
struct ColourInputs {
  std::optional<std::string> style{};  // the style variable
  std::optional<std::string> no_color{};
  std::optional<std::string> clicolor_force{};
  std::optional<std::string> clicolor{};
  std::optional<std::string> term{};
  std::optional<std::string> ci{};
  bool stderr_is_terminal = false;
};

[[nodiscard]] bool decide_colour(const ColourInputs& inputs);

// Whether JOURNAL_STREAM's value ("DEVICE:INODE", decimal, as systemd sets
// it) names the file with this device and inode number.
[[nodiscard]] bool names_stream(std::string_view journal_stream,
                                std::uint64_t device,
                                std::uint64_t inode) noexcept;

// Whether standard error is the journal's stream: JOURNAL_STREAM names it.
// Read once, when the logger is installed; false before.
[[nodiscard]] bool stderr_is_journal() noexcept;

// The journal's priority for a level: 3 (err) to 7 (debug).
[[nodiscard]] int journal_priority(log::Level level) noexcept;

// Appends `text` as one journal entry at `level`'s priority: "<3>", then the
// text with its lines joined by one blank each (the blanks that indent a
// line and the empty lines dropped) and without escape sequences, then a
// newline.
void journal_entry(std::string& out, log::Level level, std::string_view text);

// Writes `text` to standard error in one piece: as it stands, or when
// standard error is the journal, as one entry at `level` (for the texts that
// do not go through the logger: the error report, usage errors).
void write_report(log::Level level, std::string_view text);

// Appends the finished line (with its final newline) to `out`.
void format_line(std::string& out, log::Level level, std::string_view target,
                 std::string_view message, std::time_t now, bool colour);

// Appends `text` to `out` without any escape sequence (CSI, OSC and string
// controls up to their terminator, and other ESC-introduced sequences).
void append_without_escapes(std::string& out, std::string_view text);

// How the installed logger writes: lines in the format above, or journal
// entries.
enum class Output : std::uint8_t { lines, journal };

// The installed logger; writes each admitted line to `fd` in one piece,
// under a process-wide lock.
class StreamLogger final : public log::Logger {
 public:
  StreamLogger(Filter filter, bool colour, int fd = 2,
               Output output = Output::lines);

  void log(log::Level level, std::string_view target,
           std::string_view message) override;

  [[nodiscard]] const Filter& filter() const noexcept { return filter_; }
  [[nodiscard]] bool colour() const noexcept { return colour_; }

 private:
  Filter filter_;
  bool colour_;
  int fd_;
  Output output_;
};

}  // namespace velmora_wsbridge::logging
