// The bridge server's configuration: the command line's values, read.
//
// from_cli reads the listen address, every allow rule (with `--open-relay`
// as given) and every trusted proxy's network (the parser has checked them
// already, so a failure here means a caller skipped it: the error names the
// option and the value, as "--allow 'x': invalid port 0"). The defaults here
// are the command line's.
#pragma once

#include "base/error.hpp"
#include "policy/allow.hpp"
#include "server/cli.hpp"
#include "ws/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_wsbridge::server {

inline constexpr std::size_t MIB = 1024 * 1024;

struct Config {
  boost::asio::ip::tcp::endpoint listen;
  std::vector<policy::AllowRule> allow;  // at least one, in command order
  std::string path = "/";        // the only path that upgrades
  bool open_relay = false;       // rules of prefix length 0 were let through
  std::uint32_t max_connections = 1024;     // upgraded connections
  // Upgraded connections for one client address; 0: no limit.
  std::size_t max_sessions_per_client = 64;
  std::size_t max_handshakes = 128;         // connections not upgraded yet
  std::size_t max_handshakes_per_ip = 8;    // the same from one IP; 0: no limit
  // Peers whose X-Forwarded-For names the client (policy/forwarded.hpp).
  std::vector<policy::Network> trusted_proxies;
  std::chrono::seconds request_timeout{5};  // the HTTP request head
  // From the connection's acceptance until its hello is read; the lookup
  // then has what is left of it.
  std::chrono::seconds hello_timeout{10};
  std::size_t max_lookups = 64;             // host-name lookups under way
  std::chrono::seconds ping_interval{20};   // zero: no pings
  // From the first signal until the sessions still open are closed.
  std::chrono::seconds drain_seconds{5};
  // What the queues to all shims hold together.
  std::size_t queue_memory_bytes = std::size_t{64} * MIB;
  // The delay budget: a datagram that has waited longer for its shim's
  // connection is dropped unsent; zero: none.
  std::chrono::milliseconds max_queue_delay{100};
  // Where the metrics and health checks are served (none: nowhere).
  std::optional<boost::asio::ip::tcp::endpoint> metrics_listen;
  // PEM files of the certificate chain and its key: with both, the server
  // speaks TLS only (wss); with neither, plain TCP.
  std::string tls_cert;
  std::string tls_key;
  // Event loops, each on a thread of its own (the caller's among them).
  std::size_t threads = 1;
  // Name servers to ask instead of the system's configuration (none: the
  // system's); not on the command line: tests point it at a stub server.
  std::vector<boost::asio::ip::udp::endpoint> name_servers;
  // Whether the server tells systemd how it is doing (server/notify.hpp);
  // not on the command line: the program sets it, a test in-process does
  // not, whatever NOTIFY_SOCKET it inherited.
  bool notify_systemd = false;
  // How the connections' bytes move (none: plain TCP); not on the command
  // line: tests put faults in.
  ws::Transport* transport = nullptr;

  [[nodiscard]] static Result<Config> from_cli(Cli cli);
};

// The warning for a bridge that upgrades every path ("/") on an address
// beyond loopback, where anyone who finds the port can relay through it;
// nothing otherwise.
[[nodiscard]] std::optional<std::string> exposure_warning(const Config& config);

// The CPUs this process may run on (its affinity mask), at least 1.
[[nodiscard]] std::size_t usable_cpus();

// The CPUs' worth of time a cgroup v2 hierarchy lets this process use: for
// its cgroup (the "0::" line of `proc_self_cgroup`, the text of
// /proc/self/cgroup) and every cgroup above it up to `root` (where the
// hierarchy is mounted, /sys/fs/cgroup), the quota over the period in
// cpu.max ("150000 100000": 2), rounded up, at least 1; the smallest of
// them. Nothing when none sets a limit ("max") or none can be read.
[[nodiscard]] std::optional<std::size_t> cgroup_cpu_limit(
    const std::filesystem::path& root, std::string_view proc_self_cgroup);

// The default of `--threads`: one loop per usable CPU, or the cgroup's CPU
// limit when that is smaller (a container limited to 2 CPUs runs 2 loops).
[[nodiscard]] std::size_t default_threads();

}  // namespace velmora_wsbridge::server
