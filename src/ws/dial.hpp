// The dial: from an opening request to an open WebSocket connection to the
// bridge, the twin of the bridge's accept.
//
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

#include "base/error.hpp"
#include "ws/bridge_url.hpp"
#include "ws/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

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

[[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<Client>>>
dial_bridge(BridgeRequest request, Transport& transport = plain_transport());

}  // namespace velmora_wsbridge::ws
