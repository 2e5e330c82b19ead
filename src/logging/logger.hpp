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
// The pieces below (parser, admission, formatter, colour decision) are pure so
// they can be checked without a terminal or the process environment.
#pragma once

#include "log.hpp"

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

// Appends the finished line (with its final newline) to `out`.
void format_line(std::string& out, log::Level level, std::string_view target,
                 std::string_view message, std::time_t now, bool colour);

// Appends `text` to `out` without any escape sequence (CSI, OSC and string
// controls up to their terminator, and other ESC-introduced sequences).
void append_without_escapes(std::string& out, std::string_view text);

// The installed logger; writes each admitted line to `fd` in one piece,
// under a process-wide lock.
class StreamLogger final : public log::Logger {
 public:
  StreamLogger(Filter filter, bool colour, int fd = 2);

  void log(log::Level level, std::string_view target,
           std::string_view message) override;

  [[nodiscard]] const Filter& filter() const noexcept { return filter_; }
  [[nodiscard]] bool colour() const noexcept { return colour_; }

 private:
  Filter filter_;
  bool colour_;
  int fd_;
};

}  // namespace velmora_wsbridge::logging
