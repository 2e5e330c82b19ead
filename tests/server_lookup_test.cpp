// The bridge server's name lookups against a stub DNS server on loopback:
// lookups run side by side, a slow or silent name holds up no other hello,
// every failure is a refusal with its record and close 1008, and a shutdown
// never waits for one. No query leaves the machine: the in-process server
// asks the stub directly, and the process test runs the real binary in a
// private mount namespace whose /etc/resolv.conf names only the stub.
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/server_run.hpp"
#include "support/stub_dns.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velmora_test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int LOGIN = 9000;
constexpr int WORLD = 9001;

const asio::ip::address LOCAL = asio::ip::make_address("127.0.0.1");

// A client that has sent its upgrade and its hello in one write.
std::unique_ptr<RawClient> say_hello(const tcp::endpoint& server,
                                     std::string_view host) {
  auto client = std::make_unique<RawClient>(server);
  client->send(upgrade_request("/") +
               as_text(masked_frame(0x1, hello_json(host, LOGIN, WORLD))));
  return client;
}

// The reply's text, or "" when none came within `timeout`.
std::string reply_of(RawClient& client, std::chrono::milliseconds timeout) {
  if (!client.read_head(timeout).starts_with("HTTP/1.1 101 ")) return "";
  const auto reply = client.read_frame(timeout);
  return reply ? reply->text() : "";
}

velmora_wsbridge::server::Config lookup_config(const StubDns& dns) {
  auto config = server_config({"game.test", "never.test", "gone.test"});
  config.name_servers = {dns.endpoint()};
  config.max_handshakes_per_ip = 0;  // every client here is 127.0.0.1
  return config;
}

TEST(ServerLookup, ASilentNameHoldsUpNoOtherHello) {
  StubDns dns;
  dns.answer("game.test", {LOCAL});
  dns.set("never.test", {.kind = StubDns::Kind::silent, .addresses = {}, .delay = {}});
  auto config = lookup_config(dns);
  config.hello_timeout = std::chrono::seconds(4);
  ServerRun server(config);

  // The others are all answered while the silent one's lookup goes on.
  auto stuck = say_hello(server.endpoint(), "never.test");
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 11; ++i) others.push_back(say_hello(server.endpoint(), "game.test"));
  for (auto& client : others) {
    EXPECT_NE(reply_of(*client, 5s).find(R"("ok":true)"), std::string::npos);
  }
  const std::string page = server.metrics();
  EXPECT_NE(page.find("\nvelmora_bridge_lookups_in_flight 1\n"), std::string::npos)
      << page;

  // The silent one is refused, with its record and a close, before the
  // hello deadline ends the connection.
  EXPECT_EQ(reply_of(*stuck, 10s),
            R"({"v":1,"ok":false,"error":"cannot resolve never.test: timed out","code":"unresolvable"})");
  const auto close = stuck->read_frame(1s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_code(), 1008);
  EXPECT_EQ(std::string(close->payload.begin() + 2, close->payload.end()),
            "unresolvable");
}

TEST(ServerLookup, FiveHundredHellosAtOnceAreAllAnswered) {
  StubDns dns;
  dns.answer("game.test", {LOCAL}, 50ms);
  auto config = lookup_config(dns);
  config.max_handshakes = 1024;
  config.max_lookups = 64;
  ServerRun server(config);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 500; ++i) clients.push_back(say_hello(server.endpoint(), "game.test"));
  int accepted = 0;
  for (auto& client : clients) {
    if (reply_of(*client, 5s).find(R"("ok":true)") != std::string::npos) ++accepted;
  }
  EXPECT_EQ(accepted, 500);
  EXPECT_LE(dns.max_outstanding_names(), 64u);
}

TEST(ServerLookup, EveryFailureIsARefusal) {
  StubDns dns;
  dns.set("gone.test", {.kind = StubDns::Kind::nxdomain, .addresses = {}, .delay = {}});
  ServerRun server(lookup_config(dns));
  auto client = say_hello(server.endpoint(), "gone.test");
  EXPECT_EQ(reply_of(*client, 5s),
            R"({"v":1,"ok":false,"error":"cannot resolve gone.test: no such host","code":"unresolvable"})");
  const auto close = client->read_frame(1s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_code(), 1008);
}

TEST(ServerLookup, ShutdownDoesNotWaitForALookup) {
  StubDns dns;
  dns.set("never.test", {.kind = StubDns::Kind::silent, .addresses = {}, .delay = {}});
  auto config = lookup_config(dns);
  config.hello_timeout = std::chrono::seconds(30);
  ServerRun server(config);
  auto stuck = say_hello(server.endpoint(), "never.test");
  ASSERT_TRUE(dns.wait_for_queries(1, 5s));
  const auto started = std::chrono::steady_clock::now();
  server.shutdown();
  EXPECT_TRUE(server.wait_stopped(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// The real binary with the system's resolver configuration, which names
// only the stub.
TEST(ServerLookup, TheProcessAsksTheSystemsNameServers) {
  if (auto why = PrivateResolvConf::unavailable()) GTEST_SKIP() << *why;
  StubDns dns(StubDns::Port::dns);
  dns.answer("game.test", {LOCAL});
  PrivateResolvConf resolv_conf(dns.endpoint().address());
  const Command command = resolv_conf.wrap(
      SERVER_BINARY, {"--listen", "127.0.0.1:0", "--allow", "game.test",
                      "--drain-seconds", "0", "--threads", "2"});
  Process server(command.program, command.args);
  const std::uint16_t port = listening_port(server);
  ASSERT_NE(port, 0) << server.err_so_far();
  auto client = say_hello(tcp::endpoint(LOCAL, port), "game.test");
  EXPECT_EQ(reply_of(*client, 5s),
            R"({"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001})");
  EXPECT_GE(dns.queries_for("game.test"), 1u);
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait(5s).status, 0) << server.err_so_far();
}

}  // namespace
