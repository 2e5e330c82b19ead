#include "net/deadline_line.hpp"

#include <boost/system/error_code.hpp>

namespace velmora_wsbridge::net {

DeadlineLine::DeadlineLine(const boost::asio::any_io_executor& executor,
                           OnDue on_due)
    : timer_(executor), on_due_(on_due) {}

DeadlineLine::~DeadlineLine() {
  *alive_ = false;
  while (head_ != nullptr) unlink(*head_);
}

void DeadlineLine::join(Hook& hook, clock::time_point due) {
  leave(hook);
  hook.due = due;
  hook.line = this;
  hook.prev = tail_;
  hook.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &hook;
  } else {
    head_ = &hook;
  }
  tail_ = &hook;
  if (head_ == &hook && due < armed_) arm();
}

void DeadlineLine::leave(Hook& hook) {
  if (hook.line != nullptr) hook.line->unlink(hook);
}

void DeadlineLine::unlink(Hook& hook) {
  if (hook.prev != nullptr) {
    hook.prev->next = hook.next;
  } else {
    head_ = hook.next;
  }
  if (hook.next != nullptr) {
    hook.next->prev = hook.prev;
  } else {
    tail_ = hook.prev;
  }
  hook.prev = hook.next = nullptr;
  hook.line = nullptr;
  // An empty line waits for nothing, and keeps no event loop running.
  if (head_ == nullptr && armed_ != clock::time_point::max()) {
    armed_ = clock::time_point::max();
    timer_.cancel();
  }
}

void DeadlineLine::arm() {
  armed_ = head_->due;
  timer_.expires_at(armed_);
  timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    // Cancelled: re-armed for an earlier deadline, or the line is gone.
    if (ec || !*alive) return;
    expire();
  });
}

void DeadlineLine::expire() {
  armed_ = clock::time_point::max();
  const clock::time_point now = clock::now();
  // Hooks that join during this pass are due an interval from now: the
  // pass ends at the first one not due.
  while (head_ != nullptr && head_->due <= now) {
    Hook& due = *head_;
    unlink(due);
    on_due_(due);
  }
  if (head_ != nullptr && head_->due < armed_) arm();
}

}  // namespace velmora_wsbridge::net
