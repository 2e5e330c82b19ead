// What the shim's WebSocket connection and the bridge server share: the
// closing handshake's time limit, the message bound, the bound on what the
// kernel holds of a connection's unsent bytes, and WebSocket and HTTP errors
// as chains.
#pragma once

#include "error.hpp"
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

// Unsent bytes the kernel may hold for a connection before it stops taking
// more (TCP_NOTSENT_LOWAT): the backlog of a slow path waits in our own
// queue, where the delay budget drops what is late, not in the kernel's
// buffer, where nothing can be taken back. The kernel looks at it only when
// a write needs a new buffer, so each write ends its own (MSG_EOR, the
// plain transport) and is at most Outgoing::MAX_WRITE_BYTES of data: the
// kernel then holds at most the two together unsent, 32 ms at 2 Mbit/s.
inline constexpr int UNSENT_LOW_WATER_BYTES = 4 * 1024;

// Sets TCP_NOTSENT_LOWAT to UNSENT_LOW_WATER_BYTES on a connected TCP
// socket and, when `send_buffer` is not zero, SO_SNDBUF to it (the kernel
// doubles it), which also stops the kernel from growing the buffer on its
// own; best effort: false when the kernel refuses either.
bool bound_send_queue(int fd, int send_buffer = 0);

// A WebSocket or HTTP error as a chain: a protocol or HTTP failure is one
// message ("WebSocket protocol error: …", "HTTP error: …"); an input/output
// failure is "IO error: …" over the system's own text.
[[nodiscard]] Error ws_client_error(const boost::system::error_code& ec);

// The stream ended (`ec`, the end of file) halfway through a message: an
// input/output failure like the others, "IO error: …" over the system's text.
[[nodiscard]] Error truncated_message_error(
    const boost::system::error_code& ec);

}  // namespace velmora_wsbridge::ws
