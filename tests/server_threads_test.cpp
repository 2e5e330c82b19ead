// The bridge server on several event loops: sessions dealt out over every
// loop keep their own traffic, the connection limit holds exactly when
// upgrades race on different loops, and shutdown closes the sessions of
// every loop with 1001.
#include "support/raw_client.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora_test;

constexpr std::size_t LOOPS = 4;

velmora_wsbridge::server::Config threaded_config() {
  auto config = server_config({"127.0.0.1"});
  config.threads = LOOPS;
  config.max_handshakes_per_ip = 0;  // every client comes from 127.0.0.1
  config.max_handshakes = 512;
  return config;
}

// A client past its upgrade whose hello names the echo.
std::unique_ptr<RawClient> greeted_client(const ServerRun& server,
                                          const UdpEcho& game) {
  auto client = std::make_unique<RawClient>(server.endpoint());
  client->send(upgrade_request("/") +
               as_text(masked_frame(0x1, hello_json("127.0.0.1",
                                                    game.login_port(),
                                                    game.world_port()))));
  return client;
}

// `count` clients whose hellos were all sent before any answer was read,
// each checked for its upgrade and its acceptance.
std::vector<std::unique_ptr<RawClient>> accepted_sessions(
    const ServerRun& server, const UdpEcho& game, std::size_t count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(greeted_client(server, game));
  }
  for (auto& client : clients) {
    EXPECT_TRUE(client->read_head(5s).starts_with("HTTP/1.1 101 "));
    const auto reply = client->read_frame(5s);
    EXPECT_TRUE(reply && reply->text().find(R"("ok":true)") !=
                             std::string::npos);
  }
  return clients;
}

TEST(ServerThreads, SessionsSpreadOverEveryLoopKeepTheirOwnTraffic) {
  UdpEcho game;
  ServerRun server(threaded_config());
  constexpr std::size_t SESSIONS = 200;
  auto clients = accepted_sessions(server, game, SESSIONS);
  ASSERT_FALSE(HasFailure());
  const auto per_loop = server.sessions_per_loop();
  ASSERT_EQ(per_loop.size(), LOOPS);
  EXPECT_EQ(std::accumulate(per_loop.begin(), per_loop.end(), std::size_t{0}),
            SESSIONS);
  for (const std::size_t count : per_loop) {
    EXPECT_EQ(count, SESSIONS / LOOPS) << "connections are dealt out in turn";
  }

  // Every session sends to both ports at once, several rounds; each gets
  // back exactly its own datagrams, in order per port.
  constexpr int ROUNDS = 5;
  for (int round = 0; round < ROUNDS; ++round) {
    for (std::size_t i = 0; i < SESSIONS; ++i) {
      const std::string tag =
          "s" + std::to_string(i) + "r" + std::to_string(round);
      clients[i]->send(as_text(masked_frame(
          0x2, make_frame(game.login_port(), tag + "-login"))));
      clients[i]->send(as_text(masked_frame(
          0x2, make_frame(game.world_port(), tag + "-world"))));
    }
    for (std::size_t i = 0; i < SESSIONS; ++i) {
      const std::string tag =
          "s" + std::to_string(i) + "r" + std::to_string(round);
      std::vector<Bytes> got;
      for (int k = 0; k < 2; ++k) {
        const auto back = clients[i]->read_frame(5s);
        ASSERT_TRUE(back) << tag;
        got.push_back(back->payload);
      }
      std::sort(got.begin(), got.end());
      std::vector<Bytes> expected = {
          make_frame(game.login_port(), tag + "-login"),
          make_frame(game.world_port(), tag + "-world")};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected) << tag;
    }
  }
}

TEST(ServerThreads, TheConnectionLimitIsExactWhenUpgradesRaceOnEveryLoop) {
  UdpEcho game;
  auto config = threaded_config();
  constexpr std::size_t LIMIT = 37;
  constexpr std::size_t CLIENTS = 150;
  config.max_connections = LIMIT;
  ServerRun server(config);
  // Every request goes out before any answer is read: the upgrades race.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(greeted_client(server, game));
  }
  std::size_t upgraded = 0;
  std::size_t refused = 0;
  for (auto& client : clients) {
    const std::string head = client->read_head(5s);
    if (head.starts_with("HTTP/1.1 101 ")) ++upgraded;
    if (head.starts_with("HTTP/1.1 503 ")) ++refused;
  }
  EXPECT_EQ(upgraded, LIMIT);
  EXPECT_EQ(refused, CLIENTS - LIMIT);
  // The refused ones go once their answer has been read; the limit's own
  // sessions stay.
  EXPECT_TRUE(wait_connections(server, LIMIT, 5s)) << server.connections();
}

TEST(ServerThreads, ShutdownClosesTheSessionsOfEveryLoopWith1001) {
  UdpEcho game;
  ServerRun server(threaded_config());
  constexpr std::size_t SESSIONS = 40;
  auto clients = accepted_sessions(server, game, SESSIONS);
  ASSERT_FALSE(HasFailure());
  for (const std::size_t count : server.sessions_per_loop()) {
    EXPECT_EQ(count, SESSIONS / LOOPS);
  }
  server.shutdown();
  for (auto& client : clients) {
    const auto close = client->read_frame(5s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->close_code(), 1001);
    // Answered: the server shuts its side, and the client closes TCP.
    client->send(as_text(masked_frame(0x8, Bytes{0x03, 0xE9})));
    EXPECT_EQ(client->read_to_end(2s), RawClient::End::eof);
    client.reset();
  }
  // Every session is over long before the shutdown's grace time.
  EXPECT_TRUE(server.wait_stopped(2s));
  EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
