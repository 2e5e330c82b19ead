// A reverse proxy from the deployment files in front of bridge servers, for
// process-level tests: Debian's nginx or HAProxy, unprivileged, in the
// foreground as one process (nothing outlives it when it is killed), with
// its configuration, pid, logs and temporary files in a folder of its own,
// listening on a free loopback port.
//
//   const auto program = find_proxy(ProxyKind::haproxy);
//   if (!program) GTEST_SKIP() << "not installed";
//   ReverseProxy proxy(ProxyKind::haproxy, *program, {port_a, port_b}, SECRET);
//   ... shims dial ws://127.0.0.1:<proxy.port()><SECRET> ...
//
// The configuration is the deployment sample's, with only what a test on
// loopback cannot have taken out or replaced (see proxy_config); every
// proxying line stays as it is.
#pragma once

#include "support/process.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_test {

enum class ProxyKind { nginx, haproxy };

[[nodiscard]] std::string_view proxy_name(ProxyKind kind);

// The proxy's program on PATH or in the sbin folders; nothing when it is not
// installed (scripts/setup --test installs both).
[[nodiscard]] std::optional<std::filesystem::path> find_proxy(ProxyKind kind);

// A file's whole content; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Whether something accepts TCP connections on 127.0.0.1:`port` within
// `limit`.
[[nodiscard]] bool accepting(std::uint16_t port,
                             std::chrono::milliseconds limit);

// A folder of its own under the system's temporary folder, gone at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A certificate and its key for a proxy that terminates TLS (nginx only).
struct ProxyTls {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct ProxyConfig {
  std::string text;     // the whole configuration file
  std::string problem;  // what in the sample is not as expected; empty: fine
};

// The deployment sample for `kind` as a whole configuration with every file
// in `dir`, listening on 127.0.0.1:`port`, proxying `secret` to the bridges
// on 127.0.0.1 at `bridges`:
// - nginx (deploy/nginx-velmora-wsbridge.conf): the first listen line
//   becomes the test's, the other listen lines, the TLS settings and the
//   comments go, the upstream's server becomes one per bridge; the site
//   goes into an http block of the test's own.
// - HAProxy (deploy/haproxy-velmora-wsbridge.cfg): the global section
//   becomes the test's (no user, chroot or daemon; logs to standard error),
//   the bind line the test's, without TLS, the servers one per bridge, and
//   the health checks ask each bridge's metrics listener for /readyz on
//   `check_ports` (one per bridge), or are plain TCP checks of the bridge's
//   own port without them; the comments go.
// In both the sample's secret path becomes `secret`. With `tls`, nginx keeps
// the sample's TLS settings and listens with TLS, its certificate and key
// the test's.
[[nodiscard]] ProxyConfig proxy_config(ProxyKind kind,
                                       const std::filesystem::path& dir,
                                       std::uint16_t port,
                                       std::span<const std::uint16_t> bridges,
                                       std::string_view secret,
                                       const std::optional<ProxyTls>& tls = {},
                                       std::span<const std::uint16_t> check_ports = {});

class ReverseProxy {
 public:
  // Writes the configuration and starts `program`; throws
  // std::runtime_error with the reason when the sample is not as expected
  // or the proxy does not accept connections within 10 s.
  ReverseProxy(ProxyKind kind, const std::filesystem::path& program,
               std::vector<std::uint16_t> bridges, std::string_view secret,
               const std::optional<ProxyTls>& tls = {},
               std::vector<std::uint16_t> check_ports = {});
  ~ReverseProxy();  // kills the proxy if it still runs
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const;
  // The folder that holds its configuration and logs.
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  // What it has logged so far: its standard error and its error log.
  [[nodiscard]] std::string log();
  // Ends it the graceful way, which lets open connections finish (nginx:
  // SIGQUIT; HAProxy: SIGUSR1), and waits for it.
  ProcessResult stop(std::chrono::milliseconds timeout = 5s);

 private:
  ProxyKind kind_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace velmora_test
