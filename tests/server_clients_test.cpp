// Sessions per client address: the limit holds exactly when upgrades race
// on every loop, is answered 429 and counted, frees its places as sessions
// end, and 0 turns it off. Behind a trusted proxy it counts the client the
// proxy names in X-Forwarded-For; from any other peer it counts the peer,
// whatever the peer claims.
#include "support/capture_log.hpp"
#include "support/raw_client.hpp"
#include "support/server_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velmora_test;
namespace asio = boost::asio;

constexpr std::size_t LOOPS = 4;

velmora_wsbridge::server::Config threaded_config(std::size_t per_client) {
  auto config = server_config({"127.0.0.1"});
  config.threads = LOOPS;
  config.max_handshakes_per_ip = 0;  // every client comes from 127.0.0.1
  config.max_handshakes = 512;
  config.max_sessions_per_client = per_client;
  return config;
}

// A client that has sent its upgrade request (with `fields`) and a hello
// naming port 9000, from `local` when given.
std::unique_ptr<RawClient> upgrading_client(
    const ServerRun& server, std::string_view fields = {},
    std::optional<asio::ip::address> local = {}) {
  auto client = std::make_unique<RawClient>(server.endpoint(), local);
  client->send(upgrade_request("/", fields) +
               as_text(masked_frame(0x1, hello_json("127.0.0.1", 9000, -1))));
  return client;
}

// The status code of the client's answer ("101", "429"), or what came.
std::string answer(RawClient& client) {
  const std::string head = client.read_head(5s);
  return head.starts_with("HTTP/1.1 ") ? head.substr(9, 3) : head;
}

TEST(ServerClients, TheLimitIsExactWhenUpgradesRaceOnEveryLoop) {
  constexpr std::size_t LIMIT = 5;
  constexpr std::size_t CLIENTS = 60;
  ServerRun server(threaded_config(LIMIT));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(upgrading_client(server));
  }
  std::vector<std::unique_ptr<RawClient>> upgraded;
  std::size_t refused = 0;
  for (auto& client : clients) {
    const std::string status = answer(*client);
    if (status == "101") upgraded.push_back(std::move(client));
    if (status == "429") {
      ++refused;
      // The whole answer, as the other refusals have it.
      EXPECT_EQ(client->read_to_end(5s), RawClient::End::eof);
      EXPECT_EQ(to_text(client->received()), "Too Many Requests\n");
      client.reset();  // the bridge's linger ends with it
    }
  }
  EXPECT_EQ(upgraded.size(), LIMIT);
  EXPECT_EQ(refused, CLIENTS - LIMIT);
  EXPECT_EQ(server.over_client_limit(), CLIENTS - LIMIT);
  EXPECT_TRUE(wait_connections(server, LIMIT, 5s)) << server.connections();

  // Another address has places of its own.
  auto other = upgrading_client(server, {}, asio::ip::make_address("127.0.0.2"));
  EXPECT_EQ(answer(*other), "101");

  // A session that ends frees its place.
  upgraded.pop_back();
  ASSERT_TRUE(wait_connections(server, LIMIT, 5s)) << server.connections();
  auto next = upgrading_client(server);
  EXPECT_EQ(answer(*next), "101");
  auto over = upgrading_client(server);
  EXPECT_EQ(answer(*over), "429");
}

TEST(ServerClients, ZeroMeansNoLimit) {
  constexpr std::size_t CLIENTS = 80;
  ServerRun server(threaded_config(0));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(upgrading_client(server));
  }
  std::size_t upgraded = 0;
  for (auto& client : clients) {
    if (answer(*client) == "101") ++upgraded;
  }
  EXPECT_EQ(upgraded, CLIENTS);
  EXPECT_EQ(server.over_client_limit(), 0u);
}

TEST(ServerClients, ATrustedProxyNamesTheClientAnyOtherPeerIsItsOwn) {
  CaptureLog log(velmora_wsbridge::log::Level::info);
  auto config = server_config({"127.0.0.1"});
  config.trusted_proxies = {
      velmora_wsbridge::policy::parse_network("127.0.0.1").value()};
  config.max_sessions_per_client = 1;
  ServerRun server(config);
  const auto untrusted = asio::ip::make_address("127.0.0.2");

  const struct {
    std::string fields;
    std::optional<asio::ip::address> from;
    std::string status;
  } cases[] = {
      // From the proxy: each client its own place.
      {"X-Forwarded-For: 203.0.113.1\r\n", {}, "101"},
      {"X-Forwarded-For: 203.0.113.2\r\n", {}, "101"},
      // The same client again, behind a claim of its own and a second field.
      {"X-Forwarded-For: 198.51.100.9\r\nx-forwarded-for: 203.0.113.1\r\n",
       {},
       "429"},
      // From elsewhere: the peer, whatever it claims.
      {"X-Forwarded-For: 203.0.113.3\r\n", untrusted, "101"},
      {"X-Forwarded-For: 203.0.113.4\r\n", untrusted, "429"},
      {{}, untrusted, "429"},
      // The proxy itself, with nothing forwarded, is a client of its own.
      {{}, {}, "101"},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(upgrading_client(server, c.fields, c.from));
    EXPECT_EQ(answer(*clients.back()), c.status) << c.fields;
    // Each counted before the next arrives.
    if (c.status == "101") {
      ASSERT_TRUE(clients.back()->read_frame(5s));
    }
  }
  EXPECT_EQ(server.over_client_limit(), 3u);

  // The log shows the client, and the peer it came through.
  const auto lines = log.messages();
  const auto accepted = [&](std::string_view who) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("session " + std::string(who)) &&
             l.find(" accepted: ") != std::string::npos;
    });
  };
  EXPECT_TRUE(accepted("203.0.113.1 via 127.0.0.1:"));
  EXPECT_TRUE(accepted("203.0.113.2 via 127.0.0.1:"));
  EXPECT_TRUE(accepted("127.0.0.2:"));
  EXPECT_FALSE(accepted("203.0.113.3"));
}

}  // namespace
