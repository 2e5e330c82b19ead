// The two JSON hello records and their text forms. No Asio in here.
//
// The writers write compact JSON: members in order, no whitespace, absent
// optional members left out (never null), strings escaped as JSON strings
// (quotation mark, reverse solidus, control characters; everything else as
// is). They fail only on text that is not valid UTF-8 ("host is not valid
// UTF-8", "ip is not valid UTF-8", "error is not valid UTF-8").
//
// The readers read strictly after RFC 8259: one object, or the array form
// (the members in the order of the record, the required ones at least),
// with only whitespace around it. Unknown members are skipped whatever
// well-formed value they hold; a repeated member fails as soon as its key is
// read ("duplicate field `ok`"); missing members are named in member order
// ("missing field `v`" before "missing field `ok`"); an array too short
// fails with "invalid length N, expected struct ServerHello with 6
// elements", one too long with "trailing characters"; a value that is no
// object or array with "invalid type: null, expected struct ServerHello".
// Optional members take null as absent. Every error is one message ending in
// " at line {} column {}", positions as described in
// handshake/json_reader.hpp: the byte at which reading stopped, lines from
// 1, columns as 1-based byte offsets within the line.
//
// Values in "invalid type"/"invalid value" messages: integers as written,
// so one too large for 64 bits reads e.g. "invalid value: integer
// `99999999999999999999`, expected u16"; -0 is the integer 0. Floats by
// json::describe_float ("1.5", "100000.0", "-0.0", "1e300"); one too large
// for a double fails with "number out of range". Expected types: "u32",
// "u16", "a boolean", "a string".
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_wsbridge::handshake {

// Array form [v, host, login_port, world_port]; `world_port` may be left
// off or null.
struct ClientHello {
  std::uint32_t v = 1;
  std::string host;
  std::uint16_t login_port = 0;
  std::optional<std::uint16_t> world_port;

  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// Array form [v, ok, ip, login_port, world_port, error]; all but `v` and
// `ok` may be left off or null.
struct ServerHello {
  std::uint32_t v = 0;
  bool ok = false;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> login_port;
  std::optional<std::uint16_t> world_port;
  std::optional<std::string> error;

  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

// Why the bridge refused a hello, as a stable token for programs. The bridge
// writes it as the reply's last member, `code`; the shim's reader skips it
// like any member it does not know.
enum class RefusalCode {
  invalid_hello,
  unsupported_version,
  host_not_allowed,
  port_not_allowed,
  unresolvable,
};

// "invalid_hello", "unsupported_version", "host_not_allowed",
// "port_not_allowed", "unresolvable".
[[nodiscard]] std::string_view code_token(RefusalCode code);

// {"v":1,"host":"127.0.0.1","login_port":9000,"world_port":9001}
[[nodiscard]] Result<std::string> to_json(const ClientHello& hello);

// The bridge's reply: {"v":1,"ok":true,"ip":"10.0.0.5","login_port":9000,
// "world_port":9001} or {"v":1,"ok":false,"error":"...","code":"..."}:
// members in the order of ServerHello, then `code` when given.
[[nodiscard]] Result<std::string> to_json(
    const ServerHello& hello, std::optional<RefusalCode> code = std::nullopt);

// What the bridge reads; expects "struct ClientHello with 4 elements".
[[nodiscard]] Result<ClientHello> parse_client_hello(std::string_view text);

// What the shim reads; expects "struct ServerHello with 6 elements".
[[nodiscard]] Result<ServerHello> parse_server_hello(std::string_view text);

}  // namespace velmora_wsbridge::handshake
