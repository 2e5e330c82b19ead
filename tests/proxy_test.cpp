// Scaling out: two bridge servers behind each reverse proxy the deployment
// files describe, Debian's nginx and HAProxy, with real shims dialling the
// proxy. Sessions spread over both instances, datagrams flow both ways
// through each, the proxy names the client in X-Forwarded-For, and draining
// one instance ends its sessions with shim status 0 while the other's go
// on and new sessions go to the other. HAProxy's health checks ask each
// instance's metrics listener for /readyz, as the sample does. Skipped for
// a proxy that is not installed (scripts/setup --test installs both).
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/reverse_proxy.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace velmora_test;
namespace asio = boost::asio;

constexpr std::string_view SECRET = "/p7Vn2-qLx_8cRwE4tYbK0mZa";

std::unique_ptr<Process> start_bridge() {
  return std::make_unique<Process>(
      SERVER_BINARY,
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--allow",
                               "127.0.0.1", "--path", std::string(SECRET),
                               "--trust-proxy", "127.0.0.1/32",
                               "--drain-seconds", "1", "--metrics-listen",
                               "127.0.0.1:0", "--threads", "2"},
      ProcessOptions{.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
}

// A shim dialling the proxy, for the game server `game`: each shim has a
// game server of its own, so that a bridge's accepted line tells which
// shim it serves.
struct Shim {
  Shim(std::uint16_t proxy_port, const UdpEcho& game)
      : login(free_udp_port()), world(free_udp_port()) {
    while (world == login) world = free_udp_port();
    process = std::make_unique<Process>(
        BINARY,
        shim_args("ws://127.0.0.1:" + std::to_string(proxy_port) + std::string(SECRET),
                  login, world, game.login_port(), game.world_port()));
  }

  std::uint16_t login;
  std::uint16_t world;
  std::unique_ptr<Process> process;
};

// The game client's datagrams through `shim`, on both ports, and back.
void expect_relayed(const Shim& shim, std::string_view tag) {
  UdpPeer client;
  for (const std::uint16_t local : {shim.login, shim.world}) {
    const asio::ip::udp::endpoint at(asio::ip::address_v4::loopback(), local);
    const std::string datagram = std::string(tag) + " " + std::to_string(local);
    client.send_to(datagram, at);
    const auto back = client.receive(5s);
    ASSERT_TRUE(back) << datagram;
    EXPECT_EQ(to_text(back->bytes), datagram);
    EXPECT_EQ(back->source, at);
  }
}

// "(login=P" as a bridge's accepted line has it for a shim of `game`.
std::string serves(const UdpEcho& game) {
  return "(login=" + std::to_string(game.login_port()) + ",";
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Waits until one of `bridges` has logged `needle`.
bool wait_for_any(const std::vector<Process*>& bridges, std::string_view needle,
                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (Process* bridge : bridges) {
      if (bridge->err_so_far().find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void two_instances_behind(ProxyKind kind) {
  const auto program = find_proxy(kind);
  if (!program) {
    GTEST_SKIP() << proxy_name(kind)
                 << " is not installed (scripts/setup --test)";
  }
  UdpEcho game_one;
  UdpEcho game_two;
  UdpEcho game_three;
  std::unique_ptr<Process> bridges[] = {start_bridge(), start_bridge()};
  std::vector<std::uint16_t> ports;
  std::vector<std::uint16_t> readiness;  // the metrics listeners' ports
  for (const auto& bridge : bridges) {
    ports.push_back(listening_port(*bridge));
    ASSERT_NE(ports.back(), 0) << bridge->err_so_far();
    readiness.push_back(metrics_port(*bridge));
    ASSERT_NE(readiness.back(), 0) << bridge->err_so_far();
  }
  // HAProxy asks each instance's /readyz, as the deployed sample does.
  ReverseProxy proxy(kind, *program, ports, SECRET, {},
                     kind == ProxyKind::haproxy ? readiness
                                                : std::vector<std::uint16_t>{});
  const auto logs = [&] {
    return "\n[bridge 1]\n" + bridges[0]->err_so_far() + "[bridge 2]\n" +
           bridges[1]->err_so_far() + "[proxy]\n" + proxy.log();
  };

  // One session on each instance.
  Shim one(proxy.port(), game_one);
  ASSERT_TRUE(one.process->wait_for_err("bridge resolved ")) << logs();
  Shim two(proxy.port(), game_two);
  ASSERT_TRUE(two.process->wait_for_err("bridge resolved ")) << logs();
  for (const auto& bridge : bridges) {
    ASSERT_TRUE(bridge->wait_for_err(" accepted: ", 5s)) << logs();
  }
  const bool one_on_first =
      bridges[0]->err_so_far().find(serves(game_one)) != std::string::npos;
  Process& drained = *bridges[one_on_first ? 0 : 1];
  Process& staying = *bridges[one_on_first ? 1 : 0];
  const Shim& drained_shim = one;
  const Shim& staying_shim = two;
  EXPECT_EQ(count(drained.err_so_far(), serves(game_one)), 1u) << logs();
  EXPECT_EQ(count(staying.err_so_far(), serves(game_two)), 1u) << logs();

  expect_relayed(one, "one");
  expect_relayed(two, "two");

  // The proxy names the client: a connection from 127.0.0.2 is logged and
  // counted as that address, not as the proxy's.
  {
    RawClient from_elsewhere(proxy.endpoint(),
                             asio::ip::make_address("127.0.0.2"));
    from_elsewhere.send(
        upgrade_request(SECRET) +
        as_text(masked_frame(0x1, hello_json("127.0.0.1", 9000, -1))));
    EXPECT_TRUE(from_elsewhere.read_head(5s).starts_with("HTTP/1.1 101 "))
        << logs();
    EXPECT_TRUE(from_elsewhere.read_frame(5s)) << logs();
    EXPECT_TRUE(wait_for_any({&drained, &staying},
                             "session 127.0.0.2 via 127.0.0.1:", 5s))
        << logs();
  }

  // Draining one instance ends its session, with shim status 0...
  drained.send_signal(SIGTERM);
  const ProcessResult shim_end = drained_shim.process->wait(5s);
  EXPECT_TRUE(shim_end.exited) << shim_end.err << logs();
  EXPECT_EQ(shim_end.status, 0) << shim_end.err << logs();
  const ProcessResult drained_end = drained.wait(5s);
  EXPECT_EQ(drained_end.status, 0) << drained_end.err;
  EXPECT_NE(drained_end.err.find("draining: "), std::string::npos)
      << drained_end.err;

  // ...while the other's goes on, and a new session goes to the other.
  expect_relayed(staying_shim, "still two");
  Shim three(proxy.port(), game_three);
  ASSERT_TRUE(three.process->wait_for_err("bridge resolved ")) << logs();
  ASSERT_TRUE(staying.wait_for_err(serves(game_three), 5s)) << logs();
  expect_relayed(three, "three");
}

TEST(Proxies, TwoInstancesBehindNginx) {
  two_instances_behind(ProxyKind::nginx);
}

TEST(Proxies, TwoInstancesBehindHaproxy) {
  two_instances_behind(ProxyKind::haproxy);
}

}  // namespace
