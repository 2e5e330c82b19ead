#include "server/metrics.hpp"

#include "metrics/exposition.hpp"
#include "base/version.hpp"

namespace velmora_wsbridge::server {

namespace {

using metrics::Family;
using metrics::Type;

constexpr std::array<std::string_view, index(SessionEnd::count)> END_NAMES = {
    "closed_by_shim", "refused",          "shut_down",     "protocol_error",
    "ping_timeout",   "connection_lost", "internal_error"};
constexpr std::array<std::string_view, index(HttpRefusal::count)> ANSWERS = {
    "400", "404", "426", "429", "431", "503"};
constexpr std::array<std::string_view, index(Direction::count)> DIRECTIONS = {
    "to_game", "to_shim"};
constexpr std::array<std::string_view, index(Drop::count)> DROPS = {
    "queue_full", "foreign_source", "oversized", "send_failed", "late"};
constexpr std::array<std::string_view, index(LookupOutcome::count)> OUTCOMES = {
    "resolved", "failed"};
constexpr std::array<handshake::RefusalCode, REFUSAL_CODES> CODES = {
    handshake::RefusalCode::invalid_hello,
    handshake::RefusalCode::unsupported_version,
    handshake::RefusalCode::host_not_allowed,
    handshake::RefusalCode::port_not_allowed,
    handshake::RefusalCode::unresolvable};

}  // namespace

HttpRefusal http_refusal(unsigned status) {
  switch (status) {
    case 400: return HttpRefusal::bad_request;
    case 404: return HttpRefusal::not_found;
    case 426: return HttpRefusal::upgrade_required;
    case 429: return HttpRefusal::too_many;
    case 431: return HttpRefusal::too_large;
    case 503: return HttpRefusal::unavailable;
    default: return HttpRefusal::count;
  }
}

std::string render_metrics(std::span<const LoopCounters* const> loops,
                           const HandshakeCounts& handshakes) {
  // One metric summed over every loop.
  const auto sum = [&](auto field) {
    typename std::remove_cvref_t<decltype(field(*loops[0]))>::Total total{};
    for (const LoopCounters* loop : loops) field(*loop).add_to(total);
    return total;
  };
  metrics::Writer out;

  out.family(Family{"velmora_bridge_build_info",
                    "The bridge's version; always 1.", Type::gauge});
  out.sample(1, {{"version", VERSION}});

  out.family(Family{"velmora_bridge_handshakes_in_flight",
                    "Connections accepted and not upgraded yet.", Type::gauge});
  out.sample(handshakes.in_flight);
  out.family(Family{"velmora_bridge_handshake_sources",
                    "The sources (IPv4 addresses, IPv6 /64s) those "
                    "connections come from.",
                    Type::gauge});
  out.sample(handshakes.sources);

  out.family(Family{"velmora_bridge_sessions_open",
                    "Sessions past their upgrade, open now.", Type::gauge});
  out.sample(sum([](const LoopCounters& c) -> auto& { return c.sessions_open; }));

  out.family(Family{"velmora_bridge_sessions_ended_total",
                    "Sessions past their upgrade that ended, by how.",
                    Type::counter});
  for (std::size_t i = 0; i < END_NAMES.size(); ++i) {
    out.sample(sum([i](const LoopCounters& c) -> auto& {
                 return c.sessions_ended[i];
               }),
               {{"how", END_NAMES[i]}});
  }

  out.family(Family{"velmora_bridge_hellos_refused_total",
                    "Hellos refused, by the refusal's code.", Type::counter});
  for (std::size_t i = 0; i < CODES.size(); ++i) {
    out.sample(sum([i](const LoopCounters& c) -> auto& {
                 return c.hellos_refused[i];
               }),
               {{"code", handshake::code_token(CODES[i])}});
  }

  out.family(Family{"velmora_bridge_connections_refused_total",
                    "Connections answered with an HTTP error before the "
                    "upgrade, by the answer's status.",
                    Type::counter});
  for (std::size_t i = 0; i < ANSWERS.size(); ++i) {
    out.sample(sum([i](const LoopCounters& c) -> auto& {
                 return c.connections_refused[i];
               }),
               {{"answer", ANSWERS[i]}});
  }

  out.family(Family{"velmora_bridge_datagrams_total",
                    "Datagrams relayed, by direction.", Type::counter});
  for (std::size_t i = 0; i < DIRECTIONS.size(); ++i) {
    out.sample(sum([i](const LoopCounters& c) -> auto& { return c.datagrams[i]; }),
               {{"direction", DIRECTIONS[i]}});
  }
  out.family(Family{"velmora_bridge_bytes_total",
                    "Datagram bytes relayed, by direction.", Type::counter});
  for (std::size_t i = 0; i < DIRECTIONS.size(); ++i) {
    out.sample(sum([i](const LoopCounters& c) -> auto& { return c.bytes[i]; }),
               {{"direction", DIRECTIONS[i]}});
  }
  out.family(Family{"velmora_bridge_datagrams_dropped_total",
                    "Datagrams dropped, by reason.", Type::counter});
  for (std::size_t i = 0; i < DROPS.size(); ++i) {
    out.sample(sum([i](const LoopCounters& c) -> auto& { return c.dropped[i]; }),
               {{"reason", DROPS[i]}});
  }

  out.family(Family{"velmora_bridge_lookups_in_flight",
                    "Host-name lookups under way or waiting their turn.",
                    Type::gauge});
  out.sample(
      sum([](const LoopCounters& c) -> auto& { return c.lookups_in_flight; }));
  out.family(Family{"velmora_bridge_lookups_total",
                    "Host-name lookups that ended, by outcome.", Type::counter});
  for (std::size_t i = 0; i < OUTCOMES.size(); ++i) {
    out.sample(sum([i](const LoopCounters& c) -> auto& { return c.lookups[i]; }),
               {{"outcome", OUTCOMES[i]}});
  }

  out.family(Family{"velmora_bridge_hello_duration_seconds",
                    "From a connection's acceptance to its hello's answer.",
                    Type::histogram});
  out.histogram(
      sum([](const LoopCounters& c) -> auto& { return c.hello_seconds; }).view());
  out.family(Family{"velmora_bridge_close_duration_seconds",
                    "From the start of a closing handshake to the "
                    "connection's end.",
                    Type::histogram});
  out.histogram(
      sum([](const LoopCounters& c) -> auto& { return c.close_seconds; }).view());
  out.family(Family{"velmora_bridge_queue_wait_seconds",
                    "From a datagram's arrival from the game server until "
                    "its frame was written to the shim's connection.",
                    Type::histogram});
  out.histogram(sum([](const LoopCounters& c) -> auto& {
                  return c.queue_wait_seconds;
                }).view());
  return out.take();
}

}  // namespace velmora_wsbridge::server
