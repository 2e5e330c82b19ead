// The WebSocket writer: the shortest length encoding in both roles, masking
// against a byte-wise reference at any length, offset and alignment, whole
// frames, pongs and closes read back by a decoder of the test's own, and
// the mask keys handed out.
#include "ws/framing.hpp"

#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

namespace ws = velmora_wsbridge::ws;
using namespace velmora_test::ws_frames;

// The payload unmasked with the key byte by byte: the reference for the
// word-wise masking.
Bytes xor_reference(std::span<const std::uint8_t> data, ws::MaskKey key,
                    std::size_t offset) {
  // offset is the place of data[0] in the whole payload, and the key repeats after 4 bytes: at
  // offset 6 the first byte takes key[2]. Masking and unmasking are the same operation.
  Bytes out(data.begin(), data.end());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= key[(offset + i) % 4];
  return out;
}

TEST(Writer, WritesTheShortestLengthEncoding) {
  const ws::MaskKey key{0xA1, 0xB2, 0xC3, 0xD4};
  struct Case {
    std::uint64_t size;
    Bytes head;  // before the key
  };
  // The second byte is the mask bit and the 7-bit length: 125 gives 0x80 | 0x7D = 0xFD. Longer
  // sizes follow most significant byte first, 4098 as 0x10 0x02. The last case has eight different
  // bytes, so a wrong order would show; its size is only written into the header, and no payload
  // of that length is needed.
  const Case cases[] = {
      {0, {0x82, 0x80}},
      {1, {0x82, 0x81}},
      {125, {0x82, 0xFD}},
      {126, {0x82, 0xFE, 0x00, 0x7E}},
      {4098, {0x82, 0xFE, 0x10, 0x02}},
      {65535, {0x82, 0xFE, 0xFF, 0xFF}},
      {65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {0x0102030405060708, {0x82, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // One byte more than the longest header, so that out[n] below can be read for the longest
    // header too and should still hold the fill value.
    std::array<std::uint8_t, ws::MAX_HEADER_BYTES + 1> out{};
    out.fill(0xEE);
    const std::size_t n =
        ws::write_header(out, ws::Opcode::binary, true, c.size, key);
    const Bytes expected = cat({c.head, Bytes(key.begin(), key.end())});
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(ws::header_size(c.size), expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
              expected);
    EXPECT_EQ(out[n], 0xEE);  // nothing written past the header

    // The server's header: the same without the mask bit and the key.
    out.fill(0xEE);
    Bytes unmasked = c.head;
    unmasked[1] &= 0x7F;
    const std::size_t m =
        ws::write_unmasked_header(out, ws::Opcode::binary, true, c.size);
    EXPECT_EQ(m, unmasked.size());
    EXPECT_EQ(ws::unmasked_header_size(c.size), unmasked.size());
    EXPECT_LE(m, ws::MAX_UNMASKED_HEADER_BYTES);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m)),
              unmasked);
    EXPECT_EQ(out[m], 0xEE);
  }
  // FIN and opcode.
  std::array<std::uint8_t, ws::MAX_HEADER_BYTES> out{};
  (void)ws::write_header(out, ws::Opcode::text, false, 3, key);
  EXPECT_EQ(out[0], 0x01);
  (void)ws::write_header(out, ws::Opcode::continuation, true, 3, key);
  EXPECT_EQ(out[0], 0x80);
  (void)ws::write_header(out, ws::Opcode::pong, true, 3, key);
  EXPECT_EQ(out[0], 0x8A);
  (void)ws::write_unmasked_header(out, ws::Opcode::text, false, 3);
  EXPECT_EQ(out[0], 0x01);
  (void)ws::write_unmasked_header(out, ws::Opcode::continuation, true, 3);
  EXPECT_EQ(out[0], 0x80);
  (void)ws::write_unmasked_header(out, ws::Opcode::close, true, 3);
  EXPECT_EQ(out[0], 0x88);
}

TEST(Writer, MasksLikeTheByteWiseReferenceAtAnyLengthAndOffset) {
  const ws::MaskKey key{0x37, 0xFA, 0x21, 0x3D};
  // Odd start addresses too: words are read unaligned.
  const Bytes source = filled(4200 + 8, 3);
  std::vector<std::size_t> lengths;
  // Lengths 0 to 80 try the empty input and the remainders left over after whole words.
  for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (std::size_t n : {127u, 255u, 1023u, 4095u, 4096u, 4097u, 4098u, 4200u}) {
    lengths.push_back(n);
  }
  for (std::size_t n : lengths) {
    for (std::size_t start : {0u, 1u, 3u, 7u}) {
      // 6 lies past the end of the key and must act as 2.
      for (std::size_t offset : {0u, 1u, 2u, 3u, 6u}) {
        SCOPED_TRACE(testing::Message() << n << " bytes at +" << start
                                        << ", key offset " << offset);
        const auto in = std::span(source).subspan(start, n);
        const Bytes expected = xor_reference(in, key, offset);

        // The output is one byte longer than the input: mask_copy must write n bytes and leave the
        // rest of its output alone.
        Bytes copied(n + 1, 0xEE);
        ws::mask_copy(in, copied, key, offset);
        ASSERT_EQ(Bytes(copied.begin(), copied.end() - 1), expected);
        ASSERT_EQ(copied.back(), 0xEE);

        // The whole source is copied, not just the n bytes, so the last comparison also catches a
        // write before or after the range. Masking twice with the same key and offset gives the
        // source back.
        Bytes in_place(source);
        const auto data = std::span(in_place).subspan(start, n);
        ws::mask(data, key, offset);
        ASSERT_EQ(Bytes(data.begin(), data.end()), expected);
        ws::mask(data, key, offset);
        ASSERT_EQ(in_place, source);
      }
    }
  }
}

TEST(Writer, MaskingInPiecesMatchesMaskingWhole) {
  const ws::MaskKey key{9, 8, 7, 6};
  const Bytes payload = filled(4098);
  const Bytes whole = xor_reference(payload, key, 0);
  for (std::size_t split : {1u, 2u, 3u, 5u, 8u, 33u, 4097u}) {
    Bytes pieces(payload.size());
    ws::mask_copy(std::span(payload).first(split), pieces, key, 0);
    // split is passed as the key offset so that the second piece goes on where the first stopped.
    // With split 5 it starts at key[1], the 8; offset 0 would start again at the 9 and fail.
    ws::mask_copy(std::span(payload).subspan(split),
                  std::span(pieces).subspan(split), key, split);
    EXPECT_EQ(pieces, whole) << split;
  }
}

// A client frame read back by a test-side decoder: header fields, then the
// payload unmasked.
struct ClientFrame {
  std::uint8_t first = 0;
  Bytes payload;
};

// Expects exactly one whole frame in bytes: the size check below fails when payload bytes are
// missing or left over.
ClientFrame read_client_frame(std::span<const std::uint8_t> bytes) {
  ClientFrame f;
  f.first = bytes[0];
  EXPECT_NE(bytes[1] & 0x80, 0) << "client frame not masked";
  std::uint64_t n = bytes[1] & 0x7F;
  std::size_t at = 2;
  if (n == 126) {
    n = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    at = 4;
  } else if (n == 127) {
    n = 0;
    // Most significant byte first: for 65536 the bytes 0 0 0 0 0 1 0 0 build up to 0x010000.
    for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | bytes[2 + i];
    at = 10;
  }
  const ws::MaskKey key{bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
  at += 4;
  EXPECT_EQ(bytes.size(), at + n);
  f.payload = xor_reference(bytes.subspan(at), key, 0);
  return f;
}

TEST(Writer, BuildsWholeFramesAndControlFrames) {
  const ws::MaskKey key{0x11, 0x22, 0x33, 0x44};
  {
    const Bytes payload = filled(4098);
    Bytes out(ws::header_size(payload.size()) + payload.size());
    EXPECT_EQ(ws::write_frame(out, ws::Opcode::binary, true, payload, key),
              out.size());
    const auto f = read_client_frame(out);
    EXPECT_EQ(f.first, 0x82);
    EXPECT_EQ(f.payload, payload);
  }
  for (const Bytes& payload : {filled(125), Bytes{}, bytes_of("tick")}) {
    const auto pong = ws::make_pong(payload, key);
    const auto f = read_client_frame(pong.bytes());
    EXPECT_EQ(f.first, 0x8A);
    EXPECT_EQ(f.payload, payload);
    // 2 header bytes and 4 key bytes come before the payload. A control payload is at most 125
    // bytes, so the short length form is enough and the longest masked frame is 131 bytes.
    EXPECT_EQ(pong.bytes().size(), 6 + payload.size());
    // The server's pong: the frame as a server sends it.
    const auto unmasked = ws::make_pong(payload);
    EXPECT_EQ(Bytes(unmasked.bytes().begin(), unmasked.bytes().end()),
              frame(0x8A, payload));
  }
  EXPECT_EQ(ws::make_pong(filled(125), key).bytes().size(),
            ws::MAX_CONTROL_FRAME_BYTES);
  struct Close {
    std::optional<std::uint16_t> code;
    std::string reason;
    Bytes payload;
  };
  const std::string long_ascii(200, 'r');
  // 121 ASCII bytes, then a 3-byte character that would end at byte 124.
  const std::string straddling = std::string(121, 'a') + "\xE2\x82\xAC";
  // The reason gets what the code leaves of the 125 control bytes: 123. The 200 letters are cut to
  // 123, but the straddling text is cut to 121, since stopping at 123 would leave two bytes of a
  // 3-byte character and so invalid UTF-8. With no code the reason is dropped, as a close payload
  // has to start with one.
  const Close closes[] = {
      {std::nullopt, "", {}},
      {std::nullopt, "a reason needs a code", {}},
      {1000, "", close_payload(1000)},
      {1002, "bye \xC3\xA9", close_payload(1002, "bye \xC3\xA9")},
      {4000, long_ascii, close_payload(4000, long_ascii.substr(0, 123))},
      {4000, straddling, close_payload(4000, straddling.substr(0, 121))},
  };
  for (const auto& c : closes) {
    SCOPED_TRACE(c.reason);
    const auto f =
        read_client_frame(ws::make_close(c.code, c.reason, key).bytes());
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.payload, c.payload);
    const auto unmasked = ws::make_close(c.code, c.reason);
    EXPECT_EQ(Bytes(unmasked.bytes().begin(), unmasked.bytes().end()),
              frame(0x88, c.payload));
  }
}

TEST(MaskKeySource, HandsOutFreshKeysAcrossRefills) {
  ws::MaskKeySource keys;
  ws::MaskKeySource other;
  std::set<ws::MaskKey> seen;
  constexpr std::size_t draws = 2000;  // several pools
  // The set keeps one of each key, so its size falls short of the draws by the number of repeats.
  // One repeat is allowed, as chance may bring it; a pool handed out twice would bring many.
  for (std::size_t i = 0; i < draws; ++i) seen.insert(keys.next());
  // 2000 draws from 2^32 keys repeat one with a chance of about 1 in 2000.
  EXPECT_GE(seen.size(), draws - 1);
  std::size_t shared = 0;
  // Two sources must not run through the same keys. 300 draws against 2000 known keys meet by
  // chance about once in 7000 runs, so one match is allowed.
  for (std::size_t i = 0; i < 300; ++i) shared += seen.count(other.next());
  EXPECT_LE(shared, 1u);
}

}  // namespace
