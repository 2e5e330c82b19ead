// Configuration: derived ports, the listen-host literal check, and every
// refusal with its exact message, in the order the checks run.
#include "shim/config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora_wsbridge::shim {

// Outside the unnamed namespace so that googletest finds it by argument-dependent lookup. Each
// pair of ports prints as login/world.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "Config{bridge=\"" << c.bridge << "\", upstream_host=\""
      << c.upstream_host << "\", listen_ip=" << c.listen_ip.to_string()
      << ", listen=" << c.listen_login_port << "/" << c.listen_world_port
      << ", ace=" << c.ace_login_port << "/" << c.ace_world_port << "}";
}

namespace {

namespace ip = boost::asio::ip;

using Port = std::optional<std::uint16_t>;

// A `Cli` as the parser would give it, with the required options set.
struct Input {
  // The defaults make a configuration that is accepted, so a case names only what it changes. The
  // cases use designated initializers, which must follow the order of these fields: moving one can
  // stop the cases below from compiling.
  std::uint16_t listen_login_port = 9000;
  // An empty optional means the option was not typed and the port is to be derived. That is not
  // the same as 0, which is a port value and is kept.
  Port listen_world_port = std::nullopt;
  Port ace_login_port = std::nullopt;
  Port ace_world_port = std::nullopt;
  std::string listen_host = "127.0.0.1";
  std::string upstream_host = "ace.example";
};

Cli to_cli(const Input& in) {
  Cli cli;
  // The same for each case, as `from_cli` is not expected to judge the bridge URL; the expected
  // `Config` below repeats this text.
  cli.bridge = "ws://127.0.0.1:8080/";
  cli.upstream_host = in.upstream_host;
  cli.listen_host = in.listen_host;
  cli.listen_login_port = in.listen_login_port;
  cli.listen_world_port = in.listen_world_port;
  cli.ace_login_port = in.ace_login_port;
  cli.ace_world_port = in.ace_world_port;
  return cli;
}

// A world port that is not given is its login port plus one, and an ACE login port that is not
// given is the listen login port. With listen login 7000 alone that makes 7000/7001 on both sides;
// with ACE login 9005 alone, 9000/9001 and 9005/9006.
TEST(ConfigFromCli, DerivesThePortsNotGiven) {
  struct Ports {
    std::uint16_t listen_login, listen_world, ace_login, ace_world;
  };
  // 65534 is the highest login port whose successor still fits in 16 bits. 65535 is accepted only
  // because that case gives both world ports, so nothing is added to it.
  const struct {
    Input in;
    Ports expected;
  } cases[] = {
      {{}, {9000, 9001, 9000, 9001}},
      {{.listen_login_port = 7000}, {7000, 7001, 7000, 7001}},
      // The ACE world port follows the ACE login port, not the listen world
      // port.
      {{.listen_world_port = 9100}, {9000, 9100, 9000, 9001}},
      {{.ace_login_port = 9005}, {9000, 9001, 9005, 9006}},
      {{.ace_world_port = 9500}, {9000, 9001, 9000, 9500}},
      {{.listen_login_port = 0}, {0, 1, 0, 1}},
      {{.listen_login_port = 65534}, {65534, 65535, 65534, 65535}},
      {{.listen_login_port = 65535,
        .listen_world_port = 1,
        .ace_world_port = 1},
       {65535, 1, 65535, 1}},
      // Listen ports may equal the other kind's ACE ports, and 0 anywhere.
      {{.listen_login_port = 9001,
        .listen_world_port = 9000,
        .ace_login_port = 9000,
        .ace_world_port = 0},
       {9001, 9000, 9000, 0}},
      {{.listen_login_port = 1,
        .listen_world_port = 0,
        .ace_login_port = 0,
        .ace_world_port = 65535},
       {1, 0, 0, 65535}},
  };
  for (const auto& c : cases) {
    const auto config = Config::from_cli(to_cli(c.in));
    // Leaves the test at the first refusal, since there would be no `Config` to dereference below.
    ASSERT_TRUE(config) << config.error().render();
    const Config expected{
        .bridge = "ws://127.0.0.1:8080/",
        .upstream_host = "ace.example",
        .listen_ip = ip::make_address("127.0.0.1"),
        .listen_login_port = c.expected.listen_login,
        .listen_world_port = c.expected.listen_world,
        .ace_login_port = c.expected.ace_login,
        .ace_world_port = c.expected.ace_world,
    };
    EXPECT_EQ(*config, expected);
  }
}

// A single blank is enough for an upstream host: the text is neither trimmed nor looked up, and
// only the empty one is refused. An empty bridge passes at this stage.
TEST(ConfigFromCli, KeepsTextsAsGiven) {
  Cli cli = to_cli({.upstream_host = " "});
  cli.bridge = "";
  const auto config = Config::from_cli(std::move(cli));
  ASSERT_TRUE(config) << config.error().render();
  EXPECT_EQ(config->upstream_host, " ");
  EXPECT_EQ(config->bridge, "");
}

TEST(ConfigFromCli, ListenHostMustBeAnIpLiteral) {
  const struct {
    std::string host;
    std::string address;  // empty: refused
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.10", "10.0.0.10"},
      {"::1", "::1"},
      {"::", "::"},
      {"FE80::A:1", "fe80::a:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"0001:0db8::0", "1:db8::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"localhost", ""},
      {"", ""},
      {"[::1]", ""},
      {"fe80::1%1", ""},
      {"fe80::1%eth0", ""},
      {"127.0.0.01", ""},
      {"01.2.3.4", ""},
      {"127.0.0.1 ", ""},
      {" 127.0.0.1", ""},
      {"::1 ", ""},
      {"256.0.0.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4.", ""},
      {"0x7f.0.0.1", ""},
      {"2130706433", ""},
      {"+1.2.3.4", ""},
      {"1::2::3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"12345::", ""},
      {":::", ""},
      {"::ffff:01.2.3.4", ""},
      {"::1.2.3", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"127.0.0.1:9000", ""},
      {"::g", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("listen host '" + c.host + "'");
    const auto config = Config::from_cli(to_cli({.listen_host = c.host}));
    if (c.address.empty()) {
      ASSERT_FALSE(config);
      // Two links, the option with the host as typed and then the cause. The typed text is
      // repeated unchanged, blanks included.
      EXPECT_EQ(config.error().chain(),
                (std::vector<std::string>{
                    "invalid --listen-host (expected IP literal): " + c.host,
                    "invalid IP address syntax"}));
    } else {
      ASSERT_TRUE(config) << config.error().render();
      // Compares addresses, not spellings, so "FE80::A:1" equals "fe80::a:1".
      EXPECT_EQ(config->listen_ip, ip::make_address(c.address));
    }
  }
}

// The cases with two faults fix the order of the checks: listen host, listen ports, ACE ports,
// upstream host. Within a pair of ports, a login port of 65535 is an overflow only if the world
// port has to be derived from it.
TEST(ConfigFromCli, RefusesCombinationsThatCannotWork) {
  const std::string bad_host =
      "invalid --listen-host (expected IP literal): localhost";
  const struct {
    Input in;
    // Outermost message first. A bad host has a cause beneath it; the other refusals are a single
    // message.
    std::vector<std::string> chain;
  } cases[] = {
      {{.listen_world_port = 9000},
       {"listen-login-port and listen-world-port must differ (got 9000 and "
        "9000)"}},
      {{.listen_login_port = 0, .listen_world_port = 0},
       {"listen-login-port and listen-world-port must differ (got 0 and 0)"}},
      {{.listen_login_port = 65535}, {"listen-login-port + 1 overflows u16"}},
      {{.ace_world_port = 9000},
       {"ace-login-port and ace-world-port must differ (got 9000 and 9000)"}},
      {{.ace_login_port = 7, .ace_world_port = 7},
       {"ace-login-port and ace-world-port must differ (got 7 and 7)"}},
      // The ACE login port defaults to the listen login port.
      {{.listen_login_port = 65535, .listen_world_port = 1},
       {"ace-login-port + 1 overflows u16"}},
      {{.ace_login_port = 65535}, {"ace-login-port + 1 overflows u16"}},
      {{.upstream_host = ""}, {"--upstream-host is required"}},
      // The earliest failing check is the one reported.
      {{.listen_host = "localhost", .upstream_host = ""},
       {bad_host, "invalid IP address syntax"}},
      {{.listen_login_port = 65535, .listen_host = "localhost"},
       {bad_host, "invalid IP address syntax"}},
      {{.listen_world_port = 9000, .upstream_host = ""},
       {"listen-login-port and listen-world-port must differ (got 9000 and "
        "9000)"}},
      {{.listen_login_port = 65535, .ace_world_port = 65535},
       {"listen-login-port + 1 overflows u16"}},
      {{.listen_world_port = 9100, .ace_world_port = 9000},
       {"ace-login-port and ace-world-port must differ (got 9000 and 9000)"}},
      {{.ace_login_port = 65535, .upstream_host = ""},
       {"ace-login-port + 1 overflows u16"}},
  };
  for (const auto& c : cases) {
    const auto config = Config::from_cli(to_cli(c.in));
    // Names the expected refusal, as the loop does not print which case it is in.
    ASSERT_FALSE(config) << c.chain.front();
    // The whole chain is compared, so an added or lost level of context fails as well as a changed
    // text.
    EXPECT_EQ(config.error().chain(), c.chain);
  }
}

}  // namespace
}  // namespace velmora_wsbridge::shim
