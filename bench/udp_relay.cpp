// velmora-bench-udp-relay: the floor of the benchmark for ping latency. A
// relay with the shim's three-process shape but no TCP: it listens on a login
// and a world UDP port like the shim, sends every datagram of the game client
// over one UDP socket to a stand-in bridge as a relay frame (the 2-byte
// big-endian port, then the datagram: the shim's framing, without the
// WebSocket), and sends each frame that comes back to the game client from
// the socket whose port the frame names. The stand-in bridge is
// velmora-bench-udp-echo, which sends every frame straight back.
//
// Like the shim it remembers where the game client last sent from and sends
// everything that comes back there. Plain on purpose, one datagram per system
// call: it shows what the three processes cost in time, not how few system
// calls a relay can make.
//
// Single-threaded: one epoll loop over the three sockets, each ready socket
// drained with non-blocking receives. Prints "listening HOST:LOGIN
// HOST:WORLD" on standard output once bound, and its counters on standard
// error when SIGINT or SIGTERM ends it.
#include "args.hpp"
#include "udp.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::string_view usage =
    "Usage: velmora-bench-udp-relay --bridge-port N [--bridge-host IP]\n"
    "                               [--host IP] [--login-port N] "
    "[--world-port N]\n"
    "\n"
    "Relays each UDP datagram that arrives on the login or the world port to\n"
    "the bridge (UDP, default host 127.0.0.1) as [2-byte port][datagram], and\n"
    "each frame from the bridge back to the client's last source address from\n"
    "the socket whose port it names. Port 0 (the default) lets the system\n"
    "pick; the bound ports are printed as \"listening HOST:LOGIN "
    "HOST:WORLD\".\n";

constexpr std::size_t PORT_BYTES = 2;
constexpr std::size_t MAX_UDP = 65536;

struct Counters {
  std::uint64_t to_bridge = 0;
  std::uint64_t to_client = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t no_client = 0;     // frames back before any client datagram
  std::uint64_t unknown_port = 0;  // frames naming neither port, or too short
};

class Relay {
 public:
  Relay(std::array<int, 2> sockets, int bridge)
      : sockets_(sockets),
        ports_{bench::bound_port(sockets[0]), bench::bound_port(sockets[1])},
        bridge_(bridge),
        tx_(PORT_BYTES + MAX_UDP),
        rx_(MAX_UDP) {}

  void ready(int fd) {
    if (fd == bridge_) {
      to_client();
    } else {
      to_bridge(fd == sockets_[0] ? 0 : 1);
    }
  }

  [[nodiscard]] const Counters& counters() const { return counters_; }

 private:
  // Every datagram queued on one of the client-facing sockets, received
  // behind the port prefix so that it is framed in place.
  void to_bridge(std::size_t which) {
    const std::uint16_t port = ports_[which];
    tx_[0] = static_cast<unsigned char>(port >> 8);
    tx_[1] = static_cast<unsigned char>(port & 0xFF);
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(sockets_[which], tx_.data() + PORT_BYTES,
                                 tx_.size() - PORT_BYTES, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return;  // EAGAIN: drained (or an error the next wait shows)
      // The source is remembered before the frame goes out.
      client_ = from;
      client_len_ = from_len;
      have_client_ = true;
      if (send(bridge_, tx_.data(), PORT_BYTES + static_cast<std::size_t>(n),
               0) < 0) {
        ++counters_.send_errors;
      }
      ++counters_.to_bridge;
    }
  }

  // Every frame queued from the bridge, back to the client from the socket
  // its port names.
  void to_client() {
    for (;;) {
      const ssize_t n = recv(bridge_, rx_.data(), rx_.size(), MSG_DONTWAIT);
      if (n < 0) return;
      const auto len = static_cast<std::size_t>(n);
      const auto port = static_cast<std::uint16_t>(
          len < PORT_BYTES ? 0 : (rx_[0] << 8) | rx_[1]);
      int from = -1;
      if (len >= PORT_BYTES && port == ports_[0]) from = sockets_[0];
      if (len >= PORT_BYTES && port == ports_[1]) from = sockets_[1];
      if (from < 0) {
        ++counters_.unknown_port;
        continue;
      }
      if (!have_client_) {
        ++counters_.no_client;
        continue;
      }
      if (sendto(from, rx_.data() + PORT_BYTES, len - PORT_BYTES, 0,
                 reinterpret_cast<const sockaddr*>(&client_),
                 client_len_) < 0) {
        ++counters_.send_errors;
      }
      ++counters_.to_client;
    }
  }

  std::array<int, 2> sockets_;
  std::array<std::uint16_t, 2> ports_;
  int bridge_;
  std::vector<unsigned char> tx_;
  std::vector<unsigned char> rx_;
  // Where the game client last sent from.
  sockaddr_storage client_{};
  socklen_t client_len_ = 0;
  bool have_client_ = false;
  Counters counters_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Listen listen;
  std::string bridge_host = "127.0.0.1";
  std::uint16_t bridge_port = 0;
  bench::Args args(argc, argv, usage);
  while (auto name = args.next()) {
    if (bench::take_listen_option(args, *name, listen)) continue;
    if (*name == "--bridge-host") {
      bridge_host = std::string(args.value());
    } else if (*name == "--bridge-port") {
      bridge_port = static_cast<std::uint16_t>(args.number(1, 65535));
    } else {
      args.unknown();
    }
  }
  if (bridge_port == 0) args.fail("missing", "--bridge-port");

  bench::stop_on_signals();
  const std::array<int, 2> sockets = bench::bind_login_and_world(listen);
  // The bridge socket is connected: it sends with send() and hears only the
  // bridge.
  const Address bridge_address =
      bench::address_or_exit(bridge_host, bridge_port);
  const int bridge = socket(bridge_address.storage.ss_family,
                            SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (bridge < 0) bench::fail_errno("udp socket");
  if (connect(bridge,
              reinterpret_cast<const sockaddr*>(&bridge_address.storage),
              bridge_address.length) != 0) {
    bench::fail_errno("connect udp to the bridge");
  }
  const int ep = bench::epoll_for_reading({sockets[0], sockets[1], bridge});
  bench::print_listening(listen.host, {sockets[0], sockets[1]});

  Relay relay(sockets, bridge);
  std::array<epoll_event, 3> events{};
  while (bench::stop_requested == 0) {
    const int ready = epoll_wait(ep, events.data(), 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      bench::fail_errno("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      relay.ready(events[static_cast<std::size_t>(i)].data.fd);
    }
  }
  const Counters& c = relay.counters();
  const auto ull = [](std::uint64_t v) {
    return static_cast<unsigned long long>(v);
  };
  std::fprintf(stderr,
               "udp relay: %llu datagrams to the bridge, %llu back to the "
               "client, %llu send errors, %llu frames before any client "
               "datagram, %llu frames for an unknown port\n",
               ull(c.to_bridge), ull(c.to_client), ull(c.send_errors),
               ull(c.no_client), ull(c.unknown_port));
  return 0;
}
