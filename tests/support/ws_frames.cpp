/*
 * Builds WebSocket frames byte by byte, runs a ws::Reader over them and collects the events it
 * gives as comparable Got values. The stream tables pair input bytes with expected events. Those
 * of refused_streams and accepted_streams are written as a client-role reader meets them, without
 * masks; for the server role as_sent turns the masks round and as_seen adapts the expected error.
 * The feed functions cut a stream into pieces, so that one case can be tried at different split
 * points and through either overload of Reader::next.
 */
#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace velmora_test::ws_frames {

namespace ws = velmora_wsbridge::ws;
using ws::EventKind;
using error = boost::beast::websocket::error;

// Makes a repeatable pattern in which misplaced bytes show up: filled(3, 9) is 9, 40, 71. The i >>
// 8 term matters for long payloads, because i * 31 alone repeats every 256 bytes; with it, byte
// 256 is seed + 1 and differs from byte 0.
Bytes filled(std::size_t size, std::uint8_t seed) {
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

// Encodes one frame. `first` is the whole first byte, with the final bit, the reserved bits and
// the opcode, so invalid combinations can be written too: 0x82 is a final binary frame, 0x02 the
// start of a fragmented one. A negative length_bytes picks the shortest length form, while 0, 2 or
// 8 forces one. For example, frame(0x82, {1}, 2) gives 82 7E 00 01 01, a length that should have
// fitted in the second byte.
Bytes frame(std::uint8_t first, const Bytes& payload, int length_bytes,
            std::optional<ws::MaskKey> key) {
  const std::uint64_t n = payload.size();
  if (length_bytes < 0) length_bytes = n <= 125 ? 0 : n <= 0xFFFF ? 2 : 8;
  const std::uint8_t mask_bit = key ? 0x80 : 0x00;
  Bytes out{first};
  if (length_bytes == 0) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else {
    // The marker 126 announces a 16-bit length and 127 a 64-bit one; the top bit of the same byte
    // says whether a key follows.
    out.push_back(
        static_cast<std::uint8_t>(mask_bit | (length_bytes == 2 ? 126 : 127)));
    // The length goes out with its highest byte first: 126 in two bytes is 00 7E.
    for (int i = length_bytes - 1; i >= 0; --i) {
      out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
  }
  if (key) out.insert(out.end(), key->begin(), key->end());
  // Masking is an XOR with the key byte at i % 4; without a key the XOR with 0 leaves the payload
  // as it is.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(
        static_cast<std::uint8_t>(payload[i] ^ (key ? (*key)[i % 4] : 0)));
  }
  return out;
}

// The code comes first, high byte before low, so 1000 (0x03E8) becomes 03 E8. Any code and any
// reason bytes are taken, including invalid ones. The two code bytes count towards the 125 that a
// control frame may carry, which leaves 123 for the reason.
Bytes close_payload(std::uint16_t code, std::string_view reason) {
  return cat(
      {{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)},
       bytes_of(reason)});
}

std::ostream& operator<<(std::ostream& os, const Got& g) {
  // Indexed by the numeric value of the kind, so the order here must follow that of EventKind.
  static constexpr const char* names[] = {
      "need_more", "text", "binary", "ping", "pong", "close", "error"};
  os << names[static_cast<int>(g.kind)] << " (" << g.payload.size() << " bytes";
  if (g.close_code) os << ", code " << *g.close_code;
  if (g.error) os << ", " << g.error.message();
  return os << ")";
}

// Copies the payload into bytes of its own, so that a collected event stays comparable after the
// reader has moved on and the input buffer is gone.
Got copy(const ws::Event& e) {
  return {e.kind, Bytes(e.payload.begin(), e.payload.end()), e.close_code,
          e.error};
}

Got text(std::string_view t) { return {EventKind::text, bytes_of(t), {}, {}}; }
Got binary(Bytes b) { return {EventKind::binary, std::move(b), {}, {}}; }
Got ping(std::string_view p) { return {EventKind::ping, bytes_of(p), {}, {}}; }
Got pong(std::string_view p) { return {EventKind::pong, bytes_of(p), {}, {}}; }
Got closed(std::optional<std::uint16_t> code, std::string_view reason) {
  return {EventKind::close, bytes_of(reason), code, {}};
}
Got failed(error e) { return {EventKind::error, {}, {}, make_error_code(e)}; }

// Gives a fixed key per frame position, so a failing run can be repeated. Frame 0 gets 37 C5 5A 81
// and frame 1, with k = 4, gets 3B C1 5E 85; a reader that kept the previous frame's key would
// produce wrong bytes. k wraps at 256, so the keys repeat after 64 frames.
ws::MaskKey key_for(std::size_t frame_index) {
  const auto k = static_cast<std::uint8_t>(frame_index * 4);
  return {
      static_cast<std::uint8_t>(0x37 + k), static_cast<std::uint8_t>(0xC5 - k),
      static_cast<std::uint8_t>(0x5A ^ k), static_cast<std::uint8_t>(0x81 | k)};
}

// Walks the stream frame by frame, giving a key to frames that have none and removing it from
// those that do. With index 0, 82 01 07 becomes 82 81 37 C5 5A 81 30. Sizes change by four bytes a
// frame, so cut positions must be chosen on the result. With clear_payloads, a frame that gains a
// key keeps its payload bytes unmasked. A stream that ends inside a frame is converted as far as
// it goes.
Bytes flip_masks(std::span<const std::uint8_t> in,
                 bool clear_payloads) {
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
    // Collects the extended length, highest byte first, while copying its bytes unchanged; a
    // non-minimal length therefore stays non-minimal.
    for (; length_bytes < extended && at < in.size(); ++length_bytes) {
      length = (length << 8) | in[at];
      out.push_back(in[at++]);
    }
    if (length_bytes < extended) break;
    // The index counts masked frames as well. For a masked frame this value is replaced by the key
    // read from the stream, which then undoes its mask.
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
    // The announced length can exceed what follows, as in the cases that consist of a header
    // alone. Comparing in 64 bits keeps a huge length intact until it has been limited to the
    // bytes present.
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

// Expects a stream in its client-role form. A server-role reader takes frames from clients, which
// must be masked, hence the flip.
Bytes as_sent(const Mode& mode, std::span<const std::uint8_t> stream) {
  if (mode.role == ws::Role::server) return flip_masks(stream);
  return Bytes(stream.begin(), stream.end());
}

// The flip in as_sent turns a wrongly masked frame into a wrongly unmasked one, so that expected
// error is swapped for its counterpart. The other events are the same for both roles.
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

// Calls the overload of next that the mode asks for. The read-only one advances a separate view,
// so input is then shortened to the same remaining tail; otherwise the next call would read the
// same bytes again.
ws::Event next_in(const Mode& mode, ws::Reader& reader,
                  std::span<std::uint8_t>& input) {
  if (mode.writable) return reader.next(input);
  std::span<const std::uint8_t> view(input);
  const ws::Event e = reader.next(view);
  input = input.last(view.size());
  return e;
}

// The cuts are offsets into input, in ascending order and not beyond its end, since each piece
// runs from the previous cut to the next. With 5 bytes and cuts {1, 3} the pieces hold bytes 0, 1
// to 2 and 3 to 4. Events are gathered over all pieces in one list.
std::vector<Got> feed_in_place(const Mode& mode, ws::Reader& reader,
                               std::span<std::uint8_t> input,
                               const std::vector<std::size_t>& cuts) {
  std::vector<Got> events;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    auto piece = input.subspan(from, end - from);
    // One piece can hold several frames, so the reader is asked until it wants more input. That
    // answer is the way out of the loop, also after a close or an error.
    for (;;) {
      ws::Event e = next_in(mode, reader, piece);
      if (e.kind == EventKind::need_more) break;
      events.push_back(copy(e));
    }
    // A reader that wants more must have taken the whole piece, as the rest is not offered again.
    // A finished reader is exempt and may leave bytes behind.
    if (!reader.finished()) {
      EXPECT_TRUE(piece.empty());
    }
    from = end;
  }
  return events;
}

// Works on a copy, because a writable mode hands the reader a mutable span and the caller's bytes
// are const. The input must already have the form that the reader's role expects; as_sent is not
// applied here.
std::vector<Got> feed(const Mode& mode, ws::Reader& reader,
                      std::span<const std::uint8_t> input,
                      const std::vector<std::size_t>& cuts) {
  Bytes bytes(input.begin(), input.end());
  return feed_in_place(mode, reader, bytes, cuts);
}

std::vector<Got> feed(ws::Reader& reader, std::span<const std::uint8_t> input,
                      const std::vector<std::size_t>& cuts) {
  return feed(MODES[0], reader, input, cuts);
}

// Uses a fresh reader and converts the stream with as_sent, but returns the events as they come. A
// caller comparing them with a table passes the expected ones through as_seen.
std::vector<Got> feed_whole(
    const Mode& mode, std::span<const std::uint8_t> stream,
    std::size_t max_message) {
  ws::Reader reader(max_message, mode.role);
  return feed(mode, reader, as_sent(mode, stream));
}

std::vector<Got> feed_whole(
    std::span<const std::uint8_t> input,
    std::size_t max_message) {
  return feed_whole(MODES[0], input, max_message);
}

// Gives the cuts that make feed deliver one byte at a time: size 4 gives 1, 2, 3. Sizes 0 and 1
// give no cuts.
std::vector<std::size_t> every_byte_of(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

// Streams that must end in an error, together with the events that come before it. A message
// completed earlier is still expected, as in the continuation after a whole message, while an
// unfinished one yields nothing.
std::vector<StreamCase> refused_streams() {
  const ws::MaskKey key{1, 2, 3, 4};
  // The size cases sit right beside a limit: 124 reason bytes and the code make 126, and both
  // streams over the bound come to 65537 bytes against 65536. The single-frame one is a bare
  // header, so the length alone must cause the refusal. A control frame with a non-minimal length
  // expects bad_control_size, not bad_size.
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
  // The final bit is set and the payload empty, so the opcode is the one thing wrong: 0xB gives 8B
  // 00.
  for (int op : {0x3, 0x4, 0x5, 0x6, 0x7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
    cases.push_back({"reserved opcode " + std::to_string(op),
                     frame(static_cast<std::uint8_t>(0x80 | op), {}),
                     {failed(error::bad_opcode)}});
  }
  // These lie at the edges of the valid ranges; their neighbours 1003, 1007, 1013 and 3000 are in
  // accepted_streams.
  for (std::uint16_t code : std::initializer_list<std::uint16_t>{
           0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2000, 2999}) {
    cases.push_back({"invalid close code " + std::to_string(code),
                     frame(0x88, close_payload(code)),
                     {failed(error::bad_close_code)}});
  }
  return cases;
}

// Streams for a server-role reader, already in the form it receives. They must not go through
// as_sent, which would add the very masks whose absence is tested. The expected errors also fix an
// order: reserved bits, opcode, control frame and continuation faults are named before the missing
// mask, and the missing mask before a non-minimal or too large length.
std::vector<StreamCase> unmasked_streams() {
  // Makes the valid frames that bring the reader into the needed state, such as an open fragmented
  // message, before the unmasked one arrives.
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

// Streams that must pass without an error. The payload sizes 125, 126, 65535 and 65536 stand on
// both sides of each change of length form. Control frames inside a fragmented message are
// expected before that message, because it is complete only with its last fragment.
std::vector<StreamCase> accepted_streams() {
  // As large as the default bound allows, so it must pass both as one frame and split into 1000
  // bytes and the rest.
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
  // Both ends of the ranges are here: 1003 and 1007 around the refused 1004 to 1006, 1013 as the
  // last before 1014, then 3000 and 4999.
  for (std::uint16_t code : std::initializer_list<std::uint16_t>{
           1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
           3000, 3999, 4000, 4999}) {
    cases.push_back({"valid close code " + std::to_string(code),
                     frame(0x88, close_payload(code)),
                     {closed(code)}});
  }
  return cases;
}

// One connection's worth of traffic for trying out cuts. The text message has two characters split
// over its three fragments, C3 | A9 and E2 82 | AC, with a ping after the first. A binary message
// ends with an empty final fragment, and the close comes last because nothing may follow it.
Bytes mixed_stream() {
  return cat({frame(0x82, bytes_of("ab")), frame(0x01, bytes_of("h\xC3")),
              frame(0x89, bytes_of("are you there")),
              frame(0x00, {0xA9, 0xE2, 0x82}), frame(0x80, {0xAC, '!'}),
              frame(0x82, filled(126)), frame(0x8A, bytes_of("pong")),
              frame(0x82, {}), frame(0x02, filled(3, 9)), frame(0x80, {}),
              frame(0x81, bytes_of("last")),
              frame(0x88, close_payload(1000, "done"))});
}

// What mixed_stream must yield, to be kept in step with it: its 12 frames make 9 events, as three
// fragments join into the text and two into the binary message of 9, 40, 71. The ping precedes the
// text that it interrupts.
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

}  // namespace velmora_test::ws_frames
