#include "ws/client.hpp"

#include "net/tcp_options.hpp"
#include "ws/transport_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <array>

namespace velmora_wsbridge::ws {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using token = asio::as_tuple_t<asio::use_awaitable_t<>>;

namespace {

// Close codes (RFC 6455 section 7.4.1).
constexpr std::uint16_t CLOSE_NORMAL = 1000;
constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr std::uint16_t CLOSE_BAD_PAYLOAD = 1007;
constexpr std::uint16_t CLOSE_TOO_BIG = 1009;

}  // namespace

Client::Client(tcp_socket socket, std::span<const std::uint8_t> leftover,
               Transport& transport)
    : socket_(std::move(socket)),
      transport_(transport),
      input_(std::max(READ_CHUNK_BYTES, leftover.size())) {
  std::copy(leftover.begin(), leftover.end(), input_.begin());
  input_end_ = leftover.size();
  error_code ignored;
  socket_.non_blocking(true, ignored);
  (void)net::bound_send_queue(socket_.native_handle());
}

Client::Client(tcp_socket socket, std::span<const std::uint8_t> leftover,
               std::unique_ptr<Transport> transport)
    : Client(std::move(socket), leftover, *transport) {
  own_transport_ = std::move(transport);
}

Event Client::next() {
  std::span<const std::uint8_t> input(input_.data() + input_begin_,
                                      input_end_ - input_begin_);
  Event event = reader_.next(input);
  input_begin_ = input_end_ - input.size();
  if (event.kind == EventKind::close) close_received_ = true;
  return event;
}

asio::awaitable<error_code> Client::read_some() {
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
    const IoResult got = transport_.read(
        socket_.native_handle(), std::span(input_.data(), room));
    if (!got.error) {
      input_end_ = got.bytes;
      last_read_full_ = got.bytes == room;
      co_return error_code();
    }
    if (!would_block(got.error)) co_return got.error;
    wait_first = true;
  }
}

bool Client::drain_for_close() {
  for (;;) {
    if (close_received_ || reader_.finished()) return close_received_;
    const Event event = next();
    if (event.kind != EventKind::need_more) continue;
    input_begin_ = 0;
    input_end_ = 0;
    const IoResult got = transport_.read(socket_.native_handle(), input_);
    if (got.error) return close_received_;
    input_end_ = got.bytes;
  }
}

bool Client::queue_data(std::span<const std::uint8_t> frame,
                        Stamp received) {
  if (closing_) return false;
  return out_.push(frame, received);
}

void Client::queue_control(const ControlFrame& frame) {
  const bool data_waiting = out_.data_pending();
  (void)out_.push_control(frame);
  if (data_waiting) return;  // the data's writer sends it along
  const error_code ec = flush();
  if (!ec && write_pending() && on_write_stalled_) on_write_stalled_();
}

namespace {

void frame_written(void*, std::span<const std::uint8_t>, Outgoing::Waited) {}

}  // namespace

void Client::set_max_delay(std::chrono::nanoseconds max_delay) {
  budget_ = {max_delay, [](void* context, std::span<const std::uint8_t>,
                           Outgoing::Waited) {
               ++static_cast<Client*>(context)->dropped_;
             }};
}

error_code Client::flush() {
  return out_
      .flush(transport_, socket_.native_handle(), &frame_written, this,
             budget_)
      .error;
}

asio::awaitable<error_code> Client::write_all() {
  for (;;) {
    const error_code ec = flush();
    if (ec || !write_pending()) co_return ec;
    auto [wait_ec] =
        co_await socket_.async_wait(tcp_socket::wait_write, token{});
    if (wait_ec) co_return wait_ec;
  }
}

asio::awaitable<error_code> Client::write_whole(
    std::span<const std::uint8_t> frame) {
  if (const error_code ec = co_await write_all(); ec) co_return ec;
  co_return co_await ws::write_all(
      transport_, socket_,
      std::string_view(reinterpret_cast<const char*>(frame.data()),
                       frame.size()));
}

void Client::queue_close(std::uint16_t code) {
  if (closing_) return;
  closing_ = true;
  // Data frames not yet begun are dropped: nothing follows a close.
  out_.push_close(make_close(code, {}, keys_.next()), true);
  const error_code ec = flush();
  if (!ec && write_pending() && on_write_stalled_) on_write_stalled_();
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

asio::awaitable<void> Client::finish_closing() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex);
  limit.expires_after(CLOSING_HANDSHAKE_WAIT);
  bool expired = false;
  while (!expired && socket_.is_open()) {
    if (flush()) break;
    // The bridge closes first: read (and drop) until it does.
    for (;;) {
      std::array<std::uint8_t, 4096> sink{};
      const error_code ec =
          transport_.read(socket_.native_handle(), sink).error;
      if (would_block(ec)) break;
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
