// One end of a WebSocket connection, in both roles, over a real loopback TCP
// connection whose other end reads and writes raw frames of the other role:
// pings answered with the latest payload, the closing handshake either way,
// the close for each read error, each role's masking enforced, and relay
// frames built in the write queue byte for byte and reported by their tags.
#include "ws/connection.hpp"

#include "frame/frame.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {
namespace {

namespace asio = boost::asio;
namespace ws = velmora_wsbridge::ws;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using ws::CloseCode;
using ws::EventKind;
using ws::Opcode;
using ws::Role;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What the peer read: one event, its payload copied.
struct Got {
  EventKind kind = EventKind::need_more;
  Bytes payload;
  std::optional<std::uint16_t> code;

  friend bool operator==(const Got&, const Got&) = default;
  friend void PrintTo(const Got& got, std::ostream* out) {
    *out << "kind " << static_cast<int>(got.kind) << ", " << got.payload.size()
         << " bytes [";
    for (const std::uint8_t b : got.payload) *out << ' ' << static_cast<int>(b);
    *out << " ], code " << (got.code ? std::to_string(*got.code) : "none");
  }
};

Got got_of(const ws::Event& event) {
  return {event.kind, Bytes(event.payload.begin(), event.payload.end()),
          event.close_code};
}

// A connection of role R, and the raw peer on the other end.
template <Role R>
struct Link {
  static constexpr Role PEER = R == Role::client ? Role::server : Role::client;
  static constexpr std::size_t MAX_MESSAGE = 4096;

  asio::io_context io;
  tcp::socket peer{io};
  ws::ChunkPool pool{1 << 20};
  std::optional<ws::Connection<R>> conn;
  ws::Reader peer_reader{1 << 20, PEER};
  ws::MaskKeySource keys;
  Bytes peer_held;

  Link() {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
    if constexpr (R == Role::client) {
      conn.emplace(std::move(ours), std::span<const std::uint8_t>(),
                   ws::plain_transport(), MAX_MESSAGE);
    } else {
      conn.emplace(std::move(ours), ws::plain_transport(), pool, 256 * 1024,
                   MAX_MESSAGE);
    }
  }

  // Sends `raw` to the connection.
  void peer_writes(std::span<const std::uint8_t> raw) {
    asio::write(peer, asio::buffer(raw.data(), raw.size()));
  }
  // A frame as the peer's role writes it: masked from a client.
  Bytes peer_frame(Opcode opcode, std::span<const std::uint8_t> payload) {
    Bytes frame(ws::header_size(payload.size()) + payload.size());
    if constexpr (PEER == Role::client) {
      frame.resize(ws::write_frame(frame, opcode, true, payload, keys.next()));
    } else {
      const std::size_t head =
          ws::write_unmasked_header(frame, opcode, true, payload.size());
      std::copy(payload.begin(), payload.end(),
                frame.begin() + static_cast<std::ptrdiff_t>(head));
      frame.resize(head + payload.size());
    }
    return frame;
  }

  // The connection's next event other than need_more, reading as needed
  // (bounded).
  Got next_event() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const ws::Event event = conn->next();
      if (event.kind != EventKind::need_more) return got_of(event);
      const ws::IoResult got = conn->fill();
      if (got.error && !ws::would_block(got.error)) {
        ADD_FAILURE() << "read: " << got.error.message();
        break;
      }
      if (got.error) std::this_thread::sleep_for(1ms);
    }
    return {};
  }

  // Writes all the connection has queued (bounded).
  void flush_all() {
    for (int i = 0; i < 5000 && conn->write_pending(); ++i) {
      ASSERT_FALSE(conn->flush().error);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(conn->write_pending());
  }

  // The next `count` events the peer reads, after a flush.
  std::vector<Got> peer_reads(std::size_t count) {
    flush_all();
    std::vector<Got> out;
    peer.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::span<std::uint8_t> input(peer_held);
      const ws::Event event = peer_reader.next(input);
      const Got got = got_of(event);  // before the bytes it views go
      peer_held.erase(peer_held.begin(),
                      peer_held.end() - static_cast<std::ptrdiff_t>(input.size()));
      if (got.kind != EventKind::need_more) {
        out.push_back(got);
        continue;
      }
      std::array<std::uint8_t, 65536> chunk{};
      boost::system::error_code ec;
      const std::size_t n = peer.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) break;
      peer_held.insert(peer_held.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
  }

  // Everything the peer can read now, raw, after a flush.
  Bytes peer_raw(std::size_t size) {
    flush_all();
    Bytes all(size);
    asio::read(peer, asio::buffer(all));
    return all;
  }
};

template <class T>
class Connection : public ::testing::Test {};
struct ClientRole {
  static constexpr Role role = Role::client;
};
struct ServerRole {
  static constexpr Role role = Role::server;
};
using Roles = ::testing::Types<ClientRole, ServerRole>;
class RoleName {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::role == Role::client ? "client" : "server";
  }
};
TYPED_TEST_SUITE(Connection, Roles, RoleName);

TYPED_TEST(Connection, PingsAreAnsweredOnceWithTheLatestPayload) {
  Link<TypeParam::role> link;
  Bytes pings;
  for (const char* payload : {"one", "two", "three"}) {
    const Bytes ping = link.peer_frame(Opcode::ping, bytes_of(payload));
    pings.insert(pings.end(), ping.begin(), ping.end());
  }
  link.peer_writes(pings);
  for (const char* payload : {"one", "two", "three"}) {
    EXPECT_EQ(link.next_event(), (Got{EventKind::ping, bytes_of(payload), {}}));
  }
  // Not one begun: the latest replaced the others.
  EXPECT_EQ(link.conn->controls_waiting(), 1u);
  EXPECT_EQ(link.peer_reads(1),
            (std::vector<Got>{{EventKind::pong, bytes_of("three"), {}}}));

  // Once our close is queued, a ping is no longer answered.
  link.conn->close(CloseCode::going_away, "bye");
  link.peer_writes(link.peer_frame(Opcode::ping, bytes_of("late")));
  EXPECT_EQ(link.next_event().kind, EventKind::ping);
  EXPECT_EQ(link.peer_reads(1),
            (std::vector<Got>{{EventKind::close, bytes_of("bye"), 1001}}));
}

TYPED_TEST(Connection, ThePeersCloseIsAnsweredWithItsCode) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::uint16_t answer;
  };
  for (const Case& c : {Case{4000, 4000}, Case{1001, 1001},
                        Case{std::nullopt, 1000}}) {
    Link<TypeParam::role> link;
    Bytes payload;
    if (c.code) payload = {static_cast<std::uint8_t>(*c.code >> 8),
                           static_cast<std::uint8_t>(*c.code & 0xFF)};
    link.peer_writes(link.peer_frame(Opcode::close, payload));
    EXPECT_EQ(link.next_event(), (Got{EventKind::close, {}, c.code}));
    EXPECT_TRUE(link.conn->close_received());
    link.conn->answer_close(c.code);
    EXPECT_TRUE(link.conn->close_queued());
    // Nothing follows the close.
    EXPECT_FALSE(link.conn->queue_datagram(9000, bytes_of("x"), ws::NEVER_LATE));
    EXPECT_EQ(link.peer_reads(1),
              (std::vector<Got>{{EventKind::close, {}, c.answer}}));
    EXPECT_TRUE(link.conn->close_written());
  }
}

TYPED_TEST(Connection, OurCloseGoesOnceAndThePeersAnswerEndsTheHandshake) {
  Link<TypeParam::role> link;
  ASSERT_TRUE(link.conn->queue_datagram(9000, bytes_of("before"), ws::NEVER_LATE));
  link.conn->close(CloseCode::going_away, "going away");
  link.conn->close(CloseCode::internal_error, "twice");  // no second close
  // The bridge sends what it queued before its close; the shim drops it,
  // since it has not begun.
  std::vector<Got> expected;
  if (TypeParam::role == Role::server) {
    Bytes relay(2 + 6);
    velmora_wsbridge::frame::put_port(
        std::span<std::uint8_t, 2>(relay.data(), 2), 9000);
    std::copy_n("before", 6, relay.begin() + 2);
    expected.push_back({EventKind::binary, relay, {}});
  }
  expected.push_back({EventKind::close, bytes_of("going away"), 1001});
  EXPECT_EQ(link.peer_reads(expected.size()), expected);
  EXPECT_TRUE(link.conn->close_written());
  EXPECT_FALSE(link.conn->close_received());

  link.peer_writes(link.peer_frame(Opcode::close, Bytes{0x03, 0xE9}));
  EXPECT_EQ(link.next_event(), (Got{EventKind::close, {}, 1001}));
  EXPECT_TRUE(link.conn->close_received());
}

TYPED_TEST(Connection, EachReadErrorClosesWithItsCode) {
  using L = Link<TypeParam::role>;
  struct Case {
    const char* name;
    Bytes frame;  // built below per role where it depends on it
    boost::system::error_code error;
    std::uint16_t code;
  };
  L maker;
  // A header over the message bound, text that is not UTF-8, a reserved
  // bit, and a frame masked as the peer's role must not (or unmasked where
  // it must be).
  Bytes too_big{0x82, 126, 0x10, 0x01};  // 4097 bytes
  if (L::PEER == Role::client) {
    too_big[1] |= 0x80;
    too_big.insert(too_big.end(), {1, 2, 3, 4});
  }
  Bytes wrong_mask = {0x82, 0x01, 0x00};  // unmasked
  if (L::PEER == Role::server) wrong_mask = {0x82, 0x81, 1, 2, 3, 4, 5};
  const std::vector<Case> cases = {
      {"too big", too_big, websocket::error::message_too_big, 1009},
      {"bad text", maker.peer_frame(Opcode::text, Bytes{0xC3, 0x28}),
       websocket::error::bad_frame_payload, 1007},
      {"reserved bit",
       [&] {
         Bytes f = maker.peer_frame(Opcode::binary, bytes_of("x"));
         f[0] |= 0x40;
         return f;
       }(),
       websocket::error::bad_reserved_bits, 1002},
      {"masking", wrong_mask,
       L::PEER == Role::client ? websocket::error::bad_unmasked_frame
                               : websocket::error::bad_masked_frame,
       1002},
  };
  for (const Case& c : cases) {
    L link;
    link.peer_writes(c.frame);
    const ws::Event event = [&] {
      for (int i = 0; i < 1000; ++i) {
        const ws::Event e = link.conn->next();
        if (e.kind != EventKind::need_more) return e;
        (void)link.conn->fill();
        std::this_thread::sleep_for(1ms);
      }
      return ws::Event{};
    }();
    ASSERT_EQ(event.kind, EventKind::error) << c.name;
    EXPECT_EQ(event.error, c.error) << c.name << ": " << event.error.message();
    EXPECT_EQ(static_cast<std::uint16_t>(ws::close_code_for(event.error)), c.code)
        << c.name;
    link.conn->fail(event.error);
    EXPECT_EQ(link.peer_reads(1),
              (std::vector<Got>{{EventKind::close, {}, c.code}}))
        << c.name;
  }
}

TYPED_TEST(Connection, RelayFramesAreBuiltInTheQueueAndReportedByTheirTags) {
  Link<TypeParam::role> link;
  struct Datagram {
    std::uint16_t port;
    Bytes payload;
  };
  const std::vector<Datagram> datagrams = {
      {9000, {}}, {9001, bytes_of("hello")}, {9000, Bytes(125, 0xA5)},
      {9001, Bytes(4096, 0x3C)}};
  for (const Datagram& d : datagrams) {
    ASSERT_TRUE(link.conn->queue_datagram(d.port, d.payload, ws::NEVER_LATE));
  }
  ASSERT_TRUE(link.conn->queue_message(Opcode::text, bytes_of("{}")));

  struct Seen {
    std::vector<ws::FrameTag> tags;
    static void written(void* context, ws::FrameTag tag, ws::Outgoing::Waited) {
      static_cast<Seen*>(context)->tags.push_back(tag);
    }
  } seen;
  for (int i = 0; i < 1000 && link.conn->write_pending(); ++i) {
    ASSERT_FALSE(link.conn->flush(&Seen::written, &seen, {}).error);
  }
  std::vector<ws::FrameTag> expected_tags;
  std::size_t total = 0;
  for (const Datagram& d : datagrams) {
    expected_tags.push_back(ws::relay_tag(d.port, d.payload.size()));
    const std::size_t payload = 2 + d.payload.size();
    total += (TypeParam::role == Role::client ? ws::header_size(payload)
                                              : ws::unmasked_header_size(payload)) +
             payload;
  }
  expected_tags.push_back(ws::FrameTag{});  // the message: no relay frame
  EXPECT_EQ(seen.tags, expected_tags);

  // Byte for byte: the header of the role (with its key in the client's),
  // the port, the datagram masked with that key.
  total += TypeParam::role == Role::client ? 6 + 2 : 2 + 2;
  const Bytes raw = link.peer_raw(total);
  std::size_t at = 0;
  for (const Datagram& d : datagrams) {
    const std::size_t payload = 2 + d.payload.size();
    Bytes expected(payload);
    velmora_wsbridge::frame::put_port(
        std::span<std::uint8_t, 2>(expected.data(), 2), d.port);
    std::copy(d.payload.begin(), d.payload.end(), expected.begin() + 2);
    Bytes header(ws::MAX_HEADER_BYTES);
    std::size_t head = 0;
    if (TypeParam::role == Role::client) {
      head = ws::header_size(payload);
      ws::MaskKey key{};
      std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(at + head - 4), 4,
                  key.begin());
      header.resize(ws::write_header(header, Opcode::binary, true, payload, key));
      ws::mask(expected, key);
    } else {
      header.resize(ws::write_unmasked_header(header, Opcode::binary, true, payload));
      head = header.size();
    }
    expected.insert(expected.begin(), header.begin(), header.end());
    ASSERT_LE(at + expected.size(), raw.size());
    EXPECT_EQ(Bytes(raw.begin() + static_cast<std::ptrdiff_t>(at),
                    raw.begin() + static_cast<std::ptrdiff_t>(at + expected.size())),
              expected)
        << "datagram of " << d.payload.size() << " bytes";
    at += expected.size();
  }
  // The message behind them, read back by the peer's own reader.
  ws::Reader reader(1 << 16, Link<TypeParam::role>::PEER);
  Bytes rest(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.end());
  std::span<std::uint8_t> input(rest);
  const ws::Event event = reader.next(input);
  EXPECT_EQ(got_of(event), (Got{EventKind::text, bytes_of("{}"), {}}));
}

}  // namespace
}  // namespace velmora_test
