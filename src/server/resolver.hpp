// Name lookups for the bridge server: many at once, on the caller's event
// loop, each bounded in time, all cancellable at once.
//
// create starts a resolver on `executor` (one thread: every call, including
// shutdown and the destructor, is made on the thread that runs it). It
// reads the system's configuration (/etc/resolv.conf, the hosts file)
// unless `servers` names the name servers to ask; then it uses the hosts
// file and those servers, with no search domains. Error: "cannot start the
// name resolver: <c-ares's text>".
//
// resolve gives the IPv4 and IPv6 addresses of a name, hosts file first,
// then DNS (an A and an AAAA question at once), in the order c-ares gives
// them (RFC 6724, as getaddrinfo), as IpAddress (an IPv4-mapped IPv6
// address becomes IPv4). At most `max_in_flight` lookups run at once;
// further ones wait for a slot in the order they came. A call ends within
// its `time_limit`, counted from the call, waiting included, whatever the
// name servers do. A failure is one short lower-case reason, for a log line
// and a refusal: "timed out", "no such host", "no address" (the name
// exists, with no A or AAAA record), "server failure", "refused by the name
// server", "shutting down", or c-ares's own text (its first word
// lower-cased) for anything else. A SERVFAIL or REFUSED answer ends the
// lookup at once, without turning to another configured name server.
//
// A caller that gives up (its time limit; or its own cancellation, which
// ends the call with "cancelled") leaves no coroutine or handler behind,
// but its DNS questions go on until c-ares's own time limit, and its slot
// stays taken until then, so that `max_in_flight` really bounds what
// c-ares has under way. That limit is QUERY_TIMEOUT per try, doubled on the
// second round, QUERY_TRIES tries per name server: a lookup ends by itself
// within 3 s per configured name server (per name tried, where search
// domains make it try several).
//
// shutdown ends every waiting and running lookup at once with "shutting
// down", as it does every later call, and closes c-ares's sockets, so that
// nothing of the resolver's keeps the event loop running. Destroying the
// resolver (or the event loop) with lookups pending is safe too; like any
// I/O object the resolver must go before its io_context.
#pragma once

#include "base/error.hpp"
#include "policy/allow.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// c-ares's channel, without its header.
struct ares_channeldata;
struct ares_addrinfo;

namespace velmora_wsbridge::server {

// c-ares's wait for one answer on the first try, and its tries per name
// server (the second round waits twice as long).
inline constexpr std::chrono::milliseconds QUERY_TIMEOUT{1000};
inline constexpr int QUERY_TRIES = 2;

struct ResolverOptions {
  // Lookups under way at once (at least 1); further ones wait in order.
  std::size_t max_in_flight = 64;
  // Name servers to ask instead of the system's configuration
  // (/etc/resolv.conf); empty: the system's.
  std::vector<boost::asio::ip::udp::endpoint> servers;
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Resolver>> create(
      boost::asio::any_io_executor executor, ResolverOptions options);

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  [[nodiscard]] boost::asio::awaitable<Result<std::vector<policy::IpAddress>>> resolve(
      std::string name, std::chrono::steady_clock::duration time_limit);

  // Lookups c-ares has under way, those whose caller gave up included.
  [[nodiscard]] std::size_t in_flight() const { return in_flight_; }
  // Lookups waiting for a slot.
  [[nodiscard]] std::size_t waiting() const { return line_.size(); }

  void shutdown();

 private:
  struct Waiter;
  struct Lookup;
  struct Watch;

  Resolver(boost::asio::any_io_executor executor, std::size_t max_in_flight);

  void start_waiting();
  void start(Waiter& waiter);
  void leave(Waiter& waiter);
  void watch(Watch& watch);
  void on_ready(int fd, std::uint64_t serial, bool readable,
                const boost::system::error_code& ec);
  void schedule_retry();
  void close_channel();
  Watch* find_watch(int fd, std::uint64_t serial);

  // c-ares's callbacks (noexcept: nothing may unwind through c-ares).
  static void on_socket_state(void* data, int fd, int readable,
                              int writable) noexcept;
  static void on_done(void* arg, int status, int timeouts,
                      ares_addrinfo* result) noexcept;

  boost::asio::any_io_executor executor_;
  std::size_t max_in_flight_;
  ares_channeldata* channel_ = nullptr;  // null once shut down
  bool shut_down_ = false;
  std::size_t in_flight_ = 0;
  std::list<Waiter*> line_;  // waiting for a slot, oldest first
  // The sockets c-ares asked to have watched, by descriptor; the serial
  // tells a socket from a later one that got the same descriptor.
  std::map<int, std::unique_ptr<Watch>> watches_;
  std::uint64_t next_serial_ = 0;
  // When c-ares next needs to act on its own (a retry, a timeout).
  boost::asio::steady_timer retry_;
};

}  // namespace velmora_wsbridge::server
