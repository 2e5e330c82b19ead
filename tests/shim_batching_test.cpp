// The relay's batches against a slow bridge on loopback: the shim's writes
// back up and end part way, the bridge reads in small pieces, thousands of
// datagrams of every size from 0 to 4096 bytes go each way, and a ping that
// arrives while the data write is stalled is answered ahead of the data.
#include "shim/driver.hpp"
#include "shim/relay.hpp"
#include "support/bridge.hpp"
#include "support/capture_log.hpp"
#include "support/raw_bridge.hpp"
#include "support/udp_peer.hpp"
#include "ws/bridge_url.hpp"
#include "ws/dial.hpp"
#include "ws/client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {
namespace {

namespace asio = boost::asio;
using velmora_wsbridge::Result;
using velmora_wsbridge::log::Level;
using velmora_wsbridge::shim::Config;
using velmora_wsbridge::shim::UdpEndpoint;
using velmora_wsbridge::shim::UdpSocket;
using namespace std::chrono_literals;

constexpr std::uint16_t LOGIN = 9000;
constexpr std::uint16_t WORLD = 9001;

void expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The k-th datagram on a port: every size from 0 to 4096 comes up, the
// bytes tell datagrams apart.
Bytes datagram(std::uint16_t port, std::size_t k) {
  const std::size_t size = (k * 257 + port * 13u) % 4097;
  Bytes bytes(size);
  for (std::size_t j = 0; j < size; ++j) {
    bytes[j] = static_cast<std::uint8_t>(k * 31 + j + port);
  }
  return bytes;
}

Bytes relay_frame(std::uint16_t port, const Bytes& payload) {
  Bytes frame{static_cast<std::uint8_t>(port >> 8),
              static_cast<std::uint8_t>(port & 0xFF)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The shim's dial, greeting and relay in this process, with a send buffer
// small enough that its writes to the bridge end part way.
class InProcessShim {
 public:
  // `max_queue_delay`: the delay budget (zero: none).
  explicit InProcessShim(std::uint16_t bridge_port,
                         std::chrono::milliseconds max_queue_delay =
                             velmora_wsbridge::shim::MAX_QUEUE_DELAY)
      : max_queue_delay_(max_queue_delay) {
    for (UdpSocket* socket : {login_.get(), world_.get()}) {
      socket->open(asio::ip::udp::v4());
      socket->bind({asio::ip::make_address("127.0.0.1"), 0});
    }
    asio::co_spawn(io_, run(bridge_port),
                  [this](std::exception_ptr e, Result<void> r) {
                    if (e) r = velmora_wsbridge::Error("the shim threw");
                    outcome_ = std::move(r);
                    // The relay's own waits on the UDP sockets end with it.
                    io_.stop();
                  });
    thread_ = std::thread([this] { io_.run_for(60s); });
  }
  ~InProcessShim() {
    if (thread_.joinable()) thread_.join();
  }

  UdpEndpoint login() const { return login_->local_endpoint(); }
  UdpEndpoint world() const { return world_->local_endpoint(); }

  // Waits for the relay to end (bounded by the loop's own limit).
  std::optional<Result<void>> wait() {
    thread_.join();
    return outcome_;
  }

 private:
  asio::awaitable<Result<void>> run(std::uint16_t bridge_port) {
    Config config;
    config.upstream_host = "127.0.0.1";
    config.ace_login_port = LOGIN;
    config.ace_world_port = WORLD;
    config.max_queue_delay = max_queue_delay_;
    velmora_wsbridge::ws::BridgeRequest request;
    request.host = "127.0.0.1";
    request.host_is_ip = true;
    request.port = bridge_port;
    request.host_header = "127.0.0.1:" + std::to_string(bridge_port);
    request.target = "/";
    auto dialing = velmora_wsbridge::ws::dial_bridge(std::move(request));
    auto client = co_await std::move(dialing);
    if (!client) co_return std::move(client).error();
    auto greeted = co_await velmora_wsbridge::shim::greet_bridge(**client, config);
    if (!greeted) co_return greeted;
    (*client)->socket().set_option(asio::socket_base::send_buffer_size(4096));
    auto relaying = velmora_wsbridge::shim::run_with_sockets(
        std::move(*client), std::move(config), login_, world_);
    co_return co_await std::move(relaying);
  }

  std::chrono::milliseconds max_queue_delay_;
  asio::io_context io_{1};
  std::shared_ptr<UdpSocket> login_ = std::make_shared<UdpSocket>(io_);
  std::shared_ptr<UdpSocket> world_ = std::make_shared<UdpSocket>(io_);
  std::optional<Result<void>> outcome_;
  std::thread thread_;
};

// Waits (bounded) until `ready` holds.
template <class Predicate>
bool wait_until(Predicate ready, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(Batching, ASlowBridgeGetsThousandsOfDatagramsWholeAndInOrderBothWays) {
  constexpr std::size_t PER_PORT = 1500;
  // Datagrams on their way at once: within the UDP sockets' default buffers.
  constexpr std::size_t WINDOW = 16;
  std::atomic<std::size_t> bridge_got{0};
  std::atomic<std::size_t> client_got{0};

  RawBridge bridge([&](RawConn& conn) {
    conn.greet();
    conn.read_in_pieces(1024);
    std::map<std::uint16_t, std::size_t> next{{LOGIN, 0}, {WORLD, 0}};
    while (bridge_got < 2 * PER_PORT) {
      const ClientFrame frame = conn.read_frame();
      expect(frame.opcode == 0x2 && frame.fin && frame.masked,
             "not a masked binary frame");
      expect(frame.payload.size() >= 2, "no port");
      const auto port = static_cast<std::uint16_t>(frame.payload[0] << 8 |
                                                   frame.payload[1]);
      expect(next.count(port) == 1, "port " + std::to_string(port));
      const std::size_t k = next[port]++;
      expect(frame.payload == relay_frame(port, datagram(port, k)),
             "datagram " + std::to_string(k) + " on port " +
                 std::to_string(port) + " is not whole or not in order");
      ++bridge_got;
    }
    // Back in writes of many frames each, as fast as the client takes them.
    std::size_t sent = 0;
    for (std::size_t k = 0; k < PER_PORT; k += WINDOW / 2) {
      Bytes chunk;
      for (std::size_t j = k; j < k + WINDOW / 2 && j < PER_PORT; ++j) {
        for (std::uint16_t port : {LOGIN, WORLD}) {
          const Bytes frame = binary_frame(relay_frame(port, datagram(port, j)));
          chunk.insert(chunk.end(), frame.begin(), frame.end());
          ++sent;
        }
      }
      conn.send(chunk);
      expect(wait_until([&] { return client_got >= sent; }),
             "the client got " + std::to_string(client_got.load()) + " of " +
                 std::to_string(sent));
    }
    conn.send(close_frame(1000));
    conn.read_until_eof();
  });

  // Every datagram must arrive: none may be dropped as late because this
  // machine is busy.
  InProcessShim shim(bridge.port(), /*max_queue_delay=*/{});
  UdpPeer client;
  std::size_t sent = 0;
  for (std::size_t k = 0; k < PER_PORT; ++k) {
    for (std::uint16_t port : {LOGIN, WORLD}) {
      ASSERT_TRUE(wait_until([&] { return sent - bridge_got < WINDOW; }))
          << "sent " << sent << ", the bridge got " << bridge_got << ": "
          << bridge.join();
      client.send_to(datagram(port, k), port == LOGIN ? shim.login() : shim.world());
      ++sent;
    }
  }
  std::map<UdpEndpoint, std::size_t> next{{shim.login(), 0}, {shim.world(), 0}};
  std::map<UdpEndpoint, std::uint16_t> port_of{{shim.login(), LOGIN},
                                               {shim.world(), WORLD}};
  for (std::size_t i = 0; i < 2 * PER_PORT; ++i) {
    auto got = client.receive(5s);
    ASSERT_TRUE(got) << "datagram " << i << ": " << bridge.join();
    ASSERT_EQ(next.count(got->source), 1u);
    const std::size_t k = next[got->source]++;
    ASSERT_EQ(got->bytes, datagram(port_of[got->source], k)) << k;
    ++client_got;
  }
  EXPECT_EQ(bridge.join(), "");
  auto outcome = shim.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().render();
}

TEST(Batching, APingWhileTheDataWriteIsStalledIsAnsweredAheadOfTheData) {
  constexpr std::size_t BURST = 24;
  const Bytes last(8, 0xEE);  // sent once the pong is in
  CaptureLog log(Level::debug);
  std::atomic<bool> burst_sent{false};
  std::atomic<bool> pong_seen{false};
  std::size_t before_pong = 0;
  std::size_t after_pong = 0;

  RawBridge bridge([&](RawConn& conn) {
    conn.greet();
    conn.read_in_pieces(1024);
    expect(wait_until([&] { return burst_sent.load(); }), "no burst");
    // The shim has taken the burst and cannot write it all.
    std::this_thread::sleep_for(20ms);
    conn.send(wire_frame({.opcode = 0x9, .payload = to_bytes("p")}));
    std::size_t data = 0;
    for (;;) {
      const ClientFrame frame = conn.read_frame();
      if (frame.opcode == 0xA) {
        expect(frame.payload == to_bytes("p"), "pong payload");
        pong_seen = true;
        continue;
      }
      if (frame.payload == relay_frame(LOGIN, last)) break;
      // In order; what waited too long behind a stalled connection may be
      // gone (dropped as late).
      std::size_t k = data;
      while (k < BURST &&
             frame.payload !=
                 relay_frame(LOGIN, Bytes(4000, static_cast<std::uint8_t>(k)))) {
        ++k;
      }
      expect(k < BURST, "datagram " + std::to_string(data));
      data = k + 1;
      ++(pong_seen ? after_pong : before_pong);
    }
    conn.send(close_frame(1000));
    conn.read_until_eof();
  });

  InProcessShim shim(bridge.port());
  UdpPeer client;
  for (std::size_t i = 0; i < BURST; ++i) {
    client.send_to(Bytes(4000, static_cast<std::uint8_t>(i)), shim.login());
  }
  burst_sent = true;
  for (int i = 0; i < 10000 && !pong_seen; ++i) std::this_thread::sleep_for(1ms);
  // A second on, the pass that takes the last one reports the drops since
  // the shim's last report.
  std::this_thread::sleep_for(1100ms);
  client.send_to(last, shim.login());
  EXPECT_EQ(bridge.join(), "");
  auto outcome = shim.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().render();
  EXPECT_TRUE(pong_seen);
  std::size_t late = 0;
  const std::regex dropped(R"(udp→ws dropped (\d+) datagrams that waited over .*)");
  for (const std::string& message : log.messages()) {
    std::smatch m;
    if (std::regex_match(message, m, dropped)) late += std::stoul(m[1]);
  }
  // The pong went out while data was still queued behind it: that data
  // came after it, or waited so long that it was dropped.
  EXPECT_EQ(before_pong + after_pong + late, BURST);
  EXPECT_GT(after_pong + late, 0u) << before_pong << " data frames came before it";
}

// The bridge sends its close and resets the connection while the client is
// sending: whichever half notices first, the run ends normally.
TEST(Batching, ACloseThenAResetWhileTheClientSendsIsANormalEnd) {
  RawBridge bridge([](RawConn& conn) {
    conn.greet();
    for (int i = 0; i < 20; ++i) (void)conn.read_frame();
    conn.send(close_frame(1000));
    conn.reset();
  });
  InProcessShim shim(bridge.port());
  UdpPeer client;
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    client.send_to(Bytes(1000, 7), shim.login());
    std::this_thread::sleep_for(50us);
  }
  EXPECT_EQ(bridge.join(), "");
  auto outcome = shim.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().render();
}

}  // namespace
}  // namespace velmora_test
