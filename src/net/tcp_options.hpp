// The TCP socket options both programs set on their connections.
//
// How a TCP connection notices a dead path on its own, below the protocol:
// the kernel ends it with ETIMEDOUT ("Connection timed out"), which the next
// read or write reports like any other failure.
//
// `set_user_timeout` (TCP_USER_TIMEOUT): data sent, or a keepalive probe,
// that stays unacknowledged this long ends the connection; it also bounds a
// connect whose SYNs go unanswered. A slow path that still acknowledges is
// never cut: every acknowledgement starts the time over.
// `set_keepalive` (SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT):
// a connection idle for `idle` is probed every `interval`; with a user
// timeout set, that timeout decides when unanswered probes end it.
// Both give the system's error when the socket refuses the option.
#pragma once

#include <boost/system/error_code.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace velmora_wsbridge::net {

namespace tcp_liveness_detail {

inline boost::system::error_code set(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
  return {errno, boost::system::system_category()};
}

}  // namespace tcp_liveness_detail

[[nodiscard]] inline boost::system::error_code set_user_timeout(
    int fd, std::chrono::milliseconds timeout) {
  return tcp_liveness_detail::set(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                                  static_cast<int>(timeout.count()));
}

[[nodiscard]] inline boost::system::error_code set_keepalive(
    int fd, std::chrono::seconds idle, std::chrono::seconds interval,
    int probes) {
  using tcp_liveness_detail::set;
  if (auto ec = set(fd, SOL_SOCKET, SO_KEEPALIVE, 1); ec) return ec;
  if (auto ec = set(fd, IPPROTO_TCP, TCP_KEEPIDLE,
                    static_cast<int>(idle.count()));
      ec) {
    return ec;
  }
  if (auto ec = set(fd, IPPROTO_TCP, TCP_KEEPINTVL,
                    static_cast<int>(interval.count()));
      ec) {
    return ec;
  }
  return set(fd, IPPROTO_TCP, TCP_KEEPCNT, probes);
}

// Unsent bytes the kernel may hold for a connection before it stops taking
// more (TCP_NOTSENT_LOWAT): the backlog of a slow path waits in our own
// queue, where the delay budget drops what is late, not in the kernel's
// buffer, where nothing can be taken back. The kernel looks at it only when
// a write needs a new buffer, so each write ends its own (MSG_EOR, the
// plain transport) and is at most ws::Outgoing::MAX_WRITE_BYTES of data: the
// kernel then holds at most the two together unsent, 32 ms at 2 Mbit/s.
inline constexpr int UNSENT_LOW_WATER_BYTES = 4 * 1024;

// Sets TCP_NOTSENT_LOWAT to UNSENT_LOW_WATER_BYTES on a connected TCP
// socket and, when `send_buffer` is not zero, SO_SNDBUF to it (the kernel
// doubles it), which also stops the kernel from growing the buffer on its
// own; best effort: false when the kernel refuses either.
bool bound_send_queue(int fd, int send_buffer = 0);

}  // namespace velmora_wsbridge::net
