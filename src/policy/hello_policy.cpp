/*
 * Takes a client's hello from text to a destination address or a refusal, and writes the reply for
 * either. check_hello comes first and yields a Target with literal set for an address or lookup
 * set for a name. decide then applies the rules to the addresses for that target, and the record
 * functions turn the outcome into JSON. Target and Refusal carry what passes between the steps.
 */
#include "policy/hello_policy.hpp"

#include "base/text.hpp"

#include <utility>

namespace velmora_wsbridge::policy {

using handshake::RefusalCode;

std::optional<IpAddress> ip_literal(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.find(':') == std::string_view::npos) return std::nullopt;
    return IpAddress::parse(inside);
  }
  return IpAddress::parse(host);
}

std::variant<Target, Refusal> check_hello(std::string_view text,
                                          std::span<const AllowRule> rules) {
  auto hello = handshake::parse_client_hello(text);
  if (!hello) {
    // The reader may quote what the peer wrote.
    return Refusal{RefusalCode::invalid_hello,
                   "invalid hello: " + text::escape_peer(hello.error().message(),
                                                         MAX_REASON_PEER_BYTES)};
  }
  if (hello->v != 1) {
    return Refusal{RefusalCode::unsupported_version,
                   text::cat("unsupported protocol version ", hello->v)};
  }
  Target target;
  // Moves the name out of hello, so the code below reads target.host; the ports in hello are
  // unaffected.
  target.host = std::move(hello->host);
  // The escaped copy is for messages only. The rules compare the host itself.
  target.shown = text::escape_peer(target.host);
  target.login_port = hello->login_port;
  // Without a world port the convention is the login port plus one.
  if (hello->world_port) {
    target.world_port = *hello->world_port;
  } else if (hello->login_port == 65535) {
    return Refusal{
        RefusalCode::invalid_hello,
        "invalid hello: login_port 65535 leaves no port for world_port"};
  } else {
    // 65535 was handled above because adding one would wrap to 0 in 16 bits.
    target.world_port = static_cast<std::uint16_t>(hello->login_port + 1);
  }

  // A literal needs no lookup and skips the name tests. No rule has been applied to it yet; decide
  // does that.
  target.literal = ip_literal(target.host);
  if (target.literal) return target;
  if (!is_host_name(target.host)) {
    return Refusal{RefusalCode::unresolvable,
                   text::cat("cannot resolve ", target.shown,
                             ": not a host name")};
  }
  // No lookup unless its answer could be allowed: clients do not get to
  // make the bridge look up names of their choosing.
  if (!may_cover(rules, target.host)) {
    return Refusal{RefusalCode::host_not_allowed,
                   text::cat("host ", target.shown, " is not allowed")};
  }
  // The name as the rules read it, without a trailing dot.
  target.lookup = target.host;
  // is_host_name has passed, so there is one trailing dot at most.
  if (target.lookup.ends_with('.')) target.lookup.pop_back();
  return target;
}

std::variant<IpAddress, Refusal> decide(const Target& target,
                                        std::span<const IpAddress> addresses,
                                        std::span<const AllowRule> rules) {
  const Decision decision = check(rules, target.host, addresses,
                                  target.login_port, target.world_port);
  // Both refusals return from the switch, so only an allowed verdict goes past it.
  switch (decision.verdict) {
    case Verdict::allowed:
      break;
    case Verdict::host_not_allowed:
      return Refusal{RefusalCode::host_not_allowed,
                     text::cat("host ", target.shown, " is not allowed")};
    case Verdict::port_not_allowed:
      return Refusal{RefusalCode::port_not_allowed,
                     text::cat("port ", decision.port, " is not allowed for ",
                               target.shown)};
  }
  // The index is in range because check sets it from its loop over these addresses. An empty list
  // ends as host_not_allowed above.
  return addresses[decision.address];
}

std::optional<std::string> acceptance_record(const IpAddress& address,
                                             const Target& target) {
  handshake::ServerHello reply;
  reply.v = 1;
  reply.ok = true;
  reply.ip = address.to_string();
  reply.login_port = target.login_port;
  // The port actually used, including one derived as login port plus one.
  reply.world_port = target.world_port;
  auto json = handshake::to_json(reply);
  if (!json) return std::nullopt;
  return std::move(*json);
}

std::optional<std::string> refusal_record(const Refusal& refusal) {
  handshake::ServerHello reply;
  reply.v = 1;
  reply.ok = false;
  // Reasons built in check_hello and decide have already passed the peer's text through
  // escape_peer.
  reply.error = refusal.reason;
  auto json = handshake::to_json(reply, refusal.code);
  // Nothing is returned when the reply cannot be written as JSON, so the caller must handle having
  // no record to send.
  if (!json) return std::nullopt;
  return std::move(*json);
}

}  // namespace velmora_wsbridge::policy
