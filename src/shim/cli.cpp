#include "shim/cli.hpp"

#include "shim/cli_text.hpp"
#include "text.hpp"
#include "utf8.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_wsbridge::shim {

namespace {

constexpr std::string_view COMMAND_NAME = "velmora-wsbridge";
constexpr std::string_view VERSION = "0.1.0";
constexpr std::string_view ABOUT =
    "UDP↔WS shim in front of an unmodified velmora-cli. Forwards the cli's "
    "UDP traffic over WebSocket to a remote velmora-wsbridge.";

// The options in `Cli` field order; the index of an entry is its field.
enum Field : std::size_t {
  bridge,
  upstream_host,
  listen_host,
  listen_login_port,
  listen_world_port,
  ace_login_port,
  ace_world_port,
  field_count,
};

struct OptionInfo {
  std::string_view name;         // without the leading "--"
  std::string_view placeholder;  // shown as <PLACEHOLDER>
  std::string_view help;
  std::string_view default_text;  // empty when there is no default
};

constexpr std::array<OptionInfo, field_count> OPTIONS = {{
    {"bridge", "BRIDGE",
     "WebSocket URL of the upstream `velmora-wsbridge`. Example: "
     "`ws://127.0.0.1:8080/`",
     ""},
    {"upstream-host", "UPSTREAM_HOST",
     "ACE host to ask the bridge to relay to. Sent in the per-connection JSON "
     "handshake (see `src/handshake/hello.hpp`). Hostname or IP literal",
     ""},
    {"listen-host", "LISTEN_HOST",
     "Local IP address to listen on. Point `velmora-cli`'s `--host` at this "
     "address so it dials the shim instead of ACE directly",
     "127.0.0.1"},
    {"listen-login-port", "LISTEN_LOGIN_PORT",
     "Local UDP port that stands in for ACE's login port — i.e. the port "
     "`velmora-cli` will dial. The shim binds one socket here and a second on "
     "`listen-login-port + 1` to match the `login_port` / `login_port + 1` "
     "convention the velmora session enforces in `src/shim/config.cpp`",
     "9000"},
    {"listen-world-port", "LISTEN_WORLD_PORT",
     "Override the local world UDP port. Defaults to `listen-login-port + 1`",
     ""},
    {"ace-login-port", "ACE_LOGIN_PORT",
     "The ACE login port the *bridge* expects to see on the wire — i.e. what "
     "gets stamped into outgoing WS frames and what the bridge will send back "
     "in inbound WS frames. Almost always equal to `--listen-login-port`; "
     "override only if ACE is on non-standard UDP ports while `velmora-cli` "
     "is dialing the conventional ones (or vice versa). Defaults to "
     "`--listen-login-port`",
     ""},
    {"ace-world-port", "ACE_WORLD_PORT",
     "Override the ACE world port the bridge expects on the wire. Defaults to "
     "`ace-login-port + 1`",
     ""},
}};

constexpr std::string_view HELP_INDENT = "          ";  // ten blanks

// The form shown in help and errors: "--bridge <BRIDGE>".
std::string form(Field field) {
  const OptionInfo& option = OPTIONS[field];
  return text::cat("--", option.name, " <", option.placeholder, ">");
}

std::string required_forms() {
  return text::cat(" ", form(bridge), " ", form(upstream_host));
}

std::string full_usage(std::string_view program) {
  return text::cat("Usage: ", program, " [OPTIONS]", required_forms());
}

std::string help_text(std::string_view program) {
  std::string out =
      text::cat(ABOUT, "\n\n", full_usage(program), "\n\nOptions:\n");
  for (std::size_t i = 0; i < field_count; ++i) {
    const OptionInfo& option = OPTIONS[i];
    // Six blanks line the "--" up with the flags' "  -h, --help".
    out.append("      ").append(form(static_cast<Field>(i))).push_back('\n');
    out.append(HELP_INDENT).append(option.help);
    if (!option.default_text.empty()) {
      out.append(" [default: ").append(option.default_text).push_back(']');
    }
    out.push_back('\n');
  }
  out.append("  -h, --help\n").append(HELP_INDENT).append("Print help\n");
  out.append("  -V, --version\n").append(HELP_INDENT).append("Print version\n");
  return out;
}

CliExit usage_error(std::string_view message,
                    const std::optional<std::string>& usage) {
  std::string err = text::cat("error: ", message);
  if (usage) err.append("\n\n").append(*usage);
  err.append("\n\nFor more information, try '--help'.\n");
  return CliExit{2, "", std::move(err)};
}

// The last path component of argv[0]; the command name when there is none.
std::string program_name(std::span<const std::string> args) {
  if (args.empty()) return std::string(COMMAND_NAME);
  std::string_view path = args.front();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty() || path == "." || path == "..") {
    return std::string(COMMAND_NAME);
  }
  return cli_text::lossy_utf8(path);
}

// The known long names, flags included, for the similar-argument tip.
constexpr std::array<std::string_view, field_count + 2> LONG_NAMES = {
    OPTIONS[0].name, OPTIONS[1].name, OPTIONS[2].name,
    OPTIONS[3].name, OPTIONS[4].name, OPTIONS[5].name,
    OPTIONS[6].name, "help",          "version"};

// The unknown argument error, with a tip when a long name is close to the
// typed one (Jaro similarity above 0.7, the closest one wins).
CliExit unexpected_argument(std::string_view program, std::string_view arg) {
  std::string message = text::cat("unexpected argument '", arg, "' found");
  if (arg.starts_with("--")) {
    std::string_view typed = arg.substr(2);
    typed = typed.substr(0, typed.find('='));
    double best = 0.7;
    std::string_view tip;
    for (std::string_view name : LONG_NAMES) {
      const double similarity = cli_text::jaro(typed, name);
      if (similarity > best) {
        best = similarity;
        tip = name;
      }
    }
    if (!tip.empty()) {
      message.append("\n\n  tip: a similar argument exists: '--")
          .append(tip)
          .push_back('\'');
    }
  }
  return usage_error(message, full_usage(program));
}

// A port value: a signed 64-bit decimal integer in 0..=65535.
std::variant<std::uint16_t, CliExit> parse_port(std::string_view value,
                                                Field field) {
  const auto number = cli_text::parse_i64(value);
  if (const auto* reason = std::get_if<std::string_view>(&number)) {
    return usage_error(text::cat("invalid value '", value, "' for '",
                                 form(field), "': ", *reason),
                       std::nullopt);
  }
  const std::int64_t n = std::get<std::int64_t>(number);
  if (n < 0 || n > std::numeric_limits<std::uint16_t>::max()) {
    return usage_error(text::cat("invalid value '", value, "' for '",
                                 form(field), "': ", n, " is not in 0..=65535"),
                       std::nullopt);
  }
  return static_cast<std::uint16_t>(n);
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

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  const std::string program = program_name(args);
  Cli cli;
  std::array<bool, field_count> seen{};

  // Help, version and usage errors end the walk at once: whichever comes
  // first in the argument list wins.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!utf8::is_valid(arg)) {
      return usage_error("invalid UTF-8 was detected in one or more arguments",
                         full_usage(program));
    }
    if (arg == "-h" || arg == "--help")
      return CliExit{0, help_text(program), ""};
    if (arg == "-V" || arg == "--version") {
      return CliExit{0, text::cat(COMMAND_NAME, " ", VERSION, "\n"), ""};
    }
    // There are no positional arguments and, apart from the two flags, no
    // short options: anything else must be "--name" or "--name=value".
    if (!arg.starts_with("--")) return unexpected_argument(program, arg);

    const std::string_view body = std::string_view(arg).substr(2);
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::size_t index = 0;
    while (index < field_count && OPTIONS[index].name != name) ++index;
    if (index == field_count || name.empty()) {
      return unexpected_argument(program, arg);
    }
    const auto field = static_cast<Field>(index);
    if (seen[field]) {
      return usage_error(text::cat("the argument '", form(field),
                                   "' cannot be used multiple times"),
                         full_usage(program));
    }
    seen[field] = true;

    std::string value;
    if (equals != std::string_view::npos) {
      value = body.substr(equals + 1);
    } else if (i + 1 < args.size() && takes_as_value(args[i + 1])) {
      ++i;
      if (!utf8::is_valid(args[i])) {
        return usage_error(
            "invalid UTF-8 was detected in one or more arguments",
            full_usage(program));
      }
      value = args[i];
    } else {
      return usage_error(text::cat("a value is required for '", form(field),
                                   "' but none was supplied"),
                         std::nullopt);
    }

    switch (field) {
      case bridge:
        cli.bridge = std::move(value);
        continue;
      case upstream_host:
        cli.upstream_host = std::move(value);
        continue;
      case listen_host:
        cli.listen_host = std::move(value);
        continue;
      default:
        break;
    }
    auto port = parse_port(value, field);
    if (auto* ending = std::get_if<CliExit>(&port)) return std::move(*ending);
    const std::uint16_t number = std::get<std::uint16_t>(port);
    switch (field) {
      case listen_login_port:
        cli.listen_login_port = number;
        break;
      case listen_world_port:
        cli.listen_world_port = number;
        break;
      case ace_login_port:
        cli.ace_login_port = number;
        break;
      case ace_world_port:
        cli.ace_world_port = number;
        break;
      default:
        break;
    }
  }

  if (!seen[bridge] || !seen[upstream_host]) {
    std::string message = "the following required arguments were not provided:";
    for (Field field : {bridge, upstream_host}) {
      if (!seen[field]) message.append("\n  ").append(form(field));
    }
    return usage_error(message,
                       text::cat("Usage: ", program, required_forms()));
  }
  return cli;
}

Cli parse_cli_or_exit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_cli(args);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);

  // A failure to write changes neither the text's fate nor the status.
  const CliExit& ending = std::get<CliExit>(parsed);
  std::fwrite(ending.out.data(), 1, ending.out.size(), stdout);
  std::fwrite(ending.err.data(), 1, ending.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(ending.status);
}

}  // namespace velmora_wsbridge::shim
