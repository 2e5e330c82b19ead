// The hello policy without sockets: the paths the server's socket tests do
// not take (version and port edges, every host form, peer text cut short and
// escaped, what is looked up), and decide over lists of addresses.
#include "policy/hello_policy.hpp"

#include "support/allow_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace handshake = velmora_wsbridge::handshake;
using velmora_wsbridge::policy::AllowRule;
using velmora_wsbridge::policy::check_hello;
using velmora_wsbridge::policy::decide;
using velmora_wsbridge::policy::ip_literal;
using velmora_wsbridge::policy::IpAddress;
using velmora_wsbridge::policy::parse_allow_rule;
using velmora_wsbridge::policy::Refusal;
using velmora_wsbridge::policy::Target;

using velmora_test::rules;

IpAddress ip(const std::string& text) {
  auto address = IpAddress::parse(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress());
}

// {"v":1,"host":<host>,"login_port":<login>[,"world_port":<world>]}
std::string hello(const std::string& host, std::uint16_t login = 9000,
                  int world = 9001) {
  handshake::ClientHello h{1, host, login, std::nullopt};
  if (world >= 0) h.world_port = static_cast<std::uint16_t>(world);
  return handshake::to_json(h).value();
}

std::string render(const Refusal& r) {
  return std::string(handshake::code_token(r.code)) + ": " + r.reason;
}

// "literal 10.0.0.1 9000/9001" or "lookup ace.example 9000/9001", with
// " shown <shown>" when the host is shown otherwise; or the refusal.
std::string render(const std::variant<Target, Refusal>& read) {
  if (const auto* refusal = std::get_if<Refusal>(&read))
    return render(*refusal);
  const Target& t = std::get<Target>(read);
  std::string out =
      t.literal ? "literal " + t.literal->to_string() : "lookup " + t.lookup;
  out +=
      " " + std::to_string(t.login_port) + "/" + std::to_string(t.world_port);
  if (t.shown != t.host) out += " shown " + t.shown;
  return out;
}

TEST(HelloPolicy, ReadsTheHelloAndDecidesWhatItCanWithoutALookup) {
  const std::string long_name = std::string(300, 'a');
  struct Case {
    std::vector<std::string> rules;
    std::string hello;
    std::string outcome;
  };
  const Case cases[] = {
      // Versions: 1 only, whatever the rest says.
      {{"10.0.0.0/8"},
       R"({"v":0,"host":"10.0.0.1","login_port":9000})",
       "unsupported_version: unsupported protocol version 0"},
      {{"10.0.0.0/8"},
       R"({"v":4294967295,"host":"","login_port":9000})",
       "unsupported_version: unsupported protocol version 4294967295"},
      // The array form, and ports at their edges: no world port means the
      // login port plus one, up to 65535.
      {{"10.0.0.0/8"}, R"([1,"10.0.0.1",9000])", "literal 10.0.0.1 9000/9001"},
      {{"10.0.0.0/8"},
       R"([1,"10.0.0.1",9000,null])",
       "literal 10.0.0.1 9000/9001"},
      {{"10.0.0.0/8"},
       hello("10.0.0.1", 65534, -1),
       "literal 10.0.0.1 65534/65535"},
      {{"10.0.0.0/8"}, hello("10.0.0.1", 0, -1), "literal 10.0.0.1 0/1"},
      {{"10.0.0.0/8"},
       hello("10.0.0.1", 65535, 65535),
       "literal 10.0.0.1 65535/65535"},
      // IP literals are sent to as they stand, the rules aside (decide
      // judges them): IPv6 bare or in brackets, IPv4-mapped as IPv4, and
      // the unspecified address too.
      {{"ace.example"},
       hello("[2001:db8::1]"),
       "literal 2001:db8::1 9000/9001"},
      {{"ace.example"}, hello("::FFFF:10.0.0.1"), "literal 10.0.0.1 9000/9001"},
      {{"ace.example"}, hello("0.0.0.0"), "literal 0.0.0.0 9000/9001"},
      {{"ace.example"}, hello("[::]"), "literal :: 9000/9001"},
      // Anything else that is no host name is not looked up either.
      {{"0.0.0.0/0"},
       hello("[10.0.0.1]"),
       "unresolvable: cannot resolve [10.0.0.1]: not a host name"},
      {{"0.0.0.0/0"},
       hello("[::1"),
       "unresolvable: cannot resolve [::1: not a host name"},
      {{"0.0.0.0/0"},
       hello("[]"),
       "unresolvable: cannot resolve []: not a host name"},
      {{"0.0.0.0/0"},
       hello("fe80::1%eth0"),
       "unresolvable: cannot resolve fe80::1%eth0: not a host name"},
      {{"0.0.0.0/0"},
       hello("010.0.0.1"),
       "unresolvable: cannot resolve 010.0.0.1: not a host name"},
      {{"0.0.0.0/0"},
       hello(" 10.0.0.1"),
       "unresolvable: cannot resolve  10.0.0.1: not a host name"},
      {{"0.0.0.0/0"},
       hello("0x7f000001"),
       "unresolvable: cannot resolve 0x7f000001: not a host name"},
      {{"0.0.0.0/0"},
       hello(""),
       "unresolvable: cannot resolve : not a host name"},
      {{"0.0.0.0/0"},
       hello("ace.example\xe2\x80\xa8"),
       "unresolvable: cannot resolve ace.example\\u{2028}: not a host name"},
      {{"0.0.0.0/0"},
       hello("\xe2\x80\xae"
             "elpmaxe.eca"),
       "unresolvable: cannot resolve \\u{202e}elpmaxe.eca: not a host name"},
      {{"0.0.0.0/0"},
       hello(long_name),
       "unresolvable: cannot resolve " + std::string(256, 'a') +
           "\xe2\x80\xa6(+44 bytes): not a host name"},
      // Names: looked up only when some rule could cover them, without the
      // trailing dot, in the case the hello gave.
      {{"ace.example"}, hello("ACE.Example."), "lookup ACE.Example 9000/9001"},
      {{"ace.example:7000"},
       hello("ace.example"),
       "lookup ace.example 9000/9001"},
      {{"ace.example", "localhost"},
       hello("www.ace.example"),
       "host_not_allowed: host www.ace.example is not allowed"},
      {{},
       hello("ace.example"),
       "host_not_allowed: host ace.example is not allowed"},
      {{"ace.example", "[fd00::/8]"},
       hello("elsewhere.example"),
       "lookup elsewhere.example 9000/9001"},
      // A quote from the reader is kept as the reader wrote it (its own JSON
      // escapes), cut short: 512 bytes of it, then how much was left out.
      {{"0.0.0.0/0"},
       R"({"v":1,"host":1,"login_port":9000})",
       "invalid_hello: invalid hello: invalid type: integer `1`, expected a "
       "string at line 1 column 15"},
      {{"0.0.0.0/0"},
       R"({"v":"\u001b[31m","host":"h","login_port":9000})",
       "invalid_hello: invalid hello: invalid type: string \"\\u001b[31m\", "
       "expected u32 at line 1 column 17"},
      {{"0.0.0.0/0"},
       R"({"v":")" + std::string(600, 'x') + R"(","host":"h","login_port":1})",
       "invalid_hello: invalid hello: invalid type: string \"" +
           std::string(512 - 22, 'x') + "\xe2\x80\xa6(+146 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(check_hello(c.hello, rules(c.rules))), c.outcome)
        << c.hello;
  }
}

TEST(HelloPolicy, DecidesOnTheFirstAllowedAddress) {
  struct Case {
    std::vector<std::string> rules;
    std::string host;
    std::vector<std::string> addresses;
    std::string outcome;  // the address, or the refusal
  };
  const Case cases[] = {
      {{"10.0.0.0/8"},
       "ace.example",
       {"::1", "10.0.0.2", "10.0.0.3"},
       "10.0.0.2"},
      // The unspecified address never, whatever the rules.
      {{"0.0.0.0/0", "::/0"}, "ace.example", {"0.0.0.0", "::", "::1"}, "::1"},
      {{"ace.example"},
       "ace.example",
       {"::ffff:0.0.0.0", "::"},
       "host_not_allowed: host ace.example is not allowed"},
      {{"0.0.0.0/0"},
       "0.0.0.0",
       {"0.0.0.0"},
       "host_not_allowed: host 0.0.0.0 is not allowed"},
      // A covered address with the wrong ports is passed over for an
      // allowed one, and named only when none is allowed.
      {{"10.0.0.1:7000", "10.0.0.2"},
       "ace.example",
       {"10.0.0.1", "10.0.0.2"},
       "10.0.0.2"},
      {{"10.0.0.9", "10.0.0.2:9000"},
       "ace.example",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       "port_not_allowed: port 9001 is not allowed for ace.example"},
      {{"ace.example:9001-9010"},
       "ACE.example.",
       {"10.0.0.1"},
       "port_not_allowed: port 9000 is not allowed for ACE.example."},
      {{"[2001:db8::/32]"}, "[2001:db8::5]", {"2001:db8::5"}, "2001:db8::5"},
      {{"ace.example"},
       "ace.example",
       {},
       "host_not_allowed: host ace.example is not allowed"},
  };
  for (const Case& c : cases) {
    const auto allow = rules(c.rules);
    const auto read = check_hello(hello(c.host), allow);
    ASSERT_TRUE(std::holds_alternative<Target>(read)) << render(read);
    std::vector<IpAddress> addresses;
    for (const auto& a : c.addresses) addresses.push_back(ip(a));
    const auto decided = decide(std::get<Target>(read), addresses, allow);
    const auto* address = std::get_if<IpAddress>(&decided);
    EXPECT_EQ(
        address ? address->to_string() : render(std::get<Refusal>(decided)),
        c.outcome)
        << c.host << " " << testing::PrintToString(c.addresses);
  }
}

TEST(HelloPolicy, IpLiteralsTakeBracketsForIpv6Only) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"[::1]", "::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"[10.0.0.1]", ""},
      {"[::1]:9000", ""},
      {"[[::1]]", ""},
      {"[", ""},
      {"[]", ""},
      {"1.2.3", ""},
      {"::1%lo", ""},
  };
  for (const auto& [host, literal] : cases) {
    const auto address = ip_literal(host);
    EXPECT_EQ(address ? address->to_string() : "", literal) << host;
  }
}

}  // namespace
