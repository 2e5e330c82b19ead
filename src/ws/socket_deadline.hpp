// A time limit on a step that waits on a socket (the opening handshake, the
// hello): once `limit` has passed, every wait pending on the socket is
// cancelled (it completes with operation_aborted) and `expired` turns true,
// so that the step ends with an error that says what timed out. Destroying
// the deadline disarms it; the socket must outlive it. Not thread-safe: the
// socket's own thread only.
//
//   SocketDeadline deadline(socket, 30s);
//   auto got = co_await step(socket);
//   if (!got && deadline.expired()) ... the step timed out ...
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>

namespace velmora_wsbridge::ws {

class SocketDeadline {
 public:
  SocketDeadline(boost::asio::ip::tcp::socket& socket,
                 std::chrono::steady_clock::duration limit)
      : timer_(socket.get_executor()),
        state_(std::make_shared<State>(State{&socket, false})) {
    timer_.expires_after(limit);
    // The state outlives the deadline: a handler already queued when the
    // deadline goes finds no socket there.
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->socket == nullptr) return;
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  ~SocketDeadline() { state_->socket = nullptr; }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  [[nodiscard]] bool expired() const { return state_->expired; }

 private:
  struct State {
    boost::asio::ip::tcp::socket* socket;
    bool expired;
  };

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace velmora_wsbridge::ws
