// What the bridge counts for its metrics: one set of counters per event
// loop, written by that loop alone (no lock on the data path), summed when
// a scrape renders them in the Prometheus text format.
//
// Families (all prefixed velmora_bridge_): handshakes in flight and the
// sources they come from; sessions open; sessions ended,
// by how; hellos refused, by code; connections refused before the upgrade,
// by the HTTP answer; datagrams and bytes, by direction; datagrams dropped,
// by reason; name lookups in flight and their outcomes; the hello's and the
// closing handshake's durations; how long datagrams to the shims waited in
// their queues; the build.
#pragma once

#include "handshake/hello.hpp"
#include "metrics/counters.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velmora_wsbridge::server {

// From the connection's acceptance to the hello's answer, in seconds.
inline constexpr std::array<double, 9> HELLO_SECONDS = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 0.5, 2.5, 10};
// From a datagram's arrival from the game server until its frame was
// written whole to the shim's connection: around the delay budget
// (`--max-queue-delay`, 100 ms by default) and beyond, for none.
inline constexpr std::array<double, 11> QUEUE_WAIT_SECONDS = {
    0.0001, 0.0005, 0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5};
// From the start of the closing handshake to the connection's end.
inline constexpr std::array<double, 8> CLOSE_SECONDS = {
    0.001, 0.005, 0.025, 0.1, 0.5, 1, 2, 3};

// How an upgraded session ended.
enum class SessionEnd : std::size_t {
  closed_by_shim,   // the shim's close
  refused,          // its hello was refused
  shut_down,        // the server's shutdown
  protocol_error,   // what the shim sent broke the protocol
  ping_timeout,     // no answer to pings
  connection_lost,  // the connection failed or ended without a close
  internal_error,   // the game server's socket failed
  count,
};

// The HTTP answers that end a connection before its upgrade.
enum class HttpRefusal : std::size_t {
  bad_request,       // 400
  not_found,         // 404
  upgrade_required,  // 426
  too_many,          // 429
  too_large,         // 431
  unavailable,       // 503
  count,
};
// Nullopt-like `count` for a status that is none of these.
[[nodiscard]] HttpRefusal http_refusal(unsigned status);

enum class Direction : std::size_t { to_game, to_shim, count };
enum class Drop : std::size_t {
  queue_full,
  foreign_source,
  oversized,
  send_failed,
  late,  // waited in the queue longer than the delay budget
  count,
};
enum class LookupOutcome : std::size_t { resolved, failed, count };

inline constexpr std::size_t REFUSAL_CODES = 5;  // handshake::RefusalCode

template <class E>
constexpr std::size_t index(E e) {
  return static_cast<std::size_t>(e);
}

struct LoopCounters {
  metrics::Gauge sessions_open;
  std::array<metrics::Counter, index(SessionEnd::count)> sessions_ended;
  std::array<metrics::Counter, REFUSAL_CODES> hellos_refused;
  std::array<metrics::Counter, index(HttpRefusal::count)> connections_refused;
  std::array<metrics::Counter, index(Direction::count)> datagrams;
  std::array<metrics::Counter, index(Direction::count)> bytes;
  std::array<metrics::Counter, index(Drop::count)> dropped;
  metrics::Gauge lookups_in_flight;
  std::array<metrics::Counter, index(LookupOutcome::count)> lookups;
  metrics::Histogram<HELLO_SECONDS> hello_seconds;
  metrics::Histogram<CLOSE_SECONDS> close_seconds;
  metrics::Histogram<QUEUE_WAIT_SECONDS> queue_wait_seconds;

  void refused_hello(handshake::RefusalCode code) {
    hellos_refused[static_cast<std::size_t>(code)].add();
  }
};

// What the server counts for all loops at once, under its lock.
struct HandshakeCounts {
  std::size_t in_flight = 0;  // connections not upgraded yet
  std::size_t sources = 0;    // the sources they are counted under
};

// The text exposition of every loop's counters, summed, and the server's.
[[nodiscard]] std::string render_metrics(
    std::span<const LoopCounters* const> loops, const HandshakeCounts& handshakes);

}  // namespace velmora_wsbridge::server
