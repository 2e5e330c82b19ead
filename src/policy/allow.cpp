/*
 * Turns rule text into networks, names and port ranges, and decides from them whether a host at an
 * address may be reached. A rule runs through parse_allow_rule into the inner parse_network or
 * parse_target, then parse_ports. What they accept is stored in one normal form (lower case, no
 * trailing dot, no bits beyond the prefix), and the matching in covers and Network::contains
 * relies on it. A failed parse hands its reason up as the error of a Result. check scans the rules
 * for one address, and its list form calls it per address; no state is kept between calls.
 */
#include "policy/allow.hpp"

#include "base/ip_text.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

namespace velmora_wsbridge::policy {

namespace {

// The first 12 bytes of ::ffff:0:0/96; in an address that starts with them, the last four bytes
// are the IPv4 address.
constexpr std::array<std::uint8_t, 12> V4_MAPPED_PREFIX = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Plain ASCII ranges: unlike the <cctype> functions they ignore the locale and are defined for
// negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Changes A to Z only; other bytes come back as they are and must match exactly when names are
// compared.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the C library's address reader (inet_aton) could take `label` as
// the last part of a number: decimal (octal too, with a leading 0) or "0x"
// and hex digits, none at all included.
bool is_numeric_label(std::string_view label) {
  if (text::all_digits(label)) return true;
  if (label.size() < 2 || label[0] != '0' || lower(label[1]) != 'x') {
    return false;
  }
  return std::all_of(label.begin() + 2, label.end(), is_hex_digit);
}

// A decimal number without sign or leading zeros, at most `max`.
std::optional<unsigned> decimal(std::string_view s, unsigned max) {
  // from_chars stops at the first non-digit and still reports success, so the whole text is
  // checked first. "0" passes, "08" does not.
  if (!text::all_digits(s) || (s.size() > 1 && s.front() == '0')) return {};
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too large for unsigned sets ec and leaves value at 0, which would pass the limit, so
  // ec must be tested too.
  if (ec != std::errc() || value > max) return {};
  return value;
}

// Refusing 0 here means a parsed range starts at 1 or above. The cast loses nothing, as decimal
// has capped the value at 65535.
std::optional<std::uint16_t> port(std::string_view s) {
  const auto value = decimal(s, 65535);
  if (!value || *value == 0) return {};
  return static_cast<std::uint16_t>(*value);
}

// One port becomes a range with equal ends. The split is at the first dash, so "9000-9001-9002"
// leaves "9001-9002" as the upper end, which port refuses.
Result<PortRange> parse_ports(std::string_view s) {
  if (s.empty()) return Error("missing port after :");
  const auto dash = s.find('-');
  if (dash == std::string_view::npos) {
    const auto p = port(s);
    if (!p) return Error(text::cat("invalid port ", s));
    return PortRange{*p, *p};
  }
  const auto low = port(s.substr(0, dash));
  const auto high = port(s.substr(dash + 1));
  if (!low || !high || *low > *high) {
    return Error(text::cat("invalid port range ", s));
  }
  return PortRange{*low, *high};
}

// Clears the bits after the first `prefix`.
void mask(std::span<std::uint8_t> bytes, unsigned prefix) {
  // With a prefix of 12, byte 0 is wholly inside and stays, byte 1 keeps its top 12 - 8 = 4 bits,
  // and the bytes after it become 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t first_bit = i * 8;
    if (first_bit >= prefix) {
      bytes[i] = 0;
    } else if (first_bit + 8 > prefix) {
      const auto keep = prefix - static_cast<unsigned>(first_bit);
      // For keep = 4 the shift gives 0xFF0; the AND with one byte leaves 0xF0 as the effective
      // mask.
      bytes[i] = static_cast<std::uint8_t>(bytes[i] & (0xFFu << (8 - keep)));
    }
  }
}

// The size test comes first so that the comparison never reads past the end of a 4-byte address.
bool is_v4_mapped(std::span<const std::uint8_t> bytes) {
  return bytes.size() == 16 &&
         std::equal(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(),
                    bytes.begin());
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// A network as a rule writes it, IPv6 in brackets ("[fd00::/8]"), from
// its bytes: an IPv4-mapped one stays IPv6 here.
std::string network_text(std::span<const std::uint8_t> bytes, unsigned prefix) {
  // Formats the raw bytes because IpAddress::v6 would fold a mapped address to IPv4, and the
  // suggested text would then change family.
  const bool v6 = bytes.size() == 16;
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  if (v6) return text::cat('[', std::string_view(buf), '/', prefix, ']');
  return text::cat(std::string_view(buf), '/', prefix);
}

// `text` (IP or IP/PREFIX) as a network of the family asked for. Refuses
// what would let the rule reach more than it says: bits set beyond the
// prefix (more likely a typo for a longer prefix than meant), a prefix of 0
// unless `open_relay`, and the unspecified address, which the system takes
// for this machine.
Result<Network> parse_network(std::string_view text, bool v6, bool open_relay) {
  const auto slash = text.find('/');
  const std::string_view ip = text.substr(0, slash);
  const auto read = text::read_ip(ip, v6);
  if (!read) {
    return Error(
        text::cat(v6 ? "invalid ipv6 address " : "invalid ipv4 address ", ip));
  }
  std::array<std::uint8_t, 16> storage = read->bytes;  // IPv4: 4, then zeros
  const unsigned bits = v6 ? 128 : 32;
  // A view into storage, cut to the 4 or 16 bytes of the family, so the tests below see no
  // padding.
  const std::span<std::uint8_t> bytes =
      std::span<std::uint8_t>(storage).first(bits / 8);
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view length = text.substr(slash + 1);
    if (length.empty()) return Error("missing prefix length after /");
    const auto given = decimal(length, bits);
    if (!given) return Error(text::cat("invalid prefix length ", length));
    prefix = *given;
  }
  if (prefix == 0 && !open_relay) {
    return Error(text::cat(
        text, " allows every address; add --open-relay if that is meant"));
  }
  std::array<std::uint8_t, 16> masked = storage;
  mask(std::span<std::uint8_t>(masked).first(bits / 8), prefix);
  if (masked != storage) {
    return Error(text::cat(
        text, " has host bits set; did you mean ",
        network_text(std::span<const std::uint8_t>(masked).first(bits / 8),
                     prefix),
        "?"));
  }
  if (prefix == bits && (all_zero(bytes) || (is_v4_mapped(bytes) &&
                                             all_zero(bytes.subspan(12))))) {
    return Error(
        text::cat(text, " is the unspecified address, never a destination"));
  }
  if (!v6) {
    return Network{IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}),
                   prefix};
  }
  if (prefix >= 96 && is_v4_mapped(bytes)) {
    // IPv4 hosts are matched as IPv4 addresses, by IPv4 rules only.
    const AllowRule as_v4{
        Network{IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]}),
                prefix - 96},
        {}};
    return Error(
        text::cat("write ipv4-mapped ", text, " as ", to_string(as_v4)));
  }
  return Network{IpAddress::v6(storage), prefix};
}

// Letters, digits and hyphens in labels of 1 to 63 bytes that neither start
// nor end with a hyphen, at most 253 bytes in all; `name` has no trailing
// dot.
bool is_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    // For the last label the count is npos, which takes the rest of the name.
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The empty test must come first, since front and back are undefined on an empty view. It also
    // refuses "a..b" and a dot at the end.
    if (label.empty() || label.size() > 63 || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!is_letter(c) && !is_digit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Removes one dot at most: "a.." becomes "a.", which is_name refuses for its empty last label.
std::string_view without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Gets the text without its port part. A slash or an all-digit last label selects the IPv4 reader,
// so "example.1" fails as an address, not as a host name.
Result<std::variant<Network, std::string>> parse_target(std::string_view s,
                                                        bool open_relay) {
  if (s.empty()) return Error("missing address or host name");
  const std::string_view name = without_trailing_dot(s);
  // A name's last label is never all digits: this is meant as an address.
  if (s.find('/') != std::string_view::npos || text::all_digits(text::last_label(name))) {
    auto network = parse_network(s, false, open_relay);
    if (!network) return network.error();
    return std::variant<Network, std::string>(*network);
  }
  // This also stops a last label such as "0x1f", which the all-digits test above lets through.
  if (!is_host_name(s)) return Error(text::cat("invalid host name ", s));
  // Stored lowered and without the dot because same_name normalises only the host it is given.
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  return std::variant<Network, std::string>(std::move(lowered));
}

// `name` must already be in the stored form: a capital or a trailing dot in it would never match.
// The size test keeps std::equal within `name`.
bool same_name(std::string_view host, std::string_view name) {
  host = without_trailing_dot(host);
  return host.size() == name.size() &&
         std::equal(host.begin(), host.end(), name.begin(),
                    [](char a, char b) { return lower(a) == b; });
}

// A network rule looks only at the address and a name rule only at the host, so a name rule covers
// its host at whatever address is passed in.
bool covers(const AllowRule& rule, std::string_view host,
            const IpAddress& address) {
  if (const auto* network = std::get_if<Network>(&rule.target)) {
    return network->contains(address);
  }
  return same_name(host, std::get<std::string>(rule.target));
}

}  // namespace

// The 12 unused bytes stay zero from the member initialiser; the defaulted == compares the whole
// array and depends on that.
IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& bytes) {
  IpAddress address;
  std::copy(bytes.begin(), bytes.end(), address.bytes_.begin());
  address.size_ = 4;
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  if (std::equal(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(),
                 bytes.begin())) {
    return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  IpAddress address;
  address.bytes_ = bytes;
  address.size_ = 16;
  return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const auto read = text::read_ip(text);
  if (!read) return {};
  const auto& bytes = read->bytes;
  // Going through v6 folds mapped text to IPv4 here as well.
  if (read->v6) return v6(bytes);
  return v4({bytes[0], bytes[1], bytes[2], bytes[3]});
}

bool IpAddress::is_unspecified() const { return all_zero(bytes()); }

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

bool Network::contains(const IpAddress& candidate) const {
  // Past this test both spans have the same length, which the comparison below needs.
  if (candidate.is_v4() != address.is_v4()) return false;
  const auto a = address.bytes();
  const auto c = candidate.bytes();
  const std::size_t whole = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole),
                  c.begin())) {
    return false;
  }
  const unsigned rest = prefix % 8;
  // Needed for bounds too: with a prefix of 32 or 128, whole equals the span's size and a[whole]
  // would be past the end.
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (a[whole] & mask) == (c[whole] & mask);
}

Result<Network> parse_network(std::string_view text) {
  std::string_view inner = text;
  if (inner.starts_with('[') && inner.ends_with(']')) {
    // Both brackets are present, so there are at least two bytes and the subtraction cannot wrap.
    inner = inner.substr(1, inner.size() - 2);
  }
  // The colon count picks the family: none means IPv4, two or more IPv6. IPv6 text has at least
  // two, so a single colon is taken for a port.
  const auto colons = std::count(inner.begin(), inner.end(), ':');
  if (colons == 1) {
    return Error(text::cat(inner, ": a network has no port"));
  }
  const bool v6 = colons > 1;
  // Read as an open relay's rule would be, so that a prefix of 0 gets the
  // reason of its own below.
  auto network = parse_network(inner, v6, true);
  if (!network) return network.error();
  // Refused whatever the operator has allowed for rules, so a network returned from here has a
  // prefix of at least 1.
  if (network->prefix == 0) {
    return Error(
        text::cat(inner, " is every address; name the proxies' own networks"));
  }
  return *network;
}

std::string to_string(const Network& network) {
  return text::cat(network.address.to_string(), '/', network.prefix);
}

Result<AllowRule> parse_allow_rule(std::string_view text, bool open_relay) {
  if (text.empty()) return Error("empty rule");
  AllowRule rule;
  std::optional<std::string_view> ports;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return Error("missing ]");
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("expected : after ]");
      ports = rest.substr(1);
    }
    // For "[::1]:9000" close is 4, and substr(1, 3) gives "::1".
    auto network = parse_network(text.substr(1, close - 1), true, open_relay);
    if (!network) return network.error();
    rule.target = *network;
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    // Bare IPv6: every colon belongs to the address.
    auto network = parse_network(text, true, open_relay);
    if (!network) return network.error();
    rule.target = *network;
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) ports = text.substr(colon + 1);
    // Without a colon this is the whole text. For ":9000" it is empty, which parse_target refuses.
    auto target = parse_target(text.substr(0, colon), open_relay);
    if (!target) return target.error();
    rule.target = std::move(*target);
  }
  // Ports are read last, so a rule with both a bad address and a bad port reports the address.
  if (ports) {
    auto range = parse_ports(*ports);
    if (!range) return range.error();
    rule.ports = *range;
  }
  return rule;
}

std::string to_string(const AllowRule& rule) {
  std::string out;
  if (const auto* network = std::get_if<Network>(&rule.target)) {
    const bool v6 = !network->address.is_v4();
    const unsigned bits = v6 ? 128 : 32;
    if (v6) out.push_back('[');
    out.append(network->address.to_string());
    if (network->prefix != bits) out.append(text::cat('/', network->prefix));
    if (v6) out.push_back(']');
  } else {
    out = std::get<std::string>(rule.target);
  }
  // Equal ends print one port, the default range prints nothing, and other ranges print both ends,
  // so parsing the text gives the same ports again.
  if (rule.ports.low == rule.ports.high) {
    out.append(text::cat(':', rule.ports.low));
  } else if (!(rule.ports == PortRange{})) {
    out.append(text::cat(':', rule.ports.low, '-', rule.ports.high));
  }
  return out;
}

Decision check(std::span<const AllowRule> rules, std::string_view host,
               const IpAddress& address, std::uint16_t login_port,
               std::uint16_t world_port) {
  // The system would send to this machine instead.
  if (address.is_unspecified()) return {Verdict::host_not_allowed};
  // A single rule must take both ports. With the rules "h:9000" and "h:9001", a hello for 9000 and
  // 9001 is refused and names 9001, because login_taken is set. The two flags only choose the
  // refusal.
  bool covered = false;
  bool login_taken = false;
  for (const auto& rule : rules) {
    if (!covers(rule, host, address)) continue;
    covered = true;
    const bool login = rule.ports.contains(login_port);
    if (login && rule.ports.contains(world_port)) return {Verdict::allowed};
    login_taken = login_taken || login;
  }
  if (!covered) return {Verdict::host_not_allowed};
  return {Verdict::port_not_allowed, login_taken ? world_port : login_port};
}

bool is_host_name(std::string_view host) {
  const std::string_view name = without_trailing_dot(host);
  // is_name accepts labels made of digits, so "127.1" passes it and is stopped by the second test.
  return is_name(name) && !is_numeric_label(text::last_label(name));
}

bool may_cover(std::span<const AllowRule> rules, std::string_view host) {
  return std::any_of(rules.begin(), rules.end(), [host](const AllowRule& rule) {
    // A network rule gives null here and counts as a possible match, since its addresses can only
    // be compared after the lookup. An empty rule list gives false.
    const auto* name = std::get_if<std::string>(&rule.target);
    return name == nullptr || same_name(host, *name);
  });
}

Decision check(std::span<const AllowRule> rules, std::string_view host,
               std::span<const IpAddress> addresses, std::uint16_t login_port,
               std::uint16_t world_port) {
  // Returned unchanged for an empty list; its address index of 0 then refers to no element.
  Decision refused{Verdict::host_not_allowed};
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Decision decision =
        check(rules, host, addresses[i], login_port, world_port);
    // The single-address check leaves the index at 0, so it is filled in here.
    decision.address = i;
    if (decision.verdict == Verdict::allowed) return decision;
    // Only the first port refusal is kept, because refused no longer says host_not_allowed after
    // it. The loop goes on, as a later address may still be allowed.
    if (decision.verdict == Verdict::port_not_allowed &&
        refused.verdict == Verdict::host_not_allowed) {
      refused = decision;
    }
  }
  return refused;
}

}  // namespace velmora_wsbridge::policy
