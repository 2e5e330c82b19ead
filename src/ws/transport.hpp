// How bytes move on a connection's socket, beneath the HTTP upgrade and the
// WebSocket framing of both programs: the seam where plain TCP is one
// transport among others, and where tests put faults.
//
// Both calls work on a non-blocking socket and never wait: `read` takes
// what the socket holds, at most into.size() bytes; `write` sends what the
// socket takes of the gathered buffers, in order (possibly less than all of
// them, even nothing). An interrupted call is made again. They give the
// bytes moved, or an error: would_block when there is nothing to read or no
// room to write (wait for the socket, then call again), eof when the peer
// ended the stream, or the system's error. A write may hold back part of
// what it took (`write_pending`).
#pragma once

#include <boost/system/error_code.hpp>

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora_wsbridge::ws {

struct IoResult {
  std::size_t bytes = 0;
  boost::system::error_code error;
};

class Transport {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport() = default;

  [[nodiscard]] IoResult read(int fd, std::span<std::uint8_t> into);
  [[nodiscard]] IoResult write(int fd, std::span<const iovec> from);
  // Bytes a write took that have not reached the socket yet (a transport
  // that encrypts holds what the socket did not take): wait for the socket
  // to take more, then write again, with nothing new if need be.
  [[nodiscard]] virtual bool write_pending() const { return false; }

 protected:
  // One attempt each; the error EINTR when interrupted.
  virtual IoResult read_once(int fd, std::span<std::uint8_t> into) = 0;
  virtual IoResult write_once(int fd, std::span<const iovec> from) = 0;
};

// Plain TCP: recv and sendmsg (each write its own record: MSG_EOR) on the
// socket itself. Stateless: one for all connections.
[[nodiscard]] Transport& plain_transport();

// Whether `error` means: wait for the socket, then try again.
[[nodiscard]] bool would_block(const boost::system::error_code& error);

}  // namespace velmora_wsbridge::ws
