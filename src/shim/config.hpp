// Configuration: the checked values the rest of the shim works from.
//
// `Config::from_cli` consumes a `Cli`, parses the listen host as an IP
// literal, derives the ports that were not given and rejects combinations
// that cannot work. Errors are chains; the entry prints them with status 1.
#pragma once

#include "base/error.hpp"
#include "shim/cli.hpp"
#include "ws/transport.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace velmora_wsbridge::shim {

struct Config {
  std::string bridge;
  std::string upstream_host;  // never empty
  boost::asio::ip::address listen_ip;
  std::uint16_t listen_login_port = 0;
  std::uint16_t listen_world_port = 0;  // differs from listen_login_port
  std::uint16_t ace_login_port = 0;
  std::uint16_t ace_world_port = 0;  // differs from ace_login_port
  // How the bridge connection's bytes move (none: plain TCP); not on the
  // command line: tests put faults in.
  ws::Transport* transport = nullptr;

  [[nodiscard]] static Result<Config> from_cli(Cli cli);

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace velmora_wsbridge::shim
