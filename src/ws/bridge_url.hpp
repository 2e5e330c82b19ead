// The bridge address: from the `bridge` text to an opening request, the dial
// that turns it into an open WebSocket connection, and the form in which the
// text may be shown.
//
// split_bridge_url is the one split of the text into scheme, user
// information, host and port, and the rest (RFC 3986, section 3): the
// authority runs from after "//" to the first "/", "?" or "#", and the user
// information is what comes before its last "@". The dial and the masking
// both take the parts from it, so what the dial takes for a password is what
// the masking hides.
//
// parse_bridge_url fails when the text is not a URL or its authority is not
// one: no host, a port that is not all digits (or above 65535), a host whose
// last dot-separated label is all digits but that is no IPv4 address.
// dial_bridge resolves, connects (every address in the resolver's order) and
// performs the client side of the opening handshake; an answer that names an
// extension or a subprotocol fails it, since the request offers none. The
// connection it gives reads messages of up to MAX_MESSAGE_BYTES and keeps
// the bytes that came behind the answer. The request and the answer, like
// every frame after them, move through `transport`. Errors are the
// WebSocket client's chains; the driver lays its context over them. An
// answer other than 101 fails with "HTTP error: {status} {reason}" over what
// it means for the player (an unknown path, a full bridge, no bridge there).
//
// Time limits: the connection notices a dead path on its own, by TCP
// keepalive and TCP_USER_TIMEOUT: idle, it is probed after KEEPALIVE_IDLE,
// every KEEPALIVE_INTERVAL; sending, its data must be acknowledged; either
// way about UNACKNOWLEDGED_LIMIT without a sign of life from the bridge ends
// it with "Connection timed out" (a connect whose SYNs go unanswered too).
// The opening handshake (TLS included) has OPENING_HANDSHAKE_LIMIT.
#pragma once

#include "error.hpp"
#include "ws/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_wsbridge::ws {

// A game's traffic is never silent for long, and the bridge pings a silent
// connection every 20 s by default: 30 s without any acknowledgement is a
// dead path, not a slow one. A long queue still acknowledges, only later;
// a lossy link retransmits with a backoff from 0.2 s, so that only the same
// segment lost seven times in a row passes 25 s. Idle, the first probe goes
// out after 10 s, then every 5 s: the probes find a dead path in the same
// 30 s.
inline constexpr std::chrono::seconds UNACKNOWLEDGED_LIMIT{30};
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{10};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{5};
inline constexpr int KEEPALIVE_PROBES = 4;
// The opening handshake, and the hello exchange after it: generous, so that
// a slow bridge is never cut; a silent peer ends with an error in time.
inline constexpr std::chrono::seconds OPENING_HANDSHAKE_LIMIT{30};
inline constexpr std::chrono::seconds HELLO_LIMIT{30};

enum class BridgeScheme { ws, wss, other };

struct BridgeRequest {
  BridgeScheme scheme = BridgeScheme::ws;
  std::string host;         // as looked up or parsed: no brackets
  bool host_is_ip = false;  // an IP literal, used without a lookup
  // The URL's port, else 80 for "ws" and 443 for "wss"; another scheme
  // without a port has none, and its dial fails before connecting.
  std::optional<std::uint16_t> port;
  std::string host_header;  // the authority less any user information
  std::string target;       // path and query, "/" when empty

  friend bool operator==(const BridgeRequest&, const BridgeRequest&) = default;
};

// Views into the text.
struct BridgeUrlSplit {
  std::optional<std::string_view> userinfo;  // without its "@"
  std::string_view host_and_port;            // the authority less userinfo
  std::string_view path_and_query;           // empty, or from its "/" or "?" on
};

// Nullopt when the text has no authority (no "scheme://").
[[nodiscard]] std::optional<BridgeUrlSplit> split_bridge_url(
    std::string_view text);

[[nodiscard]] Result<BridgeRequest> parse_bridge_url(std::string_view text);

[[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<Client>>>
dial_bridge(BridgeRequest request, Transport& transport = plain_transport());

// `text` with the password of any user information replaced by "***", so
// the bridge address can be logged and reported without its secret; in a
// text that is no URL, what looks like one ("user:password@", the password
// running up to the last "@") is masked as well.
[[nodiscard]] std::string redact_bridge(std::string_view text);

}  // namespace velmora_wsbridge::ws
