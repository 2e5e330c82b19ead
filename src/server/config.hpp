// The bridge server's configuration: the command line's values, read.
//
// from_cli reads the listen address and every allow rule (the parser has
// checked them already, so a failure here means a caller skipped it: the
// error names the option and the value, as "--allow 'x': invalid port 0").
#pragma once

#include "error.hpp"
#include "server/allow.hpp"
#include "server/cli.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora_wsbridge::server {

struct Config {
  boost::asio::ip::tcp::endpoint listen;
  std::vector<AllowRule> allow;  // at least one, in command order
  std::string path = "/";        // the only path that upgrades
  std::uint32_t max_connections = 1024;
  std::chrono::seconds hello_timeout{10};  // upgrade, hello, lookup, reply
  std::chrono::seconds ping_interval{20};  // zero: no pings

  [[nodiscard]] static Result<Config> from_cli(Cli cli);
};

}  // namespace velmora_wsbridge::server
