// UDP sockets for both programs: set-up, batched intake, batched output,
// and readiness waits for coroutines.
//
// Set-up: `open` opens a socket of the local endpoint's family, binds it
// there (no address reuse: a port in use is an error; port 0 takes any free
// one), makes it non-blocking and, when a peer is given, connects it. Buffer
// sizes are asked for best effort and read back: `Opened` says what the
// kernel gave (Linux doubles a request and caps it at its rmem_max /
// wmem_max). A failing step leaves the socket closed and gives its error.
//
// Intake: `Intake` holds N slots of up to `capacity` bytes of datagram,
// allocated once. `receive` takes up to the
// slots asked for with one recvmmsg and never waits: how many came, 0 when
// nothing is queued (EAGAIN), or the system's error as it was (ECONNREFUSED
// on a socket whose earlier send found no one listening among them; the
// caller decides what it means). EINTR is retried. Per slot it records the
// datagram's size, its source and whether it was truncated: a datagram
// longer than `capacity` lands cut to it and the rest is lost. Each datagram also gets the time
// it was received, on the steady clock: the kernel's own receive time on a
// socket with `stamp_arrivals` (so that the time spent in the socket's
// buffer counts), else the time of the receive call.
//
// Output: `Outbox` gathers datagrams (views of the caller's bytes, which
// must stay put until sent), each to its own destination or to the
// connected peer. `send` sends those not yet sent, in order, with as many
// sendmmsg calls as it takes and never waits; EINTR is retried. Partial
// sends are handled inside: it stops only when all are sent, when the
// socket is full (would_block), or at an error, and gives how many it sent
// in this call and that error. The datagram it stopped at is the first not
// sent: the caller waits (`wait_writable`) and calls again, or gives up.
//
// Waits: `wait_readable` / `wait_writable` complete when the socket can be
// read / written without blocking (they take nothing off it, so a cancelled
// wait loses no datagram), with operation_aborted when cancelled.
//
// Errors are the system's own codes (system_category, errno values); a
// caller lays its own context over them. Nothing here is thread-safe: one
// socket, one event loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora_wsbridge::datagram {

using Socket = boost::asio::ip::udp::socket;
using Endpoint = boost::asio::ip::udp::endpoint;
using boost::system::error_code;

// ------------------------------------------------------------------ set-up

struct Setup {
  Endpoint local;               // family, address and port to bind
  std::optional<Endpoint> peer{};  // connected: its only destination and source
  std::size_t receive_buffer = 0;  // SO_RCVBUF to ask for; 0: the default
  std::size_t send_buffer = 0;     // SO_SNDBUF to ask for; 0: the default
};

// What the kernel gave, read back after asking.
struct Opened {
  std::size_t receive_buffer = 0;
  std::size_t send_buffer = 0;
};

[[nodiscard]] boost::system::result<Opened> open(Socket& socket,
                                                 const Setup& setup);

// Asks the kernel to stamp each datagram with its receive time
// (SO_TIMESTAMPNS), for Intake::received; false when it refuses.
bool stamp_arrivals(Socket& socket);

// ------------------------------------------------------------------ intake

class Intake {
 public:
  using Stamp = std::chrono::steady_clock::time_point;

  // `slots` slots of `capacity` bytes; the bytes are not initialised, so
  // pages are touched only as datagrams land.
  Intake(std::size_t slots, std::size_t capacity);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  [[nodiscard]] std::size_t slots() const { return messages_.size(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // Takes up to `count` datagrams into slots `first`.. (first + count <=
  // slots()), without waiting. Slots outside that range are left as they
  // were.
  [[nodiscard]] boost::system::result<std::size_t> receive(Socket& socket,
                                                           std::size_t first,
                                                           std::size_t count);
  [[nodiscard]] boost::system::result<std::size_t> receive(Socket& socket) {
    return receive(socket, 0, slots());
  }

  // Of slot `i`, as the last receive into it left it.
  // The datagram's bytes, size(i) of them.
  [[nodiscard]] std::span<std::uint8_t> datagram(std::size_t i) {
    return {storage_.get() + i * capacity_, size(i)};
  }
  // Bytes landed: at most `capacity`.
  [[nodiscard]] std::size_t size(std::size_t i) const {
    return messages_[i].msg_len;
  }
  // The datagram was longer than `capacity`; only its first bytes landed.
  [[nodiscard]] bool truncated(std::size_t i) const {
    return (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  [[nodiscard]] Endpoint source(std::size_t i) const;
  // When the datagram was received (the kernel's time when it gave one),
  // never after the receive call that took it.
  [[nodiscard]] Stamp received(std::size_t i) const;

 private:
  // Room for one SCM_TIMESTAMPNS message per slot.
  struct Control {
    alignas(cmsghdr) std::uint8_t bytes[64];
  };

  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_storage> sources_;
  std::vector<Control> controls_;
  // Both clocks right after the last receive, to carry the kernel's
  // wall-clock stamps over to the steady clock.
  Stamp steady_at_receive_{};
  std::int64_t real_at_receive_ns_ = 0;
};

// ------------------------------------------------------------------ output

class Outbox {
 public:
  // Room for `capacity` datagrams; no allocation after this.
  explicit Outbox(std::size_t capacity);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t size() const { return messages_.size(); }
  [[nodiscard]] bool empty() const { return messages_.empty(); }
  [[nodiscard]] bool full() const { return size() == capacity(); }

  // Adds a datagram (not when full()): to `destination`, or without one to
  // the socket's connected peer.
  void add(std::span<const std::uint8_t> payload, const Endpoint& destination);
  void add(std::span<const std::uint8_t> payload);

  struct Sent {
    std::size_t count = 0;  // sent in this call, from first_unsent() on
    error_code error;       // would_block when the socket is full
  };
  [[nodiscard]] Sent send(Socket& socket);

  // The first datagram not yet sent: size() once all are.
  [[nodiscard]] std::size_t first_unsent() const { return sent_; }
  // Of datagram `i`: its bytes, its destination (a default endpoint for
  // the connected peer) and, once sent, the bytes the system took.
  [[nodiscard]] std::span<const std::uint8_t> payload(std::size_t i) const {
    return {static_cast<const std::uint8_t*>(vectors_[i].iov_base),
            vectors_[i].iov_len};
  }
  [[nodiscard]] const Endpoint& destination(std::size_t i) const {
    return destinations_[i];
  }
  [[nodiscard]] std::size_t sent_size(std::size_t i) const {
    return messages_[i].msg_len;
  }

  // Forgets every datagram, sent or not.
  void clear();

 private:
  std::size_t capacity_;
  // Reserved to capacity_ at once: the headers point into the other two.
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<Endpoint> destinations_;
  std::size_t sent_ = 0;
};

// ------------------------------------------------------------------- waits

[[nodiscard]] boost::asio::awaitable<error_code> wait_readable(Socket& socket);
[[nodiscard]] boost::asio::awaitable<error_code> wait_writable(Socket& socket);

}  // namespace velmora_wsbridge::datagram
