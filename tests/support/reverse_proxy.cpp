#include "support/reverse_proxy.hpp"

#include "support/process.hpp"
#include "support/shim_run.hpp"

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What the samples hold that a test replaces.
constexpr std::string_view SAMPLE_PATH = "/change-me-to-a-long-random-path";
constexpr std::string_view NGINX_UPSTREAM = "server 127.0.0.1:8080;";

std::string_view trimmed(std::string_view line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view()
                                         : line.substr(first);
}

std::string bridge_address(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Replaces the sample's secret path in `line`; whether it was there.
bool put_secret(std::string& line, std::string_view secret) {
  const auto at = line.find(SAMPLE_PATH);
  if (at == std::string::npos) return false;
  line.replace(at, SAMPLE_PATH.size(), secret);
  return true;
}

// "what: N, expected M; " when they differ.
std::string expect_count(std::string_view what, int seen, int expected) {
  if (seen == expected) return {};
  return std::string(what) + ": " + std::to_string(seen) + ", expected " +
         std::to_string(expected) + "; ";
}

ProxyConfig nginx_config(std::string_view sample, const fs::path& dir,
                         std::uint16_t port,
                         std::span<const std::uint16_t> bridges,
                         std::string_view secret,
                         const std::optional<ProxyTls>& tls) {
  int listens = 0;    // listen lines seen (one kept, on the test's port)
  int tls_lines = 0;  // ssl_* lines dropped
  int upstreams = 0;  // the bridge's address, replaced
  int locations = 0;  // the secret path, replaced
  std::string site;
  std::istringstream in{std::string(sample)};
  for (std::string line; std::getline(in, line);) {
    const std::string_view text = trimmed(line);
    if (text.starts_with('#')) continue;  // comments may name the path
    if (text.starts_with("listen ")) {
      if (listens++ == 0) {
        site += "    listen " + bridge_address(port) + (tls ? " ssl" : "") + ";\n";
      }
      continue;
    }
    if (text.starts_with("ssl_")) {
      ++tls_lines;
      // With TLS, the test's certificate and key in place of the sample's.
      if (!tls) continue;
      if (text.starts_with("ssl_certificate_key ")) {
        site += "    ssl_certificate_key " + tls->key.string() + ";\n";
      } else if (text.starts_with("ssl_certificate ")) {
        site += "    ssl_certificate " + tls->cert.string() + ";\n";
      } else {
        site += line + "\n";
      }
      continue;
    }
    if (const auto at = line.find(NGINX_UPSTREAM); at != std::string::npos) {
      ++upstreams;
      const std::string indent = line.substr(0, at);
      for (const std::uint16_t bridge : bridges) {
        site += indent + "server " + bridge_address(bridge) + ";\n";
      }
      continue;
    }
    if (put_secret(line, secret)) ++locations;
    site += line + "\n";
  }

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
  for (const char* temp :
       {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("    ") + temp + "_temp_path " + d + "/" + temp + ";\n";
  }
  conf += site;
  conf += "}\n";
  return {conf, expect_count("listen lines", listens, 2) +
                    expect_count("ssl_ lines", tls_lines, 3) +
                    expect_count("upstream servers", upstreams, 1) +
                    expect_count("secret locations", locations, 1)};
}

// The server line for `port`: the sample's, its address replaced and the
// health check's own port (the metrics listener's) `check_port`, or taken
// out when 0.
std::string haproxy_server(std::string_view sample_line, std::size_t index,
                           std::uint16_t port, std::uint16_t check_port) {
  std::istringstream words{std::string(sample_line)};
  std::vector<std::string> parts;
  for (std::string word; words >> word;) parts.push_back(word);
  std::string out = "    server bridge" + std::to_string(index + 1) + " " +
                    bridge_address(port);
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (parts[i] == "port" && i + 1 < parts.size()) {
      ++i;
      if (check_port != 0) out += " port " + std::to_string(check_port);
      continue;
    }
    out += " " + parts[i];
  }
  return out + "\n";
}

ProxyConfig haproxy_config(std::string_view sample, const fs::path& dir,
                           std::uint16_t port,
                           std::span<const std::uint16_t> bridges,
                           std::string_view secret,
                           std::span<const std::uint16_t> check_ports) {
  int globals = 0;  // global sections, replaced
  int binds = 0;    // bind lines, replaced
  int servers = 0;  // server lines, one per bridge in their place
  int checks = 0;   // the /readyz check's lines, dropped
  int paths = 0;    // the secret path, replaced
  bool in_global = false;
  std::string body;
  std::istringstream in{std::string(sample)};
  for (std::string line; std::getline(in, line);) {
    const std::string_view text = trimmed(line);
    if (text.starts_with('#')) continue;
    // A section starts at the line's beginning.
    if (!line.empty() && line.front() != ' ') {
      in_global = text == "global";
      if (in_global) {
        ++globals;
        continue;
      }
    }
    if (in_global) continue;
    if (text.starts_with("bind ")) {
      ++binds;
      body += "    bind " + bridge_address(port) + "\n";
      continue;
    }
    if (text.starts_with("server ")) {
      if (servers++ == 0) {
        for (std::size_t i = 0; i < bridges.size(); ++i) {
          body += haproxy_server(
              text, i, bridges[i], check_ports.empty() ? 0 : check_ports[i]);
        }
      }
      continue;
    }
    if (text.starts_with("option httpchk") || text.starts_with("http-check ")) {
      ++checks;
      if (!check_ports.empty()) body += line + "\n";
      continue;
    }
    if (put_secret(line, secret)) ++paths;
    body += line + "\n";
  }

  std::string conf = "global\n";
  conf += "    pidfile " + (dir / "haproxy.pid").string() + "\n";
  conf += "    log stderr format raw local0 info\n";
  conf += "    maxconn 1000\n\n";
  conf += body;
  return {conf, expect_count("global sections", globals, 1) +
                    expect_count("bind lines", binds, 1) +
                    expect_count("server lines", servers, 2) +
                    expect_count("health check lines", checks, 3) +
                    expect_count("secret paths", paths, 1)};
}

}  // namespace

std::string_view proxy_name(ProxyKind kind) {
  return kind == ProxyKind::nginx ? "nginx" : "haproxy";
}

std::optional<fs::path> find_proxy(ProxyKind kind) {
  std::string dirs = "/usr/sbin:/usr/local/sbin";
  if (const char* path = std::getenv("PATH"))
    dirs = std::string(path) + ":" + dirs;
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const fs::path candidate = fs::path(dir) / proxy_name(kind);
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool accepting(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(at, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = fs::temp_directory_path() / "velmora-proxy-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ProxyConfig proxy_config(ProxyKind kind, const fs::path& dir,
                         std::uint16_t port,
                         std::span<const std::uint16_t> bridges,
                         std::string_view secret,
                         const std::optional<ProxyTls>& tls,
                         std::span<const std::uint16_t> check_ports) {
  const fs::path deploy = fs::path(SOURCE_DIR) / "deploy";
  if (kind == ProxyKind::nginx) {
    return nginx_config(read_file(deploy / "nginx-velmora-wsbridge.conf"), dir,
                        port, bridges, secret, tls);
  }
  return haproxy_config(read_file(deploy / "haproxy-velmora-wsbridge.cfg"), dir,
                        port, bridges, secret, check_ports);
}

ReverseProxy::ReverseProxy(ProxyKind kind, const fs::path& program,
                           std::vector<std::uint16_t> bridges,
                           std::string_view secret,
                           const std::optional<ProxyTls>& tls,
                           std::vector<std::uint16_t> check_ports)
    : kind_(kind), port_(free_tcp_port()) {
  const ProxyConfig config =
      proxy_config(kind, dir(), port_, bridges, secret, tls, check_ports);
  if (!config.problem.empty()) {
    throw std::runtime_error(std::string(proxy_name(kind)) +
                             " sample not as expected: " + config.problem +
                             "\n" + config.text);
  }
  const fs::path file =
      dir() / (kind == ProxyKind::nginx ? "nginx.conf" : "haproxy.cfg");
  std::ofstream(file) << config.text;
  std::vector<std::string> args;
  if (kind == ProxyKind::nginx) {
    args = {"-p", dir().string() + "/",          "-c", file.string(),
            "-e", (dir() / "error.log").string()};
  } else {
    args = {"-db", "-f", file.string()};  // in the foreground
  }
  process_ = std::make_unique<Process>(program.string(), std::move(args));
  if (!accepting(port_, 10s)) {
    throw std::runtime_error(std::string(proxy_name(kind)) +
                             " does not accept connections:\n" + log());
  }
}

ReverseProxy::~ReverseProxy() = default;

tcp::endpoint ReverseProxy::endpoint() const {
  return {asio::ip::address_v4::loopback(), port_};
}

std::string ReverseProxy::log() {
  return process_->err_so_far() + read_file(dir() / "error.log");
}

ProcessResult ReverseProxy::stop(std::chrono::milliseconds timeout) {
  process_->send_signal(kind_ == ProxyKind::nginx ? SIGQUIT : SIGUSR1);
  return process_->wait(timeout);
}

}  // namespace velmora_test
