// What the benchmark's plain-socket UDP servers share (the two echoes and the
// UDP relay): a stop flag set by SIGINT and SIGTERM, non-blocking UDP sockets
// bound to an address, and the "listening HOST:PORT ..." line that bench/run
// waits for.
//
// Failures end the process with a line on standard error and status 1: these
// are benchmark tools, and nothing can go on without their sockets.
#pragma once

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
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace bench {

// Where a server listens: --host, --login-port and --world-port (port 0, the
// default, lets the system pick).
struct Listen {
  std::string host = "127.0.0.1";
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
};

// Takes the option `name` into `listen` when it is one of those three; false
// for any other name.
inline bool take_listen_option(Args& args, std::string_view name,
                               Listen& listen) {
  if (name == "--host") {
    listen.host = std::string(args.value());
  } else if (name == "--login-port") {
    listen.login_port = args.port();
  } else if (name == "--world-port") {
    listen.world_port = args.port();
  } else {
    return false;
  }
  return true;
}

inline volatile std::sig_atomic_t stop_requested = 0;

extern "C" inline void on_stop_signal(int) { stop_requested = 1; }

// SIGINT and SIGTERM set `stop_requested`; a blocking wait they interrupt
// returns EINTR, so the loop sees the flag.
inline void stop_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

[[noreturn]] inline void fail_errno(const char* what) {
  std::fprintf(stderr, "error: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// `host` and `port` as a socket address; ends the process when `host` is no
// IP literal.
inline Address address_or_exit(const std::string& host, std::uint16_t port) {
  Address address;
  if (!make_address(host, port, address)) {
    std::fprintf(stderr, "error: not an IP address: '%s'\n", host.c_str());
    std::exit(2);
  }
  return address;
}

// A non-blocking UDP socket bound to `address`.
inline int bind_udp(const Address& address) {
  const int fd = socket(address.storage.ss_family,
                        SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("udp socket");
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.storage),
           address.length) != 0) {
    fail_errno("bind udp");
  }
  return fd;
}

// The login and the world socket, in that order.
inline std::array<int, 2> bind_login_and_world(const Listen& listen) {
  return {bind_udp(address_or_exit(listen.host, listen.login_port)),
          bind_udp(address_or_exit(listen.host, listen.world_port))};
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Prints "listening HOST:P HOST:Q ..." (IPv6 hosts in brackets) for the
// sockets' bound ports and flushes it.
inline void print_listening(const std::string& host,
                            std::initializer_list<int> fds) {
  const bool v6 = host.find(':') != std::string::npos;
  std::printf("listening");
  for (int fd : fds) {
    std::printf(" %s%s%s:%u", v6 ? "[" : "", host.c_str(), v6 ? "]" : "",
                bound_port(fd));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// An epoll instance watching `fds` for reading (level-triggered: a socket
// left with datagrams queued is reported again by the next wait).
inline int epoll_for_reading(std::initializer_list<int> fds) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail_errno("epoll_create1");
  for (int fd : fds) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) fail_errno("epoll_ctl");
  }
  return ep;
}

}  // namespace bench
