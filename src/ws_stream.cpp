/*
 * Follows the bytes of a WebSocket connection to know whether they stop inside a message, and
 * turns error codes into error chains. BridgeSocket passes the bytes of each read to scan in
 * order. A read may end anywhere, so progress is kept in members between calls. The error
 * functions don't use that state.
 */
#include "ws_stream.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>

namespace velmora_wsbridge {

void FrameBoundaries::scan(const std::uint8_t* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size && in_http_head_) {
    // The head ends at the first "\r\n\r\n".
    const bool cr = bytes[i] == '\r';
    const bool lf = bytes[i] == '\n';
    if (cr) {
      // A CR after CR LF is the third match; elsewhere it restarts at 1, so "\r\r\n\r\n" still
      // ends the head.
      blank_line_matched_ = blank_line_matched_ == 2 ? 3 : 1;
    } else if (lf && (blank_line_matched_ == 1 || blank_line_matched_ == 3)) {
      ++blank_line_matched_;
    } else {
      blank_line_matched_ = 0;
    }
    in_http_head_ = blank_line_matched_ < 4;
    ++i;
  }
  while (i < size) {
    if (payload_left_ > 0) {
      const auto taken = static_cast<std::size_t>(
          std::min<std::uint64_t>(payload_left_, size - i));
      payload_left_ -= taken;
      i += taken;
      continue;
    }
    // The longest header, 2 + 8 + 4 bytes, exactly fills the 14 of header_.
    header_[header_size_++] = bytes[i++];
    if (header_size_ < 2) continue;
    // Two bytes, then a 16- or 64-bit length, then a masking key.
    const std::uint8_t length7 = header_[1] & 0x7F;
    const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    const std::size_t masking = (header_[1] & 0x80) != 0 ? 4 : 0;
    // Sizes are worked out again per byte, as a header may span reads: length 126 with a mask
    // needs 2 + 2 + 4 = 8.
    if (header_size_ < 2 + extended + masking) continue;
    std::uint64_t length = length7;
    if (extended > 0) {
      // Big-endian: bytes 0x01, 0x00 give 256.
      length = 0;
      for (std::size_t k = 0; k < extended; ++k)
        length = length << 8 | header_[2 + k];
    }
    // A data frame (opcodes 0 to 7) leaves its message open unless final;
    // control frames may come between the fragments and change nothing.
    const bool fin = (header_[0] & 0x80) != 0;
    const bool data = (header_[0] & 0x08) == 0;
    if (data) fragmented_ = !fin;
    payload_left_ = length;
    header_size_ = 0;
  }
}

bool FrameBoundaries::mid_message() const {
  if (in_http_head_) return false;
  return header_size_ > 0 || payload_left_ > 0 || fragmented_;
}

Error ws_client_error(const boost::system::error_code& ec) {
  const auto& category = ec.category();
  // Comparing categories matches every code in them; `closed` just gives access to its category.
  if (category == boost::beast::websocket::make_error_code(
                      boost::beast::websocket::error::closed)
                      .category()) {
    return Error("WebSocket protocol error: " + ec.message());
  }
  if (category == boost::beast::http::make_error_code(
                      boost::beast::http::error::end_of_stream)
                      .category()) {
    return Error("HTTP error: " + ec.message());
  }
  return Error::with_causes("IO error: " + ec.message(), {ec.message()});
}

Error truncated_message_error(const boost::system::error_code& ec) {
  return Error::with_causes(
      "IO error: the stream ended in the middle of a message", {ec.message()});
}

Error system_error(const boost::system::error_code& ec) {
  return Error(ec.message());
}

}  // namespace velmora_wsbridge
