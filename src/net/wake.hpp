// A wake-up for coroutines of one event loop: one side raises it, the other
// waits until it is raised. Raising it while nobody waits is kept until the
// next wait, so no wake-up is lost between a check and a wait.
//
//   Wake more_(executor);
//   ...  more_.raise();             // producer
//   ...  co_await more_.wait();     // consumer: returns once raised
//
// A timer that never expires and is cancelled to wake: no allocation and no
// system call when nobody waits. Not thread-safe: both sides run on the
// loop's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace velmora_wsbridge::net {

class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

  void raise() {
    raised_ = true;
    if (waiting_) timer_.cancel();
  }

  [[nodiscard]] boost::asio::awaitable<void> wait() {
    while (!raised_) {
      waiting_ = true;
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      // Cancelled is the wake-up itself.
      (void)co_await timer_.async_wait(
          boost::asio::as_tuple(boost::asio::use_awaitable));
      waiting_ = false;
    }
    raised_ = false;
  }

  [[nodiscard]] bool raised() const { return raised_; }

 private:
  boost::asio::steady_timer timer_;
  bool raised_ = false;
  bool waiting_ = false;
};

}  // namespace velmora_wsbridge::net
