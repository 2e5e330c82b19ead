#include "ws/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace velmora_wsbridge::ws {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using token = net::as_tuple_t<net::use_awaitable_t<>>;

namespace {

// Close codes (RFC 6455 section 7.4.1).
constexpr std::uint16_t CLOSE_NORMAL = 1000;
constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr std::uint16_t CLOSE_BAD_PAYLOAD = 1007;
constexpr std::uint16_t CLOSE_TOO_BIG = 1009;

// Entries per gathered write; well under every system's IOV_MAX.
constexpr std::size_t MAX_IOVECS = 128;

}  // namespace

Client::Client(tcp_socket socket, std::span<const std::uint8_t> leftover)
    : socket_(std::move(socket)),
      input_(std::max(READ_CHUNK_BYTES, leftover.size())) {
  std::copy(leftover.begin(), leftover.end(), input_.begin());
  input_end_ = leftover.size();
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

Event Client::next() {
  std::span<const std::uint8_t> input(input_.data() + input_begin_,
                                      input_end_ - input_begin_);
  Event event = reader_.next(input);
  input_begin_ = input_end_ - input.size();
  if (event.kind == EventKind::close) close_received_ = true;
  return event;
}

net::awaitable<error_code> Client::read_some() {
  // Every byte held has been taken by the reader: the buffer starts over.
  input_begin_ = 0;
  input_end_ = 0;
  const std::size_t room = std::min(input_.size(), READ_CHUNK_BYTES);
  // A read that did not fill the buffer most likely left nothing behind:
  // wait for more before trying again.
  bool wait_first = !last_read_full_;
  for (;;) {
    if (wait_first) {
      auto [wait_ec] =
          co_await socket_.async_wait(tcp_socket::wait_read, token{});
      if (wait_ec) co_return wait_ec;
    }
    error_code ec;
    const std::size_t n =
        socket_.read_some(net::buffer(input_.data(), room), ec);
    if (!ec) {
      input_end_ = n;
      last_read_full_ = n == room;
      co_return error_code();
    }
    if (ec != net::error::would_block && ec != net::error::try_again) {
      co_return ec;
    }
    wait_first = true;
  }
}

bool Client::drain_for_close() {
  for (;;) {
    if (close_received_ || reader_.finished()) return close_received_;
    const Event event = next();
    if (event.kind != EventKind::need_more) continue;
    error_code ec;
    input_begin_ = 0;
    input_end_ = 0;
    const std::size_t n =
        socket_.read_some(net::buffer(input_.data(), input_.size()), ec);
    if (ec) return close_received_;
    input_end_ = n;
  }
}

namespace {

// A masked pong's first byte: FIN and opcode 0xA.
bool is_pong(std::span<const std::uint8_t> frame) {
  return !frame.empty() && frame[0] == 0x8A;
}

}  // namespace

void Client::queue_data(std::span<const std::uint8_t> frame) {
  if (closing_) return;
  entries_.push_back(Entry{frame.data(), frame.size(), false});
}

void Client::queue_control(const ControlFrame& frame) {
  const bool data_waiting = !entries_.empty();
  // A pong not yet begun is brought up to date instead of joined by another
  // (RFC 6455 §5.5.3 allows answering only the latest ping), so that a
  // bridge sending pings without reading cannot make the queue grow.
  if (is_pong(frame.bytes())) {
    const bool head_begun = head_sent_ > 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->control || (it == entries_.begin() && head_begun)) continue;
      if (!is_pong({it->data, it->size})) continue;
      for (ControlFrame& stored : controls_) {
        if (stored.storage.data() != it->data) continue;
        stored = frame;
        it->size = stored.size;
        return;
      }
    }
  }
  controls_.push_back(frame);
  const ControlFrame& stored = controls_.back();
  // After the frame being written (a frame is never cut by another) and
  // after the control frames already queued; ahead of the data.
  auto at = entries_.begin();
  if (at != entries_.end() && head_sent_ > 0) ++at;
  while (at != entries_.end() && at->control) ++at;
  entries_.insert(at, Entry{stored.storage.data(), stored.size, true});
  if (data_waiting) return;  // the data's writer sends it along
  const error_code ec = flush();
  if (!ec && write_pending() && on_write_stalled_) on_write_stalled_();
}

error_code Client::flush() {
  while (!entries_.empty()) {
    std::array<iovec, MAX_IOVECS> iov{};
    std::size_t count = 0;
    for (auto it = entries_.begin(); it != entries_.end() && count < MAX_IOVECS;
         ++it, ++count) {
      const std::size_t skip = count == 0 ? head_sent_ : 0;
      iov[count].iov_base = const_cast<std::uint8_t*>(it->data + skip);
      iov[count].iov_len = it->size - skip;
    }
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      // Nothing more can go out: the queue's storage is not needed again.
      const error_code ec(errno, boost::system::system_category());
      entries_.clear();
      controls_.clear();
      head_sent_ = 0;
      return ec;
    }
    auto left = static_cast<std::size_t>(sent);
    while (left > 0) {
      Entry& head = entries_.front();
      const std::size_t rest = head.size - head_sent_;
      if (left < rest) {
        head_sent_ += left;
        break;
      }
      left -= rest;
      head_sent_ = 0;
      if (head.control) controls_.pop_front();
      entries_.pop_front();
    }
  }
  return {};
}

net::awaitable<error_code> Client::write_all() {
  for (;;) {
    const error_code ec = flush();
    if (ec || !write_pending()) co_return ec;
    auto [wait_ec] =
        co_await socket_.async_wait(tcp_socket::wait_write, token{});
    if (wait_ec) co_return wait_ec;
  }
}

void Client::queue_close(std::uint16_t code) {
  if (closing_) return;
  closing_ = true;
  // Data frames not yet begun are dropped: nothing follows a close.
  auto keep = entries_.begin();
  if (keep != entries_.end() && head_sent_ > 0) ++keep;
  entries_.erase(std::remove_if(keep, entries_.end(),
                                [](const Entry& e) { return !e.control; }),
                 entries_.end());
  queue_control(make_close(code, {}, keys_.next()));
}

void Client::answer_close(std::optional<std::uint16_t> code) {
  queue_close(code.value_or(CLOSE_NORMAL));
}

void Client::fail(error_code ec) {
  if (ec == websocket::error::message_too_big) {
    queue_close(CLOSE_TOO_BIG);
  } else if (ec == websocket::error::bad_frame_payload) {
    queue_close(CLOSE_BAD_PAYLOAD);
  } else {
    queue_close(CLOSE_PROTOCOL_ERROR);
  }
}

net::awaitable<void> Client::finish_closing() {
  using namespace net::experimental::awaitable_operators;
  auto ex = co_await net::this_coro::executor;
  net::steady_timer limit(ex);
  limit.expires_after(CLOSING_HANDSHAKE_WAIT);
  bool expired = false;
  while (!expired && socket_.is_open()) {
    if (flush()) break;
    // The bridge closes first: read (and drop) until it does.
    for (;;) {
      error_code ec;
      std::array<std::uint8_t, 4096> sink{};
      socket_.read_some(net::buffer(sink), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec) {
        expired = true;  // the end of the stream, or a failure: done
        break;
      }
    }
    if (expired) break;
    if (write_pending()) {
      auto waiting = limit.async_wait(token{}) ||
                     socket_.async_wait(tcp_socket::wait_read, token{}) ||
                     socket_.async_wait(tcp_socket::wait_write, token{});
      auto woken = co_await std::move(waiting);
      expired = woken.index() == 0;
    } else {
      auto waiting = limit.async_wait(token{}) ||
                     socket_.async_wait(tcp_socket::wait_read, token{});
      auto woken = co_await std::move(waiting);
      expired = woken.index() == 0;
    }
  }
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace velmora_wsbridge::ws
