// The bridge address: how a text splits into what is dialled (host, port),
// what is sent (request target, Host header) and what is shown (the text
// with its password masked), and which texts are refused.
#include "ws/bridge_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora_test {
namespace {

using velmora_wsbridge::ws::BridgeRequest;
using velmora_wsbridge::ws::BridgeScheme;
using velmora_wsbridge::ws::parse_bridge_url;
using velmora_wsbridge::ws::redact_bridge;

BridgeRequest ws(std::string host, bool is_ip, std::uint16_t port,
                 std::string host_header, std::string target) {
  return BridgeRequest{BridgeScheme::ws,       std::move(host),  is_ip, port,
                       std::move(host_header), std::move(target)};
}

TEST(BridgeUrl, WellFormedTextsSplitIntoWhatIsDialledSentAndShown) {
  struct Case {
    std::string text;
    BridgeRequest request;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8080/",
       ws("127.0.0.1", true, 8080, "127.0.0.1:8080", "/"),
       "ws://127.0.0.1:8080/"},
      // A name that begins like an address is a name.
      {"ws://127.0.0.1.example:8080/",
       ws("127.0.0.1.example", false, 8080, "127.0.0.1.example:8080", "/"),
       "ws://127.0.0.1.example:8080/"},
      {"ws://bridge.example/relay/v1?room=7#top",
       ws("bridge.example", false, 80, "bridge.example", "/relay/v1?room=7"),
       "ws://bridge.example/relay/v1?room=7#top"},
      {"ws://localhost?room=7",
       ws("localhost", false, 80, "localhost", "/?room=7"),
       "ws://localhost?room=7"},
      {"ws://localhost#x", ws("localhost", false, 80, "localhost", "/"),
       "ws://localhost#x"},
      // An empty port is no port.
      {"ws://localhost:/", ws("localhost", false, 80, "localhost:", "/"),
       "ws://localhost:/"},
      {"ws://[::1]:9000/p", ws("::1", true, 9000, "[::1]:9000", "/p"),
       "ws://[::1]:9000/p"},
      {"ws://[::ffff:127.0.0.1]/",
       ws("::ffff:127.0.0.1", true, 80, "[::ffff:127.0.0.1]", "/"),
       "ws://[::ffff:127.0.0.1]/"},
      // User information is never sent and its password never shown.
      {"ws://player:s3cret@127.0.0.1:8443/x",
       ws("127.0.0.1", true, 8443, "127.0.0.1:8443", "/x"),
       "ws://player:***@127.0.0.1:8443/x"},
      {"ws://player:@[::1]/", ws("::1", true, 80, "[::1]", "/"),
       "ws://player:***@[::1]/"},
      {"ws://player@localhost/", ws("localhost", false, 80, "localhost", "/"),
       "ws://player@localhost/"},
      {"ws://pl%40yer:s3:cr%2Ft@localhost/",
       ws("localhost", false, 80, "localhost", "/"),
       "ws://pl%40yer:***@localhost/"},
      // An "@" after the authority belongs to the path.
      {"ws://localhost/a@b:c",
       ws("localhost", false, 80, "localhost", "/a@b:c"),
       "ws://localhost/a@b:c"},
      // The name is looked up percent-decoded and sent as written.
      {"ws://loc%61lhost:1/", ws("localhost", false, 1, "loc%61lhost:1", "/"),
       "ws://loc%61lhost:1/"},
      {"wss://localhost/",
       BridgeRequest{BridgeScheme::wss, "localhost", false, 443, "localhost",
                     "/"},
       "wss://localhost/"},
      {"http://localhost/",
       BridgeRequest{BridgeScheme::other, "localhost", false, std::nullopt,
                     "localhost", "/"},
       "http://localhost/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto request = parse_bridge_url(c.text);
    ASSERT_TRUE(request) << request.error().render();
    EXPECT_EQ(*request, c.request);
    EXPECT_EQ(redact_bridge(c.text), c.shown);
  }
}

// Each is refused before anything is looked up or dialled; the text is
// shown with anything that looks like a password masked.
TEST(BridgeUrl, MalformedTextsAreRefused) {
  struct Case {
    std::string text;
    std::string cause;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8080x/", "URL error: invalid port number",
       "ws://127.0.0.1:8080x/"},
      {"ws://127.0.0.1:80:80/", "URL error: invalid port number",
       "ws://127.0.0.1:80:80/"},
      {"ws://127.0.0.1:65536/", "URL error: invalid port number",
       "ws://127.0.0.1:65536/"},
      {"ws://[::1]x/", "URL error: invalid port number", "ws://[::1]x/"},
      // A last label that is a number makes the host an IPv4 address or
      // nothing.
      {"ws://127.0.0.1.5/", "URL error: invalid IPv4 address",
       "ws://127.0.0.1.5/"},
      {"ws://127.0.0.1./", "URL error: invalid IPv4 address",
       "ws://127.0.0.1./"},
      {"ws://127.1/", "URL error: invalid IPv4 address", "ws://127.1/"},
      {"ws://2130706433/", "URL error: invalid IPv4 address",
       "ws://2130706433/"},
      {"ws://localhost.1/", "URL error: invalid IPv4 address",
       "ws://localhost.1/"},
      {"ws://127.0.0.01/", "URL error: invalid IPv4 address",
       "ws://127.0.0.01/"},
      // A password holding an unencoded "/", "?" or "#" ends the authority
      // early: there is no user information, and no port either. Shown, it
      // is still masked up to the last "@".
      {"ws://localhost:s3cr/t@127.0.0.1:8443/",
       "URL error: invalid port number", "ws://localhost:***@127.0.0.1:8443/"},
      {"ws://player:s3cr?t@127.0.0.1/", "URL error: invalid port number",
       "ws://player:***@127.0.0.1/"},
      {"ws://player:s3cr#t@127.0.0.1/", "URL error: invalid port number",
       "ws://player:***@127.0.0.1/"},
      // No authority at all: what looks like user information is masked
      // too.
      {"ws:/player:s3cret@127.0.0.1/", "URL error: empty host",
       "ws:***@127.0.0.1/"},
      {"player:s3cret@127.0.0.1:8080", "URL error: empty host",
       "player:***@127.0.0.1:8080"},
      {"ws://player:s3 cret@127.0.0.1/", "URL error: leftover",
       "ws://player:***@127.0.0.1/"},
      // An unencoded "@" in the user information.
      {"ws://player:p@ss@127.0.0.1/", "URL error: invalid user information",
       "ws://player:***@127.0.0.1/"},
      {"ws://player:pw@/", "URL error: empty host", "ws://player:***@/"},
      {"ws:///relay", "URL error: empty host", "ws:///relay"},
      {"ws://[v1.x]/", "URL error: invalid IPv6 address", "ws://[v1.x]/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto request = parse_bridge_url(c.text);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().chain(), std::vector<std::string>{c.cause});
    EXPECT_EQ(redact_bridge(c.text), c.shown);
  }
}

}  // namespace
}  // namespace velmora_test
