#include "datagram/readiness.hpp"

#include <algorithm>

namespace velmora_wsbridge::datagram {

namespace asio = boost::asio;

Readiness::Readiness(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

void Readiness::nudge() {
  state_->nudged = true;
  state_->wake.raise();
}

bool Readiness::take_nudge() {
  const bool nudged = state_->nudged;
  state_->nudged = false;
  return nudged;
}

bool Readiness::any() const {
  return state_->nudged ||
         std::any_of(state_->slots.begin(), state_->slots.end(),
                     [](const Slot& slot) { return slot.ready; });
}

asio::awaitable<void> Readiness::wait() {
  // The state, not this set, is what the wake-up lives in: held here for
  // as long as the wait lasts.
  const std::shared_ptr<State> state = state_;
  while (!any()) co_await state->wake.wait();
}

}  // namespace velmora_wsbridge::datagram
