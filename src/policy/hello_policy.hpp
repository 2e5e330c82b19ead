// The bridge's hello policy: what a client's hello may ask for. No Asio in
// here; the session runs it around its one wait, the lookup.
//
// check_hello reads the hello text and decides all that can be decided
// without a lookup: the version (1 only), the ports (without a world port,
// the login port plus one; so login port 65535 needs one), and the host's
// form. A host is either an IP literal (IPv4, IPv6, or IPv6 in brackets as
// a URL writes it), sent to as it stands, or a host name by is_host_name,
// looked up only when some rule could cover it (may_cover): clients do not
// get to make the bridge look up names of their choosing. decide then takes
// the addresses to send to (the literal's, or the lookup's in order) and
// picks the first one the rules allow for the host and both ports.
//
// acceptance_record and refusal_record are the bridge's replies, the text
// message it sends: {"v":1,"ok":true,"ip":"…","login_port":…,
// "world_port":…} for the address decide picked, {"v":1,"ok":false,
// "error":"…","code":"…"} for a refusal; nullopt when there is no memory to
// write one.
//
// Refusals carry the code and the reason of the bridge's reply, e.g.
// host_not_allowed with "host ace.example is not allowed". Peer text in a
// reason is escaped and cut short (text::escape_peer): the host to 256 bytes,
// a quote in the hello reader's message to MAX_REASON_PEER_BYTES, each with
// a marker of what was left out.
#pragma once

#include "handshake/hello.hpp"
#include "policy/allow.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmora_wsbridge::policy {

// Peer text in a refusal reason (the hello reader may quote a value).
inline constexpr std::size_t MAX_REASON_PEER_BYTES = 512;

struct Refusal {
  handshake::RefusalCode code = handshake::RefusalCode::invalid_hello;
  std::string reason;
};

// What a hello asks for, as far as it can be read and checked without a
// lookup.
struct Target {
  std::string shown;  // the host, escaped and cut short for reasons and logs
  std::string host;   // the host as the hello gave it
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
  std::optional<IpAddress> literal;  // the host as an IP literal
  std::string lookup;                // else the name to look up
};

// The hello's host as an IP literal: IPv4 dotted decimal, IPv6 text, or
// IPv6 text in brackets as a URL writes it.
[[nodiscard]] std::optional<IpAddress> ip_literal(std::string_view host);

// The hello `text` read and checked against `rules`: a Target with either
// `literal` or `lookup` set, or the refusal to send.
[[nodiscard]] std::variant<Target, Refusal> check_hello(
    std::string_view text, std::span<const AllowRule> rules);

// The address to relay to, the first of `addresses` that the rules allow
// for the hello's host and ports; else host_not_allowed (also for no
// address), or port_not_allowed when some rule covers an address but not
// both ports.
[[nodiscard]] std::variant<IpAddress, Refusal> decide(
    const Target& target, std::span<const IpAddress> addresses,
    std::span<const AllowRule> rules);

// The reply to a hello accepted for `address`, at the hello's ports.
[[nodiscard]] std::optional<std::string> acceptance_record(
    const IpAddress& address, const Target& target);
// The reply to a refused hello.
[[nodiscard]] std::optional<std::string> refusal_record(const Refusal& refusal);

}  // namespace velmora_wsbridge::policy
