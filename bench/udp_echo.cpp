// velmora-bench-udp-echo: the floor of the benchmark. Two plain UDP sockets
// (a login and a world port, like the shim's) that send every datagram back
// to its sender from the socket it arrived on. No shim, no bridge: what the
// load generator measures against this is the loopback path itself.
//
// Single-threaded: one epoll loop, each ready socket drained with
// non-blocking receives, each datagram answered at once. Prints
// "listening HOST:LOGIN HOST:WORLD" on standard output once bound, and its
// counters on standard error when SIGINT or SIGTERM ends it.
#include "address.hpp"
#include "args.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::string_view usage =
    "Usage: velmora-bench-udp-echo [--host IP] [--login-port N] "
    "[--world-port N]\n"
    "\n"
    "Echoes every UDP datagram back to its sender from the socket it came in\n"
    "on. Port 0 (the default) lets the system pick; the bound ports are\n"
    "printed as \"listening HOST:LOGIN HOST:WORLD\".\n";

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) { stop_requested = 1; }


std::uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int bind_udp(const Address& address) {
  const int fd = socket(address.storage.ss_family,
                        SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.storage),
           address.length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
  bench::Args args(argc, argv, usage);
  while (auto name = args.next()) {
    if (*name == "--host") {
      host = std::string(args.value());
    } else if (*name == "--login-port") {
      login_port = args.port();
    } else if (*name == "--world-port") {
      world_port = args.port();
    } else {
      args.unknown();
    }
  }

  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Address login_address;
  Address world_address;
  if (!make_address(host, login_port, login_address) ||
      !make_address(host, world_port, world_address)) {
    args.fail("not an IP address:", host);
  }
  std::array<int, 2> fds{bind_udp(login_address), bind_udp(world_address)};
  for (int fd : fds) {
    if (fd < 0) {
      std::fprintf(stderr, "error: bind udp on %s: %s\n", host.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : fds) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  const bool v6 = login_address.storage.ss_family == AF_INET6;
  std::printf("listening %s%s%s:%u %s%s%s:%u\n", v6 ? "[" : "", host.c_str(),
              v6 ? "]" : "", bound_port(fds[0]), v6 ? "[" : "", host.c_str(),
              v6 ? "]" : "", bound_port(fds[1]));
  std::fflush(stdout);

  // Big enough for any UDP datagram, so nothing is ever cut.
  std::vector<unsigned char> buffer(65536);
  std::uint64_t echoed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t send_errors = 0;
  std::array<epoll_event, 2> events{};
  while (stop_requested == 0) {
    const int ready = epoll_wait(ep, events.data(), 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "error: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      // Drain the socket: each datagram goes straight back.
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;  // EAGAIN: drained (or an error the next wait shows)
        const auto len = static_cast<std::size_t>(n);
        if (sendto(fd, buffer.data(), len, 0,
                   reinterpret_cast<const sockaddr*>(&from), from_len) < 0) {
          ++send_errors;
        }
        ++echoed;
        bytes += len;
      }
    }
  }
  std::fprintf(stderr,
               "udp echo: %llu datagrams (%llu bytes) echoed, %llu send "
               "errors\n",
               static_cast<unsigned long long>(echoed),
               static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(send_errors));
  return 0;
}
