// Which connections the bridge takes, exact across loops: every count under
// one lock, never on the data path.
//
// A connection that has not finished its upgrade is a handshake: at most
// `max_handshakes` of them at once, and `max_handshakes_per_ip` from one
// source (0: no such limit); admit gives an empty lease beyond either. A
// source is an IPv4 address or an IPv6 /64 (net/limit_source.hpp). When all
// `max_handshakes` are taken, a connection from a source holding fewer of
// them than the source holding the most takes the place of that source's
// oldest handshake, which is no longer counted and is told to go (the call
// its session attached): stalled handshakes from a few sources keep nobody
// else out.
//
// upgrade turns a handshake into a session that counts against
// `max_connections` and against `max_sessions_per_client` for the address
// the connection stands for (its peer's, or the client a trusted proxy
// names); beyond either it stays a handshake and says which limit it met.
//
// The lease is the connection's place from its acceptance to its end, on
// whatever loop: moved, never copied, and given back once, when it goes,
// as a handshake or as a session. When the last lease goes, `on_empty` is
// called (on the thread that gave it back).
#pragma once

#include "server/metrics.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace velmora_wsbridge::server {

struct AdmissionLimits {
  std::size_t max_handshakes = 0;
  std::size_t max_handshakes_per_ip = 0;  // 0: none
  std::size_t max_connections = 0;
  std::size_t max_sessions_per_client = 0;  // 0: none
};

class Admission {
  struct Entry;
  using Entries = std::list<Entry>;

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Still held.
    [[nodiscard]] explicit operator bool() const {
      return admission_ != nullptr;
    }
    // Counted as a session (past the upgrade), no longer as a handshake.
    [[nodiscard]] bool upgraded() const { return upgraded_; }
    // The address it is counted under: the peer's while a handshake, then
    // the client's the connection stands for.
    [[nodiscard]] const boost::asio::ip::address& address() const {
      return address_;
    }
    void release();

   private:
    friend class Admission;
    Lease(Admission& admission, boost::asio::ip::address address,
          Entries::iterator entry);

    Admission* admission_ = nullptr;
    boost::asio::ip::address address_;
    Entries::iterator entry_{};  // among the handshakes, until the upgrade
    bool upgraded_ = false;
  };

  Admission(AdmissionLimits limits, std::function<void()> on_empty);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A new connection from `address`, counted as a handshake at once; an
  // empty lease when it is over a handshake limit.
  [[nodiscard]] Lease admit(const boost::asio::ip::address& address);
  // What `lease`'s handshake is told when its place goes to a newer one
  // (called under the lock, from any loop: it should only post); false when
  // the place has gone already.
  [[nodiscard]] bool attach(const Lease& lease, std::function<void()> evict);

  enum class Upgrade { done, over_connections, over_client };
  // At the upgrade of a handshake that stands for `client`: a session now,
  // or, when a limit is met, still a handshake.
  [[nodiscard]] Upgrade upgrade(Lease& lease,
                                const boost::asio::ip::address& client);

  // Leases held now: connections open, before their upgrade and after.
  [[nodiscard]] std::size_t open() const {
    return open_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] HandshakeCounts handshakes() const;
  [[nodiscard]] std::size_t upgraded() const;
  // Upgrades refused over `max_sessions_per_client` since the start.
  [[nodiscard]] std::uint64_t over_client_limit() const {
    return over_client_limit_.load(std::memory_order_relaxed);
  }

 private:
  // A handshake, oldest first.
  struct Entry {
    boost::asio::ip::address source;
    std::function<void()> evict;  // once attached
    bool evicted = false;         // dropped for room, no longer counted
  };

  // The oldest handshake of the source that holds the most, told to go to
  // make room for one from `source`; false when `source` holds as many
  // itself. With the lock held.
  [[nodiscard]] bool evict_for(const boost::asio::ip::address& source);
  // A handshake no longer counted (unless evicted, when it was already)
  // and out of the list; with the lock held.
  void forget_handshake(Entries::iterator entry);
  void give_back(Lease& lease);

  const AdmissionLimits limits_;
  const std::function<void()> on_empty_;

  mutable std::mutex mutex_;
  std::size_t handshakes_ = 0;
  // By net::limit_source.
  std::unordered_map<boost::asio::ip::address, std::size_t> handshakes_by_ip_;
  Entries entries_;
  std::size_t upgraded_ = 0;
  // Sessions by the client address's net::limit_source, when that limit is
  // on.
  std::unordered_map<boost::asio::ip::address, std::size_t> upgraded_by_client_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> over_client_limit_{0};
};

}  // namespace velmora_wsbridge::server
