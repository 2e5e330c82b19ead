// The delay budget on both programs' queues toward a slow connection, end
// to end on loopback against a real reader that stops: a shim that stops
// reading (the bridge's queue), a bridge that stops reading (the shim's).
// What arrives never waited longer than the budget, the newest datagrams
// are the ones kept, every frame arrives whole, and every drop is counted.
#include "support/capture_log.hpp"
#include "support/raw_bridge.hpp"
#include "support/raw_client.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"

#include "frame/frame.hpp"
#include "shim/relay.hpp"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {
namespace {

namespace asio = boost::asio;
using velmora_wsbridge::log::Level;
using Clock = std::chrono::steady_clock;

// -------------------------------------------------- datagrams with a tag

// 'A' or 'B' (or 'T'), a 4-byte sequence number, filler to `size`.
Bytes tagged(char tag, std::uint32_t seq, std::size_t size) {
  Bytes d(size, static_cast<std::uint8_t>(seq * 7 + 1));
  d[0] = static_cast<std::uint8_t>(tag);
  std::memcpy(d.data() + 1, &seq, sizeof seq);
  return d;
}
struct Tag {
  char tag;
  std::uint32_t seq;
};
// The tag of a relay frame's payload (after its 2-byte port), checked whole.
std::optional<Tag> tag_of(std::span<const std::uint8_t> relay_frame,
                          std::size_t size) {
  constexpr std::size_t PREFIX = velmora_wsbridge::frame::PORT_PREFIX_BYTES;
  if (relay_frame.size() != PREFIX + size) return std::nullopt;
  auto payload = relay_frame.subspan(PREFIX);
  Tag t{static_cast<char>(payload[0]), 0};
  std::memcpy(&t.seq, payload.data() + 1, sizeof t.seq);
  if (Bytes(payload.begin(), payload.end()) != tagged(t.tag, t.seq, size)) {
    return std::nullopt;
  }
  return t;
}

// What came: some of the A datagrams, in order (the oldest first: those the
// kernel had taken; then any the connection took in time), then every B in
// order. Gives how many A came.
std::size_t check_order(const std::vector<Tag>& got, std::uint32_t sent_a,
                        std::uint32_t sent_b) {
  std::size_t i = 0;
  for (; i < got.size() && got[i].tag == 'A'; ++i) {
    EXPECT_TRUE(i == 0 ? got[i].seq == 0 : got[i].seq > got[i - 1].seq)
        << "A datagrams out of order at " << i;
  }
  const std::size_t a = i;
  EXPECT_LT(a, sent_a) << "nothing was dropped";
  std::uint32_t b = 0;
  for (; i < got.size() && got[i].tag == 'B'; ++i, ++b) {
    EXPECT_EQ(got[i].seq, b) << "every one of the newest came, in order";
  }
  EXPECT_EQ(b, sent_b) << "the newest datagrams are the ones kept";
  return a;
}

std::uint64_t sample_value(const std::string& page, const std::string& name) {
  const auto at = page.find("\n" + name + " ");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(page.substr(at + name.size() + 2));
}

// ------------------------------------------------------------ the bridge

TEST(DelayBudget, BridgeDropsWhatWaitedTooLongForAShimThatStoppedReading) {
  CaptureLog log(Level::info);
  constexpr std::uint32_t A = 200;
  constexpr std::uint32_t B = 20;
  constexpr std::size_t SIZE = 1000;
  UdpPeer game;
  auto config = server_config({"127.0.0.1"});
  config.threads = 1;
  config.max_queue_delay = 250ms;
  ServerRun server(config);

  // A shim that reads nothing, with a small receive buffer: the bridge's
  // writes stall at once.
  RawClient shim(server.endpoint(), std::nullopt, 4096);
  const std::uint16_t port = game.endpoint().port();
  shim.send(upgrade_request("/") +
            as_text(masked_frame(0x1, hello_json("127.0.0.1", port, port + 1))) +
            as_text(masked_frame(0x2, make_frame(port, "hi"))));
  ASSERT_TRUE(shim.read_head(5s).starts_with("HTTP/1.1 101 "));
  const auto first = game.receive(5s);
  ASSERT_TRUE(first);
  const asio::ip::udp::endpoint session = first->source;

  // The older datagrams, paced so that the session's socket takes them all;
  // then longer than the budget without reading; then the newest.
  for (std::uint32_t i = 0; i < A; ++i) {
    game.send_to(tagged('A', i, SIZE), session);
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(800ms);
  for (std::uint32_t i = 0; i < B; ++i) game.send_to(tagged('B', i, SIZE), session);

  // Now the shim reads: the acceptance, then the relay frames, every one
  // whole, until the last of the newest.
  auto accepted = shim.read_frame(5s);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->opcode, 0x1);
  std::vector<Tag> got;
  while (got.empty() || got.back().tag != 'B' || got.back().seq != B - 1) {
    auto frame = shim.read_frame(5s);
    ASSERT_TRUE(frame) << "after " << got.size() << " frames";
    ASSERT_TRUE(frame->complete && frame->fin);
    ASSERT_EQ(frame->opcode, 0x2);
    auto t = tag_of(frame->payload, SIZE);
    ASSERT_TRUE(t) << "a frame cut or corrupted after " << got.size();
    got.push_back(*t);
  }
  const std::size_t came = check_order(got, A, B);
  // Only what the kernel had taken before the wait came; the queue's
  // share, most of it, was dropped.
  EXPECT_LT(came, A / 2);

  // Every drop counted as late; nothing that went out waited longer than
  // the budget. A frame's wait is counted once its write returns, which
  // may be after it was read here: the count is awaited (bounded).
  const std::string waits_count = "velmora_bridge_queue_wait_seconds_count";
  std::string page = server.metrics();
  for (int i = 0; i < 250 && sample_value(page, waits_count) != came + B; ++i) {
    std::this_thread::sleep_for(20ms);
    page = server.metrics();
  }
  EXPECT_EQ(sample_value(page,
                         R"(velmora_bridge_datagrams_dropped_total{reason="late"})"),
            A - came)
      << page;
  EXPECT_EQ(sample_value(page, R"(velmora_bridge_datagrams_dropped_total{reason="queue_full"})"),
            0u);
  const std::uint64_t waits = sample_value(page, waits_count);
  EXPECT_EQ(waits, came + B);
  EXPECT_EQ(sample_value(page, R"(velmora_bridge_queue_wait_seconds_bucket{le="0.25"})"),
            waits)
      << page;

  server.shutdown();
  EXPECT_TRUE(server.wait_stopped(10s));
  bool ended = false;
  for (const std::string& line : log.messages()) {
    if (line.find(" ended after ") == std::string::npos) continue;
    ended = true;
    EXPECT_NE(line.find(", 0 queue full, 0 send failed, " +
                        std::to_string(A - came) + " late"),
              std::string::npos)
        << line;
  }
  EXPECT_TRUE(ended);
}

// --------------------------------------------------------------- the shim

TEST(DelayBudget, ShimDropsWhatWaitedTooLongForABridgeThatStoppedReading) {
  CaptureLog log(Level::debug);
  // More than the shim's socket buffers and its queue hold: unless the
  // shim goes on reading, the newest are the ones the kernel drops.
  constexpr std::uint32_t A = 1500;
  constexpr std::uint32_t B = 20;
  constexpr std::size_t SIZE = 1000;
  std::atomic<bool> stalled{false};
  std::atomic<bool> go{false};
  std::vector<Tag> got;
  std::string script_failure;
  RawBridge bridge([&](RawConn& conn) {
    conn.greet();
    (void)conn.read_frame();  // the client's first datagram
    stalled = true;
    const auto deadline = Clock::now() + 20s;
    while (!go && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    for (;;) {
      const ClientFrame frame = conn.read_frame();
      auto t = frame.complete && frame.fin && frame.masked && frame.opcode == 0x2
                   ? tag_of(frame.payload, SIZE)
                   : std::nullopt;
      if (!t) {
        script_failure = "a frame cut or corrupted after " +
                         std::to_string(got.size());
        return;
      }
      if (t->tag == 'T') {
        // The end of the run: a normal close, which ends the shim.
        conn.send(close_frame(1000));
        return;
      }
      got.push_back(*t);
    }
  });
  auto config = test_config(bridge.url());
  config.max_queue_delay = 250ms;
  const auto started = Clock::now();
  ShimRun shim(config);
  UdpPeer client;
  client.send_to("first", shim.login());
  for (int i = 0; i < 5000 && !stalled; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(stalled);

  for (std::uint32_t i = 0; i < A; ++i) {
    client.send_to(tagged('A', i, SIZE), shim.login());
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(2 * config.max_queue_delay + 100ms);
  for (std::uint32_t i = 0; i < B; ++i) {
    client.send_to(tagged('B', i, SIZE), shim.login());
  }
  // Then one more, which ends the run. The drops since the first line came
  // within a second of it: the half's end reports them.
  client.send_to(tagged('T', 0, SIZE), shim.login());
  go = true;
  EXPECT_EQ(bridge.join(), "");
  ASSERT_EQ(script_failure, "");
  // The bridge's close ends the shim before it is torn down.
  const auto outcome = shim.wait(10s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().render();
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(
      Clock::now() - started);

  const std::size_t came = check_order(got, A, B);
  EXPECT_LT(came, A / 4);
  const std::regex line(
      R"(udp→ws dropped (\d+) datagrams that waited over 250 ms for the bridge connection)");
  std::uint64_t counted = 0;
  std::size_t lines = 0;
  for (const std::string& message : log.messages()) {
    std::smatch m;
    if (!std::regex_match(message, m, line)) continue;
    counted += std::stoull(m[1]);
    ++lines;
  }
  EXPECT_EQ(counted, A - came);
  // At most one a second, and one for the rest at the end.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u + static_cast<std::size_t>(ran.count()));
}

}  // namespace
}  // namespace velmora_test
