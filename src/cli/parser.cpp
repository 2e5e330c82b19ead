#include "cli/parser.hpp"

#include "cli/cli_text.hpp"
#include "logging/logger.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace velmora_wsbridge::cli {

namespace {

constexpr std::string_view HELP_INDENT = "          ";  // ten blanks

// The form shown in help and errors: "--bridge <BRIDGE>", or "--name" for a
// flag.
std::string form(const Option& option) {
  if (option.kind == Kind::flag) return text::cat("--", option.name);
  return text::cat("--", option.name, " <", option.value_name, ">");
}

std::string required_forms(const Command& command) {
  std::string out;
  for (const Option& option : command.options) {
    if (option.required) out.append(" ").append(form(option));
  }
  return out;
}

std::string full_usage(const Command& command, std::string_view program) {
  return text::cat("Usage: ", program, " [OPTIONS]", required_forms(command));
}

std::string help_text(const Command& command, std::string_view program) {
  std::string out = text::cat(command.about, "\n\n",
                              full_usage(command, program), "\n\nOptions:\n");
  for (const Option& option : command.options) {
    // Six blanks line the "--" up with the flags' "  -h, --help".
    out.append("      ").append(form(option)).push_back('\n');
    out.append(HELP_INDENT).append(option.help);
    if (!option.default_value.empty()) {
      out.append(" [default: ").append(option.default_value).push_back(']');
    }
    out.push_back('\n');
  }
  out.append("  -h, --help\n").append(HELP_INDENT).append("Print help\n");
  out.append("  -V, --version\n").append(HELP_INDENT).append("Print version\n");
  return out;
}

Exit usage_error(std::string_view message,
                 const std::optional<std::string>& usage) {
  std::string err = text::cat("error: ", message);
  if (usage) err.append("\n\n").append(*usage);
  err.append("\n\nFor more information, try '--help'.\n");
  return Exit{2, "", std::move(err)};
}

// The last path component of argv[0]; the command name when there is none.
std::string program_name(const Command& command,
                         std::span<const std::string> args) {
  if (args.empty()) return std::string(command.name);
  std::string_view path = args.front();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty() || path == "." || path == "..") {
    return std::string(command.name);
  }
  return lossy_utf8(path);
}

// The unknown argument error, with a tip when a long name, the built-in
// flags' included, is close to the typed one (Jaro similarity above 0.7,
// the closest one wins, the first of equals).
Exit unexpected_argument(const Command& command, std::string_view program,
                         std::string_view arg) {
  std::string message = text::cat("unexpected argument '", arg, "' found");
  if (arg.starts_with("--")) {
    std::string_view typed = arg.substr(2);
    typed = typed.substr(0, typed.find('='));
    double best = 0.7;
    std::string_view tip;
    const auto consider = [&](std::string_view name) {
      const double similarity = jaro(typed, name);
      if (similarity > best) {
        best = similarity;
        tip = name;
      }
    };
    for (const Option& option : command.options) consider(option.name);
    consider("help");
    consider("version");
    if (!tip.empty()) {
      message.append("\n\n  tip: a similar argument exists: '--")
          .append(tip)
          .push_back('\'');
    }
  }
  return usage_error(message, full_usage(command, program));
}

// The number a value stands for (0 for the text kinds), or the usage error
// that refuses it.
std::variant<std::uint32_t, Exit> convert(std::string_view value,
                                          const Option& option) {
  switch (option.kind) {
    case Kind::text:
    case Kind::flag:
      return std::uint32_t{0};
    case Kind::checked:
      if (option.check != nullptr) {
        if (auto reason = option.check(value)) {
          return invalid_value(value, option, *reason);
        }
      }
      return std::uint32_t{0};
    case Kind::u16:
    case Kind::u32:
      break;
  }
  const auto number = parse_i64(value);
  if (const auto* reason = std::get_if<std::string_view>(&number)) {
    return invalid_value(value, option, *reason);
  }
  const std::int64_t n = std::get<std::int64_t>(number);
  const std::int64_t max = option.kind == Kind::u16
                               ? std::numeric_limits<std::uint16_t>::max()
                               : std::numeric_limits<std::uint32_t>::max();
  if (n < option.min || n > max) {
    return invalid_value(value, option,
                         text::cat(n, " is not in ", option.min, "..=", max));
  }
  return static_cast<std::uint32_t>(n);
}

// A following argument is taken as the option's value unless it looks like
// an option itself: anything that begins with "-" and is longer than "-"
// (so "--bridge --upstream-host x" reports the missing value of --bridge,
// and so does "--listen-login-port -5"). Such values are written joined
// with "=", as in "--upstream-host=-odd-name". The last argument has no
// following value either.
bool takes_as_value(std::string_view next) {
  return !(next.size() > 1 && next.front() == '-');
}

constexpr std::string_view INVALID_UTF8 =
    "invalid UTF-8 was detected in one or more arguments";

}  // namespace

Exit invalid_value(std::string_view value, const Option& option,
                   std::string_view reason) {
  return usage_error(text::cat("invalid value '", value, "' for '",
                               form(option), "': ", reason),
                     std::nullopt);
}

bool Matches::given(std::size_t option) const { return slots_[option].given; }

std::span<const std::string> Matches::values(std::size_t option) const {
  return slots_[option].texts;
}

std::optional<std::string> Matches::text(std::size_t option) const {
  const Slot& slot = slots_[option];
  if (slot.texts.empty()) return std::nullopt;
  return slot.texts.back();
}

std::optional<std::uint16_t> Matches::u16(std::size_t option) const {
  const Slot& slot = slots_[option];
  if (slot.numbers.empty()) return std::nullopt;
  return static_cast<std::uint16_t>(slot.numbers.back());
}

std::optional<std::uint32_t> Matches::u32(std::size_t option) const {
  const Slot& slot = slots_[option];
  if (slot.numbers.empty()) return std::nullopt;
  return slot.numbers.back();
}

std::variant<Matches, Exit> parse(const Command& command,
                                  std::span<const std::string> args) {
  const std::string program = program_name(command, args);
  const std::span<const Option> options = command.options;
  Matches matches(options.size());

  // Help, version and usage errors end the walk at once: whichever comes
  // first in the argument list wins.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!utf8::is_valid(arg)) {
      return usage_error(INVALID_UTF8, full_usage(command, program));
    }
    if (arg == "-h" || arg == "--help") {
      return Exit{0, help_text(command, program), ""};
    }
    if (arg == "-V" || arg == "--version") {
      return Exit{0, text::cat(command.name, " ", command.version, "\n"), ""};
    }
    // There are no positional arguments and, apart from the two flags, no
    // short options: anything else must be "--name" or "--name=value".
    if (!arg.starts_with("--")) {
      return unexpected_argument(command, program, arg);
    }

    const std::string_view body = std::string_view(arg).substr(2);
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::size_t index = 0;
    while (index < options.size() && options[index].name != name) ++index;
    if (index == options.size() || name.empty()) {
      return unexpected_argument(command, program, arg);
    }
    const Option& option = options[index];
    Matches::Slot& slot = matches.slots_[index];
    if (slot.given && !option.repeatable) {
      return usage_error(text::cat("the argument '", form(option),
                                   "' cannot be used multiple times"),
                         full_usage(command, program));
    }
    slot.given = true;

    std::string value;
    if (option.kind == Kind::flag) {
      if (equals != std::string_view::npos) {
        return usage_error(
            text::cat("unexpected value '", body.substr(equals + 1), "' for '",
                      form(option), "' found; no more were expected"),
            full_usage(command, program));
      }
    } else if (equals != std::string_view::npos) {
      value = body.substr(equals + 1);
    } else if (i + 1 < args.size() && takes_as_value(args[i + 1])) {
      ++i;
      if (!utf8::is_valid(args[i])) {
        return usage_error(INVALID_UTF8, full_usage(command, program));
      }
      value = args[i];
    } else {
      return usage_error(text::cat("a value is required for '", form(option),
                                   "' but none was supplied"),
                         std::nullopt);
    }

    auto number = convert(value, option);
    if (auto* ending = std::get_if<Exit>(&number)) return std::move(*ending);
    slot.texts.push_back(std::move(value));
    slot.numbers.push_back(std::get<std::uint32_t>(number));
  }

  std::string missing;
  for (std::size_t index = 0; index < options.size(); ++index) {
    if (options[index].required && !matches.given(index)) {
      missing.append("\n  ").append(form(options[index]));
    }
  }
  if (!missing.empty()) {
    return usage_error(
        text::cat("the following required arguments were not provided:",
                  missing),
        text::cat("Usage: ", program, required_forms(command)));
  }

  // Defaults are read like typed values, so what help shows is what the
  // program gets.
  for (std::size_t index = 0; index < options.size(); ++index) {
    const Option& option = options[index];
    Matches::Slot& slot = matches.slots_[index];
    if (slot.given || option.default_value.empty()) continue;
    auto number = convert(option.default_value, option);
    if (auto* ending = std::get_if<Exit>(&number)) return std::move(*ending);
    slot.texts.emplace_back(option.default_value);
    slot.numbers.push_back(std::get<std::uint32_t>(number));
  }
  return matches;
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void end_process(const Exit& exit) {
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  // A usage error is one report: one entry when standard error is the
  // journal.
  if (!exit.err.empty()) logging::write_report(log::Level::error, exit.err);
  std::exit(exit.status);
}

}  // namespace velmora_wsbridge::cli
