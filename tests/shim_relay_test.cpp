// The relay end to end, in-process: the real connection driver against a
// scripted WebSocket bridge on loopback, with real UDP sockets playing the
// game client.
#include "support/bridge.hpp"
#include "support/capture_log.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"

#include "datagram/udp.hpp"
#include "frame/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora_test {
namespace {

using velmora_wsbridge::log::Level;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Script-side check: a mismatch ends the script with a failure text that
// the test's `join()` reports.
void expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}
void expect_frame(const Bytes& got, std::uint16_t port, std::string_view payload) {
  expect(got == make_frame(port, payload),
         "unexpected frame, wanted port " + std::to_string(port) + " payload '" +
             std::string(payload) + "', got " + std::to_string(got.size()) +
             " bytes");
}

std::string text_of(const std::optional<Datagram>& d) {
  return d ? to_text(d->bytes) : std::string("<nothing>");
}

// Polls the captured log until `message` has been logged (bounded).
bool wait_for_log(CaptureLog& log, const std::string& message,
                  std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto messages = log.messages();
    if (std::find(messages.begin(), messages.end(), message) != messages.end()) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Relay, CarriesDatagramsBothWaysWithPortTagsSocketsAndLatestSource) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    expect_frame(conn.read_binary(), 9000, "a1");
    conn.send_binary(make_frame(9000, "r1"));
    expect_frame(conn.read_binary(), 9001, "b1");
    conn.send_binary(make_frame(9001, "r2"));
    // The latest source was B's, on the world socket: a login frame goes to
    // B too, from the login socket.
    conn.send_binary(make_frame(9000, "r3"));
    expect_frame(conn.read_binary(), 9000, "a2");
    conn.close();
  });
  CaptureLog log(Level::debug);
  ShimRun shim(test_config(bridge.url()));
  UdpPeer a;
  UdpPeer b;

  a.send_to("a1", shim.login());
  auto r1 = a.receive(5s);
  ASSERT_TRUE(r1) << bridge.join();
  EXPECT_EQ(to_text(r1->bytes), "r1");
  EXPECT_EQ(r1->source, shim.login());

  b.send_to("b1", shim.world());
  auto r2 = b.receive(5s);
  auto r3 = b.receive(5s);
  EXPECT_EQ(text_of(r2), "r2");
  EXPECT_EQ(r2->source, shim.world());
  EXPECT_EQ(text_of(r3), "r3");
  EXPECT_EQ(r3->source, shim.login());
  EXPECT_FALSE(a.receive(50ms)) << "A is no longer the latest source";

  a.send_to("a2", shim.login());
  EXPECT_EQ(bridge.join(), "");
  auto outcome = shim.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().render();
  EXPECT_THAT(log.messages(), Contains("ws closed by peer"));
  EXPECT_THAT(log.messages(), Contains("ws→udp half exited: Ok(())"));
}

TEST(Relay, EmptyAndOversizedDatagramsAndTheTraceLines) {
  const std::string big(5000, 'x');
  ScriptedBridge bridge([&big](BridgeConn& conn) {
    conn.accept_hello();
    // The two sockets are served in either order.
    Bytes one = conn.read_binary();
    Bytes two = conn.read_binary();
    if (one.size() > two.size()) std::swap(one, two);
    expect_frame(one, 9000, "");
    // Cut to MAX_PACKET_BYTES: the port and the first 4096 bytes.
    expect_frame(two, 9001, big.substr(0, 4096));
    conn.send_binary(make_frame(9000, ""));
    conn.close();
  });
  CaptureLog log(Level::trace);
  ShimRun shim(test_config(bridge.url()));
  UdpPeer client;
  const std::string from = "127.0.0.1:" + std::to_string(client.endpoint().port());

  client.send_to("", shim.login());
  client.send_to(big, shim.world());
  auto back = client.receive(5s);
  ASSERT_TRUE(back) << bridge.join();
  EXPECT_TRUE(back->bytes.empty());
  EXPECT_EQ(bridge.join(), "");
  ASSERT_TRUE(shim.wait());

  EXPECT_THAT(log.messages(), Contains("udp→ws 0 bytes ← " + from + " via :9000"));
  EXPECT_THAT(log.messages(), Contains("udp→ws 4096 bytes ← " + from + " via :9001"));
  EXPECT_THAT(log.messages(), Contains("ws→udp 0 bytes → " + from + " via :9000"));
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.target, "velmora_wsbridge::shim") << r.message;
  }
}

TEST(Relay, NoTraceLinesBelowTrace) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    conn.read_binary();
    conn.send_binary(make_frame(9000, "x"));
    conn.close();
  });
  CaptureLog log(Level::info);
  ShimRun shim(test_config(bridge.url()));
  UdpPeer client;
  client.send_to("x", shim.login());
  EXPECT_TRUE(client.receive(5s));
  EXPECT_EQ(bridge.join(), "");
  ASSERT_TRUE(shim.wait());
  for (const auto& r : log.records()) {
    EXPECT_THAT(r.message, Not(HasSubstr("udp→ws"))) << r.message;
    EXPECT_THAT(r.message, Not(HasSubstr("ws→udp 1 bytes"))) << r.message;
  }
}

TEST(Relay, DropsFramesUntilTheClientHasSentThenDelivers) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    conn.send_binary(make_frame(9001, "early"));
    expect_frame(conn.read_binary(), 9000, "hi");
    conn.send_binary(make_frame(9000, "late"));
    conn.close();
  });
  CaptureLog log(Level::debug);
  ShimRun shim(test_config(bridge.url()));
  ASSERT_TRUE(wait_for_log(log,
      "dropping ws frame port=9001 (5 bytes): no velmora udp source seen yet"))
      << bridge.join();

  UdpPeer client;
  client.send_to("hi", shim.login());
  EXPECT_EQ(text_of(client.receive(5s)), "late");
  EXPECT_EQ(bridge.join(), "");
  auto outcome = shim.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  const auto records = log.records();
  EXPECT_THAT(records,
              Contains(LogRecord{Level::warn, "velmora_wsbridge::shim",
                                 "dropping ws frame port=9001 (5 bytes): no "
                                 "velmora udp source seen yet"}));
}

TEST(Relay, FragmentedMessagesArriveWholeAndControlFramesChangeNothing) {
  const std::string payload(3000, 'f');
  ScriptedBridge bridge([&payload](BridgeConn& conn) {
    conn.accept_hello();
    expect_frame(conn.read_binary(), 9000, "hi");
    conn.send_ping("p");
    conn.send_pong("q");
    conn.send_binary_fragmented(make_frame(9000, payload), 3);
    conn.send_binary(make_frame(9001, "after"));
    conn.close();
  });
  ShimRun shim(test_config(bridge.url()));
  UdpPeer client;
  client.send_to("hi", shim.login());
  EXPECT_EQ(text_of(client.receive(5s)), payload);
  auto after = client.receive(5s);
  EXPECT_EQ(text_of(after), "after");
  EXPECT_EQ(bridge.join(), "");
  auto outcome = shim.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

TEST(Relay, ATeardownMidRelayTakesBothHalvesWhereTheyWait) {
  // The driver's loop goes while both halves wait: whatever that left
  // behind, the sanitizer build's leak check reports.
  std::atomic<bool> torn_down{false};
  ScriptedBridge bridge([&torn_down](BridgeConn& conn) {
    conn.accept_hello();
    expect_frame(conn.read_binary(), 9000, "hi");
    conn.send_binary(make_frame(9000, "back"));
    for (int i = 0; i < 1000 && !torn_down; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  });
  {
    ShimRun shim(test_config(bridge.url()));
    UdpPeer client;
    client.send_to("hi", shim.login());
    EXPECT_EQ(text_of(client.receive(5s)), "back");
    EXPECT_FALSE(shim.wait(50ms)) << "the relay is under way";
  }
  torn_down = true;
  EXPECT_EQ(bridge.join(), "");
}

// However long the greeting takes, a datagram that waited for the
// connection to be up is not late. One socket on the machine that asks for
// receive times (a time daemon's, here the test's own) makes the kernel
// stamp every datagram as it arrives, the shim's too.
TEST(Relay, ADatagramSentWhileGreetingIsRelayedOnceTheRelayStarts) {
  boost::asio::io_context io;
  velmora_wsbridge::datagram::Socket stamping(
      io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(velmora_wsbridge::datagram::stamp_arrivals(stamping));
  std::atomic<bool> sent{false};
  ScriptedBridge bridge([&sent](BridgeConn& conn) {
    const std::string hello = conn.read_text();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!sent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(2 * velmora_wsbridge::shim::MAX_QUEUE_DELAY);
    conn.send_text(R"({"v":1,"ok":true})");
    expect_frame(conn.read_binary(), 9000, "while greeting");
    conn.send_binary(make_frame(9000, "ok"));
    conn.close();
  });
  CaptureLog log(Level::info);
  auto config = test_config(bridge.url());
  config.max_queue_delay = velmora_wsbridge::shim::MAX_QUEUE_DELAY;
  ShimRun shim(config);
  ASSERT_TRUE(wait_for_log(log, "ws connected to " + bridge.url()));
  UdpPeer client;
  client.send_to("while greeting", shim.login());
  sent = true;
  EXPECT_EQ(text_of(client.receive(5s)), "ok");
  EXPECT_EQ(bridge.join(), "");
  ASSERT_TRUE(shim.wait());
}

// Both sockets flooded before the relay starts: the relay takes from both
// from the start, neither socket is served until it is empty.
TEST(Relay, NeitherSocketIsServedExclusivelyWhileBothAreBusy) {
  constexpr int PER_SOCKET = 150;  // fits each socket's receive queue
  std::atomic<bool> flooded{false};
  std::vector<std::uint16_t> ports;
  ScriptedBridge bridge([&](BridgeConn& conn) {
    conn.read_text();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!flooded && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    conn.send_text(R"({"v":1,"ok":true})");
    for (int i = 0; i < 2 * PER_SOCKET; ++i) {
      const Bytes frame = conn.read_binary();
      ports.push_back(static_cast<std::uint16_t>(frame.at(0) << 8 | frame.at(1)));
    }
    conn.close();
  });
  CaptureLog log(Level::info);
  ShimRun shim(test_config(bridge.url()));
  ASSERT_TRUE(wait_for_log(log, "ws connected to " + bridge.url()));
  UdpPeer client;
  for (int i = 0; i < PER_SOCKET; ++i) {
    client.send_to("login", shim.login());
    client.send_to("world", shim.world());
  }
  flooded = true;
  EXPECT_EQ(bridge.join(), "");
  ASSERT_TRUE(shim.wait());
  ASSERT_EQ(ports.size(), 2u * PER_SOCKET);
  // Within the first quarter both sockets have been served, each more than
  // a few times: a relay that drained one socket first would show one port.
  const auto quarter = ports.begin() + PER_SOCKET / 2;
  EXPECT_GT(std::count(ports.begin(), quarter, 9000), 5);
  EXPECT_GT(std::count(ports.begin(), quarter, 9001), 5);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 9000), PER_SOCKET);
}

TEST(Relay, Ipv6ListenAddressBridgeAndAcePortOverrides) {
  ScriptedBridge bridge(
      [](BridgeConn& conn) {
        const std::string hello = conn.accept_hello();
        expect(hello == R"({"v":1,"host":"127.0.0.1","login_port":7000,"world_port":7001})",
               "hello was " + hello);
        expect_frame(conn.read_binary(), 7001, "w");
        conn.send_binary(make_frame(7000, "to-login"));
        conn.send_binary(make_frame(7001, "to-world"));
        conn.close();
      },
      /*ipv6=*/true);
  auto config = test_config(bridge.url(), "::1");
  config.ace_login_port = 7000;
  config.ace_world_port = 7001;
  CaptureLog log(Level::info);
  ShimRun shim(config);
  UdpPeer client(/*ipv6=*/true);
  client.send_to("w", shim.world());
  auto one = client.receive(5s);
  auto two = client.receive(5s);
  ASSERT_TRUE(one && two) << bridge.join();
  EXPECT_EQ(to_text(one->bytes), "to-login");
  EXPECT_EQ(one->source, shim.login());
  EXPECT_EQ(to_text(two->bytes), "to-world");
  EXPECT_EQ(two->source, shim.world());
  EXPECT_EQ(bridge.join(), "");
  ASSERT_TRUE(shim.wait());
  EXPECT_THAT(log.messages(),
              Contains("listening udp [::1]:" +
                       std::to_string(config.listen_login_port) + " (login) / [::1]:" +
                       std::to_string(config.listen_world_port) +
                       " (world); tagging ws frames as ace login=7000, world=7001; "
                       "dialing " + bridge.url()));
}

// How the bridge-to-UDP half ends, for each thing the bridge may do.
struct EndCase {
  const char* name;
  bool client_first;  // the game client sends a datagram before the bridge acts
  std::function<void(BridgeConn&)> act;
  bool success;
  std::string render;  // the error chain, when not `success`; a prefix with `prefix_only`
  bool prefix_only = false;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RelayEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(RelayEnds, AsTheBridgeDoes) {
  const EndCase& c = GetParam();
  ScriptedBridge bridge([&c](BridgeConn& conn) {
    conn.accept_hello();
    if (c.client_first) conn.read_binary();
    c.act(conn);
  });
  CaptureLog log(Level::debug);
  ShimRun shim(test_config(bridge.url()));
  UdpPeer client;
  if (c.client_first) client.send_to("x", shim.login());

  auto outcome = shim.wait();
  ASSERT_TRUE(outcome) << "the relay did not end";
  bridge.join();
  if (c.success) {
    EXPECT_TRUE(*outcome) << outcome->error().render();
    EXPECT_THAT(log.messages(), Contains("ws→udp half exited: Ok(())"));
    return;
  }
  expect_relay_failed(*outcome, c.render, c.prefix_only, log.messages());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayEnds,
    ::testing::Values(
        EndCase{"close", true, [](BridgeConn& c) { c.close(); }, true, ""},
        // A bridge that crashed, or a path that broke: no normal end.
        EndCase{"end_of_stream", true, [](BridgeConn& c) { c.drop(); }, false,
                "ws read\n\nCaused by:\n    the bridge closed the connection "
                "without a close frame"},
        EndCase{"text", true, [](BridgeConn& c) { c.send_text("hi"); }, false,
                "non-binary ws frame is not part of the protocol"},
        EndCase{"one_byte_frame", true,
                [](BridgeConn& c) { c.send_binary(to_bytes("x")); }, false,
                "decode ws frame\n\nCaused by:\n    ws frame too short: 1 bytes "
                "(need at least 2 for port prefix)"},
        EndCase{"empty_frame", true,
                [](BridgeConn& c) { c.send_binary(Bytes{}); }, false,
                "decode ws frame\n\nCaused by:\n    ws frame too short: 0 bytes "
                "(need at least 2 for port prefix)"},
        EndCase{"oversized_frame", true,
                [](BridgeConn& c) {
                  c.send_binary(make_frame(9000, std::string(4097, 'y')));
                },
                false,
                "decode ws frame\n\nCaused by:\n    ws frame payload 4097 bytes "
                "exceeds MAX_PACKET_BYTES=4096"},
        // The checks come before the client source: these end the relay
        // although the game client has sent nothing yet.
        EndCase{"port_off_allowlist", false,
                [](BridgeConn& c) { c.send_binary(make_frame(7, "x")); }, false,
                "ws frame source port 7 not on allowlist (login=9000, world=9001)"},
        EndCase{"malformed_before_client", false,
                [](BridgeConn& c) { c.send_binary(to_bytes("x")); }, false,
                "decode ws frame", true},
        EndCase{"reset", true, [](BridgeConn& c) { c.reset(); }, false,
                "ws read\n\nCaused by:\n    0: IO error: ", true},
        // A frame with a reserved bit set and no extension to give it meaning.
        EndCase{"protocol_violation", true,
                [](BridgeConn& c) {
                  c.write_raw(Bytes{0xC2, 0x02, 0x23, 0x28});
                  c.read_message();
                },
                false, "ws read\n\nCaused by:\n    WebSocket protocol error: ",
                true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Relay, TwentyThousandDatagramsEachWayKeepOrderAndLoseNothing) {
  constexpr int N = 20000;
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    for (int i = 0; i < N; ++i) {
      Bytes frame = conn.read_binary();
      conn.send_binary(frame);  // echo, port and all
    }
    conn.close();
  });
  ShimRun shim(test_config(bridge.url()));
  UdpPeer client;

  // Paced by a window of outstanding datagrams, so no socket queue overflows.
  // Even sequence numbers go to the login socket, odd ones to the world
  // socket; each socket's datagrams must come back in their order (the two
  // sockets are served in either order).
  constexpr int WINDOW = 32;
  int sent = 0;
  int received = 0;
  int next[2] = {0, 1};
  auto payload = [](int i) {
    std::string s = "seq:" + std::to_string(i) + ":";
    s.append(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    return s;
  };
  while (received < N) {
    while (sent < N && sent - received < WINDOW) {
      client.send_to(payload(sent), sent % 2 == 0 ? shim.login() : shim.world());
      ++sent;
    }
    auto d = client.receive(5s);
    ASSERT_TRUE(d) << "lost after " << received << ": " << bridge.join();
    const int side = d->source == shim.login() ? 0 : 1;
    ASSERT_EQ(d->source, side == 0 ? shim.login() : shim.world());
    ASSERT_EQ(to_text(d->bytes), payload(next[side]));
    next[side] += 2;
    ++received;
  }
  EXPECT_FALSE(client.receive(20ms)) << "a duplicate";
  EXPECT_EQ(bridge.join(), "");
  auto outcome = shim.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

}  // namespace
}  // namespace velmora_test
