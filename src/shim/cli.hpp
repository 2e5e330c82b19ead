// The shim's command line: its option table on the shared parser
// (cli/parser.hpp), which gives help, version and usage errors.
//
// `parse_cli` is pure: given the argument list (argv[0] first) it gives the
// parsed `Cli`, or the text and status the process must end with (help and
// version on standard output with 0, usage errors on standard error with 2).
// `parse_cli_or_exit` prints that text and ends the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace velmora_wsbridge::shim {

struct Cli {
  std::string bridge;
  std::string upstream_host;
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_login_port = 9000;
  std::optional<std::uint16_t> listen_world_port;
  std::optional<std::uint16_t> ace_login_port;
  std::optional<std::uint16_t> ace_world_port;

  friend bool operator==(const Cli&, const Cli&) = default;
};

// How parsing ends the process when it gives no `Cli`.
struct CliExit {
  int status = 0;       // 0 for help and version, 2 for a usage error
  std::string out;      // text for standard output
  std::string err;      // text for standard error

  friend bool operator==(const CliExit&, const CliExit&) = default;
};

[[nodiscard]] std::variant<Cli, CliExit> parse_cli(
    std::span<const std::string> args);

// Parses argv; on help, version or a usage error writes the text and exits.
[[nodiscard]] Cli parse_cli_or_exit(int argc, char** argv);

}  // namespace velmora_wsbridge::shim
