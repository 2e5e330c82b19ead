// The two JSON hello records and their text forms. No Asio in here.
//
// to_json writes a ClientHello as compact JSON (members in order, no
// whitespace, world_port left out when absent). parse_server_hello reads a
// reply strictly after RFC 8259; every error is one message ending in
// " at line {} column {}".
#pragma once

#include "error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_wsbridge::handshake {

struct ClientHello {
  std::uint32_t v = 1;
  std::string host;
  std::uint16_t login_port = 0;
  std::optional<std::uint16_t> world_port;
};

struct ServerHello {
  std::uint32_t v = 0;
  bool ok = false;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> login_port;
  std::optional<std::uint16_t> world_port;
  std::optional<std::string> error;

  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

[[nodiscard]] Result<std::string> to_json(const ClientHello& hello);

[[nodiscard]] Result<ServerHello> parse_server_hello(std::string_view text);

}  // namespace velmora_wsbridge::handshake
