// The client behind trusted proxies: the walk over X-Forwarded-For from the
// right, what ends it, and the networks --trust-proxy takes.
#include "policy/forwarded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace policy = velmora_wsbridge::policy;
using policy::IpAddress;
using policy::Network;

IpAddress ip(std::string_view text) {
  const auto address = IpAddress::parse(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress());
}

TEST(Forwarded, TheRightMostUntrustedEntryIsTheClient) {
  const std::vector<Network> trusted = {
      policy::parse_network("10.0.0.0/8").value(),
      policy::parse_network("127.0.0.1").value(),
      policy::parse_network("fd00::/8").value()};
  const struct {
    std::string peer;
    std::vector<std::string_view> fields;
    std::string client;
  } cases[] = {
      // An untrusted peer is its own client, whatever it says.
      {"198.51.100.1", {"203.0.113.9"}, "198.51.100.1"},
      {"::1", {"203.0.113.9"}, "::1"},
      // A trusted peer without the field, or with nothing in it.
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"127.0.0.1", {" , ,"}, "127.0.0.1"},
      // One entry, blanks trimmed.
      {"127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1", {" \t203.0.113.9\t "}, "203.0.113.9"},
      // What lies left of the client is the client's own claim.
      {"127.0.0.1", {"198.51.100.7, 203.0.113.9"}, "203.0.113.9"},
      // Trusted proxies on the way are walked over.
      {"127.0.0.1", {"203.0.113.9, 10.1.2.3"}, "203.0.113.9"},
      {"10.0.0.5",
       {"198.51.100.7,203.0.113.9,10.1.2.3,127.0.0.1"},
       "203.0.113.9"},
      // Every entry trusted: the left-most.
      {"127.0.0.1", {"10.1.2.3, 10.4.5.6"}, "10.1.2.3"},
      // An entry that is not an address ends the walk at the peer...
      {"127.0.0.1", {"unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.9, unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.9, unknown, 10.1.2.3"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.9:4711"}, "127.0.0.1"},
      {"127.0.0.1", {"[2001:db8::7]"}, "127.0.0.1"},
      {"127.0.0.1", {"client.example"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.09"}, "127.0.0.1"},
      {"127.0.0.1", {"fe80::1%eth0"}, "127.0.0.1"},
      // ...but only when the walk gets that far.
      {"127.0.0.1", {"unknown, 203.0.113.9"}, "203.0.113.9"},
      // Empty entries are skipped.
      {"127.0.0.1", {"203.0.113.9,, "}, "203.0.113.9"},
      // Several fields are one list, in their order.
      {"127.0.0.1", {"198.51.100.7", "203.0.113.9, 10.1.2.3"}, "203.0.113.9"},
      {"127.0.0.1", {"203.0.113.9", "10.1.2.3"}, "203.0.113.9"},
      {"127.0.0.1", {"198.51.100.7", "10.1.2.3"}, "198.51.100.7"},
      {"127.0.0.1", {"10.1.2.3", ""}, "10.1.2.3"},
      {"127.0.0.1", {"203.0.113.9", "garbage"}, "127.0.0.1"},
      // IPv6, and IPv4-mapped addresses as their IPv4 form.
      {"fd00::1", {"2001:db8::7"}, "2001:db8::7"},
      {"127.0.0.1", {"2001:db8::7, fd12::5"}, "2001:db8::7"},
      {"::ffff:127.0.0.1", {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1", {"203.0.113.9, ::ffff:10.1.2.3"}, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy::client_address(ip(c.peer), trusted, c.fields).to_string(),
              c.client)
        << c.peer << " " << testing::PrintToString(c.fields);
  }
  // Nobody trusted: every peer is its own client.
  const std::vector<std::string_view> claim = {"203.0.113.9"};
  EXPECT_EQ(policy::client_address(ip("127.0.0.1"), {}, claim).to_string(),
            "127.0.0.1");
}

TEST(Forwarded, TrustedNetworks) {
  const struct {
    std::string text;
    std::string read;  // the network, or the error's message
  } cases[] = {
      {"127.0.0.1", "127.0.0.1/32"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"fd00::/8", "fd00::/8"},
      {"[fd00::/8]", "fd00::/8"},
      {"::1", "::1/128"},
      {"[::1]", "::1/128"},
      {"::ffff:10.0.0.0/104",
       "write ipv4-mapped ::ffff:10.0.0.0/104 as 10.0.0.0/8"},
      {"10.0.0.1/8", "10.0.0.1/8 has host bits set; did you mean 10.0.0.0/8?"},
      {"0.0.0.0/0",
       "0.0.0.0/0 is every address; name the proxies' own networks"},
      {"0.0.0.0", "0.0.0.0 is the unspecified address, never a destination"},
      {"127.0.0.1:8080", "127.0.0.1:8080: a network has no port"},
      {"", "invalid ipv4 address "},
  };
  for (const auto& c : cases) {
    const auto network = policy::parse_network(c.text);
    EXPECT_EQ(network ? policy::to_string(*network) : network.error().message(),
              c.read)
        << c.text;
  }
}

}  // namespace
