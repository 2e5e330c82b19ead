// A line of waiters whose deadlines come in the order they join it (each
// joins with the same interval, or a deadline no earlier than the last
// one's), served by one timer: what would otherwise be a timer and a pending
// wait per session is two pointers and a time point in the session.
//
//   DeadlineLine pings(executor, on_ping_due);
//   pings.join(session.ping_hook, now + interval);   // (re)joins at the back
//   pings.leave(session.ping_hook);                  // a no-op when not in
//
// When a deadline passes, its hook leaves the line and `on_due` is called
// with it (it may join this line or another again). The timer is armed for
// the first deadline whenever the line's front changes for an earlier one;
// a front that left early costs one empty wake-up, not a re-arm; a line
// left empty cancels its timer, so that it keeps no event loop running. Not
// thread-safe: one line per event loop. The line must outlive nothing: a
// hook leaves it before its owner goes, and destroying the line cancels its
// timer, whose handler then touches nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace velmora_wsbridge::net {

class DeadlineLine {
 public:
  using clock = std::chrono::steady_clock;

  struct Hook {
    Hook* prev = nullptr;
    Hook* next = nullptr;
    DeadlineLine* line = nullptr;  // the line it is in, if any
    void* owner = nullptr;         // for `on_due`
    clock::time_point due{};
  };
  using OnDue = void (*)(Hook& hook);

  DeadlineLine(const boost::asio::any_io_executor& executor, OnDue on_due);
  ~DeadlineLine();
  DeadlineLine(const DeadlineLine&) = delete;
  DeadlineLine& operator=(const DeadlineLine&) = delete;

  // Puts `hook` at the back with `due` (leaving any line it is in first).
  void join(Hook& hook, clock::time_point due);
  static void leave(Hook& hook);

  [[nodiscard]] bool empty() const { return head_ == nullptr; }

 private:
  void unlink(Hook& hook);
  void arm();
  void expire();

  boost::asio::steady_timer timer_;
  OnDue on_due_;
  Hook* head_ = nullptr;
  Hook* tail_ = nullptr;
  // The deadline the timer is armed for; max when it waits for nothing.
  clock::time_point armed_ = clock::time_point::max();
  // Shared with the timer's handler: false once the line is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora_wsbridge::net
