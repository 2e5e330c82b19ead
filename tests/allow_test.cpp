/*
 * Checks the allow rules with tables of inputs and expected results: first the address parser,
 * then rule parsing with its canonical text and its refusals, then the decision for a destination,
 * and last which host names are worth a lookup. Decisions pass through render, so a row can state
 * the verdict, port and address index as one short string. Refused rules are compared by their
 * exact wording, so a changed message in the policy code needs the same change here. The tests
 * share helpers but no state, and can run in any order.
 */
#include "policy/allow.hpp"

#include "support/allow_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using velmora_wsbridge::policy::AllowRule;
using velmora_wsbridge::policy::check;
using velmora_wsbridge::policy::Decision;
using velmora_wsbridge::policy::IpAddress;
using velmora_wsbridge::policy::Network;
using velmora_wsbridge::policy::parse_allow_rule;
using velmora_wsbridge::policy::PortRange;
using velmora_wsbridge::policy::Verdict;
using namespace std::string_literals;

// Uses EXPECT_TRUE because the ASSERT macros return without a value, which a function returning an
// IpAddress can't do. A text that doesn't parse fails the test but gives a default address, so the
// remaining cases still run.
IpAddress ip(const std::string& text) {
  auto address = IpAddress::parse(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress());
}

using velmora_test::rules;

// "allowed", "host" or "port N", then "@i" for an address other than the
// first.
std::string render(const Decision& d) {
  // A verdict other than these two is written as a port refusal, with the port that was refused.
  std::string out = d.verdict == Verdict::allowed ? "allowed"
                    : d.verdict == Verdict::host_not_allowed
                        ? "host"
                        : "port " + std::to_string(d.port);
  // Leaving out index 0 keeps the one-address cases short. A refusal with no addresses at all has
  // index 0 too, so it also reads as plain "host".
  if (d.address != 0) out += "@" + std::to_string(d.address);
  return out;
}

// Each row checks three things for an accepted text: how it is written back, its family and its
// byte count. A mapped address has to come out as IPv4 in all three.
TEST(IpAddress, ParsesStrictlyAndKeepsMappedAddressesAsIpv4) {
  struct Case {
    std::string text;
    std::string written;  // empty: refused
    bool v4;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::1", "::1", false},
      {"FD00:0:0::0001", "fd00::1", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::FFFF:a00:1", "10.0.0.1", true},
      // Other embeddings of IPv4 stay IPv6.
      {"::10.0.0.1", "::10.0.0.1", false},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1", false},
      {"010.0.0.1", "", true},
      {"10.0.0.01", "", true},
      {"10.0.0", "", true},
      {"10.0.0.256", "", true},
      {"0x0a.0.0.1", "", true},
      {" 10.0.0.1", "", true},
      {"10.0.0.1\0junk"s, "", true},
      {"::1\0"s, "", true},
      {"[::1]", "", true},
      {"fe80::1%eth0", "", true},
      {"1::2::3", "", true},
      {"::ffff:010.0.0.1", "", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    const auto address = IpAddress::parse(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(address) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, since the checks below dereference the address. It leaves the
    // test at once, so later rows go unchecked after such a failure.
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->to_string(), c.written) << c.text;
    EXPECT_EQ(address->is_v4(), c.v4) << c.text;
    EXPECT_EQ(address->bytes().size(), c.v4 ? 4u : 16u) << c.text;
  }
  // Building from bytes must fold a mapped address just as parsing does. After ten zero bytes, the
  // two 0xFF bytes mark the mapping, and the last four give 127.0.0.1.
  EXPECT_EQ(
      IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}),
      IpAddress::v4({127, 0, 0, 1}));
}

// Checks each accepted form in both directions: the text gives the canonical form, and the
// canonical form parses back to an equal rule. Parts that change nothing are dropped, such as /32
// on a single address or the port range 1-65535.
TEST(AllowRule, ParsesEachFormToItsCanonicalText) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  const std::string label63(63, 'a');
  // 63 is the longest label DNS allows and 253 the longest name: 3 * 63 + 3 dots + 61 = 253. The
  // last row adds a trailing dot, making 254 characters, and must still pass because that dot
  // isn't counted.
  const std::string name253 =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // "::1:9000" is an address whose last groups are hexadecimal 1 and 9000, that is the bytes 0, 1,
  // 0x90 and 0, hence the canonical 0.1.144.0. The /95 row stays IPv6 because it covers both
  // ::fffe:0:0/96 and ::ffff:0:0/96, and just the second half is the mapped range. A range with
  // equal ends, 9000-9000, shrinks to one port.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.1:9000", "10.0.0.1:9000"},
      {"10.0.0.1:9000-9001", "10.0.0.1:9000-9001"},
      {"10.0.0.1:9000-9000", "10.0.0.1:9000"},
      {"10.0.0.1:1-65535", "10.0.0.1"},
      {"10.0.0.1/32", "10.0.0.1"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.168.1.128/25:7000", "192.168.1.128/25:7000"},
      {"0.0.0.0/1", "0.0.0.0/1"},
      {"0.0.0.0/8", "0.0.0.0/8"},
      {"[::1]", "[::1]"},
      {"[::1]:9000", "[::1]:9000"},
      {"[fd00::/8]:9000-9001", "[fd00::/8]:9000-9001"},
      {"[FD12:3456::/127]", "[fd12:3456::/127]"},
      // Bare IPv6 has no port part: every colon belongs to the address.
      {"::1", "[::1]"},
      {"fd00::/8", "[fd00::/8]"},
      {"::1:9000", "[::0.1.144.0]"},
      {"::/1", "[::/1]"},
      // Wider than the mapped range: an IPv6 rule.
      {"[::fffe:0:0/95]", "[::fffe:0:0/95]"},
      {"Ace.Example", "ace.example"},
      {"ace.example.:9000-9001", "ace.example:9000-9001"},
      {"localhost:9000", "localhost:9000"},
      {"a-1.b2.x9z", "a-1.b2.x9z"},
      {"9ace.example", "9ace.example"},
      {label63 + ".example", label63 + ".example"},
      {name253 + ".", name253},
  };
  for (const auto& c : cases) {
    auto rule = parse_allow_rule(c.text);
    // The streamed text is evaluated just when the assertion fails, so error() is reached with an
    // error present.
    ASSERT_TRUE(rule) << c.text << ": " << rule.error().message();
    EXPECT_EQ(to_string(*rule), c.canonical) << c.text;
    auto again = parse_allow_rule(c.canonical);
    ASSERT_TRUE(again) << c.canonical;
    // Compares the rules and not their texts, so a detail that to_string leaves out can't hide a
    // difference.
    EXPECT_EQ(*again, *rule) << c.canonical;
  }
  // What the canonical text stands for.
  EXPECT_EQ(
      parse_allow_rule("10.0.0.0/8:9000-9001").value(),
      (AllowRule{Network{IpAddress::v4({10, 0, 0, 0}), 8}, {9000, 9001}}));
  // A single address is stored as a network with the full prefix, 128 here, and a missing port as
  // the whole range 1 to 65535.
  EXPECT_EQ(parse_allow_rule("[::1]").value(),
            (AllowRule{Network{ip("::1"), 128}, PortRange{1, 65535}}));
  // The name is stored in lower case without its trailing dot, so a later comparison needn't care
  // how the rule was spelled.
  EXPECT_EQ(parse_allow_rule("ACE.example.").value(),
            (AllowRule{"ace.example"s, {}}));
}

// Covers the wording of refusals and, where a text has more than one fault, which fault is
// reported. Rules are parsed here without open_relay, so a prefix of zero is refused.
TEST(AllowRule, RefusesWithAShortReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"", "empty rule"},
      {":9000", "missing address or host name"},
      // Ports.
      {"10.0.0.1:", "missing port after :"},
      {"10.0.0.1:0", "invalid port 0"},
      {"10.0.0.1:65536", "invalid port 65536"},
      {"10.0.0.1:09000", "invalid port 09000"},
      {"10.0.0.1:+9000", "invalid port +9000"},
      {"10.0.0.1:9000x", "invalid port 9000x"},
      {"10.0.0.1:9000:9001", "invalid ipv6 address 10.0.0.1:9000:9001"},
      {"10.0.0.1:9001-9000", "invalid port range 9001-9000"},
      {"10.0.0.1:0-9000", "invalid port range 0-9000"},
      {"10.0.0.1:9000-", "invalid port range 9000-"},
      {"10.0.0.1:-9000", "invalid port range -9000"},
      {"10.0.0.1:1-2-3", "invalid port range 1-2-3"},
      {"[::1]:", "missing port after :"},
      {"[::1]:70000", "invalid port 70000"},
      // IPv4 and its prefix.
      {"010.0.0.1", "invalid ipv4 address 010.0.0.1"},
      {"10.0.0.256:9000", "invalid ipv4 address 10.0.0.256"},
      {"10.0.0", "invalid ipv4 address 10.0.0"},
      {"10.0.0.1.", "invalid ipv4 address 10.0.0.1."},
      {"999", "invalid ipv4 address 999"},
      {"ace.example/8", "invalid ipv4 address ace.example"},
      {"10.0.0.0/33", "invalid prefix length 33"},
      {"10.0.0.0/08", "invalid prefix length 08"},
      {"10.0.0.0/-1", "invalid prefix length -1"},
      {"10.0.0.0/", "missing prefix length after /"},
      // IPv6.
      {"[::1", "missing ]"},
      {"[::1]9000", "expected : after ]"},
      {"[::]/0", "expected : after ]"},
      {"[10.0.0.1]", "invalid ipv6 address 10.0.0.1"},
      {"[ace.example]", "invalid ipv6 address ace.example"},
      {"[fe80::1%eth0]", "invalid ipv6 address fe80::1%eth0"},
      {"1::2::3", "invalid ipv6 address 1::2::3"},
      {"[fd00::/129]", "invalid prefix length 129"},
      {"fd00::/8:9000", "invalid prefix length 8:9000"},
      {"[::ffff:10.0.0.1]", "write ipv4-mapped ::ffff:10.0.0.1 as 10.0.0.1"},
      {"::ffff:10.0.0.0/104",
       "write ipv4-mapped ::ffff:10.0.0.0/104 as 10.0.0.0/8"},
      {"[::ffff:0:0/96]:9000", "write ipv4-mapped ::ffff:0:0/96 as 0.0.0.0/0"},
      // Bits set beyond the prefix: most likely a typo for a longer prefix,
      // never widened silently. The suggestion is the masked network.
      {"10.1.2.3/8", "10.1.2.3/8 has host bits set; did you mean 10.0.0.0/8?"},
      {"10.1.2.3/8:9000",
       "10.1.2.3/8 has host bits set; did you mean 10.0.0.0/8?"},
      {"192.168.1.255/25",
       "192.168.1.255/25 has host bits set; did you mean 192.168.1.128/25?"},
      {"10.0.0.1/31",
       "10.0.0.1/31 has host bits set; did you mean 10.0.0.0/31?"},
      {"[FD12:3456::1/127]",
       "FD12:3456::1/127 has host bits set; did you mean [fd12:3456::/127]?"},
      {"fd00:1::5/8",
       "fd00:1::5/8 has host bits set; did you mean [fd00::/8]?"},
      {"[::ffff:0:0/95]",
       "::ffff:0:0/95 has host bits set; did you mean [::fffe:0:0/95]?"},
      {"::ffff:10.1.2.3/104",
       "::ffff:10.1.2.3/104 has host bits set; did you mean "
       "[::ffff:10.0.0.0/104]?"},
      // Every address of a family, only with --open-relay; a typo for
      // another prefix is not taken for one.
      {"0.0.0.0/0",
       "0.0.0.0/0 allows every address; add --open-relay if that is meant"},
      {"127.0.0.1/0:9000",
       "127.0.0.1/0 allows every address; add --open-relay if that is meant"},
      {"::/0", "::/0 allows every address; add --open-relay if that is meant"},
      {"[::1/0]:9000",
       "::1/0 allows every address; add --open-relay if that is meant"},
      // The unspecified address means this machine to the system.
      {"0.0.0.0", "0.0.0.0 is the unspecified address, never a destination"},
      {"0.0.0.0/32:9000",
       "0.0.0.0/32 is the unspecified address, never a destination"},
      {"[::]", ":: is the unspecified address, never a destination"},
      {"::/128", "::/128 is the unspecified address, never a destination"},
      {"[0:0::0]:9000",
       "0:0::0 is the unspecified address, never a destination"},
      {"[::ffff:0.0.0.0]",
       "::ffff:0.0.0.0 is the unspecified address, never a destination"},
      // Host names.
      {"a..example", "invalid host name a..example"},
      {".example", "invalid host name .example"},
      {"example..", "invalid host name example.."},
      {"-a.example", "invalid host name -a.example"},
      {"a-.example", "invalid host name a-.example"},
      {"a_b.example", "invalid host name a_b.example"},
      {"a b", "invalid host name a b"},
      {"h\xc3\xa9.example", "invalid host name h\xc3\xa9.example"},
      // Numbers in a spelling the C library reads as an address.
      {"0x7f000001", "invalid host name 0x7f000001"},
      {"0X7F000001:9000", "invalid host name 0X7F000001"},
      {"127.0.0.0x1", "invalid host name 127.0.0.0x1"},
      {"0x7f.0x0.0x0.0x1.", "invalid host name 0x7f.0x0.0x0.0x1."},
      {"0x7f.0.0.1", "invalid ipv4 address 0x7f.0.0.1"},
      {std::string(64, 'a') + ".example",
       "invalid host name " + std::string(64, 'a') + ".example"},
      {std::string(254, 'a'), "invalid host name " + std::string(254, 'a')},
  };
  for (const auto& c : cases) {
    auto rule = parse_allow_rule(c.text);
    // `*rule` is evaluated just on failure, when there is a rule to print.
    ASSERT_FALSE(rule) << c.text << " parsed as " << to_string(*rule);
    // Compares the whole chain with one entry, so a refusal that gains a second cause fails even
    // if its first message is unchanged.
    EXPECT_EQ(rule.error().chain(), std::vector<std::string>{c.reason})
        << c.text;
  }
}

// With open_relay set, a zero prefix is accepted if the address has no bits set. The other
// refusals have to stay as they are without it.
TEST(AllowRule, OpenRelayLetsPrefixZeroThroughAndNothingElse) {
  struct Case {
    std::string text;
    std::string outcome;  // the canonical text, or the reason
  };
  const Case cases[] = {
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"0.0.0.0/0:9000-9001", "0.0.0.0/0:9000-9001"},
      {"::/0", "[::/0]"},
      {"[::/0]:9000", "[::/0]:9000"},
      // A typo stays a typo.
      {"127.0.0.1/0", "127.0.0.1/0 has host bits set; did you mean 0.0.0.0/0?"},
      {"[::1/0]", "::1/0 has host bits set; did you mean [::/0]?"},
      {"0.0.0.0", "0.0.0.0 is the unspecified address, never a destination"},
      {"[::]", ":: is the unspecified address, never a destination"},
      {"10.1.2.3/8", "10.1.2.3/8 has host bits set; did you mean 10.0.0.0/8?"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"ace.example", "ace.example"},
  };
  for (const auto& c : cases) {
    auto rule = parse_allow_rule(c.text, /*open_relay=*/true);
    // Accepted and refused rows share one column: the canonical text if there is a rule, otherwise
    // the reason.
    EXPECT_EQ(rule ? to_string(*rule) : rule.error().message(), c.outcome)
        << c.text;
  }
}

// Decides for one resolved address at a time. A rule covers a destination by its name or by its
// address, and both ports must then fit the range of one such rule.
TEST(AllowRule, DecidesByAddressOrNameAndBothPorts) {
  struct Case {
    std::vector<std::string> rules;
    std::string host;
    std::string address;
    std::uint16_t login;
    std::uint16_t world;
    std::string decision;
  };
  // Rows sit on both sides of a boundary. In 2001:db8::/33 the 33rd bit is the top bit of the
  // third group, so 7fff is inside and 8000 outside. Port 0 is refused even by a rule without
  // ports, as its range starts at 1. With neither port in range, 7000 and 7001 against 9000-9001,
  // the login port is named. With 9000 and 9001 in two separate rules, the refusal names 9001. A
  // name rule with the wrong port doesn't block an address rule that fits.
  const Case cases[] = {
      // A single IPv4 address, every port.
      {{"10.0.0.1"}, "10.0.0.1", "10.0.0.1", 9000, 9001, "allowed"},
      {{"10.0.0.1"}, "10.0.0.2", "10.0.0.2", 9000, 9001, "host"},
      {{"10.0.0.1"}, "ace.example", "10.0.0.1", 1, 65535, "allowed"},
      {{"10.0.0.1"}, "10.0.0.1", "10.0.0.1", 9000, 0, "port 0"},
      // CIDR, at the edges of the prefix.
      {{"192.168.1.128/25"}, "h", "192.168.1.128", 9000, 9001, "allowed"},
      {{"192.168.1.128/25"}, "h", "192.168.1.255", 9000, 9001, "allowed"},
      {{"192.168.1.128/25"}, "h", "192.168.1.127", 9000, 9001, "host"},
      {{"0.0.0.0/0"}, "h", "203.0.113.9", 9000, 9001, "allowed"},
      // IPv6 CIDR; an IPv6 rule never covers an IPv4 host, nor the reverse.
      {{"[fd00::/8]:9000-9001"}, "h", "fdff::1", 9000, 9001, "allowed"},
      {{"[fd00::/8]:9000-9001"}, "h", "fe00::1", 9000, 9001, "host"},
      {{"[2001:db8::/33]"}, "h", "2001:db8:7fff::1", 9000, 9001, "allowed"},
      {{"[2001:db8::/33]"}, "h", "2001:db8:8000::1", 9000, 9001, "host"},
      {{"::/0"}, "h", "10.0.0.1", 9000, 9001, "host"},
      {{"::/0"}, "h", "::ffff:10.0.0.1", 9000, 9001, "host"},
      {{"0.0.0.0/0"}, "h", "::1", 9000, 9001, "host"},
      // The unspecified address is never a destination, whatever the rules,
      // nor is its IPv4-mapped form.
      {{"0.0.0.0/0"}, "0.0.0.0", "0.0.0.0", 9000, 9001, "host"},
      {{"0.0.0.0/8"}, "h", "0.0.0.0", 9000, 9001, "host"},
      {{"0.0.0.0/0"}, "h", "::ffff:0.0.0.0", 9000, 9001, "host"},
      {{"::/0"}, "::", "::", 9000, 9001, "host"},
      {{"::/127"}, "h", "::", 9000, 9001, "host"},
      {{"::/127"}, "h", "::1", 9000, 9001, "allowed"},
      {{"ace.example"}, "ace.example", "0.0.0.0", 9000, 9001, "host"},
      {{"ace.example"}, "ace.example", "::", 9000, 9001, "host"},
      // A v4-mapped address is its IPv4 address.
      {{"10.0.0.1"},
       "::ffff:10.0.0.1",
       "::ffff:10.0.0.1",
       9000,
       9001,
       "allowed"},
      // Names: case-insensitive, one trailing dot ignored on either side.
      {{"ace.example"}, "ace.example", "203.0.113.5", 9000, 9001, "allowed"},
      {{"ace.example"}, "ACE.Example.", "2001:db8::5", 9000, 9001, "allowed"},
      {{"ACE.EXAMPLE."}, "Ace.Example", "203.0.113.5", 9000, 9001, "allowed"},
      {{"ace.example"}, "ace.example..", "203.0.113.5", 9000, 9001, "host"},
      {{"ace.example"}, "www.ace.example", "203.0.113.5", 9000, 9001, "host"},
      {{"ace.example"}, "203.0.113.5", "203.0.113.5", 9000, 9001, "host"},
      {{"localhost:9000-9001"},
       "localhost",
       "127.0.0.1",
       9000,
       9001,
       "allowed"},
      {{"localhost:9000-9001"},
       "localhost",
       "127.0.0.1",
       9001,
       9002,
       "port 9002"},
      // Ports and ranges: both must be in one covering rule's range.
      {{"10.0.0.0/8:9000-9001"}, "h", "10.9.9.9", 9000, 9001, "allowed"},
      {{"10.0.0.0/8:9000-9001"}, "h", "10.9.9.9", 9001, 9000, "allowed"},
      {{"10.0.0.0/8:9000-9001"}, "h", "10.9.9.9", 9000, 9002, "port 9002"},
      {{"10.0.0.0/8:9000-9001"}, "h", "10.9.9.9", 8999, 9000, "port 8999"},
      {{"10.0.0.0/8:9000-9001"}, "h", "10.9.9.9", 7000, 7001, "port 7000"},
      {{"10.0.0.1:9000"}, "h", "10.0.0.1", 9000, 9000, "allowed"},
      // Each port in some rule, both in none: the pair is refused.
      {{"10.0.0.1:9000", "10.0.0.1:9001"},
       "h",
       "10.0.0.1",
       9000,
       9001,
       "port 9001"},
      {{"10.0.0.1:9000", "10.0.0.0/24:9000-9001"},
       "h",
       "10.0.0.1",
       9000,
       9001,
       "allowed"},
      {{"ace.example:7000", "10.0.0.1:9000-9001"},
       "ace.example",
       "10.0.0.1",
       9000,
       9001,
       "allowed"},
      // Rules for other hosts take no part in the port verdict.
      {{"10.0.0.2:9000-9001", "10.0.0.1:7000"},
       "h",
       "10.0.0.1",
       9000,
       9001,
       "port 9000"},
      // No rule at all.
      {{}, "localhost", "127.0.0.1", 9000, 9001, "host"},
  };
  for (const auto& c : cases) {
    // The row's rule texts become the rule list that check takes; an empty list has to refuse the
    // host.
    const auto allow = rules(c.rules);
    const Decision decision =
        check(allow, c.host, ip(c.address), c.login, c.world);
    EXPECT_EQ(render(decision), c.decision)
        << c.host << " " << c.address << " " << c.login << "/" << c.world
        << " with " << testing::PrintToString(c.rules);
  }
}

// Addresses are tried in the order given, and the index in the decision tells the caller which one
// to use. Each row uses the name ace.example with ports 9000 and 9001.
TEST(AllowRule, TakesTheFirstResolvedAddressThatIsAllowed) {
  struct Case {
    std::vector<std::string> rules;
    std::vector<std::string> addresses;
    std::string decision;
  };
  const Case cases[] = {
      {{"10.0.0.2"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "allowed@1"},
      {{"10.0.0.0/8"}, {"::1", "10.0.0.2", "10.0.0.3"}, "allowed@1"},
      // A port refusal for one address does not stop the search ...
      {{"10.0.0.1:7000", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}, "allowed@1"},
      // ... and is what the hello is told when nothing is allowed.
      {{"10.0.0.2:7000"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "port 9000@1"},
      {{"10.0.0.9"}, {"10.0.0.1", "10.0.0.2"}, "host"},
      // A name that resolves to the unspecified address among others.
      {{"ace.example"}, {"0.0.0.0", "::", "10.0.0.1"}, "allowed@2"},
      {{"0.0.0.0/0", "::/0"}, {"0.0.0.0", "::"}, "host"},
      {{"ace.example"}, {}, "host"},
  };
  for (const auto& c : cases) {
    const auto allow = rules(c.rules);
    std::vector<IpAddress> addresses;
    // Keeps the row's order, since the expected index counts positions in this list.
    for (const auto& a : c.addresses) addresses.push_back(ip(a));
    EXPECT_EQ(render(check(allow, "ace.example", addresses, 9000, 9001)),
              c.decision)
        << testing::PrintToString(c.rules) << " "
        << testing::PrintToString(c.addresses);
  }
}

}  // namespace

namespace {

// Two questions asked before any lookup: whether the text is a host name at all, and whether some
// rule could allow what it resolves to. Neither takes a port or an address.
TEST(AllowRule, LooksUpOnlyNamesThatARuleCouldCover) {
  using velmora_wsbridge::policy::is_host_name;
  using velmora_wsbridge::policy::may_cover;
  // Names worth a lookup: a rule's name syntax; an all-digit last label is
  // an address in some form no lookup should interpret.
  const std::pair<std::string, bool> names[] = {
      {"localhost", true},
      {"ace.example.", true},
      {"a-b.c1", true},
      {"127.1", false},
      {"1.2.3.999", false},
      {"a..b", false},
      {"-a.example", false},
      {"", false},
      {"a b", false},
      {"x\x1b[31m", false},
      {std::string(64, 'a'), false},
      // Whatever the C library's address reader takes for a number: a last
      // label of decimal digits, or of "0x"/"0X" and hex digits.
      {"0x7f000001", false},
      {"0X7F000001", false},
      {"0x7f.0x0.0x0.0x1", false},
      {"127.0.0.0x1", false},
      {"0xdeadbeef.", false},
      {"0x", false},
      {"a.0X", false},
      {"017", false},
      {"ace.0x1f", false},
      {"127.0.0.1.", false},
      // Not a number to that reader, so a name like any other.
      {"0xg", true},
      {"0x1g", true},
      {"0x7f.example", true},
      {"deadbeef", true},
      {"x7f000001", true},
      {"1x1", true},
      {"00x1", true},
  };
  // The last label decides whether a name counts as a number, after one trailing dot is dropped:
  // "127.0.0.1." is refused and "0x7f.example" accepted. "0x" counts as a number even with no
  // digits after it, while "00x1" doesn't, because it doesn't start with 0x.
  for (const auto& [name, expected] : names) {
    EXPECT_EQ(is_host_name(name), expected) << name;
  }

  // Ports play no part here: "localhost:9000" covers the name localhost, and a port that doesn't
  // fit is left for check to refuse.
  const auto names_only = rules({"localhost:9000", "Ace.Example"});
  EXPECT_TRUE(may_cover(names_only, "LOCALHOST."));
  EXPECT_TRUE(may_cover(names_only, "ace.example"));
  // With name rules alone, an unlisted name can't be allowed whatever it resolves to, so the
  // answer is known without a lookup.
  EXPECT_FALSE(may_cover(names_only, "elsewhere.example"));
  // Any network rule may cover whatever a name resolves to.
  EXPECT_TRUE(may_cover(rules({"localhost", "10.0.0.0/8"}), "elsewhere.example"));
  // A single address counts as a network rule too, being stored with prefix 128.
  EXPECT_TRUE(may_cover(rules({"[::1]"}), "elsewhere.example"));
}

}  // namespace
