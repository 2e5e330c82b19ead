// Relay frame codec: a 2-byte big-endian ACE port followed by one datagram,
// the whole body of one binary WebSocket message. No Asio in here.
//
// encode_frame: one allocation of exactly the frame's size, one copy. A
// payload over MAX_PACKET_BYTES fails with "udp datagram {} bytes exceeds
// MAX_PACKET_BYTES=4096".
// decode_frame: no copy; the payload is a view into the given bytes. A frame
// under 2 bytes fails with "ws frame too short: {} bytes (need at least 2 for
// port prefix)", then one over 4098 with "ws frame payload {} bytes exceeds
// MAX_PACKET_BYTES=4096". Any port from 0 to 65535 passes both ways.
// put_port: writes a port as the frame's first 2 bytes, for frames built in
// place (a datagram received 2 bytes into its buffer).
// Errors are single messages; callers lay their context over them.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora_wsbridge::frame {

// The largest datagram a frame may carry; a frame is at most 4098 bytes.
inline constexpr std::size_t MAX_PACKET_BYTES = 4096;
inline constexpr std::size_t PORT_PREFIX_BYTES = 2;
inline constexpr std::size_t MAX_FRAME_BYTES = MAX_PACKET_BYTES + PORT_PREFIX_BYTES;

struct DecodedFrame {
  std::uint16_t port = 0;
  std::span<const std::uint8_t> payload;  // view into the decoded frame
};

inline void put_port(std::span<std::uint8_t, PORT_PREFIX_BYTES> prefix,
                     std::uint16_t port) noexcept {
  prefix[0] = static_cast<std::uint8_t>(port >> 8);
  prefix[1] = static_cast<std::uint8_t>(port & 0xFFu);
}

[[nodiscard]] Result<std::vector<std::uint8_t>> encode_frame(
    std::uint16_t port, std::span<const std::uint8_t> payload);

[[nodiscard]] Result<DecodedFrame> decode_frame(
    std::span<const std::uint8_t> frame);

}  // namespace velmora_wsbridge::frame
