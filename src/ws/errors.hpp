// WebSocket and HTTP errors as chains, and what the shim's connection and
// the bridge server share beside them: the closing handshake's time limit and
// the message bound.
#pragma once

#include "base/error.hpp"
#include "ws/framing.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>

namespace velmora_wsbridge::ws {

// How long the shim waits, once a closing handshake has begun (a close frame
// received or sent, or a protocol error), for the bridge to close the TCP
// connection before it closes the socket itself.
inline constexpr std::chrono::milliseconds CLOSING_HANDSHAKE_WAIT{1000};

// The largest message the shim reads, the hello reply included. It keeps
// every message the protocol knows (a relay frame is at most 4098 bytes)
// with room to spare, and lets a larger relay frame still reach the frame
// codec and its own error; beyond it the client refuses the message.
inline constexpr std::size_t MAX_MESSAGE_BYTES = DEFAULT_MAX_MESSAGE_BYTES;

// A WebSocket or HTTP error as a chain: a protocol or HTTP failure is one
// message ("WebSocket protocol error: …", "HTTP error: …"); an input/output
// failure is "IO error: …" over the system's own text.
[[nodiscard]] Error ws_client_error(const boost::system::error_code& ec);

// The stream ended (`ec`, the end of file) halfway through a message: an
// input/output failure like the others, "IO error: …" over the system's text.
[[nodiscard]] Error truncated_message_error(
    const boost::system::error_code& ec);

}  // namespace velmora_wsbridge::ws
