#include "ws/framing.hpp"

#include "base/utf8.hpp"

#include <boost/beast/websocket/error.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <type_traits>

namespace velmora_wsbridge::ws {

namespace websocket = boost::beast::websocket;

namespace {

// The key as 8 bytes, starting with the key byte that payload position
// `offset` takes: every 8-byte step of the payload then needs one XOR.
std::uint64_t key_word(MaskKey key, std::size_t offset) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = key[(offset + i) % 4];
  }
  std::uint64_t word = 0;
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

// `from` and `to` are the same or do not overlap. The relay masks messages of
// a few bytes to a few kilobytes, many per write: 32 bytes per step (which
// the compiler turns into vector instructions), then words, then bytes.
void xor_key(const std::uint8_t* from, std::uint8_t* to, std::size_t n,
             MaskKey key, std::size_t offset) {
  const std::uint64_t word = key_word(key, offset);
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    std::uint64_t v[4];
    std::memcpy(v, from + i, sizeof v);
    v[0] ^= word;
    v[1] ^= word;
    v[2] ^= word;
    v[3] ^= word;
    std::memcpy(to + i, v, sizeof v);
  }
  for (; n - i >= 8; i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, from + i, sizeof v);
    v ^= word;
    std::memcpy(to + i, &v, sizeof v);
  }
  for (; i < n; ++i) {
    to[i] = static_cast<std::uint8_t>(from[i] ^ key[(offset + i) % 4]);
  }
}

bool is_reserved(std::uint8_t opcode) {
  return (opcode >= 0x3 && opcode <= 0x7) || opcode >= 0xB;
}

bool is_control(Opcode opcode) {
  return static_cast<std::uint8_t>(opcode) >= 0x8;
}

// The codes a close frame may carry (RFC 6455, section 7.4): 1004-1006 and
// 1014-1015 are reserved, as are 1016-2999; 3000-4999 belong to libraries
// and applications; RFC 6455 defines nothing from 5000 on.
bool is_valid_close_code(std::uint16_t code) {
  if (code < 1000) return false;
  if (code <= 1003) return true;
  if (code <= 1006) return false;
  if (code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

// The bytes a header takes, known from its second byte.
std::size_t header_bytes(std::uint8_t second) {
  const std::uint8_t length = second & 0x7F;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  return 2 + extended + ((second & 0x80) != 0 ? 4 : 0);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A header up to its key: FIN and opcode, then the length in its shortest
// encoding with the mask bit as given. Gives the bytes written: 2, 4 or 10.
std::size_t write_head(std::span<std::uint8_t> out, Opcode opcode, bool fin,
                       std::uint64_t payload_size, std::uint8_t mask_bit) {
  // A length with the top bit set may not be sent (RFC 6455, section 5.2).
  assert(payload_size >> 63 == 0);
  assert(out.size() >= unmasked_header_size(payload_size));
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) |
                                     static_cast<std::uint8_t>(opcode));
  if (payload_size <= 125) {
    out[1] = static_cast<std::uint8_t>(mask_bit | payload_size);
    return 2;
  }
  if (payload_size <= 0xFFFF) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<std::uint8_t>(payload_size >> 8);
    out[3] = static_cast<std::uint8_t>(payload_size);
    return 4;
  }
  out[1] = mask_bit | 127;
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 + i] = static_cast<std::uint8_t>(payload_size >> (56 - 8 * i));
  }
  return 10;
}

// A close frame's payload: nothing without a code; else the code, then as
// much of `reason` as fits, cut at a character boundary. Gives its size.
std::size_t close_payload(
    std::array<std::uint8_t, MAX_CONTROL_PAYLOAD_BYTES>& payload,
    std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return 0;
  payload[0] = static_cast<std::uint8_t>(*code >> 8);
  payload[1] = static_cast<std::uint8_t>(*code);
  std::size_t keep = std::min(reason.size(), payload.size() - 2);
  // Back off to the start of a character, never past the reason's start.
  if (keep < reason.size()) {
    while (keep > 0 &&
           (static_cast<std::uint8_t>(reason[keep]) & 0xC0) == 0x80) {
      --keep;
    }
  }
  const auto kept = as_bytes(reason.substr(0, keep));
  std::copy(kept.begin(), kept.end(), payload.begin() + 2);
  return 2 + keep;
}

// A whole unmasked control frame.
ControlFrame unmasked_control(Opcode opcode,
                              std::span<const std::uint8_t> payload) {
  assert(payload.size() <= MAX_CONTROL_PAYLOAD_BYTES);
  ControlFrame frame;
  const std::size_t head =
      write_head(frame.storage, opcode, true, payload.size(), 0x00);
  std::copy(payload.begin(), payload.end(),
            frame.storage.begin() + static_cast<std::ptrdiff_t>(head));
  frame.size = head + payload.size();
  frame.kind = opcode == Opcode::close  ? ControlKind::close
               : opcode == Opcode::pong ? ControlKind::pong
                                        : ControlKind::ping;
  return frame;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing, client to server

std::size_t write_header(std::span<std::uint8_t> out, Opcode opcode, bool fin,
                         std::uint64_t payload_size, MaskKey key) {
  assert(out.size() >= header_size(payload_size));
  const std::size_t at = write_head(out, opcode, fin, payload_size, 0x80);
  std::copy(key.begin(), key.end(),
            out.begin() + static_cast<std::ptrdiff_t>(at));
  return at + key.size();
}

void mask(std::span<std::uint8_t> data, MaskKey key, std::size_t offset) {
  xor_key(data.data(), data.data(), data.size(), key, offset);
}

void mask_copy(std::span<const std::uint8_t> from, std::span<std::uint8_t> to,
               MaskKey key, std::size_t offset) {
  assert(to.size() >= from.size());
  xor_key(from.data(), to.data(), from.size(), key, offset);
}

std::size_t write_frame(std::span<std::uint8_t> out, Opcode opcode, bool fin,
                        std::span<const std::uint8_t> payload, MaskKey key) {
  const std::size_t head = write_header(out, opcode, fin, payload.size(), key);
  mask_copy(payload, out.subspan(head), key);
  return head + payload.size();
}

ControlFrame make_pong(std::span<const std::uint8_t> payload, MaskKey key) {
  assert(payload.size() <= MAX_CONTROL_PAYLOAD_BYTES);
  ControlFrame frame;
  frame.size = write_frame(frame.storage, Opcode::pong, true, payload, key);
  frame.kind = ControlKind::pong;
  return frame;
}

ControlFrame make_close(std::optional<std::uint16_t> code,
                        std::string_view reason, MaskKey key) {
  std::array<std::uint8_t, MAX_CONTROL_PAYLOAD_BYTES> payload{};
  const std::size_t size = close_payload(payload, code, reason);
  ControlFrame frame;
  frame.size =
      write_frame(frame.storage, Opcode::close, true,
                  std::span<const std::uint8_t>(payload).first(size), key);
  frame.kind = ControlKind::close;
  return frame;
}

MaskKey MaskKeySource::next() {
  if (used_ == POOL_KEYS) refill();
  MaskKey key{};
  std::memcpy(key.data(), pool_.data() + 4 * used_, key.size());
  ++used_;
  return key;
}

void MaskKeySource::refill() {
  // getrandom takes bytes from the kernel's generator; it blocks only until
  // that generator is seeded, early at boot. Reads over 256 bytes may come
  // back short.
  std::size_t filled = 0;
  while (filled < pool_.size()) {
    const ssize_t n =
        ::getrandom(pool_.data() + filled, pool_.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < pool_.size()) {
    // A kernel without getrandom: the library's device reads the same
    // generator another way. Without any random source, predictable keys
    // would defeat masking, so the process stops.
    try {
      std::random_device device;
      for (; filled < pool_.size(); ++filled) {
        pool_[filled] = static_cast<std::uint8_t>(device());
      }
    } catch (...) {
      std::abort();
    }
  }
  used_ = 0;
}

// ---------------------------------------------------------------------------
// Writing, server to client

std::size_t write_unmasked_header(std::span<std::uint8_t> out, Opcode opcode,
                                  bool fin, std::uint64_t payload_size) {
  return write_head(out, opcode, fin, payload_size, 0x00);
}

ControlFrame make_pong(std::span<const std::uint8_t> payload) {
  return unmasked_control(Opcode::pong, payload);
}

ControlFrame make_ping() { return unmasked_control(Opcode::ping, {}); }

ControlFrame make_close(std::optional<std::uint16_t> code,
                        std::string_view reason) {
  std::array<std::uint8_t, MAX_CONTROL_PAYLOAD_BYTES> payload{};
  const std::size_t size = close_payload(payload, code, reason);
  return unmasked_control(Opcode::close,
                          std::span<const std::uint8_t>(payload).first(size));
}

// ---------------------------------------------------------------------------
// Reading

bool Reader::Utf8Check::write(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  // Finish the sequence a previous piece left open.
  for (; have_ < need_ && i < bytes.size(); ++i, ++have_) {
    if (!utf8::follows(lead_, have_, bytes[i])) return false;
  }
  if (have_ < need_) return true;
  reset();
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8::sequence_length(lead);
    if (length == 0) return false;
    std::size_t k = 1;
    for (; k < length && i + k < bytes.size(); ++k) {
      if (!utf8::follows(lead, k, bytes[i + k])) return false;
    }
    if (k < length) {
      // Cut by the end of this piece: the rest comes with the next.
      lead_ = lead;
      need_ = length;
      have_ = k;
      return true;
    }
    i += length;
  }
  return true;
}

Reader::Reader(std::size_t max_message_bytes, Role role)
    : max_message_bytes_(max_message_bytes), role_(role) {}

bool Reader::mid_message() const {
  return !finished_ && (header_size_ > 0 || in_frame_ || in_message_);
}

Event Reader::fail(boost::system::error_code ec) {
  finished_ = true;
  Event event;
  event.kind = EventKind::error;
  event.error = ec;
  return event;
}

template <class Byte>
bool Reader::take_header(std::span<Byte>& input,
                         std::span<const std::uint8_t>& header) {
  // Most headers lie wholly in the input: read them where they are.
  if (header_size_ == 0 && input.size() >= 2) {
    const std::size_t need = header_bytes(input[1]);
    if (input.size() >= need) {
      header = input.first(need);
      input = input.subspan(need);
      return true;
    }
  }
  for (;;) {
    const std::size_t want = header_size_ < 2 ? 2 : header_bytes(header_[1]);
    if (header_size_ == want) break;
    const std::size_t take = std::min(want - header_size_, input.size());
    if (take == 0) return false;
    std::copy_n(input.begin(), take,
                header_.begin() + static_cast<std::ptrdiff_t>(header_size_));
    header_size_ += take;
    input = input.subspan(take);
  }
  header = std::span<const std::uint8_t>(header_).first(header_size_);
  header_size_ = 0;
  return true;
}

// The checks run in the order Beast's stream of the same role makes them, so
// that a frame with several faults is refused for the same one.
boost::system::error_code Reader::start_frame(
    std::span<const std::uint8_t> header) {
  using websocket::error;
  const std::uint8_t first = header[0];
  const std::uint8_t second = header[1];
  const auto raw_opcode = static_cast<std::uint8_t>(first & 0x0F);
  const bool fin = (first & 0x80) != 0;
  const bool reserved_bits = (first & 0x70) != 0;
  const std::uint8_t length7 = second & 0x7F;

  switch (raw_opcode) {
    case 0x1:  // text
    case 0x2:  // binary
      if (in_message_) return error::bad_data_frame;
      if (reserved_bits) return error::bad_reserved_bits;
      break;
    case 0x0:  // continuation
      if (!in_message_) return error::bad_continuation;
      if (reserved_bits) return error::bad_reserved_bits;
      break;
    default:
      if (is_reserved(raw_opcode)) return error::bad_opcode;
      if (!fin) return error::bad_control_fragment;
      if (length7 > MAX_CONTROL_PAYLOAD_BYTES) return error::bad_control_size;
      if (reserved_bits) return error::bad_reserved_bits;
      break;
  }
  // A client always masks, a server never does (RFC 6455, section 5.1).
  const bool masked = (second & 0x80) != 0;
  if (role_ == Role::server && !masked) return error::bad_unmasked_frame;
  if (role_ == Role::client && masked) return error::bad_masked_frame;

  std::uint64_t length = length7;
  if (length7 == 126) {
    length = (std::uint64_t{header[2]} << 8) | header[3];
    if (length < 126) return error::bad_size;
  } else if (length7 == 127) {
    length = 0;
    for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | header[2 + i];
    if (length <= 0xFFFF) return error::bad_size;
  }

  const auto opcode = static_cast<Opcode>(raw_opcode);
  if (!is_control(opcode)) {
    if (opcode != Opcode::continuation) {
      message_opcode_ = opcode;
      message_size_ = 0;
      utf8_.reset();
    }
    // Refused on the header, before any of the payload is kept.
    if (length > max_message_bytes_ - std::min<std::uint64_t>(
                                          message_size_, max_message_bytes_)) {
      return error::message_too_big;
    }
    // Only a bound of 2^63 bytes or more lets such a length through.
    if (length >> 63 != 0) return error::bad_size;
    in_message_ = !fin;
  }
  frame_ = Frame{opcode, fin, length, {}, 0};
  if (masked) {
    // The key ends the header.
    std::copy(header.end() - 4, header.end(), frame_.key.begin());
  }
  return {};
}

Event Reader::control_event(std::span<const std::uint8_t> payload) {
  Event event;
  event.payload = payload;
  switch (frame_.opcode) {
    case Opcode::ping:
      event.kind = EventKind::ping;
      return event;
    case Opcode::pong:
      event.kind = EventKind::pong;
      return event;
    default:
      break;
  }
  // A close frame's payload: nothing, or a code and a UTF-8 reason.
  if (payload.size() == 1) return fail(websocket::error::bad_close_size);
  if (payload.size() >= 2) {
    const auto code =
        static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    if (!is_valid_close_code(code)) {
      return fail(websocket::error::bad_close_code);
    }
    event.payload = payload.subspan(2);
    const std::string_view reason = event.payload_text();
    if (!utf8::is_valid(reason)) {
      return fail(websocket::error::bad_close_payload);
    }
    event.close_code = code;
  }
  event.kind = EventKind::close;
  finished_ = true;
  return event;
}

Event Reader::data_event(std::span<const std::uint8_t> payload,
                         bool assembled) {
  if (message_opcode_ == Opcode::text) {
    // An assembled message was checked piece by piece as it came.
    if (!assembled && !utf8_.write(payload)) {
      return fail(websocket::error::bad_frame_payload);
    }
    if (!utf8_.finish()) return fail(websocket::error::bad_frame_payload);
  }
  Event event;
  event.kind =
      message_opcode_ == Opcode::text ? EventKind::text : EventKind::binary;
  event.payload = payload;
  event.assembled = assembled;
  return event;
}

template <class Byte>
void Reader::unmask(std::span<Byte> payload) {
  if constexpr (!std::is_const_v<Byte>) {
    if (role_ == Role::server) {
      mask(payload, frame_.key, frame_.key_offset);
      frame_.key_offset = (frame_.key_offset + payload.size()) % 4;
    }
  }
}

template <class Byte>
Event Reader::read(std::span<Byte>& input) {
  if (finished_) return {};
  for (;;) {
    if (!in_frame_) {
      std::span<const std::uint8_t> header;
      if (!take_header(input, header)) return {};
      if (auto ec = start_frame(header)) return fail(ec);
      const auto length = static_cast<std::size_t>(frame_.remaining);
      if (is_control(frame_.opcode)) {
        if (input.size() >= length) {
          const auto payload = input.first(length);
          input = input.subspan(length);
          unmask(payload);
          return control_event(payload);
        }
        control_size_ = 0;
      } else {
        const bool whole_message =
            frame_.fin && frame_.opcode != Opcode::continuation;
        if (whole_message && input.size() >= length) {
          const auto payload = input.first(length);
          input = input.subspan(length);
          unmask(payload);
          return data_event(payload, false);
        }
        if (frame_.opcode != Opcode::continuation) message_.clear();
        // Bounded by the message limit, checked on the header.
        message_.reserve(static_cast<std::size_t>(message_size_) + length);
      }
      in_frame_ = true;
    }

    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(frame_.remaining, input.size()));
    const auto piece = input.first(take);
    input = input.subspan(take);
    frame_.remaining -= take;
    unmask(piece);
    if (is_control(frame_.opcode)) {
      std::copy(piece.begin(), piece.end(),
                control_.begin() + static_cast<std::ptrdiff_t>(control_size_));
      control_size_ += take;
    } else {
      if (message_opcode_ == Opcode::text && !utf8_.write(piece)) {
        return fail(websocket::error::bad_frame_payload);
      }
      message_.insert(message_.end(), piece.begin(), piece.end());
      message_size_ += take;
    }
    if (frame_.remaining > 0) return {};

    in_frame_ = false;
    if (is_control(frame_.opcode)) {
      return control_event(
          std::span<const std::uint8_t>(control_).first(control_size_));
    }
    if (frame_.fin) return data_event(message_, true);
    // A non-final frame taken whole: on to the next frame.
  }
}

Event Reader::next(std::span<std::uint8_t>& input) { return read(input); }

Event Reader::next(std::span<const std::uint8_t>& input) {
  // The server role unmasks where the bytes lie.
  assert(role_ == Role::client);
  return read(input);
}

}  // namespace velmora_wsbridge::ws
