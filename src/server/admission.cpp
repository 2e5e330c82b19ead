/*
 * Keeps count of connections from acceptance to their end and turns away those over a limit. A
 * connection enters the handshake counts and the list through admit, may move to the session
 * counts through upgrade, and leaves whichever it is in through give_back, which its lease calls.
 * One mutex guards the counts, maps and list; the open-lease and refusal totals are atomics, read
 * without it. A source whose count falls to zero is erased, so the maps hold only sources in use.
 */
#include "server/admission.hpp"

#include "net/limit_source.hpp"

#include <algorithm>
#include <utility>

namespace velmora_wsbridge::server {

using Address = boost::asio::ip::address;

Admission::Lease::Lease(Admission& admission, Address counted,
                        Entries::iterator entry)
    : admission_(&admission), address_(std::move(counted)), entry_(entry) {}

Admission::Lease::Lease(Lease&& other) noexcept
    : admission_(std::exchange(other.admission_, nullptr)),
      address_(other.address_),
      entry_(other.entry_),
      upgraded_(other.upgraded_) {}

Admission::Lease& Admission::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::exchange(other.admission_, nullptr);
    address_ = other.address_;
    entry_ = other.entry_;
    upgraded_ = other.upgraded_;
  }
  return *this;
}

void Admission::Lease::release() {
  if (admission_ == nullptr) return;
  // Cleared before the call, so a second release, the destructor's included, stops at the test
  // above and nothing is given back twice.
  std::exchange(admission_, nullptr)->give_back(*this);
}

Admission::Admission(AdmissionLimits limits, std::function<void()> on_empty)
    : limits_(limits), on_empty_(std::move(on_empty)) {}

Admission::Lease Admission::admit(const Address& peer) {
  const Address source = net::limit_source(peer);
  const std::lock_guard lock(mutex_);
  if (limits_.max_handshakes_per_ip != 0) {
    const auto it = handshakes_by_ip_.find(source);
    if (it != handshakes_by_ip_.end() &&
        it->second >= limits_.max_handshakes_per_ip) {
      return {};
    }
  }
  // Comes after the per-source check, so a source at its own limit is refused before it can push
  // out anyone.
  if (handshakes_ >= limits_.max_handshakes && !evict_for(source)) return {};
  ++handshakes_;
  ++handshakes_by_ip_[source];
  const auto entry = entries_.insert(
      entries_.end(), Entry{.source = source, .evict = {}, .evicted = false});
  open_.fetch_add(1, std::memory_order_relaxed);
  return Lease(*this, peer, entry);
}

bool Admission::evict_for(const Address& source) {
  const auto own = handshakes_by_ip_.find(source);
  const std::size_t held = own == handshakes_by_ip_.end() ? 0 : own->second;
  const auto most = std::max_element(
      handshakes_by_ip_.begin(), handshakes_by_ip_.end(),
      [](const auto& a, const auto& b) { return a.second < b.second; });
  // Strictly more is needed: with the fullest source at 5, one holding 4 gets a place and one
  // holding 5 is refused.
  if (most == handshakes_by_ip_.end() || most->second <= held) return false;
  for (Entry& entry : entries_) {
    if (entry.evicted || entry.source != most->first) continue;
    // No longer counted; its lease still goes back, once, when it ends.
    entry.evicted = true;
    --handshakes_;
    if (--most->second == 0) handshakes_by_ip_.erase(most);
    // A handshake whose session has not attached yet sees it as it does.
    if (entry.evict) entry.evict();
    return true;
  }
  return false;
}

bool Admission::attach(const Lease& lease, std::function<void()> evict) {
  const std::lock_guard lock(mutex_);
  // Needs a lease that is still a handshake, since upgrade resets entry_ and there is then no
  // element to refer to.
  Entry& entry = *lease.entry_;
  if (entry.evicted) return false;
  entry.evict = std::move(evict);
  return true;
}

Admission::Upgrade Admission::upgrade(Lease& lease, const Address& client) {
  const std::lock_guard lock(mutex_);
  // Both limits are tested before any handshake or session count changes, so a refusal leaves the
  // lease as it was.
  if (upgraded_ >= limits_.max_connections) return Upgrade::over_connections;
  if (limits_.max_sessions_per_client != 0) {
    const Address source = net::limit_source(client);
    const auto it = upgraded_by_client_.find(source);
    if (it != upgraded_by_client_.end() &&
        it->second >= limits_.max_sessions_per_client) {
      over_client_limit_.fetch_add(1, std::memory_order_relaxed);
      return Upgrade::over_client;
    }
    ++upgraded_by_client_[source];
  }
  // No longer a handshake.
  forget_handshake(lease.entry_);
  lease.entry_ = {};
  lease.upgraded_ = true;
  // give_back looks up the per-client count by this address, so it must be the one counted above.
  lease.address_ = client;
  ++upgraded_;
  return Upgrade::done;
}

void Admission::forget_handshake(Entries::iterator entry) {
  if (!entry->evicted) {
    --handshakes_;
    const auto it = handshakes_by_ip_.find(entry->source);
    if (it != handshakes_by_ip_.end() && --it->second == 0) {
      handshakes_by_ip_.erase(it);
    }
  }
  entries_.erase(entry);
}

void Admission::give_back(Lease& lease) {
  {
    const std::lock_guard lock(mutex_);
    if (lease.upgraded_) {
      --upgraded_;
      if (limits_.max_sessions_per_client != 0) {
        const auto it =
            upgraded_by_client_.find(net::limit_source(lease.address_));
        if (it != upgraded_by_client_.end() && --it->second == 0) {
          upgraded_by_client_.erase(it);
        }
      }
    } else {
      forget_handshake(lease.entry_);
    }
  }
  // Runs after the lock is let go, so on_empty can call back into this object without deadlock.
  // fetch_sub gives the value before the subtraction, so 1 marks the last lease.
  if (open_.fetch_sub(1) == 1 && on_empty_) on_empty_();
}

HandshakeCounts Admission::handshakes() const {
  const std::lock_guard lock(mutex_);
  return {.in_flight = handshakes_, .sources = handshakes_by_ip_.size()};
}

std::size_t Admission::upgraded() const {
  const std::lock_guard lock(mutex_);
  return upgraded_;
}

}  // namespace velmora_wsbridge::server
