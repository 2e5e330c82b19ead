// The client behind trusted reverse proxies: which address a connection
// stands for when the proxies in front of the bridge name it in
// X-Forwarded-For. No Asio in here.
//
// A connection from a peer outside every trusted network stands for that
// peer, whatever it sends: nothing an untrusted peer says is believed.
// From a trusted peer, the entries of every X-Forwarded-For field (the
// fields in the order they came, each a comma-separated list; blanks around
// an entry trimmed, empty entries skipped) are walked from the right. Each
// proxy appends the address it got the request from, so the first entry
// that is not itself inside a trusted network is the client; entries
// further left are that client's own claims and are never read. When every
// entry is trusted, the left-most is the client (one among the proxies'
// own networks). No field, or no entry, leaves the peer.
//
// An entry that is not a bare IP address ("unknown", an address with a
// port, a name, an obfuscated token) ends the walk, and the connection
// stands for its peer: a trusted proxy wrote something that cannot be
// checked, and what lies beyond it is unknown. The peer is a trusted proxy,
// so such clients share its address (and its per-client limit) rather than
// get one they chose. IPv4-mapped IPv6 entries are their IPv4 addresses.
#pragma once

#include "policy/allow.hpp"

#include <span>
#include <string_view>

namespace velmora_wsbridge::policy {

// Whether `address` lies inside one of `networks`.
[[nodiscard]] bool inside(std::span<const Network> networks,
                          const IpAddress& address);

// The address a connection from `peer` stands for, given the values of its
// request's X-Forwarded-For fields in order.
[[nodiscard]] IpAddress client_address(
    const IpAddress& peer, std::span<const Network> trusted,
    std::span<const std::string_view> forwarded_for);

}  // namespace velmora_wsbridge::policy
