/*
 * Turns the argument list into a `Cli`, or into the text and status the process must end with. A
 * constant option table feeds the shared parser, and its matches are read back by position through
 * `Field`, so enum and table must change together. Only the form of single values is settled here;
 * `Config::from_cli` later fills in absent ports and checks how the values fit together.
 */
#include "shim/cli.hpp"

#include "cli/parser.hpp"
#include "base/version.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace velmora_wsbridge::shim {

namespace {

// The options in `Cli` field order; the index of an entry is its field.
enum Field : std::size_t {
  // Unscoped, so that an enumerator serves directly as the index passed to `found.text` and
  // `found.u16`. A new option goes before `field_count`, which sizes the table.
  bridge,
  upstream_host,
  listen_host,
  listen_login_port,
  listen_world_port,
  ace_login_port,
  ace_world_port,
  field_count,
};

using cli::Kind;

// Entries must stand in `Field` order: swapping two of the same kind still compiles but hands each
// value to the wrong field. An entry read with `found.u16` needs `Kind::u16`. The defaults here
// repeat the initializers in `Cli`, so change both together.
constexpr std::array<cli::Option, field_count> OPTIONS = {{
    {.name = "bridge",
     .value_name = "BRIDGE",
     .help = "WebSocket URL of the upstream `velmora-wsbridge`. Example: "
             "`ws://127.0.0.1:8080/`",
     .required = true},
    {.name = "upstream-host",
     .value_name = "UPSTREAM_HOST",
     .help = "ACE host to ask the bridge to relay to. Sent in the "
             "per-connection JSON handshake (see `src/handshake/hello.hpp`). "
             "Hostname or IP literal",
     .required = true},
    {.name = "listen-host",
     .value_name = "LISTEN_HOST",
     .help = "Local IP address to listen on. Point `velmora-cli`'s `--host` "
             "at this address so it dials the shim instead of ACE directly",
     .default_value = "127.0.0.1"},
    {.name = "listen-login-port",
     .value_name = "LISTEN_LOGIN_PORT",
     .help = "Local UDP port that stands in for ACE's login port — i.e. the "
             "port `velmora-cli` will dial. The shim binds one socket here "
             "and a second on `listen-login-port + 1` to match the "
             "`login_port` / `login_port + 1` convention the velmora session "
             "enforces in `src/shim/config.cpp`",
     .default_value = "9000",
     .kind = Kind::u16},
    {.name = "listen-world-port",
     .value_name = "LISTEN_WORLD_PORT",
     .help = "Override the local world UDP port. Defaults to "
             "`listen-login-port + 1`",
     .kind = Kind::u16},
    {.name = "ace-login-port",
     .value_name = "ACE_LOGIN_PORT",
     .help = "The ACE login port the *bridge* expects to see on the wire — "
             "i.e. what gets stamped into outgoing WS frames and what the "
             "bridge will send back in inbound WS frames. Almost always equal "
             "to `--listen-login-port`; override only if ACE is on "
             "non-standard UDP ports while `velmora-cli` is dialing the "
             "conventional ones (or vice versa). Defaults to "
             "`--listen-login-port`",
     .kind = Kind::u16},
    {.name = "ace-world-port",
     .value_name = "ACE_WORLD_PORT",
     .help = "Override the ACE world port the bridge expects on the wire. "
             "Defaults to `ace-login-port + 1`",
     .kind = Kind::u16},
}};

constexpr cli::Command COMMAND = {
    .name = "velmora-wsbridge",
    .version = VERSION,
    .about =
        "UDP↔WS shim in front of an unmodified velmora-cli. Forwards the "
        "cli's UDP traffic over WebSocket to a remote velmora-wsbridge.",
    .options = OPTIONS,
};

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  auto parsed = cli::parse(COMMAND, args);
  // Help, version and usage errors all arrive as `cli::Exit`; past this branch `parsed` can only
  // hold matches, which makes the `std::get` below sound.
  if (auto* ending = std::get_if<cli::Exit>(&parsed)) {
    return CliExit{ending->status, std::move(ending->out),
                   std::move(ending->err)};
  }
  const cli::Matches& found = std::get<cli::Matches>(parsed);
  // The required options and those with a default always have a value.
  Cli out;
  out.bridge = *found.text(bridge);
  out.upstream_host = *found.text(upstream_host);
  out.listen_host = *found.text(listen_host);
  out.listen_login_port = *found.u16(listen_login_port);
  // These three stay optional, so that an absent port remains distinct from a given one. With only
  // `--listen-login-port 9100`, `Config::from_cli` derives listen world 9101, ACE login 9100 and
  // ACE world 9101.
  out.listen_world_port = found.u16(listen_world_port);
  out.ace_login_port = found.u16(ace_login_port);
  out.ace_world_port = found.u16(ace_world_port);
  return out;
}

Cli parse_cli_or_exit(int argc, char** argv) {
  auto parsed = parse_cli(cli::arguments(argc, argv));
  if (auto* done = std::get_if<Cli>(&parsed)) return std::move(*done);
  const CliExit& ending = std::get<CliExit>(parsed);
  // Control must not come back from this call, since no `Cli` exists to return after it.
  cli::end_process({ending.status, ending.out, ending.err});
}

}  // namespace velmora_wsbridge::shim
