// The bridge server's command line: help, defaults, the required rules,
// numbers out of range, and the listen address reader.
#include "server/cli.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velmora_wsbridge {
namespace cli {
void PrintTo(const Exit& e, std::ostream* os) {
  *os << "Exit{status=" << e.status << ", out=\"" << e.out << "\", err=\""
      << e.err << "\"}";
}
}  // namespace cli

namespace server {
void PrintTo(const Cli& c, std::ostream* os) {
  *os << "Cli{listen=\"" << c.listen
      << "\", allow=" << testing::PrintToString(c.allow) << ", path=\""
      << c.path << "\", max_connections=" << c.max_connections
      << ", hello_timeout=" << c.hello_timeout.count()
      << "s, ping_interval=" << c.ping_interval.count() << "s}";
}

namespace {

using Args = std::vector<std::string>;
using Parsed = std::variant<Cli, cli::Exit>;

Parsed parse(Args args) {
  args.insert(args.begin(), "/usr/bin/velmora-wsbridge-server");
  return parse_cli(args);
}

const std::string HELP =
    "WebSocket bridge for velmora-wsbridge shims: relays each connection's "
    "frames to and from an ACE server's UDP ports.\n"
    "\n"
    "Usage: velmora-wsbridge-server [OPTIONS] --allow <RULE>\n"
    "\n"
    "Options:\n"
    "      --listen <IP:PORT>\n"
    "          Local address to accept WebSocket connections on; an IPv6 "
    "address goes in brackets, as in `[::1]:8080`. The default takes "
    "connections from this machine only [default: 127.0.0.1:8080]\n"
    "      --allow <RULE>\n"
    "          Where hellos may ask to relay to: `IP`, `IP/PREFIX` or a host "
    "name, each optionally followed by `:PORT` or `:LOW-HIGH` (IPv6 in "
    "brackets: `[fd00::/8]:9000-9001`). Repeat for more rules; at least one "
    "is required\n"
    "      --path <PATH>\n"
    "          The only request path that upgrades to WebSocket; any other "
    "gets 404. A long random path works as a shared secret that the shim "
    "carries in its `--bridge` URL [default: /]\n"
    "      --max-connections <N>\n"
    "          Most connections open at once; a request beyond that gets 503 "
    "[default: 1024]\n"
    "      --hello-timeout <SECONDS>\n"
    "          Time a new connection has to finish the upgrade and send its "
    "hello [default: 10]\n"
    "      --ping-interval <SECONDS>\n"
    "          Time between pings to each connection; one that has not "
    "answered by the next ping is dropped. 0 turns pings off [default: 20]\n"
    "  -h, --help\n"
    "          Print help\n"
    "  -V, --version\n"
    "          Print version\n";

TEST(ServerCli, HelpAndVersion) {
  EXPECT_EQ(parse({"--allow=x", "--help"}), Parsed(cli::Exit{0, HELP, ""}));
  EXPECT_EQ(parse({"-V"}),
            Parsed(cli::Exit{0, "velmora-wsbridge-server 0.1.0\n", ""}));
}

Cli with_rules(std::vector<std::string> allow) {
  Cli cli;
  cli.allow = std::move(allow);
  return cli;
}

TEST(ServerCli, ValidCommandLines) {
  // The defaults are those help shows.
  const Cli defaults = with_rules({"10.0.0.1"});
  EXPECT_EQ(defaults.listen, "127.0.0.1:8080");
  EXPECT_EQ(defaults.path, "/");
  EXPECT_EQ(defaults.max_connections, 1024u);
  EXPECT_EQ(defaults.hello_timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.ping_interval, std::chrono::seconds(20));

  Cli all = with_rules(
      {"[fd00::/8]:9000-9001", "game.example", "127.0.0.1:9000"});
  all.listen = "[::]:0";
  all.path = "/9f86d081884c7d659a2feaa0c55ad015";
  all.max_connections = 1;
  all.hello_timeout = std::chrono::seconds(4294967295);
  all.ping_interval = std::chrono::seconds(0);

  const struct {
    Args args;
    Cli expected;
  } cases[] = {
      {{"--allow", "10.0.0.1"}, defaults},
      // Rules in command order, as typed; the configuration step reads them.
      {{"--allow", "[fd00::/8]:9000-9001", "--listen=[::]:0", "--allow",
        "game.example", "--path", "/9f86d081884c7d659a2feaa0c55ad015",
        "--max-connections=1", "--hello-timeout", "4294967295",
        "--ping-interval=0", "--allow=127.0.0.1:9000"},
       all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args), Parsed(c.expected))
        << testing::PrintToString(c.args);
  }
}

TEST(ServerCli, UsageErrors) {
  const std::string more = "\n\nFor more information, try '--help'.\n";
  const std::string usage =
      "\n\nUsage: velmora-wsbridge-server [OPTIONS] --allow <RULE>";
  const auto invalid = [&](std::string value, std::string form,
                           std::string reason) {
    return "error: invalid value '" + value + "' for '" + form +
           "': " + reason + more;
  };
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      // Without a rule the bridge would relay to anyone: it does not start.
      {{},
       "error: the following required arguments were not provided:\n"
       "  --allow <RULE>\n\nUsage: velmora-wsbridge-server --allow <RULE>" +
           more},
      {{"--listen", "0.0.0.0:8080"},
       "error: the following required arguments were not provided:\n"
       "  --allow <RULE>\n\nUsage: velmora-wsbridge-server --allow <RULE>" +
           more},
      // A rule the server cannot read stops it here, with the reader's
      // reason.
      {{"--allow", "10.0.0.1:0"},
       invalid("10.0.0.1:0", "--allow <RULE>", "invalid port 0")},
      {{"--allow=x", "--allow="},
       invalid("", "--allow <RULE>", "empty rule")},
      {{"--allow", "[::ffff:10.0.0.0/104]"},
       invalid("[::ffff:10.0.0.0/104]", "--allow <RULE>",
               "write ipv4-mapped ::ffff:10.0.0.0/104 as 10.0.0.0/8")},
      {{"--allow=x", "--max-connections", "0"},
       invalid("0", "--max-connections <N>", "0 is not in 1..=4294967295")},
      {{"--allow=x", "--max-connections=4294967296"},
       invalid("4294967296", "--max-connections <N>",
               "4294967296 is not in 1..=4294967295")},
      {{"--allow=x", "--hello-timeout=0"},
       invalid("0", "--hello-timeout <SECONDS>", "0 is not in 1..=4294967295")},
      {{"--allow=x", "--ping-interval=-1"},
       invalid("-1", "--ping-interval <SECONDS>",
               "-1 is not in 0..=4294967295")},
      {{"--allow=x", "--ping-interval", "20s"},
       invalid("20s", "--ping-interval <SECONDS>",
               "invalid digit found in string")},
      {{"--allow=x", "--listen", "localhost:8080"},
       invalid("localhost:8080", "--listen <IP:PORT>",
               "'localhost' is not an IP address")},
      {{"--allow=x", "--path", "secret"},
       invalid("secret", "--path <PATH>", "must start with '/'")},
      {{"--allow=x", "--path", "/a b"},
       invalid("/a b", "--path <PATH>",
               "must not contain blanks or control characters")},
      {{"--allow=x", "--path=/a", "--path=/b"},
       "error: the argument '--path <PATH>' cannot be used multiple times" +
           usage + more},
      {{"--alow=x"},
       "error: unexpected argument '--alow=x' found\n\n  tip: a similar "
       "argument exists: '--allow'" +
           usage + more},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args), Parsed(cli::Exit{2, "", c.err}))
        << testing::PrintToString(c.args);
  }
}

TEST(ServerCli, ListenAddress) {
  namespace ip = boost::asio::ip;
  const struct {
    std::string text;
    std::string endpoint;  // address and port, or the error's message
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1 8080"},
      {"0.0.0.0:0", "0.0.0.0 0"},
      {"[::1]:65535", "::1 65535"},
      {"[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1 80"},
      {"", "expected IP:PORT, as in 127.0.0.1:8080"},
      {"127.0.0.1", "expected IP:PORT, as in 127.0.0.1:8080"},
      {"::1:8080", "an IPv6 address goes in brackets, as in [::1]:8080"},
      {"[::1]", "expected a port after the address, as in [::1]:8080"},
      {"[::1]8080", "expected a port after the address, as in [::1]:8080"},
      {"[::1:8080", "missing ']' after the IPv6 address"},
      {"[127.0.0.1]:80", "'127.0.0.1' is not an IPv6 address"},
      {"[fe80::1%eth0]:80", "'fe80::1%eth0' is not an IPv6 address"},
      {"localhost:80", "'localhost' is not an IP address"},
      {"127.0.0.01:80", "'127.0.0.01' is not an IP address"},
      {" 127.0.0.1:80", "' 127.0.0.1' is not an IP address"},
      {"127.0.0.1:", "invalid port '': cannot parse integer from empty string"},
      {"127.0.0.1:80 ", "invalid port '80 ': invalid digit found in string"},
      {"[::1]:65536", "port 65536 is not in 0..=65535"},
      {"127.0.0.1:-1", "port -1 is not in 0..=65535"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_listen(c.text);
    const std::string got = parsed ? parsed->address().to_string() + " " +
                                         std::to_string(parsed->port())
                                   : parsed.error().message();
    EXPECT_EQ(got, c.endpoint) << c.text;
  }
}

}  // namespace
}  // namespace server
}  // namespace velmora_wsbridge
