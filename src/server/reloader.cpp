#include "server/reloader.hpp"

#include <utility>

namespace velmora_wsbridge::server {

Reloader::Reloader(std::function<void()> work)
    : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  thread_ = std::thread([state = state_] { serve(state); });
}

Reloader::~Reloader() {
  bool running = false;
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    running = state_->running;
  }
  state_->wake.notify_one();
  if (running) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Reloader::request() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->requested = true;
  }
  state_->wake.notify_one();
}

void Reloader::serve(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->requested || state->stopping; });
    if (state->stopping) return;
    // Whatever is requested from now on runs once more, after this one.
    state->requested = false;
    state->running = true;
    lock.unlock();
    state->work();
    lock.lock();
    state->running = false;
  }
}

}  // namespace velmora_wsbridge::server
