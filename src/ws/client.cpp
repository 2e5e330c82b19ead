#include "ws/client.hpp"

#include "ws/transport_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string_view>

namespace velmora_wsbridge::ws {

namespace asio = boost::asio;
using boost::system::error_code;
using token = asio::as_tuple_t<asio::use_awaitable_t<>>;
using tcp_socket = Client::socket_type;

asio::awaitable<error_code> read_some(Client& client) {
  // A read that did not fill the buffer most likely left nothing behind:
  // wait for more before trying again.
  bool wait_first = !client.maybe_more();
  for (;;) {
    if (wait_first) {
      auto [wait_ec] =
          co_await client.socket().async_wait(tcp_socket::wait_read, token{});
      if (wait_ec) co_return wait_ec;
    }
    const IoResult got = client.fill();
    if (!got.error) co_return error_code();
    if (!would_block(got.error)) co_return got.error;
    wait_first = true;
  }
}

asio::awaitable<error_code> write_all(Client& client) {
  for (;;) {
    const error_code ec = client.flush().error;
    if (ec || !client.write_pending()) co_return ec;
    auto [wait_ec] =
        co_await client.socket().async_wait(tcp_socket::wait_write, token{});
    if (wait_ec) co_return wait_ec;
  }
}

asio::awaitable<error_code> write_whole(Client& client,
                                        std::span<const std::uint8_t> frame) {
  if (const error_code ec = co_await write_all(client); ec) co_return ec;
  co_return co_await ws::write_all(
      client.transport(), client.socket(),
      std::string_view(reinterpret_cast<const char*>(frame.data()),
                       frame.size()));
}

asio::awaitable<void> finish_closing(Client& client) {
  using namespace asio::experimental::awaitable_operators;
  tcp_socket& socket = client.socket();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex);
  limit.expires_after(CLOSING_HANDSHAKE_WAIT);
  bool expired = false;
  while (!expired && socket.is_open()) {
    if (client.flush().error) break;
    // The bridge closes first: read (and drop) until it does.
    for (;;) {
      std::array<std::uint8_t, 4096> sink{};
      const error_code ec = client.read(sink).error;
      if (would_block(ec)) break;
      if (ec) {
        expired = true;  // the end of the stream, or a failure: done
        break;
      }
    }
    if (expired) break;
    if (client.write_pending()) {
      auto waiting = limit.async_wait(token{}) ||
                     socket.async_wait(tcp_socket::wait_read, token{}) ||
                     socket.async_wait(tcp_socket::wait_write, token{});
      auto woken = co_await std::move(waiting);
      expired = woken.index() == 0;
    } else {
      auto waiting = limit.async_wait(token{}) ||
                     socket.async_wait(tcp_socket::wait_read, token{});
      auto woken = co_await std::move(waiting);
      expired = woken.index() == 0;
    }
  }
  error_code ignored;
  socket.close(ignored);
}

}  // namespace velmora_wsbridge::ws
