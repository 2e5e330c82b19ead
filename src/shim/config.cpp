#include "shim/config.hpp"

#include "net/ip_literal.hpp"
#include "base/text.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora_wsbridge::shim {

namespace {

namespace ip = boost::asio::ip;

constexpr std::uint16_t PORT_MAX = std::numeric_limits<std::uint16_t>::max();

}  // namespace

Result<Config> Config::from_cli(Cli cli) {
  // The checks run in this order; the first failure is the one reported.
  const std::optional<ip::address> listen_ip =
      net::parse_ip_literal(cli.listen_host);
  if (!listen_ip) {
    return Error::with_causes(
        text::cat("invalid --listen-host (expected IP literal): ",
                  cli.listen_host),
        {"invalid IP address syntax"});
  }

  // The game client's session dials the world port as login + 1, so that is
  // the listen world port unless one is given.
  std::uint16_t listen_world_port = 0;
  if (cli.listen_world_port) {
    if (*cli.listen_world_port == cli.listen_login_port) {
      return Error(text::cat(
          "listen-login-port and listen-world-port must differ (got ",
          cli.listen_login_port, " and ", *cli.listen_world_port, ")"));
    }
    listen_world_port = *cli.listen_world_port;
  } else {
    if (cli.listen_login_port == PORT_MAX) {
      return Error("listen-login-port + 1 overflows u16");
    }
    listen_world_port = static_cast<std::uint16_t>(cli.listen_login_port + 1);
  }

  // The ACE ports follow the listen login port, never the listen world port.
  const std::uint16_t ace_login_port =
      cli.ace_login_port.value_or(cli.listen_login_port);
  std::uint16_t ace_world_port = 0;
  if (cli.ace_world_port) {
    if (*cli.ace_world_port == ace_login_port) {
      return Error(
          text::cat("ace-login-port and ace-world-port must differ (got ",
                    ace_login_port, " and ", *cli.ace_world_port, ")"));
    }
    ace_world_port = *cli.ace_world_port;
  } else {
    if (ace_login_port == PORT_MAX) {
      return Error("ace-login-port + 1 overflows u16");
    }
    ace_world_port = static_cast<std::uint16_t>(ace_login_port + 1);
  }

  if (cli.upstream_host.empty()) return Error("--upstream-host is required");

  return Config{
      .bridge = std::move(cli.bridge),
      .upstream_host = std::move(cli.upstream_host),
      .listen_ip = *listen_ip,
      .listen_login_port = cli.listen_login_port,
      .listen_world_port = listen_world_port,
      .ace_login_port = ace_login_port,
      .ace_world_port = ace_world_port,
  };
}

}  // namespace velmora_wsbridge::shim
