/*
 * Opens non-blocking UDP sockets and moves datagrams through them in batches, several per system
 * call. Receiving fills fixed slots of one buffer, and the source addresses and arrival times are
 * then read from the same slots, so they hold until a slot is received into again. Sending queues
 * views of payloads, not copies, and resumes after the last datagram the kernel took. An empty or
 * full socket is an ordinary outcome, after which a caller can await readiness.
 */
#include "datagram/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

namespace velmora_wsbridge::datagram {

namespace asio = boost::asio;

namespace {

// Call it right after the failed system call, before another call can overwrite errno.
error_code last_system_error() {
  return error_code(errno, boost::system::system_category());
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Asks for a buffer size; the kernel may give less (or, on Linux, double).
template <class Option>
void ask_for(Socket& socket, std::size_t bytes) {
  // Zero leaves the system's default size in place.
  if (bytes == 0) return;
  // The socket option holds an int, so a larger request is capped before the cast.
  const auto clamped = std::min<std::size_t>(
      bytes, static_cast<std::size_t>(std::numeric_limits<int>::max()));
  error_code ignored;  // best effort
  socket.set_option(Option(static_cast<int>(clamped)), ignored);
}

// Gives 0 when the size cannot be read.
template <class Option>
std::size_t read_back(Socket& socket) {
  Option option;
  error_code ec;
  socket.get_option(option, ec);
  if (ec || option.value() < 0) return 0;
  return static_cast<std::size_t>(option.value());
}

}  // namespace

// Each step after the buffer requests runs only if those before it succeeded, and a failure leaves
// the socket closed. The sizes returned are those the kernel reports, which may differ from the
// ones asked for.
boost::system::result<Opened> open(Socket& socket, const Setup& setup) {
  error_code ec;
  socket.open(setup.local.protocol(), ec);
  if (ec) return ec;
  ask_for<asio::socket_base::receive_buffer_size>(socket, setup.receive_buffer);
  ask_for<asio::socket_base::send_buffer_size>(socket, setup.send_buffer);
  socket.bind(setup.local, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec && setup.peer) socket.connect(*setup.peer, ec);
  if (ec) {
    // A separate error code keeps the close from overwriting the one to be returned.
    error_code ignored;
    socket.close(ignored);
    return ec;
  }
  return Opened{read_back<asio::socket_base::receive_buffer_size>(socket),
                read_back<asio::socket_base::send_buffer_size>(socket)};
}

// Makes the kernel attach a wall-clock arrival time to each datagram as a control message, which
// `received` looks for.
bool stamp_arrivals(Socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on,
                      sizeof on) == 0;
}

// ------------------------------------------------------------------ intake

Intake::Intake(std::size_t slots, std::size_t capacity)
    : capacity_(capacity),
      storage_(new std::uint8_t[slots * capacity]),
      messages_(slots),
      vectors_(slots),
      sources_(slots),
      controls_(slots) {}

// Fills slots from `first` on and returns how many were filled, 0 when nothing is waiting. The
// range first to first + count must lie within the slots given at construction.
boost::system::result<std::size_t> Intake::receive(Socket& socket,
                                                   std::size_t first,
                                                   std::size_t count) {
  for (std::size_t i = first; i < first + count; ++i) {
    vectors_[i].iov_base = storage_.get() + i * capacity_;
    vectors_[i].iov_len = capacity_;
    // The headers are rebuilt for each call because the kernel overwrites the name and control
    // lengths with what it used. Left as they were, a short address would limit the room for the
    // next one.
    messages_[i] = mmsghdr{};
    messages_[i].msg_hdr.msg_iov = &vectors_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    messages_[i].msg_hdr.msg_name = &sources_[i];
    messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    messages_[i].msg_hdr.msg_control = controls_[i].bytes;
    messages_[i].msg_hdr.msg_controllen = sizeof controls_[i].bytes;
  }
  for (;;) {
    const int n = ::recvmmsg(socket.native_handle(), messages_.data() + first,
                             static_cast<unsigned>(count), MSG_DONTWAIT,
                             nullptr);
    if (n > 0) {
      // The two clocks are read together so that a wall-clock arrival time can later be turned
      // into a steady one.
      timespec real{};
      ::clock_gettime(CLOCK_REALTIME, &real);
      steady_at_receive_ = std::chrono::steady_clock::now();
      real_at_receive_ns_ =
          std::int64_t{real.tv_sec} * 1'000'000'000 + real.tv_nsec;
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (would_block(errno)) return std::size_t{0};
    return last_system_error();
  }
}

Endpoint Intake::source(std::size_t i) const {
  Endpoint endpoint;
  // The kernel left the address's real length here; it is capped so the copy stays inside the
  // endpoint.
  const std::size_t length = std::min<std::size_t>(
      messages_[i].msg_hdr.msg_namelen, endpoint.capacity());
  std::memcpy(endpoint.data(), &sources_[i], length);
  endpoint.resize(length);
  return endpoint;
}

// Converts the kernel's wall-clock stamp to steady time by subtracting the time the datagram
// waited. With a stamp of 10.002 s and a reading of 10.005 s, the result is 3 ms before the steady
// reading.
Intake::Stamp Intake::received(std::size_t i) const {
  msghdr header = messages_[i].msg_hdr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
        c->cmsg_len < CMSG_LEN(sizeof(timespec))) {
      continue;
    }
    timespec at;
    // Copied out because control data need not be aligned for a timespec.
    std::memcpy(&at, CMSG_DATA(c), sizeof at);
    const std::int64_t ns = std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
    // The wall clock may be set between the two readings: a wait that
    // comes out negative counts as none.
    const std::int64_t waited = std::max<std::int64_t>(0, real_at_receive_ns_ - ns);
    return steady_at_receive_ - std::chrono::nanoseconds(waited);
  }
  // Without a stamp, the time of the receive call stands in for the arrival.
  return steady_at_receive_;
}

// ------------------------------------------------------------------ output

Outbox::Outbox(std::size_t capacity) : capacity_(capacity) {
  // The headers point into the other two vectors, so those must not reallocate while datagrams are
  // queued. Reserving up front ensures that as long as no more than `capacity` are added between
  // clears.
  messages_.reserve(capacity);
  vectors_.reserve(capacity);
  destinations_.reserve(capacity);
}

void Outbox::add(std::span<const std::uint8_t> payload,
                 const Endpoint& destination) {
  add(payload);
  // The address is copied first and the header then points at the copy, so the caller's endpoint
  // need not outlive this call.
  destinations_.back() = destination;
  mmsghdr& message = messages_.back();
  message.msg_hdr.msg_name = destinations_.back().data();
  message.msg_hdr.msg_namelen =
      static_cast<socklen_t>(destinations_.back().size());
}

// Only the view is stored: the payload bytes must stay alive and unchanged until sent. Without a
// destination the header names no address, as suits a connected socket.
void Outbox::add(std::span<const std::uint8_t> payload) {
  // (iovec's base is not const; sendmmsg only reads it.)
  vectors_.push_back(
      iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()});
  // An empty entry keeps the three vectors in step, and the other overload fills it in.
  destinations_.emplace_back();
  mmsghdr& message = messages_.emplace_back();
  message.msg_hdr.msg_iov = &vectors_.back();
  message.msg_hdr.msg_iovlen = 1;
}

// Progress is kept in `sent_` across calls, while the count returned covers this call alone. If 10
// are queued and the kernel takes 6 before filling up, the result is 6 with would_block, and the
// next call starts at the seventh.
Outbox::Sent Outbox::send(Socket& socket) {
  Sent sent;
  while (sent_ < messages_.size()) {
    const int n = ::sendmmsg(socket.native_handle(), messages_.data() + sent_,
                             static_cast<unsigned>(messages_.size() - sent_),
                             MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      sent.error = would_block(errno)
                       ? error_code(asio::error::would_block)
                       : last_system_error();
      break;
    }
    // Fewer than asked for: the next call tells why (full, or an error).
    sent_ += static_cast<std::size_t>(n);
    sent.count += static_cast<std::size_t>(n);
  }
  return sent;
}

// Clearing keeps the reserved capacity, so the pointers of the next batch stay valid too.
void Outbox::clear() {
  messages_.clear();
  vectors_.clear();
  destinations_.clear();
  sent_ = 0;
}

// ------------------------------------------------------------------- waits

asio::awaitable<error_code> wait_readable(Socket& socket) {
  // as_tuple delivers a failed wait as a value instead of an exception.
  auto [ec] = co_await socket.async_wait(
      Socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> wait_writable(Socket& socket) {
  auto [ec] = co_await socket.async_wait(
      Socket::wait_write, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace velmora_wsbridge::datagram
