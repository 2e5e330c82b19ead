#include "frame/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using velmora_wsbridge::frame::decode_frame;
using velmora_wsbridge::frame::encode_frame;
using velmora_wsbridge::frame::MAX_PACKET_BYTES;
using Bytes = std::vector<std::uint8_t>;

Bytes filled(std::size_t size, std::uint8_t seed = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i * 31);
  }
  return out;
}

Bytes cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(EncodeFrame, WritesThePortBigEndianBeforeThePayload) {
  struct Case {
    std::uint16_t port;
    Bytes payload;
    Bytes frame;
  };
  const Case cases[] = {
      {9000, {}, {0x23, 0x28}},
      {9001, {0xAA, 0x00, 0x55}, {0x23, 0x29, 0xAA, 0x00, 0x55}},
      {0, {}, {0x00, 0x00}},
      {65535, {0x01}, {0xFF, 0xFF, 0x01}},
      {258, filled(4096), cat({0x01, 0x02}, filled(4096))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "port " << c.port << ", " << c.payload.size() << " bytes");
    auto frame = encode_frame(c.port, c.payload);
    ASSERT_TRUE(frame) << frame.error().render();
    EXPECT_EQ(*frame, c.frame);
    // Exactly one buffer of the frame's size, nothing reserved beyond it.
    EXPECT_EQ(frame->capacity(), frame->size());
  }
}

TEST(EncodeFrame, RefusesAPayloadOverTheLimit) {
  for (std::size_t size : {std::size_t{4097}, std::size_t{65536}}) {
    auto frame = encode_frame(9000, filled(size));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().chain(),
              std::vector<std::string>{"udp datagram " + std::to_string(size) +
                                       " bytes exceeds MAX_PACKET_BYTES=4096"});
  }
}

TEST(DecodeFrame, SplitsPortAndPayloadOrRefuses) {
  struct Case {
    Bytes frame;
    std::uint16_t port;
    Bytes payload;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{},
       0,
       {},
       "ws frame too short: 0 bytes (need at least 2 for port prefix)"},
      {{0x23},
       0,
       {},
       "ws frame too short: 1 bytes (need at least 2 for port prefix)"},
      {{0x23, 0x28}, 9000, {}, std::nullopt},
      {{0x23, 0x29, 1, 2, 3}, 9001, {1, 2, 3}, std::nullopt},
      {{0x00, 0x00, 0xFF}, 0, {0xFF}, std::nullopt},
      {{0xFF, 0xFF}, 65535, {}, std::nullopt},
      {cat({0x80, 0x01}, filled(4096)), 32769, filled(4096), std::nullopt},
      {cat({0x23, 0x28}, filled(4097)),
       0,
       {},
       "ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
      {filled(70000),
       0,
       {},
       "ws frame payload 69998 bytes exceeds MAX_PACKET_BYTES=4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frame.size() << "-byte frame");
    auto decoded = decode_frame(c.frame);
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().chain(), std::vector<std::string>{*c.error});
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().render();
    EXPECT_EQ(decoded->port, c.port);
    EXPECT_EQ(Bytes(decoded->payload.begin(), decoded->payload.end()),
              c.payload);
    // A view into the frame, 2 bytes after its start: nothing copied.
    EXPECT_EQ(decoded->payload.data(), c.frame.data() + 2);
  }
}

TEST(FrameCodec, RoundTripsEveryPayloadSizeAndPortOverTheView) {
  const std::uint16_t ports[] = {0,    1,     255,   256,  9000,
                                 9001, 32768, 65534, 65535};
  for (std::uint16_t port : ports) {
    for (std::size_t size = 0; size <= MAX_PACKET_BYTES; ++size) {
      const Bytes payload = filled(size, static_cast<std::uint8_t>(port));
      auto frame = encode_frame(port, payload);
      ASSERT_TRUE(frame) << "port " << port << ", " << size << " bytes";
      ASSERT_EQ(frame->size(), size + 2);
      ASSERT_EQ(frame->capacity(), size + 2);
      auto decoded = decode_frame(*frame);
      ASSERT_TRUE(decoded) << "port " << port << ", " << size << " bytes";
      ASSERT_EQ(decoded->port, port);
      ASSERT_EQ(decoded->payload.data(), frame->data() + 2);
      ASSERT_TRUE(std::equal(decoded->payload.begin(), decoded->payload.end(),
                             payload.begin(), payload.end()))
          << "port " << port << ", " << size << " bytes";
    }
  }
}

}  // namespace
