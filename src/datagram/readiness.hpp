// What a relay's sending half waits for, all at once: its UDP sockets
// becoming readable, the bridge connection taking more after a write it cut
// short, and a nudge from the other half (a control frame that could not go
// out at once).
//
// Each slot holds one readiness wait, kept pending between passes: a wait
// takes nothing off a socket, so no datagram is lost to a wait that
// completes as the half stops. `arm` starts slot i's wait unless one is
// pending and clears its readiness; the wait's completion marks the slot
// ready, with its error (a failed wait is ready too: the next call on the
// socket tells what is wrong). A slot stays ready until it is armed again
// or cleared, so a socket that still holds datagrams is served on the next
// pass without a wait. `nudge` marks the set as nudged, for the waiter to
// take (`take_nudge`).
//
// `wait` completes at once when a slot is ready or a nudge is waiting, else
// when one becomes so; cancelled, it throws like any other wait. The waits'
// handlers share only the set's flags and its wake-up, never the waiting
// coroutine: an event loop torn down mid-relay destroys the pending
// operations, and with them everything they hold. Not thread-safe: one
// event loop thread.
#pragma once

#include "net/wake.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <memory>

namespace velmora_wsbridge::datagram {

class Readiness {
 public:
  static constexpr std::size_t SLOTS = 3;

  explicit Readiness(const boost::asio::any_io_executor& executor);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Waits for `socket` to be ready for `what`, in slot `i`, unless a wait
  // there is pending.
  template <class Socket>
  void arm(std::size_t i, Socket& socket,
           boost::asio::socket_base::wait_type what) {
    Slot& slot = state_->slots[i];
    if (slot.armed) return;
    slot.armed = true;
    slot.ready = false;
    socket.async_wait(what, [state = state_, i](boost::system::error_code ec) {
      Slot& done = state->slots[i];
      done.armed = false;
      done.ready = true;
      done.error = ec;
      state->wake.raise();
    });
  }

  [[nodiscard]] bool armed(std::size_t i) const {
    return state_->slots[i].armed;
  }
  [[nodiscard]] bool ready(std::size_t i) const {
    return state_->slots[i].ready;
  }
  // The error of slot i's wait, once ready.
  [[nodiscard]] boost::system::error_code error(std::size_t i) const {
    return state_->slots[i].error;
  }
  // Slot i is served: not ready until its next wait completes.
  void clear(std::size_t i) { state_->slots[i].ready = false; }

  // From the other half: there is work for the waiter.
  void nudge();
  // Whether a nudge came since the last call.
  [[nodiscard]] bool take_nudge();

  [[nodiscard]] boost::asio::awaitable<void> wait();

 private:
  struct Slot {
    bool armed = false;
    bool ready = false;
    boost::system::error_code error;
  };
  struct State {
    explicit State(const boost::asio::any_io_executor& executor)
        : wake(executor) {}
    net::Wake wake;
    std::array<Slot, SLOTS> slots{};
    bool nudged = false;
  };

  [[nodiscard]] bool any() const;

  std::shared_ptr<State> state_;
};

}  // namespace velmora_wsbridge::datagram
