/*
 * Packs a port and a datagram into one contiguous frame and splits such a frame again, checking
 * the size first in both directions and reporting a bad one as an error value.
 */
#include "frame/frame.hpp"

#include "base/text.hpp"

namespace velmora_wsbridge::frame {

Result<std::vector<std::uint8_t>> encode_frame(
    std::uint16_t port, std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_PACKET_BYTES) {
    return Error(
        text::cat("udp datagram ", payload.size(),
                  " bytes exceeds MAX_PACKET_BYTES=", MAX_PACKET_BYTES));
  }
  // Reserving the final size first keeps this to one allocation of exactly
  // the frame, with no zero fill before the payload copy.
  std::vector<std::uint8_t> frame;
  frame.reserve(PORT_PREFIX_BYTES + payload.size());
  // put_port writes into elements that must already exist; reserve alone creates none.
  frame.resize(PORT_PREFIX_BYTES);
  put_port(std::span<std::uint8_t, PORT_PREFIX_BYTES>(frame.data(),
                                                      PORT_PREFIX_BYTES),
           port);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Result<DecodedFrame> decode_frame(std::span<const std::uint8_t> frame) {
  // Guards the reads of frame[0] and frame[1] below. A frame of exactly 2 bytes passes and gives
  // an empty payload.
  if (frame.size() < PORT_PREFIX_BYTES) {
    return Error(text::cat("ws frame too short: ", frame.size(),
                           " bytes (need at least ", PORT_PREFIX_BYTES,
                           " for port prefix)"));
  }
  if (frame.size() > MAX_FRAME_BYTES) {
    return Error(
        text::cat("ws frame payload ", frame.size() - PORT_PREFIX_BYTES,
                  " bytes exceeds MAX_PACKET_BYTES=", MAX_PACKET_BYTES));
  }
  // Bytes 0x1F 0x90 give (31 << 8) | 144 = 8080.
  const auto port = static_cast<std::uint16_t>((frame[0] << 8) | frame[1]);
  return DecodedFrame{port, frame.subspan(PORT_PREFIX_BYTES)};
}

}  // namespace velmora_wsbridge::frame
