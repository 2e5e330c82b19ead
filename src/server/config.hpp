// The bridge server's configuration: the command line's values, read.
//
// from_cli reads the listen address, every allow rule (with `--open-relay`
// as given) and every trusted proxy's network (the parser has checked them
// already, so a failure here means a caller skipped it: the error names the
// option and the value, as "--allow 'x': invalid port 0"). The defaults here
// are the command line's.
#pragma once

#include "error.hpp"
#include "policy/allow.hpp"
#include "server/cli.hpp"
#include "ws/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
  // How the connections' bytes move (none: plain TCP); not on the command
  // line: tests put faults in.
  ws::Transport* transport = nullptr;

  [[nodiscard]] static Result<Config> from_cli(Cli cli);
};

// The CPUs this process may run on (its affinity mask), at least 1.
[[nodiscard]] std::size_t usable_cpus();

}  // namespace velmora_wsbridge::server
