#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::array<std::uint8_t, 4> KEY = {0x12, 0x34, 0x56, 0x78};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

std::string upgrade_request(std::string_view path,
                            std::string_view extra_fields) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: bridge\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         std::string(extra_fields) + "\r\n";
}

Bytes masked_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                   bool fin) {
  return wire_frame({.opcode = opcode,
                     .payload = Bytes(payload.begin(), payload.end()),
                     .fin = fin,
                     .mask = KEY});
}

Bytes masked_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  return masked_frame(opcode, to_bytes(payload), fin);
}

std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

RawClient::RawClient(const tcp::endpoint& server,
                     std::optional<asio::ip::address> local,
                     std::optional<int> receive_buffer) {
  fd_ = ::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("raw client: no socket");
  if (receive_buffer) {
    // Before the connect, so that the window offered stays that small.
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer,
                 sizeof *receive_buffer);
  }
  if (local) {
    const tcp::endpoint from(*local, 0);
    if (::bind(fd_, from.data(), static_cast<socklen_t>(from.size())) != 0) {
      ::close(fd_);
      throw std::runtime_error("raw client: cannot bind " + local->to_string());
    }
  }
  if (::connect(fd_, server.data(), static_cast<socklen_t>(server.size())) !=
      0) {
    ::close(fd_);
    throw std::runtime_error("raw client: cannot connect");
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  tcp::endpoint me;
  socklen_t size = static_cast<socklen_t>(me.capacity());
  ::getsockname(fd_, me.data(), &size);
  me.resize(size);
  local_ = me;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + OP_TIMEOUT;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  }
  return true;
}

bool RawClient::send(std::string_view bytes) {
  return send(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

void RawClient::reset() {
  if (fd_ < 0) return;
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  fd_ = -1;
  end_ = End::reset;
}

bool RawClient::read_more(std::chrono::milliseconds timeout) {
  if (end_ && *end_ != End::timeout) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) {
    end_ = End::timeout;
    return false;
  }
  std::array<std::uint8_t, 16384> chunk;
  const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (n > 0) {
    pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + n);
    end_.reset();
    return true;
  }
  if (n == 0) {
    end_ = End::eof;
  } else if (errno == EAGAIN || errno == EINTR) {
    return true;
  } else {
    end_ = End::reset;
  }
  return false;
}

std::string RawClient::read_head(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string_view seen(reinterpret_cast<const char*>(pending_.data()),
                                pending_.size());
    const auto end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      std::string head(seen.substr(0, end + 4));
      pending_.erase(pending_.begin(),
                     pending_.begin() + static_cast<std::ptrdiff_t>(end + 4));
      return head;
    }
    if (!read_more(std::chrono::milliseconds(remaining_ms(deadline)))) {
      return {};
    }
  }
}

std::optional<ClientFrame> RawClient::read_frame(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto parsed = parse_frame(pending_)) {
      pending_.erase(pending_.begin(),
                     pending_.begin() +
                         static_cast<std::ptrdiff_t>(parsed->second));
      return std::move(parsed->first);
    }
    if (!read_more(std::chrono::milliseconds(remaining_ms(deadline)))) {
      return std::nullopt;
    }
  }
}

RawClient::End RawClient::read_to_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_more(std::chrono::milliseconds(remaining_ms(deadline)))) {
  }
  return end_.value_or(End::timeout);
}

}  // namespace velmora_test
