#include "ws/transport.hpp"

#include <boost/asio/error.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace velmora_wsbridge::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool interrupted(const error_code& error) {
  return error == error_code(EINTR, boost::system::system_category());
}

IoResult from_errno() {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) {
    return {0, asio::error::would_block};
  }
  return {0, error_code(e, boost::system::system_category())};
}

class Plain final : public Transport {
 protected:
  IoResult read_once(int fd, std::span<std::uint8_t> into) override {
    const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) {
      if (into.empty()) return {};
      return {0, asio::error::eof};
    }
    return from_errno();
  }

  IoResult write_once(int fd, std::span<const iovec> from) override {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(from.data());
    message.msg_iovlen = from.size();
    // Each write a piece of its own in the kernel, so that the next one is
    // held to the connection's low-water mark of unsent bytes.
    const ssize_t n =
        ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_EOR);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    return from_errno();
  }
};

}  // namespace

IoResult Transport::read(int fd, std::span<std::uint8_t> into) {
  for (;;) {
    IoResult got = read_once(fd, into);
    if (!interrupted(got.error)) return got;
  }
}

IoResult Transport::write(int fd, std::span<const iovec> from) {
  for (;;) {
    IoResult put = write_once(fd, from);
    if (!interrupted(put.error)) return put;
  }
}

Transport& plain_transport() {
  static Plain plain;
  return plain;
}

bool would_block(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace velmora_wsbridge::ws
