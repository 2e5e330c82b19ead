// The bridge server against clients that misbehave on the wire: bytes
// behind the request head, request heads at and over the limit, closes that
// keep TCP open, undefined close codes, crowds of idle connections from a
// stranger, connections reset in every phase on several loops, and sessions
// that never read while the game server floods them.
#include "base/log.hpp"
#include "net/limit_source.hpp"
#include "server/session.hpp"
#include "support/capture_log.hpp"
#include "support/raw_client.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora_test;
using velmora_wsbridge::log::Level;
namespace asio = boost::asio;

TEST(ServerWire, BytesBehindTheRequestHeadBelongToTheStream) {
  UdpEcho game;
  ServerRun server(server_config({"127.0.0.1"}));
  const std::string hello =
      as_text(masked_frame(0x1, hello_json("127.0.0.1", game.login_port(),
                                           game.world_port())));
  const std::string data = as_text(masked_frame(0x2, make_frame(game.login_port(), "early")));
  const std::string request = upgrade_request("/");
  // Where the client's writes end: everything in one segment, the request
  // and the hello together, the hello cut in two.
  const std::vector<std::vector<std::string>> writes = {
      {request + hello + data},
      {request + hello, data},
      {request + hello.substr(0, 3), hello.substr(3) + data},
  };
  for (const auto& pieces : writes) {
    RawClient client(server.endpoint());
    for (const std::string& piece : pieces) {
      ASSERT_TRUE(client.send(piece));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(client.read_head(5s).starts_with("HTTP/1.1 101 "));
    const auto reply = client.read_frame(5s);
    ASSERT_TRUE(reply) << "no reply to a hello sent " << pieces.size()
                       << " piece(s)";
    EXPECT_EQ(reply->opcode, 0x1);
    EXPECT_NE(reply->text().find(R"("ok":true)"), std::string::npos);
    // The data frame right behind the hello went to the game and back.
    const auto back = client.read_frame(5s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload, make_frame(game.login_port(), "early"));
  }
}

TEST(ServerWire, TheRequestHeadLimitIsExactAndOverItTheAnswerIs431) {
  auto config = server_config({"127.0.0.1"});
  config.path = "/p";
  ServerRun server(config);
  // An upgrade whose head is `size` bytes, padded with one field.
  const auto head_of_size = [](std::size_t size) {
    const std::string base = upgrade_request("/p", "X-Pad: \r\n");
    return upgrade_request("/p", "X-Pad: " + std::string(size - base.size(), 'a') +
                                     "\r\n");
  };
  struct Case {
    std::size_t size;
    std::size_t piece;  // bytes per write; 0: all at once
    std::string status;
  };
  const Case cases[] = {
      {8192, 0, "101"},    {8192, 1000, "101"}, {8192, 8190, "101"},
      {8193, 0, "431"},    {8193, 1000, "431"}, {8193, 8191, "431"},
      {8522, 4096, "431"}, {9229, 0, "431"},    {20000, 0, "431"},
  };
  for (const Case& c : cases) {
    const std::string head = head_of_size(c.size);
    ASSERT_EQ(head.size(), c.size);
    RawClient client(server.endpoint());
    const std::size_t piece = c.piece == 0 ? head.size() : c.piece;
    for (std::size_t at = 0; at < head.size(); at += piece) {
      client.send(std::string_view(head).substr(at, piece));
      if (c.piece != 0) std::this_thread::sleep_for(5ms);
    }
    const std::string answer = client.read_head(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " "))
        << c.size << " bytes in pieces of " << c.piece << ": " << answer;
    if (c.status == "431") {
      // The whole answer, then the end: no reset that could cut it.
      EXPECT_EQ(client.read_to_end(5s), RawClient::End::eof) << c.size;
      EXPECT_EQ(as_text(client.received()), "Request Header Fields Too Large\n");
    }
  }
}

TEST(ServerWire, HttpAnswersAndHeadRequests) {
  auto config = server_config({"127.0.0.1"});
  config.path = "/p";
  ServerRun server(config);
  struct Case {
    std::string request;
    std::string head;  // the answer's first line
    std::string body;
  };
  const Case cases[] = {
      {"GET /q HTTP/1.1\r\nHost: b\r\n\r\n", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {"HEAD /q HTTP/1.1\r\nHost: b\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"HEAD /p HTTP/1.1\r\nHost: b\r\n\r\n", "HTTP/1.1 426 Upgrade Required", ""},
      {"GET /p HTTP/1.1\r\nHost: b\r\n\r\n", "HTTP/1.1 426 Upgrade Required",
       "Upgrade Required\n"},
      {"POST /p HTTP/1.1\r\nHost: b\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {"GET /p HTTP/1.1\r\nHost: b\r\nUpgrade: websocket\r\nConnection: "
       "upgrade\r\nSec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {upgrade_request("/p").replace(upgrade_request("/p").find("13\r\n"), 2, "8"),
       "HTTP/1.1 426 Upgrade Required", "Upgrade Required\n"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
  };
  for (const Case& c : cases) {
    RawClient client(server.endpoint());
    client.send(c.request);
    const std::string head = client.read_head(5s);
    EXPECT_TRUE(head.starts_with(c.head + "\r\n")) << c.request << head;
    EXPECT_NE(head.find("\r\nContent-Length: "), std::string::npos) << head;
    EXPECT_EQ(client.read_to_end(5s), RawClient::End::eof) << c.request;
    EXPECT_EQ(as_text(client.received()), c.body) << c.request;
  }
}

TEST(ServerWire, ACloseFromTheClientIsAnsweredAndBounded) {
  CaptureLog log(Level::debug);
  UdpEcho game;
  auto config = server_config({"127.0.0.1"});
  config.ping_interval = std::chrono::seconds(0);  // nothing else ends it
  ServerRun server(config);

  const auto greeted_raw = [&] {
    auto client = std::make_unique<RawClient>(server.endpoint());
    client->send(upgrade_request("/") +
                 as_text(masked_frame(0x1, hello_json("127.0.0.1",
                                                      game.login_port(),
                                                      game.world_port()))));
    EXPECT_TRUE(client->read_head(5s).starts_with("HTTP/1.1 101 "));
    EXPECT_TRUE(client->read_frame(5s));
    return client;
  };

  // The client closes and then closes TCP too once answered: the session
  // ends at once, as "closed by shim".
  {
    auto client = greeted_raw();
    const auto started = std::chrono::steady_clock::now();
    client->send(as_text(masked_frame(0x8, std::string("\x0f\xa0", 2))));  // 4000
    const auto answer = client->read_frame(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, 0x8);
    EXPECT_EQ(answer->close_code(), 4000);
    // The server shuts its sending side once its close is out.
    EXPECT_EQ(client->read_to_end(5s), RawClient::End::eof);
    client.reset();
    EXPECT_TRUE(wait_connections(server, 0, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  // The client closes and keeps TCP open: answered, then dropped after the
  // closing handshake's limit, not held until pings (which are off).
  auto holder = greeted_raw();
  const std::string peer =
      "127.0.0.1:" + std::to_string(holder->local_endpoint().port());
  holder->send(as_text(masked_frame(0x8, std::string("\x03\xe8", 2))));
  const auto answer = holder->read_frame(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->close_code(), 1000);
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_connections(server, 0, velmora_wsbridge::server::CLOSE_TIMEOUT + 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 2s);
  bool ended = false;
  for (const std::string& line : log.messages()) {
    if (line.starts_with("session " + peer + " ended after ")) {
      EXPECT_NE(line.find(": closed by shim; "), std::string::npos) << line;
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
}

TEST(ServerWire, CloseCodesLeftUndefinedFailWith1002) {
  UdpEcho game;
  ServerRun server(server_config({"127.0.0.1"}));
  for (const int code : {5000, 65535, 999, 1005}) {
    RawClient client(server.endpoint());
    client.send(upgrade_request("/") +
                as_text(masked_frame(0x1, hello_json("127.0.0.1", game.login_port(),
                                                     game.world_port()))));
    ASSERT_TRUE(client.read_head(5s).starts_with("HTTP/1.1 101 "));
    ASSERT_TRUE(client.read_frame(5s));
    const char payload[] = {static_cast<char>(code >> 8),
                            static_cast<char>(code & 0xFF)};
    client.send(as_text(masked_frame(0x8, std::string_view(payload, 2))));
    const auto answer = client.read_frame(5s);
    ASSERT_TRUE(answer) << code;
    EXPECT_EQ(answer->close_code(), 1002) << code;
  }
}

TEST(ServerWire, ShutdownEndsAsSoonAsEveryClientHasAnswered) {
  UdpEcho game;
  ServerRun server(server_config({"127.0.0.1"}));
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<WsClient>(server.endpoint()));
    ASSERT_FALSE(clients.back()->upgrade("/"));
    ASSERT_EQ(clients.back()
                  ->hello(hello_json("127.0.0.1", game.login_port(),
                                     game.world_port()))
                  .kind,
              WsKind::text);
  }
  const auto started = std::chrono::steady_clock::now();
  server.shutdown();
  // Each client reads the 1001 and answers it (Beast does).
  for (const auto& client : clients) EXPECT_EQ(client->read().close_code, 1001);
  EXPECT_TRUE(server.wait_stopped(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(ServerLimits, StrangersWithoutThePathCannotCrowdOutTheShims) {
  UdpEcho game;
  auto config = server_config({"127.0.0.1"});
  config.path = "/secret";
  config.max_connections = 1;
  config.max_handshakes = 16;
  config.max_handshakes_per_ip = 4;
  config.request_timeout = std::chrono::seconds(2);
  config.hello_timeout = std::chrono::seconds(10);
  ServerRun server(config);
  const auto stranger = asio::ip::make_address("127.0.0.2");

  // 20 idle connections from one stranger: 4 are kept (for now), the rest
  // closed at once.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.endpoint(), stranger));
  }
  int closed_at_once = 0;
  for (auto& c : idle) {
    if (c->read_to_end(200ms) != RawClient::End::timeout) ++closed_at_once;
  }
  EXPECT_EQ(closed_at_once, 16);

  // A shim still gets its session: idle strangers hold no connection slot.
  WsClient shim(server.endpoint());
  ASSERT_FALSE(shim.upgrade("/secret"));
  EXPECT_EQ(shim.hello(hello_json("127.0.0.1", game.login_port(), game.world_port()))
                .kind,
            WsKind::text);

  // The stranger's idle ones are gone at the request deadline.
  const auto started = std::chrono::steady_clock::now();
  for (auto& c : idle) EXPECT_NE(c->read_to_end(4s), RawClient::End::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(wait_connections(server, 1, 2s));
}

TEST(ServerLimits, ResetsInEveryPhaseOnSeveralLoopsGiveEveryCountBack) {
  UdpEcho game;
  auto config = server_config({"127.0.0.1"});
  config.threads = 4;
  constexpr std::size_t PER_SOURCE = 8;
  config.max_handshakes_per_ip = PER_SOURCE;
  config.max_handshakes = 64;
  config.request_timeout = std::chrono::seconds(10);
  config.hello_timeout = std::chrono::seconds(10);
  ServerRun server(config);
  const std::string hello =
      hello_json("127.0.0.1", game.login_port(), game.world_port());

  // A connect scan: reset as soon as connected, many more than the limit,
  // dealt out over every loop.
  for (int i = 0; i < 300; ++i) RawClient(server.endpoint()).reset();
  ASSERT_TRUE(wait_connections(server, 0, 10s));

  // Then, a batch at a time within the limit, a reset in each later phase:
  // in the request head, in the answer's linger, after the upgrade (in the
  // hello) and in the relay.
  enum class Phase { partial_head, answered, upgraded, relaying };
  for (const Phase phase : {Phase::partial_head, Phase::answered,
                            Phase::upgraded, Phase::relaying}) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::unique_ptr<RawClient>> batch;
      for (std::size_t i = 0; i < PER_SOURCE; ++i) {
        batch.push_back(std::make_unique<RawClient>(server.endpoint()));
      }
      for (auto& client : batch) {
        switch (phase) {
          case Phase::partial_head:
            client->send("GET / HTTP/1.1\r\nHost: x\r\nUpgr");
            break;
          case Phase::answered:
            client->send(upgrade_request("/elsewhere"));
            EXPECT_TRUE(client->read_head(5s).starts_with("HTTP/1.1 404 "));
            break;
          case Phase::upgraded:
            client->send(upgrade_request("/"));
            EXPECT_TRUE(client->read_head(5s).starts_with("HTTP/1.1 101 "));
            break;
          case Phase::relaying: {
            client->send(upgrade_request("/") + as_text(masked_frame(0x1, hello)));
            EXPECT_TRUE(client->read_head(5s).starts_with("HTTP/1.1 101 "));
            const auto reply = client->read_frame(5s);
            EXPECT_TRUE(reply && reply->text().find(R"("ok":true)") !=
                                     std::string::npos);
            break;
          }
        }
      }
      if (phase == Phase::partial_head) {
        EXPECT_TRUE(wait_connections(server, PER_SOURCE, 5s));
      }
      for (auto& client : batch) client->reset();
      ASSERT_TRUE(wait_connections(server, 0, 10s))
          << "phase " << static_cast<int>(phase) << ", round " << round;
    }
  }
  const auto counts = server.handshakes();
  EXPECT_EQ(counts.in_flight, 0U);
  EXPECT_EQ(counts.sources, 0U);

  // The address is served as before: its whole share of handshakes is
  // kept, and a shim gets its session.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < PER_SOURCE - 1; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.endpoint()));
  }
  ASSERT_TRUE(wait_connections(server, PER_SOURCE - 1, 5s));
  WsClient shim(server.endpoint());
  ASSERT_FALSE(shim.upgrade("/"));
  EXPECT_EQ(shim.hello(hello).kind, WsKind::text);
  for (auto& c : idle) EXPECT_EQ(c->read_to_end(0ms), RawClient::End::timeout);
  EXPECT_EQ(server.handshakes().in_flight, PER_SOURCE - 1);
}

TEST(ServerLimits, StalledHandshakesFromAFewSourcesKeepNobodyElseOut) {
  UdpEcho game;
  auto config = server_config({"127.0.0.1"});
  config.threads = 2;
  constexpr std::size_t PER_SOURCE = 4;
  constexpr std::size_t SOURCES = 4;
  config.max_handshakes = PER_SOURCE * SOURCES;
  config.max_handshakes_per_ip = PER_SOURCE;
  config.request_timeout = std::chrono::seconds(30);
  config.hello_timeout = std::chrono::seconds(30);
  ServerRun server(config);

  // Every handshake taken, by a few sources that send half a request.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (std::size_t s = 0; s < SOURCES; ++s) {
    const auto from = asio::ip::make_address("127.0.3." + std::to_string(s + 1));
    for (std::size_t i = 0; i < PER_SOURCE; ++i) {
      stalled.push_back(std::make_unique<RawClient>(server.endpoint(), from));
      stalled.back()->send("GET / HTTP/1.1\r\nHost: x\r\n");
    }
  }
  ASSERT_TRUE(wait_connections(server, PER_SOURCE * SOURCES, 5s));
  EXPECT_EQ(server.handshakes().in_flight, PER_SOURCE * SOURCES);

  // A shim from elsewhere gets its session at once, not at their timeout;
  // one of theirs made room.
  const auto started = std::chrono::steady_clock::now();
  WsClient shim(server.endpoint());
  ASSERT_FALSE(shim.upgrade("/"));
  EXPECT_EQ(shim.hello(hello_json("127.0.0.1", game.login_port(),
                                  game.world_port()))
                .kind,
            WsKind::text);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Dropped on its own loop, soon.
  int dropped = 0;
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       dropped == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    for (auto& c : stalled) {
      if (c->read_to_end(0ms) != RawClient::End::timeout) ++dropped;
    }
  }
  EXPECT_EQ(dropped, 1);

  // The one dropped no longer counts; the shim's handshake ended with its
  // upgrade.
  EXPECT_EQ(server.handshakes().in_flight, PER_SOURCE * SOURCES - 1);
}

TEST(ServerLimits, IPv6SourcesCountPerSlash64) {
  using velmora_wsbridge::net::limit_source;
  const auto source = [](const char* text) {
    return limit_source(asio::ip::make_address(text)).to_string();
  };
  EXPECT_EQ(source("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(source("::ffff:203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(source("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::");
  EXPECT_EQ(source("2001:db8:1:2:ffff:ffff:ffff:ffff"), "2001:db8:1:2::");
  EXPECT_EQ(source("2001:db8:1:3::1"), "2001:db8:1:3::");
  EXPECT_EQ(source("::1"), "::");
}

TEST(ServerLimits, TheHandshakeLimitPerAddressCanBeTurnedOff) {
  auto config = server_config({"127.0.0.1"});
  config.max_handshakes = 32;
  config.max_handshakes_per_ip = 0;  // behind a proxy: every peer the same
  ServerRun server(config);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.endpoint()));
  }
  EXPECT_TRUE(wait_connections(server, 20, 2s));
  for (auto& c : idle) EXPECT_EQ(c->read_to_end(0ms), RawClient::End::timeout);
}

// A bridge on `threads` loops whose queues are bounded by `memory` for all
// of them and by nothing else: no datagram leaves as late.
velmora_wsbridge::server::Config memory_bound_config(std::size_t memory,
                                                     std::size_t threads) {
  auto config = server_config({"127.0.0.1"});
  config.threads = threads;
  config.queue_memory_bytes = memory;
  config.max_queue_delay = std::chrono::milliseconds(0);
  return config;
}

// Shims whose clients never read, with small receive buffers so that the
// kernel cannot take in what the bridge's queues are meant to bound, and
// the address of each one's session (from its first datagram).
struct StalledShims {
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<asio::ip::udp::endpoint> sessions;
};
// Fewer than `count` (and a failure) when one does not come up.
StalledShims stalled_shims(ServerRun& server, UdpPeer& game, std::size_t count) {
  StalledShims shims;
  for (std::size_t i = 0; i < count; ++i) {
    auto client =
        std::make_unique<RawClient>(server.endpoint(), std::nullopt, 4096);
    client->send(upgrade_request("/") +
                 as_text(masked_frame(
                     0x1, hello_json("127.0.0.1", game.endpoint().port(),
                                     game.endpoint().port() + 1))) +
                 as_text(masked_frame(0x2, make_frame(game.endpoint().port(), "hi"))));
    if (!client->read_head(5s).starts_with("HTTP/1.1 101 ")) {
      ADD_FAILURE() << "session " << i << " not upgraded";
      break;
    }
    const auto first = game.receive(5s);
    if (!first) {
      ADD_FAILURE() << "session " << i << " relayed nothing";
      break;
    }
    shims.sessions.push_back(first->source);
    shims.clients.push_back(std::move(client));
  }
  return shims;
}

TEST(ServerLimits, AllQueuesTogetherStayWithinTheirMemory) {
  CaptureLog log(Level::info);
  constexpr std::size_t SESSIONS = 20;
  constexpr std::size_t MEMORY = 2 * 1024 * 1024;
  UdpPeer game;
  ServerRun server(memory_bound_config(MEMORY, 1));

  const StalledShims shims = stalled_shims(server, game, SESSIONS);
  ASSERT_EQ(shims.sessions.size(), SESSIONS);
  const auto& sessions = shims.sessions;
  const long before = resident_kib();
  // 4.8 MB to each: what the kernel's buffers take in (up to 4 MB a
  // connection on loopback), then more than a session's own bound, and
  // all the sessions' bounds together more than twice what the pool may
  // hold.
  const std::vector<std::uint8_t> datagram(4000, 7);
  for (int round = 0; round < 1200; ++round) {
    for (const auto& session : sessions) game.send_to(datagram, session);
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(300ms);
  const long after = resident_kib();
  EXPECT_LE(server.queue_memory(), MEMORY);
  RecordProperty("rss_growth_kib", std::to_string(after - before));
  EXPECT_LT(after - before, static_cast<long>(MEMORY / 1024) + 2048)
      << before << " KiB, then " << after << " KiB";
  server.shutdown();
  EXPECT_TRUE(server.wait_stopped(10s));
  std::size_t full = 0;
  for (const std::string& line : log.messages()) {
    if (line.find(" ended after ") == std::string::npos) continue;
    const auto at = line.find(" queue full");
    const auto count_at = line.rfind(' ', at - 1) + 1;
    full += std::stoul(line.substr(count_at, at - count_at));
  }
  EXPECT_GT(full, SESSIONS * 50) << "datagrams dropped as queue full";


}

// The kernel's memory for TCP, machine-wide ("TCP: ... mem PAGES" in
// /proc/net/sockstat), in bytes; the least of a few readings, since other
// processes' sockets come and go meanwhile.
long long tcp_kernel_bytes() {
  long long least = -1;
  for (int reading = 0; reading < 5; ++reading) {
    std::ifstream sockstat("/proc/net/sockstat");
    std::string line;
    while (std::getline(sockstat, line)) {
      if (!line.starts_with("TCP:")) continue;
      const auto at = line.find(" mem ");
      if (at == std::string::npos) break;
      const long long bytes =
          std::stoll(line.substr(at + 5)) * ::sysconf(_SC_PAGESIZE);
      if (least < 0 || bytes < least) least = bytes;
    }
    std::this_thread::sleep_for(100ms);
  }
  return least;
}

TEST(ServerLimits, TheKernelHoldsLittleForShimsThatNeverRead) {
  constexpr std::size_t SESSIONS = 300;
  constexpr std::size_t MEMORY = 16 * 1024 * 1024;
  (void)velmora_wsbridge::server::raise_open_file_limit();  // 2 per session
  const long long before = tcp_kernel_bytes();
  if (before < 0) GTEST_SKIP() << "no TCP line in /proc/net/sockstat";
  UdpPeer game;
  ServerRun server(memory_bound_config(MEMORY, 2));

  // What the bridge's side of each connection holds is what is measured.
  const StalledShims shims = stalled_shims(server, game, SESSIONS);
  ASSERT_EQ(shims.sessions.size(), SESSIONS);
  const auto& sessions = shims.sessions;
  const long rss_before = resident_kib();
  const long long connected = tcp_kernel_bytes();

  // 1.2 MB to each: left to itself, the kernel grows a connection's send
  // buffer to megabytes for a peer that does not read.
  const std::vector<std::uint8_t> datagram(4000, 7);
  for (int round = 0; round < 300; ++round) {
    for (const auto& session : sessions) game.send_to(datagram, session);
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(300ms);
  const long long flooded = tcp_kernel_bytes();
  const long rss_after = resident_kib();

  // Per session the send buffer (the kernel doubles what is asked for),
  // with room for the overhead of its buffers; beyond that a margin for
  // the rest of the machine, where other tests may be flooding sockets of
  // their own (unbounded, these sessions alone take about 480 MiB).
  const long long per_session =
      3 * static_cast<long long>(velmora_wsbridge::server::SESSION_SEND_BUFFER);
  const long long bound = static_cast<long long>(SESSIONS) * per_session +
                          128LL * 1024 * 1024;
  RecordProperty("tcp_kernel_growth_kib",
                 std::to_string((flooded - connected) / 1024));
  EXPECT_LT(flooded - before, bound)
      << "kernel TCP memory " << before / 1024 << " KiB at first, "
      << connected / 1024 << " KiB connected, " << flooded / 1024
      << " KiB flooded";
  // The bridge's own bound holds the rest (AddressSanitizer keeps what is
  // freed in quarantine, so there the resident size says nothing of it).
  EXPECT_LE(server.queue_memory(), MEMORY);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_after - rss_before, static_cast<long>(MEMORY / 1024) + 8192);
#else
  (void)rss_before;
  (void)rss_after;
#endif
}

}  // namespace
