// The bridge behind the reverse proxy the deployment files describe: real
// nginx, configured from deploy/nginx-velmora-wsbridge.conf without its TLS
// lines, in front of the real bridge server, with the real shim dialling
// nginx and a UDP echo playing the game server. Skipped only when nginx is
// not installed (scripts/setup --test installs it).
#include "support/bridge.hpp"
#include "support/process.hpp"
#include "support/reverse_proxy.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace velmora_test;
namespace asio = boost::asio;

constexpr std::string_view SECRET = "/k3Jq9-wXr_2mZpT0vLbA8sYe";

TEST(Nginx, TheDeployedSiteCarriesTheWholePathBothWays) {
  const auto nginx = find_proxy(ProxyKind::nginx);
  if (!nginx) GTEST_SKIP() << "nginx is not installed (scripts/setup --test)";

  UdpEcho game;
  // One rule covers both of the game server's ports.
  // (By value: std::minmax of two temporaries gives references to them.)
  const auto [low, high] = std::minmax({game.login_port(), game.world_port()});
  Process bridge(
      SERVER_BINARY,
      {"--listen", "127.0.0.1:0", "--allow",
       "127.0.0.1:" + std::to_string(low) + "-" + std::to_string(high),
       "--path", std::string(SECRET), "--drain-seconds", "0", "--threads",
       "2"},
      {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  const std::uint16_t bridge_port = listening_port(bridge);
  ASSERT_NE(bridge_port, 0) << bridge.err_so_far();

  ReverseProxy proxy(ProxyKind::nginx, *nginx, {bridge_port}, SECRET);
  const std::uint16_t proxy_port = proxy.port();
  const auto front = proxy.endpoint();

  // Only the secret location reaches the bridge; a plain GET there gets
  // the bridge's own answer.
  const std::string other = http_exchange(
      front, "GET / HTTP/1.1\r\nHost: bridge\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 404 ")) << other;
  const std::string plain = http_exchange(
      front, "GET " + std::string(SECRET) +
                 " HTTP/1.1\r\nHost: bridge\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 426 ")) << plain;

  const std::uint16_t shim_login = free_udp_port();
  std::uint16_t shim_world = free_udp_port();
  while (shim_world == shim_login) shim_world = free_udp_port();
  Process shim(BINARY,
               shim_args("ws://127.0.0.1:" + std::to_string(proxy_port) + std::string(SECRET),
                         shim_login, shim_world, game.login_port(), game.world_port()));
  ASSERT_TRUE(shim.wait_for_err("bridge resolved 127.0.0.1 → 127.0.0.1"))
      << shim.err_so_far() << bridge.err_so_far() << proxy.log();

  // Datagrams of every size up to the largest, to and from both ports.
  UdpPeer client;
  const auto loopback = asio::ip::address_v4::loopback();
  std::uint64_t sent = 0;
  for (const std::size_t size : {1u, 200u, 1400u, 4096u}) {
    for (const std::uint16_t local : {shim_login, shim_world}) {
      const asio::ip::udp::endpoint shim_socket(loopback, local);
      std::string datagram(size, '\0');
      for (std::size_t i = 0; i < size; ++i) {
        datagram[i] = static_cast<char>((i * 131 + size + local) & 0xff);
      }
      client.send_to(datagram, shim_socket);
      ++sent;
      const auto back = client.receive(5s);
      ASSERT_TRUE(back) << size << " bytes to " << local << "\n"
                        << bridge.err_so_far() << shim.err_so_far();
      EXPECT_EQ(to_text(back->bytes), datagram);
      EXPECT_EQ(back->source, shim_socket);
    }
  }
  EXPECT_EQ(game.echoed(), sent);

  // The bridge's 1001 crosses the proxy: the shim ends with status 0.
  bridge.send_signal(SIGTERM);
  const ProcessResult bridge_end = bridge.wait(5s);
  EXPECT_EQ(bridge_end.status, 0) << bridge_end.err;
  EXPECT_NE(bridge_end.err.find(": shut down; to game 8 datagrams"),
            std::string::npos)
      << bridge_end.err;
  const ProcessResult shim_end = shim.wait(5s);
  EXPECT_TRUE(shim_end.exited) << shim_end.err;
  EXPECT_EQ(shim_end.status, 0) << shim_end.err;

  const ProcessResult proxy_end = proxy.stop();  // finish, flush, exit
  EXPECT_EQ(proxy_end.status, 0) << proxy.log();
  // The secret path stays out of the access log, which has the others.
  const std::string access = read_file(proxy.dir() / "access.log");
  EXPECT_NE(access.find("\"GET / HTTP/1.1\" 404"), std::string::npos) << access;
  EXPECT_EQ(access.find(SECRET), std::string::npos) << access;
}

}  // namespace
