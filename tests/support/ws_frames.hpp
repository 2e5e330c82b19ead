// Frames built and read back by hand for the framing tests: byte helpers, a
// frame encoder that can write what no writer of ours would, the events a
// reader gives with their bytes copied out, the roles a reader table runs
// in and how each is fed, and the tables of streams a peer may and may not
// send. The reader's tests run the tables; the tests against Beast run the
// same tables through Beast's server.
#pragma once

#include "ws/framing.hpp"

#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_test::ws_frames {

using Bytes = std::vector<std::uint8_t>;

Bytes filled(std::size_t size, std::uint8_t seed = 0);
Bytes bytes_of(std::string_view text);
Bytes cat(std::initializer_list<Bytes> parts);

// A server frame as a peer might send it: first byte as given (FIN, RSV,
// opcode), the length in `length_bytes` extra bytes (-1: the shortest), an
// optional mask key (the payload is then masked with it).
Bytes frame(std::uint8_t first, const Bytes& payload, int length_bytes = -1,
            std::optional<velmora_wsbridge::ws::MaskKey> key = std::nullopt);

Bytes close_payload(std::uint16_t code, std::string_view reason = {});

// An event with its bytes copied out of the reader or the input.
struct Got {
  velmora_wsbridge::ws::EventKind kind =
      velmora_wsbridge::ws::EventKind::need_more;
  Bytes payload;
  std::optional<std::uint16_t> close_code;
  boost::system::error_code error;

  friend bool operator==(const Got&, const Got&) = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g);

Got copy(const velmora_wsbridge::ws::Event& e);
Got text(std::string_view t);
Got binary(Bytes b);
Got ping(std::string_view p);
Got pong(std::string_view p);
Got closed(std::optional<std::uint16_t> code, std::string_view reason = {});
Got failed(boost::beast::websocket::error e);

// The roles a reader table runs in, and how each is fed. The tables are
// written as a server sends (unmasked frames); the server role reads the same
// frames as a client sends them, with their masking turned around (see
// `flip_masks`): what the one role refuses, the other refuses too.
struct Mode {
  const char* name;
  velmora_wsbridge::ws::Role role;
  bool writable;  // next(std::span<std::uint8_t>&), else the read-only one
};

inline constexpr Mode MODES[] = {
    {"client", velmora_wsbridge::ws::Role::client, false},
    {"client, writable input", velmora_wsbridge::ws::Role::client, true},
    {"server", velmora_wsbridge::ws::Role::server, true},
};

// A key of its own for each frame of a stream; none has a zero byte.
velmora_wsbridge::ws::MaskKey key_for(std::size_t frame_index);

// The frames of `stream` with their masking turned around: an unmasked frame
// gets a key (key_for its index) and its payload masked, a masked one loses
// its key and has its payload unmasked. A stream that ends inside a frame
// ends at the same place of the other frame (a header that ends the stream
// gets its whole key; one cut inside its key loses it). With
// `clear_payloads`, payloads that get a key stay clear: the bytes a
// server-role reader leaves after unmasking.
Bytes flip_masks(std::span<const std::uint8_t> in,
                 bool clear_payloads = false);

// `stream` as the reader of `mode` takes it.
Bytes as_sent(const Mode& mode, std::span<const std::uint8_t> stream);

// The events a table expects, as the reader of `mode` gives them.
std::vector<Got> as_seen(const Mode& mode, std::vector<Got> events);

// One call of the reader's `next` for `mode`: the read-only overload gets a
// read-only view of the same bytes.
velmora_wsbridge::ws::Event next_in(const Mode& mode,
                                    velmora_wsbridge::ws::Reader& reader,
                                    std::span<std::uint8_t>& input);

// Feeds `input` (kept by the caller, changed by a server-role reader) to the
// reader in pieces cut at `cuts` (ascending offsets) and gives every event.
// Each piece must be taken whole before the next.
std::vector<Got> feed_in_place(const Mode& mode,
                               velmora_wsbridge::ws::Reader& reader,
                               std::span<std::uint8_t> input,
                               const std::vector<std::size_t>& cuts = {});

// The same on a copy of `input`; without a mode, as the client reads.
std::vector<Got> feed(const Mode& mode, velmora_wsbridge::ws::Reader& reader,
                      std::span<const std::uint8_t> input,
                      const std::vector<std::size_t>& cuts = {});
std::vector<Got> feed(velmora_wsbridge::ws::Reader& reader,
                      std::span<const std::uint8_t> input,
                      const std::vector<std::size_t>& cuts = {});

// What the reader of `mode` (without one: the client) gives for the table's
// `stream`, read whole.
std::vector<Got> feed_whole(
    const Mode& mode, std::span<const std::uint8_t> stream,
    std::size_t max_message = velmora_wsbridge::ws::DEFAULT_MAX_MESSAGE_BYTES);
std::vector<Got> feed_whole(
    std::span<const std::uint8_t> input,
    std::size_t max_message = velmora_wsbridge::ws::DEFAULT_MAX_MESSAGE_BYTES);

// Cuts after every byte of a stream of `size` bytes.
std::vector<std::size_t> every_byte_of(std::size_t size);

// A stream as a server sends it, and the events a client makes of it.
struct StreamCase {
  std::string name;
  Bytes input;
  std::vector<Got> events;
};

// Streams a peer may not send, as a server sends them, and what a client
// makes of them (the last event the error).
std::vector<StreamCase> refused_streams();

// Unmasked frames from a client, alone and with other faults: the mask is
// checked after the opcode, the control frame rules and the reserved bits,
// before the length, as Beast's server checks it. These are as a client
// sends them, and what the server role makes of them.
std::vector<StreamCase> unmasked_streams();

// Messages and control frames a peer may send, and what a client reads.
std::vector<StreamCase> accepted_streams();

// A stream with a message of each shape, control frames between fragments,
// characters split across fragments, and every length encoding; and the
// events it gives.
Bytes mixed_stream();
std::vector<Got> mixed_events();

}  // namespace velmora_test::ws_frames
