// The bridge server's command line: its option table on the shared parser
// (cli/parser.hpp), which gives help, version and usage errors.
//
// `parse_cli` is pure: given the argument list (argv[0] first) it gives the
// parsed `Cli`, or the text and status the process must end with (help and
// version on standard output with 0, usage errors on standard error with 2).
// `parse_cli_or_exit` prints that text and ends the process.
//
// The parser checks each value on its own (`--listen` is an IP:PORT, the
// numbers are in range, `--path` is one a request can carry, `--trust-proxy`
// a network policy/allow.hpp reads); the rules are
// read once the whole command line is known, since `--open-relay` decides
// whether a rule of prefix length 0 passes, and a rule policy/allow.hpp
// refuses is a usage error of the same form. The values are kept as typed
// here and read by the server's configuration step.
#pragma once

#include "cli/parser.hpp"
#include "base/error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_wsbridge::server {

// The longest `--path`: a request head is at most 8 KiB
// (ws::MAX_REQUEST_HEAD_BYTES) and carries the upgrade's other fields too.
inline constexpr std::size_t MAX_PATH_BYTES = 4096;
// The secret path of the example environment file: refused, since everyone
// who has the package knows it.
inline constexpr std::string_view PLACEHOLDER_PATH =
    "/change-me-to-a-long-random-path";
// How to make a secret path, for the texts that ask for one.
inline constexpr std::string_view MAKE_A_PATH =
    "make one with `openssl rand -hex 16`, as in --path "
    "\"/$(openssl rand -hex 16)\"";
// The most event loops `--threads` asks for.
inline constexpr std::uint32_t MAX_THREADS = 1024;

// In the order of the options in help.
struct Cli {
  std::string listen = "127.0.0.1:8080";  // accepted by `parse_listen`
  std::vector<std::string> allow;         // at least one, in command order
  bool open_relay = false;                // rules of prefix length 0 pass
  std::string path = "/";  // starts with "/", no '?' or '#', MAX_PATH_BYTES
  std::uint32_t max_connections = 1024;        // at least 1
  std::uint32_t max_sessions_per_client = 64;  // zero: no limit
  std::uint32_t max_handshakes = 128;          // at least 1
  std::uint32_t max_handshakes_per_ip = 8;     // zero: no limit
  std::vector<std::string> trust_proxy;        // networks, in command order
  std::chrono::seconds request_timeout{5};  // at least 1 s
  std::chrono::seconds hello_timeout{10};   // at least 1 s
  std::uint32_t max_lookups = 64;           // at least 1
  std::chrono::seconds ping_interval{20};   // zero: no pings
  std::chrono::seconds drain_seconds{5};    // zero: close at once
  std::uint32_t queue_memory_mib = 64;      // at least 1
  std::chrono::milliseconds max_queue_delay{100};  // zero: none
  std::uint32_t threads = 0;  // 1 to MAX_THREADS; 0: not given
  std::string metrics_listen;  // accepted by `parse_listen`; empty: none
  // Both or neither (options of the TLS build only).
  std::string tls_cert;
  std::string tls_key;

  friend bool operator==(const Cli&, const Cli&) = default;
};

[[nodiscard]] std::variant<Cli, cli::Exit> parse_cli(
    std::span<const std::string> args);

// Parses argv; on help, version or a usage error writes the text and exits.
[[nodiscard]] Cli parse_cli_or_exit(int argc, char** argv);

// A listen address: "IP:PORT", an IPv6 address in brackets ("[::1]:8080");
// the IP a literal without zone, the port 0 to 65535 (0: any free port). The
// error's message is the reason, e.g. "'localhost' is not an IP address".
[[nodiscard]] Result<boost::asio::ip::tcp::endpoint> parse_listen(
    std::string_view value);

}  // namespace velmora_wsbridge::server
