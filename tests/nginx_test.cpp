// The bridge behind the reverse proxy the deployment files describe: real
// nginx, configured from deploy/nginx-velmora-wsbridge.conf without its TLS
// lines, in front of the real bridge server, with the real shim dialling
// nginx and a UDP echo playing the game server. Skipped only when nginx is
// not installed (scripts/setup --test installs it).
#include "support/bridge.hpp"
#include "support/process.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace velmora_test;
namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::string_view SITE_PATH = "/change-me-to-a-long-random-path";
constexpr std::string_view SITE_UPSTREAM = "server 127.0.0.1:8080;";
constexpr std::string_view SECRET = "/k3Jq9-wXr_2mZpT0vLbA8sYe";

// The nginx binary on PATH or in the sbin directories, if installed.
std::optional<fs::path> find_nginx() {
  std::string dirs = "/usr/sbin:/usr/local/sbin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "nginx";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of its own for nginx's configuration, pid, logs and temp files,
// gone at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-nginx-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Site {
  std::string text;
  int listens = 0;     // listen lines seen (one kept, on the test's port)
  int tls_lines = 0;   // ssl_* lines dropped
  int upstreams = 0;   // the bridge's address, replaced
  int locations = 0;   // the secret path, replaced
};

// The deployment site as plain HTTP on loopback: the first listen line
// becomes one on `port`, the other listen lines, the TLS settings and the
// comments go, and the bridge's address and secret path become the test's.
// Every proxy line stays as it is.
Site plain_site(std::string_view deployed, std::uint16_t port,
                std::uint16_t bridge_port) {
  Site site;
  std::istringstream in{std::string(deployed)};
  for (std::string line; std::getline(in, line);) {
    const std::string_view trimmed =
        std::string_view(line).substr(std::min(line.find_first_not_of(' '), line.size()));
    if (trimmed.starts_with('#')) continue;  // comments may name the path
    if (trimmed.starts_with("listen ")) {
      if (site.listens++ == 0) {
        site.text += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
      }
      continue;
    }
    if (trimmed.starts_with("ssl_")) {
      ++site.tls_lines;
      continue;
    }
    if (const auto at = line.find(SITE_UPSTREAM); at != std::string::npos) {
      line.replace(at, SITE_UPSTREAM.size(),
                   "server 127.0.0.1:" + std::to_string(bridge_port) + ";");
      ++site.upstreams;
    }
    if (const auto at = line.find(SITE_PATH); at != std::string::npos) {
      line.replace(at, SITE_PATH.size(), SECRET);
      ++site.locations;
    }
    site.text += line + "\n";
  }
  return site;
}

// A whole nginx configuration around `site`: in the foreground, one process
// (nothing outlives it when it is killed), every file in `dir`.
std::string nginx_conf(const fs::path& dir, std::string_view site) {
  const std::string d = dir.string();
  std::string conf;
  // As root, nginx would otherwise look for its default unprivileged user.
  if (::geteuid() == 0) conf += "user root root;\n";
  conf += "daemon off;\nmaster_process off;\n";
  conf += "pid " + d + "/nginx.pid;\n";
  conf += "error_log " + d + "/error.log info;\n";
  conf += "events { worker_connections 64; }\n";
  conf += "http {\n";
  conf += "    access_log " + d + "/access.log;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("    ") + temp + "_temp_path " + d + "/" + temp + ";\n";
  }
  conf += std::string(site);
  conf += "}\n";
  return conf;
}

// Whether something accepts TCP connections on 127.0.0.1:`port` within
// `limit`.
bool accepting(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const tcp::endpoint at(net::ip::address_v4::loopback(), port);
  while (std::chrono::steady_clock::now() < deadline) {
    net::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(at, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Nginx, TheDeployedSiteCarriesTheWholePathBothWays) {
  const auto nginx = find_nginx();
  if (!nginx) GTEST_SKIP() << "nginx is not installed (scripts/setup --test)";

  UdpEcho game;
  // One rule covers both of the game server's ports.
  // (By value: std::minmax of two temporaries gives references to them.)
  const auto [low, high] = std::minmax({game.login_port(), game.world_port()});
  Process bridge(SERVER_BINARY,
                 {"--listen", "127.0.0.1:0", "--allow",
                  "127.0.0.1:" + std::to_string(low) + "-" + std::to_string(high),
                  "--path", std::string(SECRET)},
                 {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  const std::uint16_t bridge_port = listening_port(bridge);
  ASSERT_NE(bridge_port, 0) << bridge.err_so_far();

  TempDir dir;
  const std::uint16_t proxy_port = free_tcp_port();
  const Site site = plain_site(
      read_file(fs::path(VELMORA_SOURCE_DIR) / "deploy/nginx-velmora-wsbridge.conf"),
      proxy_port, bridge_port);
  // The deployment file still has the shape this test reads.
  ASSERT_EQ(site.listens, 2) << site.text;
  ASSERT_EQ(site.tls_lines, 3) << site.text;
  ASSERT_EQ(site.upstreams, 1) << site.text;
  ASSERT_EQ(site.locations, 1) << site.text;
  const fs::path conf = dir.path() / "nginx.conf";
  std::ofstream(conf) << nginx_conf(dir.path(), site.text);

  Process proxy(nginx->string(), {"-p", dir.path().string() + "/", "-c",
                                  conf.string(), "-e",
                                  (dir.path() / "error.log").string()});
  ASSERT_TRUE(accepting(proxy_port, 10s))
      << proxy.err_so_far() << read_file(dir.path() / "error.log");
  const tcp::endpoint front(net::ip::address_v4::loopback(), proxy_port);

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
               {"--bridge",
                "ws://127.0.0.1:" + std::to_string(proxy_port) + std::string(SECRET),
                "--upstream-host", "127.0.0.1", "--listen-login-port",
                std::to_string(shim_login), "--listen-world-port",
                std::to_string(shim_world), "--ace-login-port",
                std::to_string(game.login_port()), "--ace-world-port",
                std::to_string(game.world_port())});
  ASSERT_TRUE(shim.wait_for_err("bridge resolved 127.0.0.1 → 127.0.0.1"))
      << shim.err_so_far() << bridge.err_so_far()
      << read_file(dir.path() / "error.log");

  // Datagrams of every size up to the largest, to and from both ports.
  UdpPeer client;
  const auto loopback = net::ip::address_v4::loopback();
  std::uint64_t sent = 0;
  for (const std::size_t size : {1u, 200u, 1400u, 4096u}) {
    for (const std::uint16_t local : {shim_login, shim_world}) {
      const net::ip::udp::endpoint shim_socket(loopback, local);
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

  proxy.send_signal(SIGQUIT);  // graceful: finish, flush, exit
  const ProcessResult proxy_end = proxy.wait(5s);
  EXPECT_EQ(proxy_end.status, 0) << read_file(dir.path() / "error.log");
  // The secret path stays out of the access log, which has the others.
  const std::string access = read_file(dir.path() / "access.log");
  EXPECT_NE(access.find("\"GET / HTTP/1.1\" 404"), std::string::npos) << access;
  EXPECT_EQ(access.find(SECRET), std::string::npos) << access;
}

}  // namespace
