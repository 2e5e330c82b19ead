// RFC 6455 framing for both sides of a WebSocket connection, without Asio:
// the caller moves the bytes, this only builds and reads frames.
//
// Writing, client to server: `write_header` puts a masked frame header (2 to
// 14 bytes, the shortest length encoding) into the caller's buffer; `mask` /
// `mask_copy` apply the mask key to the payload, in place or while copying,
// from any position of the payload on. `make_pong` and `make_close` build
// whole control frames. `MaskKeySource` hands out a fresh key per frame from
// the system's random source, refilled a few hundred keys at a time.
// Writing, server to client: `write_unmasked_header` (2 to 10 bytes, the
// shortest length encoding) goes before the payload as it is; `make_pong` and
// `make_close` without a key build unmasked control frames.
// Preconditions (buffer sizes, control payloads of at most 125 bytes) are
// the caller's; nothing here fails at run time (a system without any random
// source stops the process: predictable keys would defeat masking).
//
// Reading: `Reader` parses whatever bytes the caller has, in the role it is
// made for: a client reads unmasked frames, a server masked ones, and each
// refuses the other kind. `next` takes bytes off the front of the given span
// and gives one event at a time: a whole text or binary message, a ping, a
// pong, a close, or a protocol error; `need_more` once every given byte is
// taken. A message that came as one frame wholly inside the given bytes is a
// view into them (no copy); any other message is assembled in the reader and
// its view lasts until the next call of `next`. Ping, pong and close payloads
// are views too, into the given bytes or into the reader alike. The server
// role unmasks each payload byte in place as it takes it, so it needs
// writable input (`next(std::span<std::uint8_t>&)`); every view it gives
// holds clear bytes. The client role never writes to its input and takes
// either kind of span.
//
// Errors are Beast's own `websocket::error` codes, so that the text a user
// sees ("WebSocket protocol error: " + message) is Beast's, and a frame with
// several faults is refused for the one Beast's stream of the same role
// names: reserved bits, reserved opcodes, masked frames (client) or unmasked
// ones (server), fragmented or long control frames, non-minimal lengths,
// continuation order, messages over the bound ("message too big"), text or
// close reasons that are not UTF-8, close payloads of one byte and close
// codes that may not be sent (those from 5000 on included, which RFC 6455
// leaves undefined). After a close or an error the reader
// gives nothing more. `mid_message` tells whether the end of the stream now
// would cut a frame or a fragmented message short.
#pragma once

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmora_wsbridge::ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// A masked header: 2 bytes, 2 or 8 of extended length, 4 of mask key.
inline constexpr std::size_t MAX_HEADER_BYTES = 14;
// An unmasked header: the same without the key.
inline constexpr std::size_t MAX_UNMASKED_HEADER_BYTES = 10;
inline constexpr std::size_t MAX_CONTROL_PAYLOAD_BYTES = 125;
// A client's control frame: 2 header bytes, the key, the payload (a
// server's, without the key, fits too).
inline constexpr std::size_t MAX_CONTROL_FRAME_BYTES =
    2 + 4 + MAX_CONTROL_PAYLOAD_BYTES;
// What the reader accepts unless told otherwise; every message of the
// protocol fits with room to spare.
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_BYTES = 64 * 1024;

// The key's bytes in wire order: payload byte i is XORed with key[i % 4].
using MaskKey = std::array<std::uint8_t, 4>;

// Which end of the connection a reader serves.
enum class Role { client, server };

// ---------------------------------------------------------------------------
// Writing, client to server

// The size of a masked header for a payload of `payload_size` bytes: 6, 8
// or 14.
[[nodiscard]] constexpr std::size_t header_size(std::uint64_t payload_size) {
  return payload_size <= 125 ? 6 : payload_size <= 0xFFFF ? 8 : 14;
}

// Writes a masked header into `out` (at least header_size(payload_size)
// bytes) and gives the number of bytes written.
std::size_t write_header(std::span<std::uint8_t> out, Opcode opcode, bool fin,
                         std::uint64_t payload_size, MaskKey key);

// XORs `data` with `key` as the payload's bytes from `offset` on, so that a
// payload masked in pieces (a prefix here, the body there) matches one
// masked whole. Masking twice restores the data.
void mask(std::span<std::uint8_t> data, MaskKey key, std::size_t offset = 0);

// As `mask`, writing the result to `to` (at least from.size() bytes; the two
// may not overlap) and leaving `from` as it is.
void mask_copy(std::span<const std::uint8_t> from, std::span<std::uint8_t> to,
               MaskKey key, std::size_t offset = 0);

// Writes one whole masked frame (header, then the payload masked while
// copied) into `out`, at least header_size(payload.size()) + payload.size()
// bytes, and gives its size.
std::size_t write_frame(std::span<std::uint8_t> out, Opcode opcode, bool fin,
                        std::span<const std::uint8_t> payload, MaskKey key);

// What a control frame is, kept beside its bytes.
enum class ControlKind : std::uint8_t { ping, pong, close };

// A control frame, masked or not, ready to send.
struct ControlFrame {
  std::array<std::uint8_t, MAX_CONTROL_FRAME_BYTES> storage{};
  std::size_t size = 0;
  ControlKind kind = ControlKind::ping;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return std::span<const std::uint8_t>(storage).first(size);
  }
};

// The answer to a ping: its payload (at most 125 bytes, as every valid
// ping's is) echoed.
[[nodiscard]] ControlFrame make_pong(std::span<const std::uint8_t> payload,
                                     MaskKey key);

// A close frame: no payload without a code; else the code, then as much of
// `reason` as fits in 123 bytes, cut at a character boundary so that the
// peer still reads it as UTF-8.
[[nodiscard]] ControlFrame make_close(std::optional<std::uint16_t> code,
                                      std::string_view reason, MaskKey key);

// Fresh mask keys without a system call per frame: the system's random
// source fills a pool of keys, and each key is handed out once. Not
// copyable, so that no two sources hand out the same keys.
class MaskKeySource {
 public:
  MaskKeySource() = default;
  MaskKeySource(const MaskKeySource&) = delete;
  MaskKeySource& operator=(const MaskKeySource&) = delete;

  [[nodiscard]] MaskKey next();

 private:
  static constexpr std::size_t POOL_KEYS = 256;
  void refill();

  std::array<std::uint8_t, POOL_KEYS * 4> pool_{};
  std::size_t used_ = POOL_KEYS;  // empty until the first key is asked for
};

// ---------------------------------------------------------------------------
// Writing, server to client

// The size of an unmasked header for a payload of `payload_size` bytes: 2, 4
// or 10.
[[nodiscard]] constexpr std::size_t unmasked_header_size(
    std::uint64_t payload_size) {
  return payload_size <= 125 ? 2 : payload_size <= 0xFFFF ? 4 : 10;
}

// Writes an unmasked header into `out` (at least
// unmasked_header_size(payload_size) bytes) and gives the number of bytes
// written. The payload follows as it is.
std::size_t write_unmasked_header(std::span<std::uint8_t> out, Opcode opcode,
                                  bool fin, std::uint64_t payload_size);

// The unmasked answer to a ping: its payload (at most 125 bytes) echoed.
[[nodiscard]] ControlFrame make_pong(std::span<const std::uint8_t> payload);

// An unmasked ping without a payload.
[[nodiscard]] ControlFrame make_ping();

// An unmasked close frame: no payload without a code; else the code, then as
// much of `reason` as fits in 123 bytes, cut at a character boundary.
[[nodiscard]] ControlFrame make_close(std::optional<std::uint16_t> code,
                                      std::string_view reason);

// ---------------------------------------------------------------------------
// Reading

enum class EventKind { need_more, text, binary, ping, pong, close, error };

struct Event {
  EventKind kind = EventKind::need_more;
  // text / binary: the message; ping / pong: the payload; close: the reason.
  std::span<const std::uint8_t> payload;
  // close: the code; none when the close frame had no payload.
  std::optional<std::uint16_t> close_code;
  // error: Beast's code for what the peer did wrong.
  boost::system::error_code error;
  // text / binary: the payload is a copy in the reader, not a view into the
  // bytes given to `next`.
  bool assembled = false;

  [[nodiscard]] std::string_view payload_text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

class Reader {
 public:
  explicit Reader(std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES,
                  Role role = Role::client);

  // Takes bytes off the front of `input` and gives the next event, or
  // need_more with `input` empty. After a close or an error: need_more, with
  // `input` left as it is. The server role unmasks the payload bytes it
  // takes where they lie; bytes it has not taken stay as they are.
  [[nodiscard]] Event next(std::span<std::uint8_t>& input);
  // The same for the client role only: it never writes to its input.
  [[nodiscard]] Event next(std::span<const std::uint8_t>& input);

  [[nodiscard]] Role role() const { return role_; }

  // A frame or a fragmented message is half read: the stream ending here
  // would be a truncation, not a clean end. False after a close or an error.
  [[nodiscard]] bool mid_message() const;

  // A close or an error has been given.
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  // The current frame, once its header is read.
  struct Frame {
    Opcode opcode = Opcode::continuation;
    bool fin = false;
    std::uint64_t remaining = 0;  // payload bytes still to come
    // Server role: the frame's key, and the key position of the next
    // payload byte (the payload bytes taken so far, modulo 4).
    MaskKey key{};
    std::size_t key_offset = 0;
  };

  // Validates UTF-8 across pieces of one message; a sequence may be split.
  class Utf8Check {
   public:
    [[nodiscard]] bool write(std::span<const std::uint8_t> bytes);
    [[nodiscard]] bool finish() const { return have_ == need_; }
    void reset() { *this = Utf8Check(); }

   private:
    std::uint8_t lead_ = 0;
    std::size_t need_ = 0;  // length of the open sequence; 0 when none
    std::size_t have_ = 0;
  };

  // Both `next`s: Byte is std::uint8_t (may unmask) or const std::uint8_t.
  template <class Byte>
  [[nodiscard]] Event read(std::span<Byte>& input);
  template <class Byte>
  void unmask(std::span<Byte> payload);
  template <class Byte>
  [[nodiscard]] bool take_header(std::span<Byte>& input,
                                 std::span<const std::uint8_t>& header);
  [[nodiscard]] boost::system::error_code start_frame(
      std::span<const std::uint8_t> header);
  [[nodiscard]] Event control_event(std::span<const std::uint8_t> payload);
  [[nodiscard]] Event data_event(std::span<const std::uint8_t> payload,
                                 bool assembled);
  [[nodiscard]] Event fail(boost::system::error_code ec);

  std::size_t max_message_bytes_;
  Role role_;
  bool finished_ = false;

  // A header split across inputs, gathered here.
  std::array<std::uint8_t, MAX_HEADER_BYTES> header_{};
  std::size_t header_size_ = 0;

  // A frame whose header is read and whose payload is not all taken yet.
  bool in_frame_ = false;
  Frame frame_;

  // A control frame's payload split across inputs.
  std::array<std::uint8_t, MAX_CONTROL_PAYLOAD_BYTES> control_{};
  std::size_t control_size_ = 0;

  // The data message under way: its kind, whether more frames follow, its
  // size so far, and its bytes when they are assembled here.
  Opcode message_opcode_ = Opcode::binary;
  bool in_message_ = false;
  std::uint64_t message_size_ = 0;
  std::vector<std::uint8_t> message_;
  Utf8Check utf8_;
};

}  // namespace velmora_wsbridge::ws
