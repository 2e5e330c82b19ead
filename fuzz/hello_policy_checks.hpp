// What the hello policy's fuzz target checks on every input, shared with the
// corpus replay test of the normal build. Gives an empty text when the input
// is handled as it should be, else what went wrong.
//
// Input: --allow values, one a line, up to the first empty line (at most 8;
// a leading '!' reads the rest with --open-relay; values parse_allow_rule
// refuses are skipped); then the hello text, up to a NUL byte or the end;
// then, after the NUL, the addresses a lookup gave, one a line (at most 16;
// lines IpAddress::parse refuses are skipped). Without an empty line there
// are no rules and the input starts with the hello.
//
// check_hello and decide are held to a model written here apart from the
// policy: which rules cover an address or a name, which hellos get which
// refusal with which reason, what is looked up (a host name only, and only
// when some rule could cover it), and which address decide picks (the first
// that a rule covers for both ports, never the unspecified one); the
// replies the bridge builds from the outcome read back, by the shim's
// reader, as the same address and ports or the same reason and code. Every
// reason and `shown` is UTF-8 with no raw control character, line or
// paragraph separator or bidirectional control, and bounded in length.
#pragma once

#include "handshake/hello.hpp"
#include "policy/allow.hpp"
#include "policy/hello_policy.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_fuzz {

namespace policy_detail {

namespace vw = velmora_wsbridge;
namespace policy = velmora_wsbridge::policy;
using vw::handshake::RefusalCode;

inline constexpr std::size_t MAX_RULES = 8;
inline constexpr std::size_t MAX_ADDRESSES = 16;
// The marker escape_peer puts after a cut text, "…(+N bytes)", at most.
inline constexpr std::size_t MAX_MARKER_BYTES = 32;
inline constexpr std::size_t MAX_SHOWN_BYTES =
    vw::text::PEER_TEXT_MAX_BYTES + MAX_MARKER_BYTES;
// "invalid hello: " and the reader's message, the longest reason.
inline constexpr std::size_t MAX_REASON_BYTES =
    15 + policy::MAX_REASON_PEER_BYTES + MAX_MARKER_BYTES;

struct Input {
  std::vector<policy::AllowRule> rules;
  std::vector<bool> open_relay;  // per rule: read with --open-relay
  std::string_view hello;
  std::vector<policy::IpAddress> addresses;
};

inline std::string_view next_line(std::string_view& rest) {
  const auto feed = rest.find('\n');
  const std::string_view line = rest.substr(0, feed);
  rest = feed == std::string_view::npos ? std::string_view()
                                        : rest.substr(feed + 1);
  return line;
}

inline Input split(std::string_view data) {
  Input in;
  if (const auto end = data.find("\n\n");
      end != std::string_view::npos || data.starts_with('\n')) {
    std::string_view rules =
        data.starts_with('\n') ? std::string_view() : data.substr(0, end + 1);
    data = data.substr(data.starts_with('\n') ? 1 : end + 2);
    for (std::size_t n = 0; !rules.empty() && n < MAX_RULES; ++n) {
      std::string_view line = next_line(rules);
      const bool open = line.starts_with('!');
      if (open) line.remove_prefix(1);
      if (auto rule = policy::parse_allow_rule(line, open)) {
        in.rules.push_back(std::move(*rule));
        in.open_relay.push_back(open);
      }
    }
  }
  const auto nul = data.find('\0');
  in.hello = data.substr(0, nul);
  if (nul == std::string_view::npos) return in;
  std::string_view lines = data.substr(nul + 1);
  for (std::size_t n = 0; !lines.empty() && n < MAX_ADDRESSES; ++n) {
    if (auto address = policy::IpAddress::parse(next_line(lines))) {
      in.addresses.push_back(*address);
    }
  }
  return in;
}

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The model: a name rule covers a host equal to its name, case aside, one
// trailing dot on the host ignored.
inline bool model_same_name(std::string_view host, std::string_view name) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.size() != name.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (lower(host[i]) != lower(name[i])) return false;
  }
  return true;
}

// A network covers an address of its family whose first `prefix` bits are
// its own, bit by bit.
inline bool model_in_network(const policy::Network& network,
                             const policy::IpAddress& address) {
  const auto a = network.address.bytes();
  const auto c = address.bytes();
  if (a.size() != c.size() || network.prefix > a.size() * 8) return false;
  for (unsigned bit = 0; bit < network.prefix; ++bit) {
    const unsigned shift = 7 - bit % 8;
    const unsigned mine = a[bit / 8];
    const unsigned theirs = c[bit / 8];
    if (((mine >> shift) & 1u) != ((theirs >> shift) & 1u)) {
      return false;
    }
  }
  return true;
}

inline bool model_unspecified(const policy::IpAddress& address) {
  const auto b = address.bytes();
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

inline bool model_covers(const policy::AllowRule& rule, std::string_view host,
                         const policy::IpAddress& address) {
  if (model_unspecified(address)) return false;
  if (const auto* network = std::get_if<policy::Network>(&rule.target)) {
    return model_in_network(*network, address);
  }
  return model_same_name(host, std::get<std::string>(rule.target));
}

inline bool model_allowed(std::span<const policy::AllowRule> rules,
                          std::string_view host,
                          const policy::IpAddress& address, std::uint16_t login,
                          std::uint16_t world) {
  return std::any_of(rules.begin(), rules.end(), [&](const auto& rule) {
    return model_covers(rule, host, address) && rule.ports.low <= login &&
           login <= rule.ports.high && rule.ports.low <= world &&
           world <= rule.ports.high;
  });
}

// Some rule could cover the name once resolved: any network rule, or a name
// rule for it.
inline bool model_may_cover(std::span<const policy::AllowRule> rules,
                            std::string_view host) {
  return std::any_of(rules.begin(), rules.end(), [&](const auto& rule) {
    const auto* name = std::get_if<std::string>(&rule.target);
    return name == nullptr || model_same_name(host, *name);
  });
}

// Valid UTF-8 without C0 or C1 controls, DEL, U+2028, U+2029, U+202A to
// U+202E or U+2066 to U+2069, at most `max` bytes.
inline std::string check_peer_safe(std::string_view what, std::string_view s,
                                   std::size_t max) {
  if (s.size() > max) {
    return vw::text::cat(what, " of ", s.size(), " bytes, over ", max);
  }
  if (!vw::utf8::is_valid(s)) return vw::text::cat(what, " is not UTF-8");
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const auto next = [&](std::size_t k) {
      return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    const bool c0 = b < 0x20 || b == 0x7F;
    const bool c1 = b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F;
    const bool separator_or_bidi =
        b == 0xE2 && ((next(1) == 0x80 && next(2) >= 0xA8 && next(2) <= 0xAE) ||
                      (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9));
    if (c0 || c1 || separator_or_bidi) {
      return vw::text::cat(what, " holds a raw control at byte ", i, ": ",
                           vw::text::escape_controls(s));
    }
  }
  return {};
}

inline std::string render(const policy::Refusal& r) {
  return vw::text::cat(vw::handshake::code_token(r.code), " \"",
                       vw::text::escape_controls(r.reason), "\"");
}

// `got` is exactly the refusal `code` with `reason`.
inline std::string expect_refusal(
    const std::variant<policy::Target, policy::Refusal>& got, RefusalCode code,
    const std::string& reason) {
  const auto* refusal = std::get_if<policy::Refusal>(&got);
  const policy::Refusal expected{code, reason};
  if (refusal == nullptr) return "accepted; expected " + render(expected);
  if (refusal->code != code || refusal->reason != reason) {
    return "refused with " + render(*refusal) + "; expected " +
           render(expected);
  }
  return {};
}

// The reply the bridge sends for a refusal: what the shim's reader reads
// back (not ok, the reason as the error), then the code's token.
inline std::string check_refusal_record(const policy::Refusal& refusal) {
  const auto record = policy::refusal_record(refusal);
  if (!record) return "no refusal record for " + render(refusal);
  const auto read = vw::handshake::parse_server_hello(*record);
  if (!read || read->ok || read->error != refusal.reason || read->ip ||
      read->login_port || read->world_port) {
    return "refusal record does not read back: " +
           vw::text::escape_controls(*record);
  }
  if (!record->ends_with(vw::text::cat(
          ",\"code\":\"", vw::handshake::code_token(refusal.code), "\"}"))) {
    return "refusal record without its code: " +
           vw::text::escape_controls(*record);
  }
  return {};
}

// The reply for a decision: the acceptance reads back as the address and
// the target's ports; a refusal as above.
inline std::string check_reply(
    const std::variant<policy::IpAddress, policy::Refusal>& decided,
    const policy::Target& target) {
  if (const auto* refusal = std::get_if<policy::Refusal>(&decided)) {
    return check_refusal_record(*refusal);
  }
  const auto& address = std::get<policy::IpAddress>(decided);
  const auto record = policy::acceptance_record(address, target);
  if (!record) return "no acceptance record for " + address.to_string();
  const auto read = vw::handshake::parse_server_hello(*record);
  if (!read || !read->ok || read->v != 1 || read->error ||
      read->ip != address.to_string() ||
      read->login_port != target.login_port ||
      read->world_port != target.world_port) {
    return "acceptance record does not read back: " + *record;
  }
  return {};
}

inline std::string check_decide(const policy::Target& target,
                                std::span<const policy::IpAddress> addresses,
                                std::span<const policy::AllowRule> rules) {
  using vw::text::cat;
  const auto decided = policy::decide(target, addresses, rules);
  if (auto bad = check_reply(decided, target); !bad.empty()) return bad;
  const auto allowed = [&](const policy::IpAddress& a) {
    return model_allowed(rules, target.host, a, target.login_port,
                         target.world_port);
  };
  const auto first_allowed =
      std::find_if(addresses.begin(), addresses.end(), allowed);
  if (const auto* address = std::get_if<policy::IpAddress>(&decided)) {
    if (model_unspecified(*address))
      return "decided on the unspecified address";
    if (first_allowed == addresses.end()) {
      return cat("decided on ", address->to_string(),
                 ", which no rule allows for both ports");
    }
    if (!(*first_allowed == *address)) {
      return cat("decided on ", address->to_string(), " before ",
                 first_allowed->to_string());
    }
    return {};
  }
  const auto& refusal = std::get<policy::Refusal>(decided);
  if (auto bad = check_peer_safe("reason", refusal.reason, MAX_REASON_BYTES);
      !bad.empty()) {
    return bad;
  }
  if (first_allowed != addresses.end()) {
    return cat("refused ", first_allowed->to_string(), " with ",
               render(refusal));
  }
  // The first address some rule covers names the port; else the host.
  for (const auto& a : addresses) {
    bool covered = false;
    bool login_taken = false;
    for (const auto& rule : rules) {
      if (!model_covers(rule, target.host, a)) continue;
      covered = true;
      login_taken = login_taken || (rule.ports.low <= target.login_port &&
                                    target.login_port <= rule.ports.high);
    }
    if (!covered) continue;
    const std::uint16_t port =
        login_taken ? target.world_port : target.login_port;
    return expect_refusal(
        refusal, RefusalCode::port_not_allowed,
        cat("port ", port, " is not allowed for ", target.shown));
  }
  return expect_refusal(refusal, RefusalCode::host_not_allowed,
                        cat("host ", target.shown, " is not allowed"));
}

}  // namespace policy_detail

inline std::string check_hello_policy(std::string_view data) {
  namespace d = policy_detail;
  namespace policy = velmora_wsbridge::policy;
  namespace text = velmora_wsbridge::text;
  using text::cat;
  using velmora_wsbridge::handshake::RefusalCode;
  const d::Input in = d::split(data);

  // Rules are what they say they are: read back the same, a name in lower
  // case without a trailing dot, prefix 0 only with --open-relay.
  for (std::size_t i = 0; i < in.rules.size(); ++i) {
    const auto& rule = in.rules[i];
    const std::string written = policy::to_string(rule);
    auto again = policy::parse_allow_rule(written, in.open_relay[i]);
    if (!again || !(*again == rule))
      return "rule does not read back: " + written;
    if (const auto* name = std::get_if<std::string>(&rule.target)) {
      if (!policy::is_host_name(*name) || name->ends_with('.') ||
          std::any_of(name->begin(), name->end(),
                      [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return "name rule not in its canonical form: " + written;
      }
    } else if (std::get<policy::Network>(rule.target).prefix == 0 &&
               !in.open_relay[i]) {
      return "prefix 0 without --open-relay: " + written;
    }
    if (rule.ports.low == 0 || rule.ports.low > rule.ports.high) {
      return "bad port range: " + written;
    }
  }

  const auto read = policy::check_hello(in.hello, in.rules);
  if (const auto* refusal = std::get_if<policy::Refusal>(&read)) {
    if (auto bad =
            d::check_peer_safe("reason", refusal->reason, d::MAX_REASON_BYTES);
        !bad.empty()) {
      return bad;
    }
    if (auto bad = d::check_refusal_record(*refusal); !bad.empty()) return bad;
  }

  // What the hello should come to, by the model.
  auto hello = velmora_wsbridge::handshake::parse_client_hello(in.hello);
  if (!hello) {
    const auto* refusal = std::get_if<policy::Refusal>(&read);
    if (refusal == nullptr || refusal->code != RefusalCode::invalid_hello ||
        !refusal->reason.starts_with("invalid hello: ")) {
      return "an unreadable hello was not refused as invalid_hello";
    }
    return {};
  }
  if (hello->v != 1) {
    return d::expect_refusal(read, RefusalCode::unsupported_version,
                             cat("unsupported protocol version ", hello->v));
  }
  if (!hello->world_port && hello->login_port == 65535) {
    return d::expect_refusal(
        read, RefusalCode::invalid_hello,
        "invalid hello: login_port 65535 leaves no port for world_port");
  }
  const std::string shown = text::escape_peer(hello->host);
  const auto literal = policy::ip_literal(hello->host);
  if (!literal && !policy::is_host_name(hello->host)) {
    return d::expect_refusal(
        read, RefusalCode::unresolvable,
        cat("cannot resolve ", shown, ": not a host name"));
  }
  if (!literal && !d::model_may_cover(in.rules, hello->host)) {
    return d::expect_refusal(read, RefusalCode::host_not_allowed,
                             cat("host ", shown, " is not allowed"));
  }

  const auto* target = std::get_if<policy::Target>(&read);
  if (target == nullptr) {
    return "refused with " + d::render(std::get<policy::Refusal>(read)) +
           "; expected a target";
  }
  const std::uint16_t world = hello->world_port.value_or(
      static_cast<std::uint16_t>(hello->login_port + 1));
  if (target->host != hello->host || target->shown != shown ||
      target->login_port != hello->login_port || target->world_port != world) {
    return "target differs from the hello";
  }
  if (auto bad = d::check_peer_safe("shown", target->shown, d::MAX_SHOWN_BYTES);
      !bad.empty()) {
    return bad;
  }
  if (target->literal) {
    if (!literal || !(*target->literal == *literal) ||
        !target->lookup.empty()) {
      return "literal target differs from ip_literal";
    }
    // A literal reads back as the same address.
    const auto again = policy::IpAddress::parse(target->literal->to_string());
    if (!again || !(*again == *target->literal)) {
      return "literal does not read back: " + target->literal->to_string();
    }
    const policy::IpAddress only[] = {*target->literal};
    if (auto bad = d::check_decide(*target, only, in.rules); !bad.empty()) {
      return bad;
    }
  } else {
    // Only names are looked up: plain ASCII, shown as they stand.
    if (literal || !policy::is_host_name(target->host) ||
        target->lookup.empty() || target->lookup.ends_with('.') ||
        target->host.substr(0, target->lookup.size()) != target->lookup ||
        target->host.size() - target->lookup.size() > 1 ||
        target->shown != target->host) {
      return "bad lookup \"" + text::escape_controls(target->lookup) +
             "\" for \"" + text::escape_controls(target->host) + "\"";
    }
  }
  return d::check_decide(*target, in.addresses, in.rules);
}

}  // namespace velmora_fuzz
