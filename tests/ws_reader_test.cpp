// The WebSocket reader in both roles: what a peer may not send and the
// error each gives, messages and control frames, the same events wherever
// the input is cut, payloads unmasked in place, whole frames as views, and
// when the stream would be cut short. The tables are those of
// support/ws_frames.hpp.
#include "ws/framing.hpp"

#include "support/ws_frames.hpp"
#include "ws/errors.hpp"

#include <gtest/gtest.h>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

namespace ws = velmora_wsbridge::ws;
using namespace velmora_test::ws_frames;
using ws::EventKind;
using error = boost::beast::websocket::error;

TEST(FlipMasks, TurnsTheMaskingAroundAndBack) {
  // The test-side encoder the server-role tables rest on, against frames
  // built by hand.
  const ws::MaskKey key0 = key_for(0);
  const ws::MaskKey key1 = key_for(1);
  // 300 is 0x012C, too long for the 7-bit length, so this frame has a 4-byte header: 0x82, 126,
  // 0x01, 0x2C. With the mask bit set, 126 (0x7E) becomes 0xFE.
  const Bytes payload = filled(300);
  const Bytes unmasked =
      cat({frame(0x82, payload), frame(0x89, bytes_of("p"))});
  const Bytes masked = cat(
      {frame(0x82, payload, -1, key0), frame(0x89, bytes_of("p"), -1, key1)});
  EXPECT_EQ(flip_masks(unmasked), masked);
  EXPECT_EQ(flip_masks(masked), unmasked);
  // With true, the mask bits and keys go in but the payloads stay clear. That is the state a
  // server reader leaves its buffer in, and the in-place test below compares with it.
  EXPECT_EQ(flip_masks(unmasked, true),
            cat({Bytes{0x82, 0xFE, 0x01, 0x2C}, Bytes(key0.begin(), key0.end()),
                 payload, Bytes{0x89, 0x81}, Bytes(key1.begin(), key1.end()),
                 bytes_of("p")}));
  // Cut short: in the length, right after it, and in the payload.
  EXPECT_EQ(flip_masks(Bytes{0x82, 126, 0x01}), (Bytes{0x82, 0xFE, 0x01}));
  // The length is complete here, so the key goes in although no payload byte has come: 4 header
  // bytes and 4 key bytes make 8. One byte earlier, above, only the mask bit changes.
  EXPECT_EQ(flip_masks(Bytes{0x82, 126, 0x01, 0x2C}),
            Bytes(masked.begin(), masked.begin() + 8));
  EXPECT_EQ(flip_masks(Bytes(unmasked.begin(), unmasked.begin() + 10)),
            Bytes(masked.begin(), masked.begin() + 14));
}

// ---------------------------------------------------------------------------
// Reader: errors

TEST(Reader, RefusesWhatThePeerMayNotSend) {
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    for (const auto& c : refused_streams()) {
      SCOPED_TRACE(c.name);
      // Trailing bytes that would be a valid message are never read.
      const Bytes input = as_sent(mode, cat({c.input, frame(0x82, {9})}));
      // Whole, and one byte at a time: the same events either way.
      for (const auto& cuts :
           {std::vector<std::size_t>{}, every_byte_of(input.size())}) {
        ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
        EXPECT_EQ(feed(mode, reader, input, cuts), as_seen(mode, c.events));
        EXPECT_TRUE(reader.finished());
        EXPECT_FALSE(reader.mid_message());
      }
    }
  }
}

// The cases are fed as they stand, not through as_sent, because a missing mask is the very thing
// under test. The close frames added below carry a key of their own, so that they get past the
// mask check and fail on the code.
TEST(ServerReader, RefusesUnmaskedFramesAndUndefinedCloseCodes) {
  std::vector<StreamCase> cases = unmasked_streams();
  // RFC 6455 defines no close code from 5000 on.
  for (std::uint16_t code :
       std::initializer_list<std::uint16_t>{5000, 5001, 9999, 65535}) {
    cases.push_back({"close code " + std::to_string(code),
                     frame(0x88, close_payload(code, "why"), -1,
                           ws::MaskKey{0xA0, 0x0B, 0xC0, 0x0D}),
                     {failed(error::bad_close_code)}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = c.input;
    for (const auto& cuts :
         {std::vector<std::size_t>{}, every_byte_of(input.size())}) {
      ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
      EXPECT_EQ(feed(MODES[2], reader, input, cuts), c.events);
      EXPECT_TRUE(reader.finished());
      EXPECT_FALSE(reader.mid_message());
    }
  }
}

TEST(Reader, CloseCodesFrom5000OnAreRefusedInBothRoles) {
  // RFC 6455 defines none of them: a peer that sends one breaks the
  // protocol, whichever end it is.
  for (std::uint16_t code :
       std::initializer_list<std::uint16_t>{4999, 5000, 65535}) {
    SCOPED_TRACE(code);
    const Bytes close = frame(0x88, close_payload(code, "why"));
    // 4999 is the last code let through, and it reaches the caller as an ordinary close with its
    // reason. 5000 is the first one refused, and gives an error instead of a close event.
    const std::vector<Got> expected{code < 5000
                                        ? closed(code, "why")
                                        : failed(error::bad_close_code)};
    EXPECT_EQ(feed_whole(MODES[0], close), expected);
    EXPECT_EQ(feed_whole(MODES[2], close), expected);
  }
}

TEST(Reader, ErrorsReadAsBeastsOwn) {
  // A close payload is either empty or starts with a two-byte code, so a single byte is an invalid
  // size.
  const auto events = feed_whole(frame(0x88, {0x03}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(velmora_wsbridge::ws::ws_client_error(events[0].error).render(),
            "WebSocket protocol error: The WebSocket close frame payload size "
            "was invalid");
}

// The bound counts the payload bytes of a whole message, fragments added up, and not the headers:
// 60 + 40 passes a bound of 100, while 101 in one frame fails. A message of exactly the bound is
// accepted.
TEST(Reader, BoundIsConfigurable) {
  struct Case {
    Bytes input;
    std::size_t bound;
    std::vector<Got> events;
  };
  // In the fourth case 3 + 0 + 1 bytes exceed the bound of 3 only at the last fragment, so the
  // total has to be carried across frames. In the last case the length is 2^63 and the bound is
  // the largest size_t, so on a 64-bit platform the bound cannot refuse it and the answer is
  // bad_size, not message_too_big.
  const Case cases[] = {
      {frame(0x82, filled(100)), 100, {binary(filled(100))}},
      {frame(0x82, filled(101)), 100, {failed(error::message_too_big)}},
      {cat({frame(0x02, filled(60)), frame(0x80, filled(40))}),
       100,
       {binary(cat({filled(60), filled(40)}))}},
      {cat({frame(0x01, bytes_of("abc")), frame(0x00, {}),
            frame(0x80, bytes_of("d"))}),
       3,
       {failed(error::message_too_big)}},
      // Without a bound, a length with the top bit set is still refused.
      {Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0},
       std::numeric_limits<std::size_t>::max(),
       {failed(error::bad_size)}},
  };
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.input.size());
      EXPECT_EQ(feed_whole(mode, c.input, c.bound), c.events);
    }
  }
}

// ---------------------------------------------------------------------------
// Reader: messages and control frames

TEST(Reader, ReadsMessagesAndControlFrames) {
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    for (const auto& c : accepted_streams()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(feed_whole(mode, c.input), c.events);
    }
  }
}

TEST(Reader, ReadsWhatTheOtherRolesWriterWrites) {
  // Each role's writer against the other role's reader, at every length
  // encoding.
  for (std::size_t size : {0u, 1u, 125u, 126u, 4098u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    const Bytes payload = filled(size, 3);
    const ws::MaskKey key{0x12, 0x34, 0x56, 0x78};

    Bytes from_client(ws::header_size(size) + size);
    (void)ws::write_frame(from_client, ws::Opcode::binary, true, payload, key);
    ws::Reader server(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
    EXPECT_EQ(feed(MODES[2], server, from_client),
              std::vector<Got>{binary(payload)});

    Bytes from_server(ws::unmasked_header_size(size));
    EXPECT_EQ(
        ws::write_unmasked_header(from_server, ws::Opcode::binary, true, size),
        from_server.size());
    from_server.insert(from_server.end(), payload.begin(), payload.end());
    // A reader made without arguments reads as a client: it takes the unmasked frame.
    ws::Reader client;
    EXPECT_EQ(feed(client, from_server), std::vector<Got>{binary(payload)});
  }
}

TEST(Reader, GivesNothingAfterAClose) {
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    const Bytes stream = cat(
        {frame(0x82, {7}), frame(0x88, close_payload(1000)), frame(0x82, {1})});
    Bytes input = as_sent(mode, stream);
    const Bytes sent = input;
    // The frame after the close is 2 header bytes and 1 payload byte, with 4 more for the key when
    // a client sends it.
    const std::size_t tail_size = mode.role == ws::Role::server ? 7 : 3;
    ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
    std::span<std::uint8_t> rest(input);
    EXPECT_EQ(copy(next_in(mode, reader, rest)), binary({7}));
    EXPECT_EQ(copy(next_in(mode, reader, rest)), closed(1000));
    EXPECT_TRUE(reader.finished());
    // Input is left over, yet the answer is need_more. A caller that loops until need_more stops
    // here, and has to ask finished() to tell a closed stream from one that waits for bytes.
    EXPECT_EQ(next_in(mode, reader, rest).kind, EventKind::need_more);
    // What follows the close is not taken, nor changed.
    EXPECT_EQ(rest.size(), tail_size);
    EXPECT_EQ(
        Bytes(rest.begin(), rest.end()),
        Bytes(sent.end() - static_cast<std::ptrdiff_t>(tail_size), sent.end()));
  }
}

// ---------------------------------------------------------------------------
// Reader: pieces, views and truncation

TEST(Reader, GivesTheSameEventsWhereverTheInputIsCut) {
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    const Bytes input = as_sent(mode, mixed_stream());
    const std::vector<Got> expected = mixed_events();
    ASSERT_EQ(feed_whole(mode, mixed_stream()), expected);
    // Two cuts make three pieces, and some pairs leave pieces empty: a = 0, a = b or b =
    // input.size(). The events must be the same then too.
    for (std::size_t a = 0; a <= input.size(); ++a) {
      for (std::size_t b = a; b <= input.size(); ++b) {
        ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
        const auto got = feed(mode, reader, input, {a, b});
        // Left at the first difference: the number of pairs grows with the square of the stream's
        // length, so one fault could otherwise be reported thousands of times.
        if (got != expected) {
          ADD_FAILURE() << "cut at " << a << " and " << b;
          return;
        }
      }
    }
    ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
    EXPECT_EQ(feed(mode, reader, input, every_byte_of(input.size())), expected);
  }
}

TEST(ServerReader, UnmasksThePayloadsInPlaceAndNothingElse) {
  // Headers (keys included) stay as they came; every payload byte is clear
  // after the reader took it, however the input was cut.
  const Bytes sent = flip_masks(mixed_stream());
  const Bytes expected = flip_masks(mixed_stream(), true);
  // Were the two equal, the stream would have no masked payload bytes to clear and the comparison
  // below would prove nothing.
  ASSERT_NE(sent, expected);
  for (const auto& cuts :
       {std::vector<std::size_t>{}, every_byte_of(sent.size()),
        std::vector<std::size_t>{1, 9, 10, 11, 40, 200}}) {
    Bytes input = sent;
    ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
    EXPECT_EQ(feed_in_place(MODES[2], reader, input, cuts), mixed_events());
    EXPECT_EQ(input, expected);
  }
}

TEST(Reader, GivesTheSameEventsForLargeFramesInPieces) {
  const Bytes big = filled(ws::DEFAULT_MAX_MESSAGE_BYTES, 5);
  // The third frame is a binary fragment of 4564 bytes without FIN, and the fourth starts a new
  // data frame before that message has ended. The fragment gives no event by itself, so the stream
  // ends with bad_data_frame after two messages.
  const Bytes stream =
      cat({frame(0x82, big), frame(0x81, bytes_of("after")),
           frame(0x02, filled(70000 - 65536 + 100)), frame(0x82, {})});
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    const Bytes input = as_sent(mode, stream);
    for (std::size_t piece : {1u, 3u, 13u, 1000u, 4096u, 65535u, 70000u}) {
      SCOPED_TRACE(piece);
      std::vector<std::size_t> cuts;
      for (std::size_t at = piece; at < input.size(); at += piece) {
        cuts.push_back(at);
      }
      ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
      EXPECT_EQ(feed(mode, reader, input, cuts),
                (std::vector<Got>{binary(big), text("after"),
                                  failed(error::bad_data_frame)}));
    }
  }
}

TEST(Reader, GivesWholeFramesAsViewsAndAssemblesTheRest) {
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    const std::size_t key_bytes = mode.role == ws::Role::server ? 4 : 0;
    Bytes input =
        as_sent(mode, cat({frame(0x82, {1, 2, 3}), frame(0x02, {4}),
                           frame(0x80, {5}), frame(0x81, bytes_of("xyz"))}));
    ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
    std::span<std::uint8_t> rest(input);
    ws::Event e = next_in(mode, reader, rest);
    EXPECT_FALSE(e.assembled);
    // A view and not a copy: the payload must lie in the caller's buffer, right after the 2 header
    // bytes and, for a server, the 4 key bytes, so at offset 2 or 6.
    EXPECT_EQ(e.payload.data(), input.data() + 2 + key_bytes);
    EXPECT_EQ(Bytes(e.payload.begin(), e.payload.end()), (Bytes{1, 2, 3}));
    e = next_in(mode, reader, rest);
    // The header of the second fragment lies between the 4 and the 5 in the input, so no single
    // view could cover the message.
    EXPECT_TRUE(e.assembled);
    EXPECT_EQ(Bytes(e.payload.begin(), e.payload.end()), (Bytes{4, 5}));
    e = next_in(mode, reader, rest);
    EXPECT_EQ(e.kind, EventKind::text);
    EXPECT_FALSE(e.assembled);
    EXPECT_EQ(e.payload.data(), input.data() + input.size() - 3);
    EXPECT_EQ(e.payload_text(), "xyz");

    // A single frame cut by the end of the input is assembled, and its bytes
    // stay whole when the caller reuses its buffer.
    Bytes first = as_sent(mode, frame(0x82, filled(300)));
    // Taken before first is shortened, or the tail would be gone. The cut at 100 leaves 96 payload
    // bytes in the first piece after a 4-byte header, or 92 when a key is there too.
    Bytes second(first.begin() + 100, first.end());
    first.resize(100);
    ws::Reader split(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
    std::span<std::uint8_t> piece(first);
    EXPECT_EQ(next_in(mode, split, piece).kind, EventKind::need_more);
    // Overwriting the first buffer shows that the reader kept its own copy of these bytes: a
    // payload still pointing here would read as zeros.
    std::fill(first.begin(), first.end(), 0);
    piece = second;
    e = next_in(mode, split, piece);
    EXPECT_TRUE(e.assembled);
    EXPECT_EQ(Bytes(e.payload.begin(), e.payload.end()), filled(300));
  }
}

// mid_message() is true inside a frame and between the fragments of a message, and a ping between
// fragments does not change that. A close or an error makes it false even with a message still
// open, as nothing more is expected then.
TEST(Reader, TellsWhenTheStreamWouldBeCutShort) {
  const Bytes message = frame(0x82, filled(200));  // 4-byte header
  struct Case {
    const char* name;
    Bytes input;
    bool mid_message;
  };
  // The message is 204 bytes long, so its first 100 are the header and 96 of payload. 0xC2 is a
  // final binary frame with a reserved bit set, which is what makes the last case an error.
  const Case cases[] = {
      {"nothing", {}, false},
      {"one header byte", {0x82}, true},
      {"half the extended length", {0x82, 126, 0}, true},
      {"header only", Bytes(message.begin(), message.begin() + 4), true},
      {"half the payload", Bytes(message.begin(), message.begin() + 100), true},
      {"one byte short", Bytes(message.begin(), message.end() - 1), true},
      {"a whole message", message, false},
      {"a non-final fragment", frame(0x02, {1}), true},
      {"a ping inside a fragmented message",
       cat({frame(0x02, {1}), frame(0x89, {})}), true},
      {"an empty final fragment", cat({frame(0x02, {1}), frame(0x80, {})}),
       false},
      {"half a ping", {0x89, 2, 'a'}, true},
      {"a ping", frame(0x89, {}), false},
      {"a close inside a fragmented message",
       cat({frame(0x02, {1}), frame(0x88, {})}), false},
      {"an error", frame(0xC2, {}), false},
  };
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
      (void)feed(mode, reader, as_sent(mode, c.input));
      EXPECT_EQ(reader.mid_message(), c.mid_message);
    }
    // Every cut inside a frame, the key's bytes included, is a truncation.
    for (const Bytes& whole :
         {message, frame(0x89, bytes_of("p")), frame(0x82, filled(65536))}) {
      // Masked first and cut afterwards, so that a cut can fall within the key. In the table above
      // the cut comes first, and as_sent then adds the key whole.
      const Bytes input = as_sent(mode, whole);
      // Single steps up to 20 cover the longest header, 2 + 8 + 4 bytes; after that, strides of
      // 4099 keep the 65536-byte frame quick. Sizes 0 and input.size() are left out because
      // neither is a truncation.
      for (std::size_t size = 1; size < input.size();
           size += size < 20 ? 1 : 4099) {
        ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
        (void)feed(mode, reader, std::span(input).first(size));
        EXPECT_TRUE(reader.mid_message()) << input.size() << " cut to " << size;
      }
    }
  }
}

}  // namespace
