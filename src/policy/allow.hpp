// Allow rules: which game servers the bridge relays to. No Asio in here.
//
// parse_allow_rule reads one --allow value: an IP address, an IP network
// (IP/PREFIX) or a host name, each optionally followed by ":PORT" or
// ":LOW-HIGH"; IPv6 goes in brackets ("[::1]", "[fd00::/8]:9000-9001"), or
// bare with no port part ("fd00::/8"). No port part means every port from 1
// to 65535; port 0 is never allowed. A rule never reaches more than it
// says: a network with bits set beyond its prefix is refused with the
// masked form as a suggestion ("10.1.2.3/8 has host bits set; did you mean
// 10.0.0.0/8?"), a prefix of 0 (every address of a family) only passes with
// `open_relay`, and the unspecified address (0.0.0.0, ::) is never a
// destination. A failure is one short lower-case reason for the command
// line, e.g. "invalid port range 9001-9000", "invalid ipv4 address
// 010.0.0.1", "invalid prefix length 33", "invalid host name a..b",
// "0.0.0.0/0 allows every address; add --open-relay if that is meant".
//
// check decides a hello. A rule covers the hello when it is a network that
// holds the address the bridge will send to, or a name equal to the hello's
// host (case-insensitively, one trailing dot ignored on either side). It
// allows the hello when it covers it and its port range holds both the
// login and the world port. The unspecified address is never allowed,
// whatever the rules (the system would send to this machine). IPv4-mapped
// IPv6 addresses (::ffff:a.b.c.d) are kept as their IPv4 address, so only
// IPv4 rules ever cover an IPv4 host; a rule written inside ::ffff:0:0/96 is
// refused with a reason that gives its IPv4 form.
#pragma once

#include "base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmora_wsbridge::policy {

// An IPv4 or IPv6 address as its bytes in network order. An IPv4-mapped
// IPv6 address becomes its IPv4 address here, which is also the address
// the bridge sends to.
class IpAddress {
 public:
  [[nodiscard]] static IpAddress v4(const std::array<std::uint8_t, 4>& bytes);
  [[nodiscard]] static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // Dotted decimal (no leading zeros) or IPv6 text, without brackets or a
  // zone; nothing when `text` is neither.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);

  [[nodiscard]] bool is_v4() const { return size_ == 4; }
  // 0.0.0.0 or :: (::ffff:0.0.0.0 is 0.0.0.0 here).
  [[nodiscard]] bool is_unspecified() const;
  // 4 bytes for IPv4, 16 for IPv6.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return std::span<const std::uint8_t>(bytes_).first(size_);
  }
  // "10.0.0.1", "fd00::1".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t size_ = 4;
};

// An address and how many of its leading bits name the network (32 or 128
// for a single address); the bits after them are zero.
struct Network {
  IpAddress address;
  unsigned prefix = 32;

  // Same family and the same leading `prefix` bits.
  [[nodiscard]] bool contains(const IpAddress& candidate) const;

  friend bool operator==(const Network&, const Network&) = default;
};

struct PortRange {
  std::uint16_t low = 1;
  std::uint16_t high = 65535;

  [[nodiscard]] bool contains(std::uint16_t port) const {
    return low <= port && port <= high;
  }

  friend bool operator==(const PortRange&, const PortRange&) = default;
};

struct AllowRule {
  // A network, or a host name in lower case without a trailing dot.
  std::variant<Network, std::string> target;
  PortRange ports;

  friend bool operator==(const AllowRule&, const AllowRule&) = default;
};

// One network on its own, as `--trust-proxy` takes it: "IP" or
// "IP/PREFIX", IPv6 bare or in brackets ("fd00::/8", "[::1]"), read as a
// rule's network is (no bits set beyond the prefix, not the unspecified
// address, IPv4-mapped networks written as IPv4), and never of prefix
// length 0: "0.0.0.0/0 is every address; name the proxies' own networks".
[[nodiscard]] Result<Network> parse_network(std::string_view text);

// "127.0.0.1/32", "fd00::/8": the prefix always, IPv6 without brackets.
[[nodiscard]] std::string to_string(const Network& network);

// `open_relay`: the operator has said that a rule of prefix length 0 is
// meant.
[[nodiscard]] Result<AllowRule> parse_allow_rule(std::string_view text,
                                                 bool open_relay = false);

// The rule in the form parse_allow_rule reads back: "10.0.0.0/8:9000-9001",
// "[::1]:9000", "ace.example" (a single address without its prefix, every
// port without a port part, IPv6 always in brackets).
[[nodiscard]] std::string to_string(const AllowRule& rule);

enum class Verdict {
  allowed,
  // No rule covers the address or the host: "host <host> is not allowed".
  host_not_allowed,
  // Some rule covers it, but none takes both ports: "port <port> is not
  // allowed for <host>".
  port_not_allowed,
};

struct Decision {
  Verdict verdict = Verdict::host_not_allowed;
  // port_not_allowed: the login port when no covering rule takes it, else
  // the world port.
  std::uint16_t port = 0;
  // For a list of addresses: the one the verdict is about (allowed: the
  // address to use).
  std::size_t address = 0;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// Whether the rules allow sending to `address` on both ports for a hello
// that named `host`.
[[nodiscard]] Decision check(std::span<const AllowRule> rules,
                             std::string_view host, const IpAddress& address,
                             std::uint16_t login_port,
                             std::uint16_t world_port);

// Whether `host` is a name worth a lookup: letters, digits and hyphens in
// dot-separated labels as a rule's name takes them (one trailing dot
// allowed), whose last label the C library's address reader cannot take for
// a number. Not names: a last label of decimal digits only ("127.1",
// "1.2.3.999") or "0x" or "0X" and hex digits ("0x7f000001", "127.0.0.0x1"):
// the system's resolver would make an address of them without a lookup, in
// forms no rule was written for. Name rules are held to the same.
[[nodiscard]] bool is_host_name(std::string_view host);

// Whether some rule could cover `host` once it is resolved: a name rule
// equal to it, or any network rule at all. When none can, the bridge
// refuses the hello without a lookup, so that clients cannot make it look up
// names of their choosing.
[[nodiscard]] bool may_cover(std::span<const AllowRule> rules,
                             std::string_view host);

// The same over the addresses a host resolved to, in order: the first one
// allowed; else the first refused for a port, so that a covered host is
// told which port is refused; else host_not_allowed (also for no address).
[[nodiscard]] Decision check(std::span<const AllowRule> rules,
                             std::string_view host,
                             std::span<const IpAddress> addresses,
                             std::uint16_t login_port,
                             std::uint16_t world_port);

}  // namespace velmora_wsbridge::policy
