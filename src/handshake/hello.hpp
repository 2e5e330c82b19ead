// The two JSON hello records and their text forms. No Asio in here.
//
// to_json writes a ClientHello as compact JSON: members in order, no
// whitespace, world_port left out when absent, host escaped as a JSON string
// (quotation mark, reverse solidus, control characters; everything else as
// is). It fails only on a host that is not valid UTF-8.
//
// parse_server_hello reads a reply strictly after RFC 8259: one object (or
// the array form [v, ok, ip, login_port, world_port, error], at least the
// first two) with only whitespace around it. Unknown members are skipped
// whatever well-formed value they hold; a repeated member fails as soon as
// its key is read; "missing field `v`" comes before "missing field `ok`".
// Every error is one message ending in " at line {} column {}", positions
// as described in handshake/json_reader.hpp: the byte at which reading
// stopped, lines from 1, columns as 1-based byte offsets within the line.
//
// Values in "invalid type"/"invalid value" messages: integers as written,
// so one too large for 64 bits reads e.g. "invalid value: integer
// `99999999999999999999`, expected u16"; -0 is the integer 0. Floats by
// json::describe_float ("1.5", "100000.0", "-0.0", "1e300"); one too large
// for a double fails with "number out of range".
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
