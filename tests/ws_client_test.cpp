// The shim's WebSocket connection against a bridge that sends pings and does
// not read: the answers may not pile up behind a stalled write.
#include "ws/client.hpp"
#include "ws/framing.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora_test {
namespace {

namespace asio = boost::asio;
namespace ws = velmora_wsbridge::ws;
using tcp = asio::ip::tcp;

TEST(WsClient, PongsForPingsTheBridgeDoesNotReadStayOneAndAnswerTheLatest) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Small buffers on both sides so that the shim's writes stall quickly (the
  // accepted socket takes the acceptor's).
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  tcp::socket shim_side(io);
  shim_side.open(tcp::v4());
  shim_side.set_option(asio::socket_base::send_buffer_size(4096));
  shim_side.connect(acceptor.local_endpoint());
  tcp::socket bridge = acceptor.accept();

  ws::Client client(std::move(shim_side), {}, ws::plain_transport());
  // A batch of the longest relay frames, far more than both buffers hold.
  constexpr std::size_t FRAMES = 64;
  const std::vector<std::uint8_t> datagram(4096, 0x5A);
  for (std::size_t i = 0; i < FRAMES; ++i) {
    ASSERT_TRUE(client.queue_datagram(9000, datagram, ws::NEVER_LATE))
        << "frame " << i;
  }
  ASSERT_FALSE(client.flush().error);
  ASSERT_TRUE(client.write_pending());

  // Ten thousand pings, answered while the bridge reads nothing.
  constexpr std::uint32_t PINGS = 10'000;
  constexpr std::uint32_t PER_WRITE = 500;
  std::uint32_t answered = 0;
  for (std::uint32_t first = 1; first <= PINGS; first += PER_WRITE) {
    std::vector<std::uint8_t> pings;
    for (std::uint32_t i = first; i < first + PER_WRITE; ++i) {
      const std::array<std::uint8_t, 6> ping{
          0x89, 4, static_cast<std::uint8_t>(i >> 24),
          static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i)};
      pings.insert(pings.end(), ping.begin(), ping.end());
    }
    asio::write(bridge, asio::buffer(pings));
    for (int tries = 0; answered < first + PER_WRITE - 1 && tries < 100'000;
         ++tries) {
      const ws::Event event = client.next();
      if (event.kind == ws::EventKind::ping) {
        ++answered;
        ASSERT_LE(client.controls_waiting(), 2u) << "after ping " << answered;
      } else if (event.kind == ws::EventKind::need_more) {
        const ws::IoResult got = client.fill();
        ASSERT_TRUE(!got.error || ws::would_block(got.error))
            << got.error.message();
      } else {
        FAIL() << "unexpected event";
      }
    }
  }
  ASSERT_EQ(answered, PINGS);

  // The bridge reads everything: one pong, at a frame boundary (a pong
  // never cuts a frame), answering the latest ping, and every data frame
  // whole and in order.
  const std::size_t frame_size = 8 + 2 + datagram.size();
  const std::size_t total = FRAMES * frame_size + 10;
  std::vector<std::uint8_t> received;
  std::array<std::uint8_t, 65536> chunk{};
  bridge.non_blocking(true);
  while (client.write_pending() || received.size() < total) {
    ASSERT_FALSE(client.flush().error);
    boost::system::error_code ec;
    const std::size_t n = bridge.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block) continue;
    ASSERT_FALSE(ec) << ec.message();
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  ASSERT_EQ(received.size(), total);
  std::size_t data_frames = 0;
  std::size_t pongs = 0;
  const std::span<const std::uint8_t> stream(received);
  for (std::size_t at = 0; at < stream.size();) {
    if (stream[at] == 0x8A) {
      ++pongs;
      const std::span<const std::uint8_t> pong = stream.subspan(at, 10);
      ASSERT_EQ(pong[1], 0x80 | 4);
      std::array<std::uint8_t, 4> latest{};
      for (std::size_t j = 0; j < 4; ++j) {
        latest[j] = static_cast<std::uint8_t>(pong[6 + j] ^ pong[2 + j % 4]);
      }
      EXPECT_EQ(latest, (std::array<std::uint8_t, 4>{0, 0, 0x27, 0x10}));
      at += pong.size();
      continue;
    }
    // A masked binary frame of 4098 bytes: the port, then the datagram.
    ASSERT_EQ(stream[at], 0x82) << "data frame " << data_frames;
    ASSERT_EQ(stream[at + 1], 0x80 | 126);
    ASSERT_EQ((stream[at + 2] << 8) | stream[at + 3], 4098);
    ++data_frames;
    at += frame_size;
  }
  EXPECT_EQ(data_frames, FRAMES);
  EXPECT_EQ(pongs, 1u);
}

}  // namespace
}  // namespace velmora_test
