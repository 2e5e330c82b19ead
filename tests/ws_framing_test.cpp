#include "ws/framing.hpp"

#include "support/bridge.hpp"
#include "ws/errors.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ws = velmora_wsbridge::ws;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using velmora_test::BridgeConn;
using velmora_test::ScriptedBridge;
using velmora_test::WsKind;
using ws::EventKind;
using Bytes = std::vector<std::uint8_t>;
using error = websocket::error;

Bytes filled(std::size_t size, std::uint8_t seed = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  }
  return out;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A server frame as a peer might send it: first byte as given (FIN, RSV,
// opcode), the length in `length_bytes` extra bytes (-1: the shortest), an
// optional mask key (the payload is then masked with it).
Bytes frame(std::uint8_t first, const Bytes& payload, int length_bytes = -1,
            std::optional<ws::MaskKey> key = std::nullopt) {
  const std::uint64_t n = payload.size();
  if (length_bytes < 0) length_bytes = n <= 125 ? 0 : n <= 0xFFFF ? 2 : 8;
  const std::uint8_t mask_bit = key ? 0x80 : 0x00;
  Bytes out{first};
  if (length_bytes == 0) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else {
    out.push_back(
        static_cast<std::uint8_t>(mask_bit | (length_bytes == 2 ? 126 : 127)));
    for (int i = length_bytes - 1; i >= 0; --i) {
      out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
  }
  if (key) out.insert(out.end(), key->begin(), key->end());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(
        static_cast<std::uint8_t>(payload[i] ^ (key ? (*key)[i % 4] : 0)));
  }
  return out;
}

Bytes close_payload(std::uint16_t code, std::string_view reason = {}) {
  return cat(
      {{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)},
       bytes_of(reason)});
}

// An event with its bytes copied out of the reader or the input.
struct Got {
  EventKind kind = EventKind::need_more;
  Bytes payload;
  std::optional<std::uint16_t> close_code;
  boost::system::error_code error;

  friend bool operator==(const Got&, const Got&) = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  static constexpr const char* names[] = {
      "need_more", "text", "binary", "ping", "pong", "close", "error"};
  os << names[static_cast<int>(g.kind)] << " (" << g.payload.size() << " bytes";
  if (g.close_code) os << ", code " << *g.close_code;
  if (g.error) os << ", " << g.error.message();
  return os << ")";
}

Got copy(const ws::Event& e) {
  return {e.kind, Bytes(e.payload.begin(), e.payload.end()), e.close_code,
          e.error};
}

Got text(std::string_view t) { return {EventKind::text, bytes_of(t), {}, {}}; }
Got binary(Bytes b) { return {EventKind::binary, std::move(b), {}, {}}; }
Got ping(std::string_view p) { return {EventKind::ping, bytes_of(p), {}, {}}; }
Got pong(std::string_view p) { return {EventKind::pong, bytes_of(p), {}, {}}; }
Got closed(std::optional<std::uint16_t> code, std::string_view reason = {}) {
  return {EventKind::close, bytes_of(reason), code, {}};
}
Got failed(error e) { return {EventKind::error, {}, {}, make_error_code(e)}; }

// The roles a reader table runs in, and how each is fed. The tables are
// written as a server sends (unmasked frames); the server role reads the same
// frames as a client sends them, with their masking turned around (see
// `flip_masks`): what the one role refuses, the other refuses too.
struct Mode {
  const char* name;
  ws::Role role;
  bool writable;  // next(std::span<std::uint8_t>&), else the read-only one
};

constexpr Mode MODES[] = {
    {"client", ws::Role::client, false},
    {"client, writable input", ws::Role::client, true},
    {"server", ws::Role::server, true},
};

// A key of its own for each frame of a stream; none has a zero byte.
ws::MaskKey key_for(std::size_t frame_index) {
  const auto k = static_cast<std::uint8_t>(frame_index * 4);
  return {
      static_cast<std::uint8_t>(0x37 + k), static_cast<std::uint8_t>(0xC5 - k),
      static_cast<std::uint8_t>(0x5A ^ k), static_cast<std::uint8_t>(0x81 | k)};
}

// The frames of `stream` with their masking turned around: an unmasked frame
// gets a key (key_for its index) and its payload masked, a masked one loses
// its key and has its payload unmasked. A stream that ends inside a frame
// ends at the same place of the other frame (a header that ends the stream
// gets its whole key; one cut inside its key loses it). With
// `clear_payloads`, payloads that get a key stay clear: the bytes a
// server-role reader leaves after unmasking.
Bytes flip_masks(std::span<const std::uint8_t> in,
                 bool clear_payloads = false) {
  Bytes out;
  std::size_t at = 0;
  for (std::size_t index = 0; at < in.size(); ++index) {
    out.push_back(in[at++]);
    if (at == in.size()) break;
    const std::uint8_t second = in[at++];
    const bool masked = (second & 0x80) != 0;
    out.push_back(static_cast<std::uint8_t>(second ^ 0x80));
    const std::uint8_t length7 = second & 0x7F;
    const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    std::uint64_t length = length7 < 126 ? length7 : 0;
    std::size_t length_bytes = 0;
    for (; length_bytes < extended && at < in.size(); ++length_bytes) {
      length = (length << 8) | in[at];
      out.push_back(in[at++]);
    }
    if (length_bytes < extended) break;
    ws::MaskKey key = key_for(index);
    if (masked) {
      if (in.size() - at < key.size()) break;
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), key.size(),
                  key.begin());
      at += key.size();
    } else {
      out.insert(out.end(), key.begin(), key.end());
    }
    const bool keep = clear_payloads && !masked;
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(length, in.size() - at));
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(
          static_cast<std::uint8_t>(in[at + i] ^ (keep ? 0 : key[i % 4])));
    }
    at += n;
  }
  return out;
}

// `stream` as the reader of `mode` takes it.
Bytes as_sent(const Mode& mode, std::span<const std::uint8_t> stream) {
  if (mode.role == ws::Role::server) return flip_masks(stream);
  return Bytes(stream.begin(), stream.end());
}

// The events a table expects, as the reader of `mode` gives them.
std::vector<Got> as_seen(const Mode& mode, std::vector<Got> events) {
  if (mode.role == ws::Role::server) {
    for (auto& e : events) {
      if (e.error == make_error_code(error::bad_masked_frame)) {
        e.error = make_error_code(error::bad_unmasked_frame);
      }
    }
  }
  return events;
}

// One call of the reader's `next` for `mode`: the read-only overload gets a
// read-only view of the same bytes.
ws::Event next_in(const Mode& mode, ws::Reader& reader,
                  std::span<std::uint8_t>& input) {
  if (mode.writable) return reader.next(input);
  std::span<const std::uint8_t> view(input);
  const ws::Event e = reader.next(view);
  input = input.last(view.size());
  return e;
}

// Feeds `input` (kept by the caller, changed by a server-role reader) to the
// reader in pieces cut at `cuts` (ascending offsets) and gives every event.
// Each piece must be taken whole before the next.
std::vector<Got> feed_in_place(const Mode& mode, ws::Reader& reader,
                               std::span<std::uint8_t> input,
                               const std::vector<std::size_t>& cuts = {}) {
  std::vector<Got> events;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    auto piece = input.subspan(from, end - from);
    for (;;) {
      ws::Event e = next_in(mode, reader, piece);
      if (e.kind == EventKind::need_more) break;
      events.push_back(copy(e));
    }
    if (!reader.finished()) {
      EXPECT_TRUE(piece.empty());
    }
    from = end;
  }
  return events;
}

// The same on a copy of `input`.
std::vector<Got> feed(const Mode& mode, ws::Reader& reader,
                      std::span<const std::uint8_t> input,
                      const std::vector<std::size_t>& cuts = {}) {
  Bytes bytes(input.begin(), input.end());
  return feed_in_place(mode, reader, bytes, cuts);
}

std::vector<Got> feed(ws::Reader& reader, std::span<const std::uint8_t> input,
                      const std::vector<std::size_t>& cuts = {}) {
  return feed(MODES[0], reader, input, cuts);
}

// What the reader of `mode` gives for the table's `stream`, read whole.
std::vector<Got> feed_whole(
    const Mode& mode, std::span<const std::uint8_t> stream,
    std::size_t max_message = ws::DEFAULT_MAX_MESSAGE_BYTES) {
  ws::Reader reader(max_message, mode.role);
  return feed(mode, reader, as_sent(mode, stream));
}

std::vector<Got> feed_whole(
    std::span<const std::uint8_t> input,
    std::size_t max_message = ws::DEFAULT_MAX_MESSAGE_BYTES) {
  return feed_whole(MODES[0], input, max_message);
}

std::vector<std::size_t> every_byte_of(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

TEST(FlipMasks, TurnsTheMaskingAroundAndBack) {
  // The test-side encoder the server-role tables rest on, against frames
  // built by hand.
  const ws::MaskKey key0 = key_for(0);
  const ws::MaskKey key1 = key_for(1);
  const Bytes payload = filled(300);
  const Bytes unmasked =
      cat({frame(0x82, payload), frame(0x89, bytes_of("p"))});
  const Bytes masked = cat(
      {frame(0x82, payload, -1, key0), frame(0x89, bytes_of("p"), -1, key1)});
  EXPECT_EQ(flip_masks(unmasked), masked);
  EXPECT_EQ(flip_masks(masked), unmasked);
  EXPECT_EQ(flip_masks(unmasked, true),
            cat({Bytes{0x82, 0xFE, 0x01, 0x2C}, Bytes(key0.begin(), key0.end()),
                 payload, Bytes{0x89, 0x81}, Bytes(key1.begin(), key1.end()),
                 bytes_of("p")}));
  // Cut short: in the length, right after it, and in the payload.
  EXPECT_EQ(flip_masks(Bytes{0x82, 126, 0x01}), (Bytes{0x82, 0xFE, 0x01}));
  EXPECT_EQ(flip_masks(Bytes{0x82, 126, 0x01, 0x2C}),
            Bytes(masked.begin(), masked.begin() + 8));
  EXPECT_EQ(flip_masks(Bytes(unmasked.begin(), unmasked.begin() + 10)),
            Bytes(masked.begin(), masked.begin() + 14));
}

// ---------------------------------------------------------------------------
// Reader: errors

// Streams a peer may not send, as a server sends them, and what a client
// makes of them (the last event the error).
struct StreamCase {
  std::string name;
  Bytes input;
  std::vector<Got> events;
};

std::vector<StreamCase> refused_streams() {
  const ws::MaskKey key{1, 2, 3, 4};
  std::vector<StreamCase> cases = {
      {"rsv1 on binary", frame(0xC2, {}), {failed(error::bad_reserved_bits)}},
      {"rsv2 on text", frame(0xA1, {}), {failed(error::bad_reserved_bits)}},
      {"rsv3 on continuation",
       cat({frame(0x02, {1}), frame(0x90, {2})}),
       {failed(error::bad_reserved_bits)}},
      {"rsv1 on ping", frame(0xC9, {}), {failed(error::bad_reserved_bits)}},
      {"masked binary",
       frame(0x82, {7}, -1, key),
       {failed(error::bad_masked_frame)}},
      {"masked ping",
       frame(0x89, {}, -1, key),
       {failed(error::bad_masked_frame)}},
      {"fragmented ping",
       frame(0x09, {}),
       {failed(error::bad_control_fragment)}},
      {"fragmented close",
       frame(0x08, {}),
       {failed(error::bad_control_fragment)}},
      {"ping of 126 bytes",
       frame(0x89, filled(126)),
       {failed(error::bad_control_size)}},
      {"close of 126 bytes",
       frame(0x88, close_payload(1000, std::string(124, 'a'))),
       {failed(error::bad_control_size)}},
      {"pong with a 16-bit length of 5",
       frame(0x8A, filled(5), 2),
       {failed(error::bad_control_size)}},
      {"16-bit length of 125",
       frame(0x82, filled(125), 2),
       {failed(error::bad_size)}},
      {"16-bit length of 0", frame(0x82, {}, 2), {failed(error::bad_size)}},
      {"64-bit length of 65535",
       frame(0x82, filled(65535), 8),
       {failed(error::bad_size)}},
      {"64-bit length of 126",
       frame(0x82, filled(126), 8),
       {failed(error::bad_size)}},
      {"64-bit length with the top bit set",
       {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0},
       {failed(error::message_too_big)}},
      {"continuation with no message",
       frame(0x80, {1}),
       {failed(error::bad_continuation)}},
      {"continuation after a whole message",
       cat({frame(0x82, {1}), frame(0x80, {2})}),
       {binary({1}), failed(error::bad_continuation)}},
      {"binary inside a fragmented message",
       cat({frame(0x02, {1}), frame(0x82, {2})}),
       {failed(error::bad_data_frame)}},
      {"text inside a fragmented message, after a ping",
       cat({frame(0x01, bytes_of("a")), frame(0x89, {}), frame(0x01, {})}),
       {ping(""), failed(error::bad_data_frame)}},
      {"one frame over the bound",
       {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 1},
       {failed(error::message_too_big)}},
      {"fragments over the bound",
       cat({frame(0x02, filled(65535)), frame(0x80, {1, 2})}),
       {failed(error::message_too_big)}},
      {"text: byte that starts nothing",
       frame(0x81, {'a', 0xFF}),
       {failed(error::bad_frame_payload)}},
      {"text: overlong",
       frame(0x81, {0xC0, 0x80}),
       {failed(error::bad_frame_payload)}},
      {"text: surrogate",
       frame(0x81, {0xED, 0xA0, 0x80}),
       {failed(error::bad_frame_payload)}},
      {"text: above U+10FFFF",
       frame(0x81, {0xF4, 0x90, 0x80, 0x80}),
       {failed(error::bad_frame_payload)}},
      {"text: ends inside a character",
       frame(0x81, {'a', 0xE2, 0x82}),
       {failed(error::bad_frame_payload)}},
      {"text: bad byte in a later fragment",
       cat({frame(0x01, {0xE2, 0x82}), frame(0x80, {0x41})}),
       {failed(error::bad_frame_payload)}},
      {"text: fragments end inside a character",
       cat({frame(0x01, {'a'}), frame(0x80, {0xF0, 0x9F, 0x98})}),
       {failed(error::bad_frame_payload)}},
      {"close payload of one byte",
       frame(0x88, {0x03}),
       {failed(error::bad_close_size)}},
      {"close reason not UTF-8",
       frame(0x88, close_payload(1000, "a\xFF")),
       {failed(error::bad_close_payload)}},
      {"close reason cut inside a character",
       frame(0x88, close_payload(1000, "\xC3")),
       {failed(error::bad_close_payload)}},
      // Several faults at once: the one Beast's stream of the role names.
      {"reserved opcode, masked, rsv",
       frame(0xF3, {}, -1, key),
       {failed(error::bad_opcode)}},
      {"continuation with no message, rsv",
       frame(0xC0, {}),
       {failed(error::bad_continuation)}},
      {"fragmented ping of 126 bytes",
       frame(0x09, filled(126)),
       {failed(error::bad_control_fragment)}},
      {"masked with a non-minimal length",
       frame(0x82, {1}, 2, key),
       {failed(error::bad_masked_frame)}},
      {"close code checked before the reason",
       frame(0x88, close_payload(1005, "\xFF")),
       {failed(error::bad_close_code)}},
  };
  for (int op : {0x3, 0x4, 0x5, 0x6, 0x7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
    cases.push_back({"reserved opcode " + std::to_string(op),
                     frame(static_cast<std::uint8_t>(0x80 | op), {}),
                     {failed(error::bad_opcode)}});
  }
  for (std::uint16_t code : std::initializer_list<std::uint16_t>{
           0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2000, 2999}) {
    cases.push_back({"invalid close code " + std::to_string(code),
                     frame(0x88, close_payload(code)),
                     {failed(error::bad_close_code)}});
  }
  return cases;
}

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

// Unmasked frames from a client, alone and with other faults: the mask is
// checked after the opcode, the control frame rules and the reserved bits,
// before the length, as Beast's server checks it.
std::vector<StreamCase> unmasked_streams() {
  const auto masked = [](std::uint8_t first, const Bytes& payload) {
    return frame(first, payload, -1, ws::MaskKey{0xA0, 0x0B, 0xC0, 0x0D});
  };
  std::vector<StreamCase> cases = {
      {"unmasked binary",
       frame(0x82, {1}),
       {failed(error::bad_unmasked_frame)}},
      {"unmasked text",
       frame(0x81, bytes_of("a")),
       {failed(error::bad_unmasked_frame)}},
      {"unmasked empty binary",
       frame(0x82, {}),
       {failed(error::bad_unmasked_frame)}},
      {"unmasked ping", frame(0x89, {}), {failed(error::bad_unmasked_frame)}},
      {"unmasked pong", frame(0x8A, {}), {failed(error::bad_unmasked_frame)}},
      {"unmasked close",
       frame(0x88, close_payload(1000)),
       {failed(error::bad_unmasked_frame)}},
      {"unmasked continuation",
       cat({masked(0x02, {1}), frame(0x80, {2})}),
       {failed(error::bad_unmasked_frame)}},
      {"unmasked frame after a masked message",
       cat({masked(0x82, {1}), frame(0x82, {2})}),
       {binary({1}), failed(error::bad_unmasked_frame)}},
      {"unmasked, with a non-minimal length",
       frame(0x82, {1}, 2),
       {failed(error::bad_unmasked_frame)}},
      {"unmasked, over the bound",
       {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 1},
       {failed(error::bad_unmasked_frame)}},
      {"unmasked, rsv", frame(0xC2, {}), {failed(error::bad_reserved_bits)}},
      {"unmasked, reserved opcode",
       frame(0x83, {}),
       {failed(error::bad_opcode)}},
      {"unmasked fragmented ping",
       frame(0x09, {}),
       {failed(error::bad_control_fragment)}},
      {"unmasked ping of 126 bytes",
       frame(0x89, filled(126)),
       {failed(error::bad_control_size)}},
      {"unmasked continuation with no message",
       frame(0x80, {}),
       {failed(error::bad_continuation)}},
      {"unmasked binary inside a fragmented message",
       cat({masked(0x02, {1}), frame(0x82, {})}),
       {failed(error::bad_data_frame)}},
  };
  return cases;
}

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
    const std::vector<Got> expected{code < 5000
                                        ? closed(code, "why")
                                        : failed(error::bad_close_code)};
    EXPECT_EQ(feed_whole(MODES[0], close), expected);
    EXPECT_EQ(feed_whole(MODES[2], close), expected);
  }
}

TEST(Reader, ErrorsReadAsBeastsOwn) {
  const auto events = feed_whole(frame(0x88, {0x03}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(velmora_wsbridge::ws::ws_client_error(events[0].error).render(),
            "WebSocket protocol error: The WebSocket close frame payload size "
            "was invalid");
}

TEST(Reader, BoundIsConfigurable) {
  struct Case {
    Bytes input;
    std::size_t bound;
    std::vector<Got> events;
  };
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

std::vector<StreamCase> accepted_streams() {
  const Bytes big = filled(ws::DEFAULT_MAX_MESSAGE_BYTES);
  std::vector<StreamCase> cases = {
      {"empty binary", frame(0x82, {}), {binary({})}},
      {"empty text", frame(0x81, {}), {text("")}},
      {"text with every width of character",
       frame(0x81, bytes_of("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")),
       {text("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")}},
      {"125 bytes", frame(0x82, filled(125)), {binary(filled(125))}},
      {"126 bytes", frame(0x82, filled(126)), {binary(filled(126))}},
      {"65535 bytes", frame(0x82, filled(65535)), {binary(filled(65535))}},
      {"65536 bytes, the bound", frame(0x82, big), {binary(big)}},
      {"fragments",
       cat({frame(0x02, {1}), frame(0x00, {}), frame(0x00, {2, 3}),
            frame(0x80, {4})}),
       {binary({1, 2, 3, 4})}},
      {"fragments up to the bound",
       cat({frame(0x02, Bytes(big.begin(), big.begin() + 1000)),
            frame(0x80, Bytes(big.begin() + 1000, big.end()))}),
       {binary(big)}},
      {"text split inside a character, control frames between",
       cat({frame(0x01, {'x', 0xF0, 0x9F}), frame(0x89, bytes_of("p")),
            frame(0x8A, {}), frame(0x80, {0x98, 0x80})}),
       {ping("p"), pong(""), text("x\xF0\x9F\x98\x80")}},
      {"ping of 125 bytes",
       frame(0x89, filled(125)),
       {{EventKind::ping, filled(125), {}, {}}}},
      {"pong", frame(0x8A, bytes_of("tick")), {pong("tick")}},
      {"close without payload", frame(0x88, {}), {closed(std::nullopt)}},
      {"close with code and reason",
       frame(0x88, close_payload(1001, "going \xC3\xA9")),
       {closed(1001, "going \xC3\xA9")}},
      {"close with a reason of 123 bytes",
       frame(0x88, close_payload(4000, std::string(123, 'r'))),
       {closed(4000, std::string(123, 'r'))}},
  };
  for (std::uint16_t code : std::initializer_list<std::uint16_t>{
           1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
           3000, 3999, 4000, 4999}) {
    cases.push_back({"valid close code " + std::to_string(code),
                     frame(0x88, close_payload(code)),
                     {closed(code)}});
  }
  return cases;
}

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
    const std::size_t tail_size = mode.role == ws::Role::server ? 7 : 3;
    ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
    std::span<std::uint8_t> rest(input);
    EXPECT_EQ(copy(next_in(mode, reader, rest)), binary({7}));
    EXPECT_EQ(copy(next_in(mode, reader, rest)), closed(1000));
    EXPECT_TRUE(reader.finished());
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

// A stream with a message of each shape, control frames between fragments,
// characters split across fragments, and every length encoding.
Bytes mixed_stream() {
  return cat({frame(0x82, bytes_of("ab")), frame(0x01, bytes_of("h\xC3")),
              frame(0x89, bytes_of("are you there")),
              frame(0x00, {0xA9, 0xE2, 0x82}), frame(0x80, {0xAC, '!'}),
              frame(0x82, filled(126)), frame(0x8A, bytes_of("pong")),
              frame(0x82, {}), frame(0x02, filled(3, 9)), frame(0x80, {}),
              frame(0x81, bytes_of("last")),
              frame(0x88, close_payload(1000, "done"))});
}

std::vector<Got> mixed_events() {
  return {binary(bytes_of("ab")),
          ping("are you there"),
          text("h\xC3\xA9\xE2\x82\xAC!"),
          binary(filled(126)),
          pong("pong"),
          binary({}),
          binary(filled(3, 9)),
          text("last"),
          closed(1000, "done")};
}

TEST(Reader, GivesTheSameEventsWhereverTheInputIsCut) {
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    const Bytes input = as_sent(mode, mixed_stream());
    const std::vector<Got> expected = mixed_events();
    ASSERT_EQ(feed_whole(mode, mixed_stream()), expected);
    for (std::size_t a = 0; a <= input.size(); ++a) {
      for (std::size_t b = a; b <= input.size(); ++b) {
        ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
        const auto got = feed(mode, reader, input, {a, b});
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
    EXPECT_EQ(e.payload.data(), input.data() + 2 + key_bytes);
    EXPECT_EQ(Bytes(e.payload.begin(), e.payload.end()), (Bytes{1, 2, 3}));
    e = next_in(mode, reader, rest);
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
    Bytes second(first.begin() + 100, first.end());
    first.resize(100);
    ws::Reader split(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
    std::span<std::uint8_t> piece(first);
    EXPECT_EQ(next_in(mode, split, piece).kind, EventKind::need_more);
    std::fill(first.begin(), first.end(), 0);
    piece = second;
    e = next_in(mode, split, piece);
    EXPECT_TRUE(e.assembled);
    EXPECT_EQ(Bytes(e.payload.begin(), e.payload.end()), filled(300));
  }
}

TEST(Reader, TellsWhenTheStreamWouldBeCutShort) {
  const Bytes message = frame(0x82, filled(200));  // 4-byte header
  struct Case {
    const char* name;
    Bytes input;
    bool mid_message;
  };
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
      const Bytes input = as_sent(mode, whole);
      for (std::size_t size = 1; size < input.size();
           size += size < 20 ? 1 : 4099) {
        ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, mode.role);
        (void)feed(mode, reader, std::span(input).first(size));
        EXPECT_TRUE(reader.mid_message()) << input.size() << " cut to " << size;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Writer

// The payload unmasked with the key byte by byte: the reference for the
// word-wise masking.
Bytes xor_reference(std::span<const std::uint8_t> data, ws::MaskKey key,
                    std::size_t offset) {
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
  for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (std::size_t n : {127u, 255u, 1023u, 4095u, 4096u, 4097u, 4098u, 4200u}) {
    lengths.push_back(n);
  }
  for (std::size_t n : lengths) {
    for (std::size_t start : {0u, 1u, 3u, 7u}) {
      for (std::size_t offset : {0u, 1u, 2u, 3u, 6u}) {
        SCOPED_TRACE(testing::Message() << n << " bytes at +" << start
                                        << ", key offset " << offset);
        const auto in = std::span(source).subspan(start, n);
        const Bytes expected = xor_reference(in, key, offset);

        Bytes copied(n + 1, 0xEE);
        ws::mask_copy(in, copied, key, offset);
        ASSERT_EQ(Bytes(copied.begin(), copied.end() - 1), expected);
        ASSERT_EQ(copied.back(), 0xEE);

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
  for (std::size_t i = 0; i < draws; ++i) seen.insert(keys.next());
  // 2000 draws from 2^32 keys repeat one with a chance of about 1 in 2000.
  EXPECT_GE(seen.size(), draws - 1);
  std::size_t shared = 0;
  for (std::size_t i = 0; i < 300; ++i) shared += seen.count(other.next());
  EXPECT_LE(shared, 1u);
}

// ---------------------------------------------------------------------------
// Against Beast's own server

// A client on a raw TCP socket: the upgrade through Beast's HTTP code, then
// frames written with the writer and read with the reader. Every operation
// is bounded and throws on failure or timeout.
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& authority,
            std::size_t max_message = ws::DEFAULT_MAX_MESSAGE_BYTES)
      : reader_(max_message) {
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    run("connect", [&](auto handler) {
      socket_.async_connect(server, std::move(handler));
    });
    http::request<http::empty_body> request(http::verb::get, "/", 11);
    request.set(http::field::host, authority);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    run("write upgrade", [&](auto handler) {
      http::async_write(socket_, request, std::move(handler));
    });
    beast::flat_buffer buffer;
    http::response<http::empty_body> response;
    run("read upgrade answer", [&](auto handler) {
      http::async_read(socket_, buffer, response, std::move(handler));
    });
    if (response.result() != http::status::switching_protocols) {
      throw std::runtime_error("upgrade refused");
    }
    // Frames that came with the answer are the reader's.
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    parse(std::span(data, buffer.size()));
  }

  void write(std::span<const std::uint8_t> bytes) {
    run("write", [&](auto handler) {
      asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                       std::move(handler));
    });
  }

  // Frames `payload` as one message of `pieces` frames, each with a key of
  // its own, appended to `out`.
  void append_message(Bytes& out, ws::Opcode opcode,
                      std::span<const std::uint8_t> payload,
                      std::size_t pieces = 1) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t n =
          i + 1 == pieces ? payload.size() - at : payload.size() / pieces;
      const auto piece = payload.subspan(at, n);
      const std::size_t old = out.size();
      out.resize(old + ws::header_size(n) + n);
      (void)ws::write_frame(std::span(out).subspan(old),
                            i == 0 ? opcode : ws::Opcode::continuation,
                            i + 1 == pieces, piece, keys_.next());
      at += n;
    }
  }

  [[nodiscard]] ws::MaskKey key() { return keys_.next(); }

  // The next event, reading as much as needed; nullopt at the end of the
  // stream.
  std::optional<Got> next() {
    while (queue_.empty()) {
      if (reader_.finished() || eof_) return std::nullopt;
      auto [ec, n] = run_unchecked([&](auto handler) {
        socket_.async_read_some(asio::buffer(buffer_), std::move(handler));
      });
      if (ec == asio::error::eof) {
        eof_ = true;
        return std::nullopt;
      }
      if (ec) throw std::runtime_error("read: " + ec.message());
      parse(std::span(buffer_.data(), n));
    }
    Got g = std::move(queue_.front());
    queue_.pop_front();
    return g;
  }

  Got expect_next() {
    auto g = next();
    if (!g) throw std::runtime_error("stream ended");
    return *g;
  }

  // Waits for the server to end the stream (bytes on the way are dropped),
  // then closes the socket: the client's part after a closing handshake.
  void await_end() {
    while (!eof_) {
      auto [ec, n] = run_unchecked([&](auto handler) {
        socket_.async_read_some(asio::buffer(buffer_), std::move(handler));
      });
      (void)n;
      if (ec == asio::error::eof)
        eof_ = true;
      else if (ec)
        throw std::runtime_error("read: " + ec.message());
    }
    socket_.close();
  }

  [[nodiscard]] const ws::Reader& reader() const { return reader_; }

 private:
  void parse(std::span<const std::uint8_t> input) {
    for (;;) {
      ws::Event e = reader_.next(input);
      if (e.kind == EventKind::need_more) return;
      queue_.push_back(copy(e));
    }
  }

  template <class Start>
  std::pair<boost::system::error_code, std::size_t> run_unchecked(
      Start&& start) {
    std::optional<std::pair<boost::system::error_code, std::size_t>> result;
    struct Handler {
      decltype(result)* out;
      void operator()(boost::system::error_code ec) { out->emplace(ec, 0); }
      void operator()(boost::system::error_code ec, std::size_t n) {
        out->emplace(ec, n);
      }
    };
    std::forward<Start>(start)(Handler{&result});
    io_.restart();
    io_.run_for(10s);
    if (!result) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      io_.restart();
      io_.run_for(1s);
      throw std::runtime_error("client operation timed out");
    }
    return *result;
  }

  template <class Start>
  void run(const char* what, Start&& start) {
    auto [ec, n] = run_unchecked(std::forward<Start>(start));
    (void)n;
    if (ec) throw std::runtime_error(std::string(what) + ": " + ec.message());
  }

  asio::io_context io_;
  tcp::socket socket_{io_};
  ws::Reader reader_;
  ws::MaskKeySource keys_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
  std::deque<Got> queue_;
  bool eof_ = false;
};

std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Text whose characters of 1 to 4 bytes fall across Beast's 4096-byte
// fragments.
std::string long_text() {
  std::string out;
  while (out.size() < 10000) out += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  return out;
}

TEST(AgainstBeast, ExchangesMessagesControlFramesAndTheClose) {
  const Bytes hello = bytes_of(R"({"v":1,"host":"h","login_port":1})");
  const std::vector<Bytes> sent = {filled(2),    filled(125),   filled(126),
                                   filled(4098), filled(65535), filled(65536)};
  const Bytes fragmented_sent = filled(9000, 7);
  const Bytes fragmented_back = filled(5000, 1);
  const std::string text_back = long_text();

  boost::system::error_code server_close;
  std::vector<velmora_test::WsMessage> got_by_server;
  ScriptedBridge bridge([&](BridgeConn& conn) {
    for (std::size_t i = 0; i < sent.size() + 2; ++i) {
      got_by_server.push_back(conn.read_message());
    }
    conn.send_binary(filled(2));
    conn.send_text(text_back);  // fragmented by Beast's auto_fragment
    conn.send_binary_fragmented(fragmented_back, 4);
    conn.send_ping("are you there");
    // The client answers the ping, then sends one more message.
    got_by_server.push_back(conn.read_message());
    server_close = conn.close(websocket::close_code::going_away, "bye");
  });

  RawClient client(bridge.port(), bridge.authority());
  // All of the client's messages in one write, as the relay batches them.
  Bytes batch;
  client.append_message(batch, ws::Opcode::text, hello);
  for (const auto& m : sent)
    client.append_message(batch, ws::Opcode::binary, m);
  client.append_message(batch, ws::Opcode::binary, fragmented_sent, 3);
  client.write(batch);

  EXPECT_EQ(client.expect_next(), binary(filled(2)));
  EXPECT_EQ(client.expect_next(), text(text_back));
  EXPECT_EQ(client.expect_next(), binary(fragmented_back));
  const Got ping_event = client.expect_next();
  EXPECT_EQ(ping_event, ping("are you there"));
  const auto pong_frame = ws::make_pong(ping_event.payload, client.key());
  Bytes after;
  client.append_message(after, ws::Opcode::binary, as_span("after pong"));
  client.write(pong_frame.bytes());
  client.write(after);

  const Got close_event = client.expect_next();
  EXPECT_EQ(close_event, closed(1001, "bye"));
  // The close is answered with the server's code, as RFC 6455 section 5.5.1
  // suggests; the server then ends the connection.
  const auto answer = ws::make_close(close_event.close_code, {}, client.key());
  client.write(answer.bytes());
  EXPECT_EQ(client.next(), std::nullopt);
  client.await_end();
  EXPECT_FALSE(client.reader().mid_message());

  ASSERT_EQ(bridge.join(), "");
  EXPECT_FALSE(server_close) << server_close.message();
  ASSERT_EQ(got_by_server.size(), sent.size() + 3);
  EXPECT_EQ(got_by_server[0].kind, WsKind::text);
  EXPECT_EQ(got_by_server[0].bytes, hello);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got_by_server[1 + i].kind, WsKind::binary) << i;
    EXPECT_EQ(got_by_server[1 + i].bytes, sent[i]) << i;
  }
  EXPECT_EQ(got_by_server[sent.size() + 1].bytes, fragmented_sent);
  EXPECT_EQ(got_by_server.back().bytes, bytes_of("after pong"));
  const auto controls = bridge.controls();
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls[0].kind, WsKind::pong);
  EXPECT_EQ(controls[0].text(), "are you there");
}

TEST(AgainstBeast, RefusesAMessageOverTheBound) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.send_binary(filled(100));
    conn.send_binary(filled(70000));  // 4096-byte fragments
    conn.drop();
  });
  RawClient client(bridge.port(), bridge.authority());
  EXPECT_EQ(client.expect_next(), binary(filled(100)));
  const Got refused = client.expect_next();
  EXPECT_EQ(refused, failed(error::message_too_big));
  EXPECT_EQ(velmora_wsbridge::ws::ws_client_error(refused.error).render(),
            "WebSocket protocol error: The WebSocket message exceeded the "
            "locally configured limit");
  EXPECT_EQ(client.next(), std::nullopt);
  EXPECT_EQ(bridge.join(), "");
}

TEST(AgainstBeast, ATruncatedMessageIsSeenAsOne) {
  // A first fragment and half of the next header, then the end of the
  // stream.
  const Bytes header_and_some =
      cat({frame(0x02, filled(4096)), Bytes{0x80, 126, 0x10}});
  ScriptedBridge bridge([&](BridgeConn& conn) {
    conn.write_raw(header_and_some);
    conn.drop();
  });
  RawClient client(bridge.port(), bridge.authority());
  EXPECT_EQ(client.next(), std::nullopt);
  EXPECT_TRUE(client.reader().mid_message());
  EXPECT_EQ(bridge.join(), "");
}

// ---------------------------------------------------------------------------
// The server role against Beast's own client, and Beast's server as the
// reference for what the server role refuses

using token = asio::as_tuple_t<asio::use_awaitable_t<>>;

// A loopback TCP connection upgraded by Beast at both ends; a test goes on
// with Beast at one end and the raw socket (next_layer()) at the other. The
// parts of a test run as coroutines on one loop, bounded by `run`.
class Upgraded {
 public:
  using Part = std::function<asio::awaitable<void>()>;

  Upgraded() {
    tcp::acceptor acceptor(io_,
                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint endpoint = acceptor.local_endpoint();
    const std::string host = "127.0.0.1:" + std::to_string(endpoint.port());
    const std::string failure = run({
        [&]() -> asio::awaitable<void> {
          co_await acceptor.async_accept(server.next_layer(),
                                         asio::use_awaitable);
          co_await server.async_accept(asio::use_awaitable);
        },
        [&]() -> asio::awaitable<void> {
          co_await client.next_layer().async_connect(endpoint,
                                                     asio::use_awaitable);
          co_await client.async_handshake(host, "/", asio::use_awaitable);
        },
    });
    if (!failure.empty()) throw std::runtime_error("upgrade: " + failure);
  }

  // Runs `parts` until every one has ended, at most 10 s; gives the first
  // failure's text ("timed out" when time ran out: both sockets are then
  // closed, so that every operation ends), empty when all ended well.
  std::string run(std::vector<Part> parts) {
    ended_ = 0;
    failure_.clear();
    for (auto& part : parts) {
      asio::co_spawn(io_, std::move(part), [this](std::exception_ptr e) {
        ++ended_;
        if (!e || !failure_.empty()) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          failure_ = ex.what();
        }
      });
    }
    io_.restart();
    io_.run_for(10s);
    if (ended_ < parts.size()) {
      boost::system::error_code ignored;
      client.next_layer().close(ignored);
      server.next_layer().close(ignored);
      io_.restart();
      io_.run_for(2s);
      if (failure_.empty()) failure_ = "timed out";
    }
    return failure_;
  }

 private:
  asio::io_context io_;
  std::size_t ended_ = 0;
  std::string failure_;

 public:
  websocket::stream<tcp::socket> client{io_};
  websocket::stream<tcp::socket> server{io_};
};

// The ping and pong payloads a Beast stream's control callback sees, in
// order, into `seen`.
void record_controls(websocket::stream<tcp::socket>& stream,
                     std::vector<Got>& seen) {
  stream.control_callback(
      [&seen](websocket::frame_type kind, beast::string_view payload) {
        const std::string_view text(payload.data(), payload.size());
        if (kind == websocket::frame_type::ping) seen.push_back(ping(text));
        if (kind == websocket::frame_type::pong) seen.push_back(pong(text));
      });
}

// Reads whole messages with `stream` into `seen` until the close (its code
// and reason), an error, or the end of the stream (nothing recorded).
asio::awaitable<void> read_with_beast(websocket::stream<tcp::socket>& stream,
                                     std::vector<Got>& seen) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await stream.async_read(buffer, token{});
    if (!ec) {
      const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
      const Bytes bytes(data, data + n);
      seen.push_back(stream.got_text() ? Got{EventKind::text, bytes, {}, {}}
                                       : binary(bytes));
      continue;
    }
    if (ec == websocket::error::closed) {
      const auto& reason = stream.reason();
      seen.push_back(
          closed(reason.code == websocket::close_code::none
                     ? std::nullopt
                     : std::optional<std::uint16_t>(reason.code),
                 std::string_view(reason.reason.data(), reason.reason.size())));
    } else if (ec != asio::error::eof) {
      seen.push_back({EventKind::error, {}, {}, ec});
    }
    co_return;
  }
}

// Writes a control frame on a raw socket.
asio::awaitable<void> write_control(tcp::socket& socket,
                                   ws::ControlFrame frame) {
  co_await asio::async_write(socket,
                            asio::buffer(frame.storage.data(), frame.size),
                            asio::use_awaitable);
}

TEST(AgainstBeast, ServerRoleReadsWhatBeastsClientWrites) {
  Upgraded peer;
  // Messages over 100 bytes go out as several frames of at most 100.
  peer.client.auto_fragment(true);
  peer.client.write_buffer_bytes(100);
  struct Message {
    bool text;
    Bytes bytes;
  };
  std::vector<Message> messages = {{true, bytes_of("hello")},
                                   {true, bytes_of(long_text())}};
  for (std::size_t size :
       {0u, 1u, 100u, 101u, 125u, 126u, 4098u, 65535u, 65536u}) {
    messages.push_back({false, filled(size, static_cast<std::uint8_t>(size))});
  }
  std::vector<Got> expected;
  for (const auto& m : messages) {
    expected.push_back(m.text ? Got{EventKind::text, m.bytes, {}, {}}
                              : binary(m.bytes));
  }
  expected.push_back(ping("are you there"));
  expected.push_back(pong("unasked"));
  expected.push_back(closed(4000, "done \xC3\xA9"));

  Bytes raw;  // everything the client sent after the upgrade
  std::vector<Got> live;
  boost::system::error_code close_result = asio::error::in_progress;
  const std::string failure = peer.run({
      [&]() -> asio::awaitable<void> {
        for (const auto& m : messages) {
          peer.client.text(m.text);
          co_await peer.client.async_write(asio::buffer(m.bytes),
                                           asio::use_awaitable);
        }
        co_await peer.client.async_ping("are you there", asio::use_awaitable);
        co_await peer.client.async_pong("unasked", asio::use_awaitable);
        // Beast's close waits for the server's: the unmasked writer's.
        auto [ec] = co_await peer.client.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(4000),
                                    "done \xC3\xA9"),
            token{});
        close_result = ec;
      },
      [&]() -> asio::awaitable<void> {
        tcp::socket& socket = peer.server.next_layer();
        ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
          auto [ec, n] =
              co_await socket.async_read_some(asio::buffer(buffer), token{});
          if (ec) break;  // the client's end of the stream, after the close
          raw.insert(raw.end(), buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(n));
          std::span<std::uint8_t> input(buffer.data(), n);
          for (;;) {
            const ws::Event e = reader.next(input);
            if (e.kind == EventKind::need_more) break;
            live.push_back(copy(e));
            if (e.kind == EventKind::ping) {
              co_await write_control(socket, ws::make_pong(e.payload));
            } else if (e.kind == EventKind::close) {
              co_await write_control(socket, ws::make_close(e.close_code, {}));
              // The server ends TCP first (RFC 6455, section 7.1.1).
              boost::system::error_code ignored;
              socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
          }
        }
      },
  });
  ASSERT_EQ(failure, "");
  EXPECT_FALSE(close_result) << close_result.message();
  EXPECT_EQ(live, expected);

  // The same bytes again, in pieces of every size that matters: inside a
  // header, a key, a 100-byte fragment, a read.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 100u, 106u, 4096u}) {
    SCOPED_TRACE(piece);
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < raw.size(); at += piece) {
      cuts.push_back(at);
    }
    ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
    EXPECT_EQ(feed(MODES[2], reader, raw, cuts), expected);
  }
  // Read whole, a message of more than one frame is assembled and one of a
  // single frame is a view: Beast did fragment what it was told to.
  Bytes whole = raw;
  ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
  std::span<std::uint8_t> rest(whole);
  for (const auto& m : messages) {
    const ws::Event e = reader.next(rest);
    EXPECT_EQ(e.assembled, m.bytes.size() > 100) << m.bytes.size();
  }
}

TEST(AgainstBeast, BeastsClientReadsWhatTheServerWriterWrites) {
  Upgraded peer;
  Bytes out;
  const auto append = [&out](ws::Opcode opcode, bool fin,
                             std::span<const std::uint8_t> payload) {
    const std::size_t at = out.size();
    out.resize(at + ws::unmasked_header_size(payload.size()));
    (void)ws::write_unmasked_header(std::span(out).subspan(at), opcode, fin,
                                    payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
  };
  const auto append_control = [&out](const ws::ControlFrame& frame) {
    out.insert(out.end(), frame.bytes().begin(), frame.bytes().end());
  };
  std::vector<Got> expected;

  append(ws::Opcode::text, true, as_span("hello"));
  expected.push_back(text("hello"));
  for (std::size_t size : {0u, 1u, 125u, 126u, 4098u, 65535u, 65536u}) {
    const Bytes payload = filled(size, static_cast<std::uint8_t>(size));
    append(ws::Opcode::binary, true, payload);
    expected.push_back(binary(payload));
  }
  append(ws::Opcode::binary, false, filled(10));
  append(ws::Opcode::continuation, false, {});
  append(ws::Opcode::continuation, true, filled(20, 1));
  expected.push_back(binary(cat({filled(10), filled(20, 1)})));
  // A character split between fragments, a pong between them.
  append(ws::Opcode::text, false, as_span("a\xE2\x82"));
  append_control(ws::make_pong(as_span("tick")));
  append(ws::Opcode::continuation, true, as_span("\xAC!"));
  expected.push_back(pong("tick"));
  expected.push_back(text("a\xE2\x82\xAC!"));
  // Beast's client answers the ping; the server-role reader sees the pong.
  append(ws::Opcode::ping, true, as_span("are you there"));
  expected.push_back(ping("are you there"));
  // The reason is cut before the character that would not fit whole.
  const std::string straddling = std::string(121, 'a') + "\xE2\x82\xAC";
  append_control(ws::make_close(4001, straddling));
  expected.push_back(closed(4001, std::string(121, 'a')));

  std::vector<Got> seen_by_beast;
  record_controls(peer.client, seen_by_beast);
  std::vector<Got> seen_by_server;
  const std::string failure = peer.run({
      [&]() -> asio::awaitable<void> {
        co_await read_with_beast(peer.client, seen_by_beast);
      },
      [&]() -> asio::awaitable<void> {
        tcp::socket& socket = peer.server.next_layer();
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
        std::array<std::uint8_t, 512> buffer{};
        for (;;) {
          auto [ec, n] =
              co_await socket.async_read_some(asio::buffer(buffer), token{});
          if (ec) break;
          std::span<std::uint8_t> input(buffer.data(), n);
          for (;;) {
            const ws::Event e = reader.next(input);
            if (e.kind == EventKind::need_more) break;
            seen_by_server.push_back(copy(e));
            if (reader.finished()) {
              boost::system::error_code ignored;
              socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
          }
        }
      },
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(seen_by_beast, expected);
  ASSERT_EQ(seen_by_server.size(), 2u);
  EXPECT_EQ(seen_by_server[0], pong("are you there"));
  EXPECT_EQ(seen_by_server[1].kind, EventKind::close);
  EXPECT_EQ(seen_by_server[1].close_code, 4001);
}

// What Beast's server makes of `input` from a client that then ends its side
// of TCP: the messages its reads give, the pings and pongs its control
// callback sees, and the close or error that ends the reads.
std::vector<Got> read_by_beasts_server(std::span<const std::uint8_t> input) {
  Upgraded peer;
  peer.server.read_message_max(ws::DEFAULT_MAX_MESSAGE_BYTES);
  std::vector<Got> seen;
  record_controls(peer.server, seen);
  const std::string failure = peer.run({
      [&]() -> asio::awaitable<void> {
        tcp::socket& socket = peer.client.next_layer();
        // Beast's server may refuse and close before it has read it all.
        auto [ec, n] = co_await asio::async_write(
            socket, asio::buffer(input.data(), input.size()), token{});
        (void)ec;
        (void)n;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      },
      [&]() -> asio::awaitable<void> {
        co_await read_with_beast(peer.server, seen);
      },
  });
  EXPECT_EQ(failure, "");
  return seen;
}

TEST(AgainstBeast, ServerRoleRefusesAndAcceptsWhatBeastsServerDoes) {
  // Every table stream as a client sends it; Beast's server bounded as the
  // reader is. Close codes from 5000 on are the one difference (Beast's
  // server takes them), tested on their own above.
  std::vector<StreamCase> cases = refused_streams();
  for (auto& c : accepted_streams()) cases.push_back(std::move(c));
  std::vector<Bytes> inputs;
  for (const auto& c : cases) inputs.push_back(flip_masks(c.input));
  for (const auto& c : unmasked_streams()) {
    cases.push_back(c);
    inputs.push_back(c.input);
  }
  inputs.push_back(flip_masks(mixed_stream()));
  cases.push_back({"mixed stream", {}, {}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
    EXPECT_EQ(feed(MODES[2], reader, inputs[i]),
              read_by_beasts_server(inputs[i]));
  }
}

}  // namespace
