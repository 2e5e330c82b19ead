// velmora-bench-udp-echo: the floor of the benchmark. Two plain UDP sockets
// (a login and a world port, like the shim's) that send every datagram back
// to its sender from the socket it arrived on. No shim, no bridge: what the
// load generator measures against this is the loopback path itself. It is
// also the stand-in bridge behind the UDP relay, where it echoes each relay
// frame back to the relay.
//
// Single-threaded: one epoll loop, each ready socket drained with
// non-blocking receives, each datagram answered at once, one datagram per
// system call. Prints "listening HOST:LOGIN HOST:WORLD" on standard output
// once bound, and its counters on standard error when SIGINT or SIGTERM ends
// it.
#include "args.hpp"
#include "udp.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::string_view usage =
    "Usage: velmora-bench-udp-echo [--host IP] [--login-port N] "
    "[--world-port N]\n"
    "\n"
    "Echoes every UDP datagram back to its sender from the socket it came in\n"
    "on. Port 0 (the default) lets the system pick; the bound ports are\n"
    "printed as \"listening HOST:LOGIN HOST:WORLD\".\n";

}  // namespace

int main(int argc, char** argv) {
  bench::Listen listen;
  bench::Args args(argc, argv, usage);
  while (auto name = args.next()) {
    if (!bench::take_listen_option(args, *name, listen)) args.unknown();
  }

  bench::stop_on_signals();
  const std::array<int, 2> fds = bench::bind_login_and_world(listen);
  const int ep = bench::epoll_for_reading({fds[0], fds[1]});
  bench::print_listening(listen.host, {fds[0], fds[1]});

  // Big enough for any UDP datagram, so nothing is ever cut.
  std::vector<unsigned char> buffer(65536);
  std::uint64_t echoed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t send_errors = 0;
  std::array<epoll_event, 2> events{};
  while (bench::stop_requested == 0) {
    const int ready = epoll_wait(ep, events.data(), 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      bench::fail_errno("epoll_wait");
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
