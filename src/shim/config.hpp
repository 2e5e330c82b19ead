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

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora_wsbridge::shim {

// The longest a datagram from the game client waits for the bridge
// connection before it is dropped as late.
inline constexpr std::chrono::milliseconds MAX_QUEUE_DELAY{100};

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
  // The delay budget toward the bridge (zero: none); not on the command
  // line: the shim always uses MAX_QUEUE_DELAY, tests that need every
  // datagram on a loaded machine lift it.
  std::chrono::milliseconds max_queue_delay = MAX_QUEUE_DELAY;

  [[nodiscard]] static Result<Config> from_cli(Cli cli);

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace velmora_wsbridge::shim
