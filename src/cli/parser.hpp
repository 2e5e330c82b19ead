// Command-line parser shared by the programs: each describes itself and its
// options in a table, and gets help, version and usage errors of one layout.
//
// Only long options ("--name value" or "--name=value"), plus the built-in
// flags -h/--help and -V/--version, which every program has and which come
// last in help. No positional arguments, no subcommands.
//
// `parse` is pure: given the argument list (argv[0] first) it gives the
// values found (`Matches`), or how the process must end (`Exit`): help and
// version on standard output with status 0, a usage error on standard error
// with status 2. The arguments are walked left to right and the first of
// help, version or a usage error ends the walk; missing required options are
// reported after it. `end_process` writes an `Exit`'s texts and exits.
//
// A value must be valid UTF-8. Numbers are signed 64-bit decimal integers
// (optional "+" or "-", no blanks), then checked against the option's range;
// the usage errors give the reader's reason or "N is not in MIN..=MAX".
// `invalid_value` gives the same error for a program's checks after parse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_wsbridge::cli {

// Gives the reason a value is refused ("'x' is not an IP address"), or
// nothing when it is accepted.
using Check = std::optional<std::string> (*)(std::string_view value);

enum class Kind : std::uint8_t {
  text,     // any text, kept as typed
  u16,      // a number in min..=65535
  u32,      // a number in min..=4294967295
  checked,  // text that the option's `check` accepts, kept as typed
  flag,     // no value: `Matches::given` tells whether it is there
};

struct Option {
  std::string_view name = {};        // without the leading "--"
  std::string_view value_name = {};  // shown as <VALUE_NAME>; none for a flag
  std::string_view help = {};
  // Shown in help as "[default: ...]" and parsed as the value when the
  // option is absent; empty when there is none.
  std::string_view default_value = {};
  bool required = false;
  bool repeatable = false;  // otherwise given twice is a usage error
  Kind kind = Kind::text;
  std::uint32_t min = 0;  // the smallest number accepted (u16, u32)
  Check check = nullptr;  // for `Kind::checked`
};

struct Command {
  std::string_view name;  // in the version line; in usage lines when argv[0]
                          // gives no program name
  std::string_view version;
  std::string_view about;
  std::span<const Option> options;  // in help order
};

// How parsing ends the process when it gives no `Matches`.
struct Exit {
  int status = 0;   // 0 for help and version, 2 for a usage error
  std::string out;  // text for standard output
  std::string err;  // text for standard error

  friend bool operator==(const Exit&, const Exit&) = default;
};

// The values found, by the option's index in the command's table.
class Matches {
 public:
  // Whether the option was on the command line (a default does not count).
  [[nodiscard]] bool given(std::size_t option) const;

  // The values as typed, in command-line order; the default alone when the
  // option was not given; none when it has no default either.
  [[nodiscard]] std::span<const std::string> values(std::size_t option) const;

  // The last value, as `values` gives them; nothing when there is none.
  [[nodiscard]] std::optional<std::string> text(std::size_t option) const;
  [[nodiscard]] std::optional<std::uint16_t> u16(std::size_t option) const;
  [[nodiscard]] std::optional<std::uint32_t> u32(std::size_t option) const;

 private:
  friend std::variant<Matches, Exit> parse(const Command& command,
                                           std::span<const std::string> args);
  explicit Matches(std::size_t option_count) : slots_(option_count) {}

  struct Slot {
    bool given = false;
    std::vector<std::string> texts;
    std::vector<std::uint32_t> numbers;  // one per text; 0 for text kinds
  };
  std::vector<Slot> slots_;
};

[[nodiscard]] std::variant<Matches, Exit> parse(
    const Command& command, std::span<const std::string> args);

// The usage error for `value` of `option`, as the parser gives it for a
// value that the option's kind or check refuses: "invalid value 'x' for
// '--name <NAME>': <reason>". For a program's own check once the whole
// command line is known, where one option decides what another's values may
// be.
[[nodiscard]] Exit invalid_value(std::string_view value, const Option& option,
                                 std::string_view reason);

// argv as texts, argv[0] first.
[[nodiscard]] std::vector<std::string> arguments(int argc, char** argv);

// Writes `exit`'s texts to their streams and ends the process with its
// status; a failure to write changes neither.
[[noreturn]] void end_process(const Exit& exit);

}  // namespace velmora_wsbridge::cli
