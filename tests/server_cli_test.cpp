// The bridge server's command line: help, defaults, the required rules,
// numbers out of range, the listen address reader, and the configuration
// made of it.
#include "server/cli.hpp"

#include "server/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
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
      << "\", allow=" << testing::PrintToString(c.allow)
      << ", open_relay=" << c.open_relay << ", path=\"" << c.path
      << "\", max_connections=" << c.max_connections
      << ", max_sessions_per_client=" << c.max_sessions_per_client
      << ", max_handshakes=" << c.max_handshakes
      << ", max_handshakes_per_ip=" << c.max_handshakes_per_ip
      << ", trust_proxy=" << testing::PrintToString(c.trust_proxy)
      << ", request_timeout=" << c.request_timeout.count()
      << "s, hello_timeout=" << c.hello_timeout.count()
      << "s, max_lookups=" << c.max_lookups
      << ", ping_interval=" << c.ping_interval.count()
      << "s, drain_seconds=" << c.drain_seconds.count()
      << "s, queue_memory_mib=" << c.queue_memory_mib
      << ", threads=" << c.threads << "}";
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
    "      --open-relay\n"
    "          Lets `--allow` rules of prefix length 0 through (every IPv4 or "
    "every IPv6 address): the bridge then relays to any host of that family. "
    "Without it such a rule is refused\n"
    "      --path <PATH>\n"
    "          The only request path that upgrades to WebSocket; any other "
    "gets 404. A long random path works as a shared secret that the shim "
    "carries in its `--bridge` URL [default: /]\n"
    "      --max-connections <N>\n"
    "          Most WebSocket connections open at once; an upgrade beyond that "
    "gets 503 [default: 1024]\n"
    "      --max-sessions-per-client <N>\n"
    "          Most WebSocket connections open at once for one client address "
    "(behind a trusted proxy, the address it names: see `--trust-proxy`); an "
    "upgrade beyond that gets 429. 0 turns this limit off [default: 64]\n"
    "      --max-handshakes <N>\n"
    "          Most connections at once that have not finished the WebSocket "
    "upgrade; a new connection beyond that is closed at once [default: 128]\n"
    "      --max-handshakes-per-ip <N>\n"
    "          Most connections from one IP address at once that have not "
    "finished the upgrade; beyond that a new one from there is closed at "
    "once. Behind a reverse proxy every connection comes from the proxy's "
    "address: 0 turns this limit off [default: 8]\n"
    "      --trust-proxy <CIDR>\n"
    "          A reverse proxy's address or network (`IP` or `IP/PREFIX`) "
    "whose X-Forwarded-For the bridge believes: a connection from there "
    "stands for the right-most address in that field that is not a trusted "
    "proxy itself, in log lines and for `--max-sessions-per-client`. Repeat "
    "for more; by default nobody is trusted\n"
    "      --request-timeout <SECONDS>\n"
    "          Time a new connection has to send its HTTP request head "
    "[default: 5]\n"
    "      --hello-timeout <SECONDS>\n"
    "          Time a new connection has to finish the upgrade and send its "
    "hello [default: 10]\n"
    "      --max-lookups <N>\n"
    "          Most host-name lookups under way at once; further hellos that "
    "name a host wait their turn within the hello timeout [default: 64]\n"
    "      --ping-interval <SECONDS>\n"
    "          Time between pings to each connection; one that has not "
    "answered by the next ping is dropped. 0 turns pings off [default: 20]\n"
    "      --drain-seconds <SECONDS>\n"
    "          On SIGTERM or SIGINT the bridge stops accepting at once and "
    "gives open connections this long to end by themselves, then closes the "
    "rest with 1001 \"going away\"; a second signal closes them at once. 0 "
    "closes them at once [default: 5]\n"
    "      --queue-memory <MIB>\n"
    "          Most memory that the queues to all shims hold together, in MiB; "
    "a datagram that finds it full is dropped and counted as queue full "
    "[default: 64]\n"
    "      --max-queue-delay <MS>\n"
    "          Longest a datagram from the game server may wait for its shim's "
    "connection, from its arrival; an older one is dropped unsent, oldest "
    "first, and counted as late, so that a slow link costs lost datagrams "
    "instead of seconds of lag. 0 turns this off [default: 100]\n"
    "      --threads <N>\n"
    "          Event loops, each on a thread of its own; each connection lives "
    "on one of them. The default is one for each CPU this process may run "
    "on, and no more than its cgroup's CPU limit (cpu.max)\n"
    "      --metrics-listen <IP:PORT>\n"
    "          Serve Prometheus metrics (`/metrics`) and health checks "
    "(`/healthz`, `/readyz`) over plain HTTP on this address, apart from the "
    "bridge's own port. Off unless given; keep it on a private address\n"
#if VELMORA_TLS
    "      --tls-cert <PEM>\n"
    "          Certificate chain (PEM) to serve `wss` with; with `--tls-key` the "
    "server speaks TLS only. SIGHUP reads both files again for new "
    "connections\n"
    "      --tls-key <PEM>\n"
    "          Private key (PEM) of `--tls-cert`\n"
#endif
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
  EXPECT_FALSE(defaults.open_relay);
  EXPECT_EQ(defaults.max_connections, 1024u);
  EXPECT_EQ(defaults.max_sessions_per_client, 64u);
  EXPECT_EQ(defaults.max_handshakes, 128u);
  EXPECT_EQ(defaults.max_handshakes_per_ip, 8u);
  EXPECT_TRUE(defaults.trust_proxy.empty());
  EXPECT_EQ(defaults.drain_seconds, std::chrono::seconds(5));
  EXPECT_EQ(defaults.request_timeout, std::chrono::seconds(5));
  EXPECT_EQ(defaults.hello_timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.max_lookups, 64u);
  EXPECT_EQ(defaults.ping_interval, std::chrono::seconds(20));
  EXPECT_EQ(defaults.queue_memory_mib, 64u);
  EXPECT_EQ(defaults.max_queue_delay, std::chrono::milliseconds(100));
  EXPECT_EQ(defaults.threads, 0u) << "not given: the configuration counts CPUs";

  Cli all = with_rules(
      {"[fd00::/8]:9000-9001", "game.example", "127.0.0.1:9000"});
  all.listen = "[::]:0";
  all.path = "/9f86d081884c7d659a2feaa0c55ad015";
  all.max_connections = 1;
  all.max_sessions_per_client = 0;
  all.max_handshakes = 1;
  all.max_handshakes_per_ip = 0;
  all.trust_proxy = {"127.0.0.1", "[fd00::/8]", "10.0.0.0/8", "::1"};
  all.drain_seconds = std::chrono::seconds(0);
  all.request_timeout = std::chrono::seconds(1);
  all.hello_timeout = std::chrono::seconds(4294967295);
  all.max_lookups = 1;
  all.ping_interval = std::chrono::seconds(0);
  all.queue_memory_mib = 1;
  all.max_queue_delay = std::chrono::milliseconds(0);
  all.threads = 1;

  Cli most = with_rules({"10.0.0.1"});
  most.max_sessions_per_client = 4294967295;
  most.drain_seconds = std::chrono::seconds(4294967295);
  most.max_handshakes = 4294967295;
  most.max_handshakes_per_ip = 4294967295;
  most.request_timeout = std::chrono::seconds(4294967295);
  most.max_lookups = 4294967295;
  most.queue_memory_mib = 4294967295;
  most.max_queue_delay = std::chrono::milliseconds(4294967295);
  most.threads = MAX_THREADS;

  Cli open = with_rules({"0.0.0.0/0:9000-9001", "[::/0]", "10.0.0.1"});
  open.open_relay = true;

  const std::string longest_path = "/" + std::string(MAX_PATH_BYTES - 1, 'p');
  Cli long_path = with_rules({"10.0.0.1"});
  long_path.path = longest_path;

  const struct {
    Args args;
    Cli expected;
  } cases[] = {
      {{"--allow", "10.0.0.1"}, defaults},
      // Rules in command order, as typed; the configuration step reads them.
      {{"--allow", "[fd00::/8]:9000-9001", "--listen=[::]:0", "--allow",
        "game.example", "--path", "/9f86d081884c7d659a2feaa0c55ad015",
        "--max-connections=1", "--hello-timeout", "4294967295",
        "--ping-interval=0", "--allow=127.0.0.1:9000", "--max-handshakes=1",
        "--max-handshakes-per-ip", "0", "--request-timeout=1", "--max-lookups",
        "1", "--queue-memory=1", "--max-queue-delay", "0", "--threads", "1",
        "--trust-proxy",
        "127.0.0.1", "--max-sessions-per-client=0", "--trust-proxy=[fd00::/8]",
        "--drain-seconds", "0", "--trust-proxy", "10.0.0.0/8",
        "--trust-proxy=::1"},
       all},
      {{"--allow=10.0.0.1", "--max-sessions-per-client=4294967295",
        "--drain-seconds=4294967295", "--max-handshakes=4294967295",
        "--max-handshakes-per-ip=4294967295", "--request-timeout=4294967295",
        "--max-lookups=4294967295", "--queue-memory=4294967295",
        "--max-queue-delay=4294967295", "--threads=1024"},
       most},
      // The flag counts wherever it stands, after the rules too.
      {{"--allow", "0.0.0.0/0:9000-9001", "--allow=[::/0]", "--allow",
        "10.0.0.1", "--open-relay"},
       open},
      {{"--path", longest_path, "--allow=10.0.0.1"}, long_path},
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
      {{"--allow=x", "--allow="}, invalid("", "--allow <RULE>", "empty rule")},
      // The rules are read once the whole command line is known.
      {{"--allow", "10.0.0.1:0", "--max-connections=0"},
       invalid("0", "--max-connections <N>", "0 is not in 1..=4294967295")},
      // Rules that would reach more than they say.
      {{"--allow", "10.1.2.3/8"},
       invalid("10.1.2.3/8", "--allow <RULE>",
               "10.1.2.3/8 has host bits set; did you mean 10.0.0.0/8?")},
      {{"--allow", "[fd00::1/8]:9000"},
       invalid("[fd00::1/8]:9000", "--allow <RULE>",
               "fd00::1/8 has host bits set; did you mean [fd00::/8]?")},
      {{"--allow", "127.0.0.1/0"},
       invalid("127.0.0.1/0", "--allow <RULE>",
               "127.0.0.1/0 allows every address; add --open-relay if that "
               "is meant")},
      {{"--allow=10.0.0.1", "--allow", "[::/0]"},
       invalid("[::/0]", "--allow <RULE>",
               "::/0 allows every address; add --open-relay if that is "
               "meant")},
      {{"--open-relay", "--allow", "127.0.0.1/0"},
       invalid("127.0.0.1/0", "--allow <RULE>",
               "127.0.0.1/0 has host bits set; did you mean 0.0.0.0/0?")},
      {{"--allow", "0.0.0.0", "--open-relay"},
       invalid("0.0.0.0", "--allow <RULE>",
               "0.0.0.0 is the unspecified address, never a destination")},
      {{"--allow", "[::]:9000"},
       invalid("[::]:9000", "--allow <RULE>",
               ":: is the unspecified address, never a destination")},
      {{"--allow", "0x7f000001"},
       invalid("0x7f000001", "--allow <RULE>", "invalid host name 0x7f000001")},
      // The first rule refused in command order.
      {{"--allow", "10.0.0.0/8", "--allow=a..b", "--allow=10.0.0.0/33"},
       invalid("a..b", "--allow <RULE>", "invalid host name a..b")},
      {{"--allow=x", "--open-relay=yes"},
       "error: unexpected value 'yes' for '--open-relay' found; no more were "
       "expected" +
           usage + more},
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
      {{"--allow=x", "--max-handshakes=0"},
       invalid("0", "--max-handshakes <N>", "0 is not in 1..=4294967295")},
      {{"--allow=x", "--max-handshakes-per-ip=-1"},
       invalid("-1", "--max-handshakes-per-ip <N>",
               "-1 is not in 0..=4294967295")},
      {{"--allow=x", "--request-timeout", "0"},
       invalid("0", "--request-timeout <SECONDS>",
               "0 is not in 1..=4294967295")},
      {{"--allow=x", "--max-lookups=0"},
       invalid("0", "--max-lookups <N>", "0 is not in 1..=4294967295")},
      {{"--allow=x", "--queue-memory=0"},
       invalid("0", "--queue-memory <MIB>", "0 is not in 1..=4294967295")},
      // A proxy's network is read as a rule's, and never every address.
      {{"--allow=x", "--trust-proxy", "10.1.2.3/8"},
       invalid("10.1.2.3/8", "--trust-proxy <CIDR>",
               "10.1.2.3/8 has host bits set; did you mean 10.0.0.0/8?")},
      {{"--allow=x", "--trust-proxy=0.0.0.0/0"},
       invalid("0.0.0.0/0", "--trust-proxy <CIDR>",
               "0.0.0.0/0 is every address; name the proxies' own networks")},
      {{"--allow=x", "--trust-proxy=[::/0]"},
       invalid("[::/0]", "--trust-proxy <CIDR>",
               "::/0 is every address; name the proxies' own networks")},
      {{"--allow=x", "--trust-proxy", "proxy.example"},
       invalid("proxy.example", "--trust-proxy <CIDR>",
               "invalid ipv4 address proxy.example")},
      {{"--allow=x", "--trust-proxy", "127.0.0.1:80"},
       invalid("127.0.0.1:80", "--trust-proxy <CIDR>",
               "127.0.0.1:80: a network has no port")},
      {{"--allow=x", "--drain-seconds=-1"},
       invalid("-1", "--drain-seconds <SECONDS>",
               "-1 is not in 0..=4294967295")},
      {{"--allow=x", "--threads=0"},
       invalid("0", "--threads <N>", "0 is not in 1..=1024")},
      {{"--allow=x", "--threads", "1025"},
       invalid("1025", "--threads <N>", "1025 is not in 1..=1024")},
      {{"--allow=x", "--threads=two"},
       invalid("two", "--threads <N>", "invalid digit found in string")},
      {{"--allow=x", "--queue-memory=4294967296"},
       invalid("4294967296", "--queue-memory <MIB>",
               "4294967296 is not in 1..=4294967295")},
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
      // Only the part before '?' is compared, and no request carries '#'.
      {{"--allow=x", "--path", "/secret?x=1"},
       invalid("/secret?x=1", "--path <PATH>", "must not contain '?' or '#'")},
      {{"--allow=x", "--path=/a#b"},
       invalid("/a#b", "--path <PATH>", "must not contain '?' or '#'")},
      {{"--allow=x", "--path=/?"},
       invalid("/?", "--path <PATH>", "must not contain '?' or '#'")},
      {{"--allow=x", "--path", "/" + std::string(MAX_PATH_BYTES, 'p')},
       invalid("/" + std::string(MAX_PATH_BYTES, 'p'), "--path <PATH>",
               "must be at most 4096 bytes")},
      // The example's placeholder is known to everyone: refused, with how
      // to make a path.
      {{"--allow=x", "--path", "/change-me-to-a-long-random-path"},
       invalid("/change-me-to-a-long-random-path", "--path <PATH>",
               "is the example's placeholder, which everyone who has the "
               "package knows: make one with `openssl rand -hex 16`, as in "
               "--path \"/$(openssl rand -hex 16)\"")},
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

TEST(ServerConfig, ReadsTheCommandLinesValues) {
  // The defaults of the command line are the configuration's.
  {
    const auto config = Config::from_cli(with_rules({"10.0.0.1"}));
    ASSERT_TRUE(config) << config.error().render();
    const Config defaults;
    EXPECT_EQ(config->open_relay, defaults.open_relay);
    EXPECT_EQ(config->path, defaults.path);
    EXPECT_EQ(config->max_connections, defaults.max_connections);
    EXPECT_EQ(config->max_sessions_per_client,
              defaults.max_sessions_per_client);
    EXPECT_EQ(config->trusted_proxies, defaults.trusted_proxies);
    EXPECT_EQ(config->drain_seconds, defaults.drain_seconds);
    EXPECT_EQ(config->max_handshakes, defaults.max_handshakes);
    EXPECT_EQ(config->max_handshakes_per_ip, defaults.max_handshakes_per_ip);
    EXPECT_EQ(config->request_timeout, defaults.request_timeout);
    EXPECT_EQ(config->hello_timeout, defaults.hello_timeout);
    EXPECT_EQ(config->max_lookups, defaults.max_lookups);
    EXPECT_EQ(config->ping_interval, defaults.ping_interval);
    EXPECT_EQ(config->queue_memory_bytes, defaults.queue_memory_bytes);
    EXPECT_EQ(defaults.queue_memory_bytes, 64u * 1048576u);
    // No --threads: one loop for each CPU this process may run on, within
    // its cgroup's CPU limit.
    EXPECT_EQ(config->threads, velmora_wsbridge::server::default_threads());
    EXPECT_GE(config->threads, 1u);
  }

  Cli cli = with_rules({"0.0.0.0/0:9000", "ace.example"});
  cli.listen = "[::1]:0";
  cli.open_relay = true;
  cli.path = "/p";
  cli.max_connections = 2;
  cli.max_sessions_per_client = 5;
  cli.trust_proxy = {"127.0.0.1", "[fd00::/8]"};
  cli.drain_seconds = std::chrono::seconds(9);
  cli.max_handshakes = 3;
  cli.max_handshakes_per_ip = 0;
  cli.request_timeout = std::chrono::seconds(4);
  cli.hello_timeout = std::chrono::seconds(6);
  cli.max_lookups = 7;
  cli.ping_interval = std::chrono::seconds(0);
  cli.queue_memory_mib = 4294967295;
  cli.threads = 3;
  cli.metrics_listen = "127.0.0.1:9100";
  const auto config = Config::from_cli(cli);
  ASSERT_TRUE(config) << config.error().render();
  EXPECT_EQ(config->listen, boost::asio::ip::tcp::endpoint(
                                boost::asio::ip::make_address("::1"), 0));
  EXPECT_EQ(config->allow, (std::vector<policy::AllowRule>{
                               policy::parse_allow_rule("0.0.0.0/0:9000", true)
                                   .value(),
                               policy::parse_allow_rule("ace.example").value()}));
  EXPECT_TRUE(config->open_relay);
  EXPECT_EQ(config->path, "/p");
  EXPECT_EQ(config->max_connections, 2u);
  EXPECT_EQ(config->max_sessions_per_client, 5u);
  EXPECT_EQ(config->trusted_proxies,
            (std::vector<policy::Network>{
                policy::parse_network("127.0.0.1/32").value(),
                policy::parse_network("fd00::/8").value()}));
  EXPECT_EQ(config->drain_seconds, std::chrono::seconds(9));
  EXPECT_EQ(config->max_handshakes, 3u);
  EXPECT_EQ(config->max_handshakes_per_ip, 0u);
  EXPECT_EQ(config->request_timeout, std::chrono::seconds(4));
  EXPECT_EQ(config->hello_timeout, std::chrono::seconds(6));
  EXPECT_EQ(config->max_lookups, 7u);
  EXPECT_EQ(config->ping_interval, std::chrono::seconds(0));
  EXPECT_EQ(config->queue_memory_bytes, std::size_t{4294967295} * 1048576);
  EXPECT_EQ(config->threads, 3u);
  EXPECT_EQ(config->metrics_listen,
            boost::asio::ip::tcp::endpoint(
                boost::asio::ip::make_address("127.0.0.1"), 9100));
}

TEST(ServerConfig, RefusesTheRulesTheCommandLineRefuses) {
  const struct {
    std::vector<std::string> allow;
    bool open_relay;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"10.0.0.1", "0.0.0.0/0"},
       false,
       "--allow '0.0.0.0/0': 0.0.0.0/0 allows every address; add "
       "--open-relay if that is meant"},
      {{"10.0.0.1", "0.0.0.0/0"}, true, ""},
      {{"[::/0]:9000"}, true, ""},
      {{"127.0.0.1/0"},
       true,
       "--allow '127.0.0.1/0': 127.0.0.1/0 has host bits set; did you mean "
       "0.0.0.0/0?"},
      {{"10.1.2.3/8"},
       false,
       "--allow '10.1.2.3/8': 10.1.2.3/8 has host bits set; did you mean "
       "10.0.0.0/8?"},
      {{"[::]"},
       true,
       "--allow '[::]': :: is the unspecified address, never a destination"},
      {{"127.0.0.0x1"},
       false,
       "--allow '127.0.0.0x1': invalid host name 127.0.0.0x1"},
      {{}, false, "--allow: at least one rule is needed"},
  };
  for (const auto& c : cases) {
    Cli cli = with_rules(c.allow);
    cli.open_relay = c.open_relay;
    const auto config = Config::from_cli(cli);
    EXPECT_EQ(config ? std::string() : config.error().render(), c.error)
        << testing::PrintToString(c.allow) << " " << c.open_relay;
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

// "--path /" beyond loopback is an open door: a warning at start.
TEST(ServerConfig, WarnsOfEveryPathBeyondLoopback) {
  const struct {
    std::string listen;
    std::string path;
    bool warned;
  } cases[] = {
      {"127.0.0.1:8080", "/", false},  {"127.9.9.9:8080", "/", false},
      {"[::1]:8080", "/", false},      {"0.0.0.0:8080", "/", true},
      {"[::]:8080", "/", true},        {"192.0.2.1:8080", "/", true},
      {"0.0.0.0:8080", "/k3Jq9", false},
  };
  for (const auto& c : cases) {
    Cli cli;
    cli.allow = {"127.0.0.1"};
    cli.listen = c.listen;
    cli.path = c.path;
    const auto config = Config::from_cli(cli);
    ASSERT_TRUE(config) << c.listen;
    const auto warning = exposure_warning(*config);
    EXPECT_EQ(warning.has_value(), c.warned) << c.listen << " " << c.path;
  }
  Cli cli;
  cli.allow = {"127.0.0.1"};
  cli.listen = "[::]:8080";
  EXPECT_EQ(exposure_warning(*Config::from_cli(cli)),
            "--path / upgrades every request path on [::]:8080, beyond "
            "loopback: anyone who finds the port can relay through the "
            "bridge; give --path a long random path (make one with `openssl "
            "rand -hex 16`, as in --path \"/$(openssl rand -hex 16)\")");
}

// cpu.max files in a hierarchy the test writes: the smallest quota over the
// process's cgroup and those above it, rounded up.
TEST(ServerConfig, CgroupCpuLimit) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() /
      ("velmora-cgroup-" + std::to_string(::getpid()));
  fs::remove_all(root);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{root};

  const auto write = [&](const fs::path& dir, const std::string& text) {
    fs::create_directories(root / dir);
    std::ofstream(root / dir / "cpu.max") << text;
  };
  const std::string service = "0::/system.slice/bridge.service\n";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // dir, cpu.max
    std::string proc_self_cgroup;
    std::optional<std::size_t> limit;
  } cases[] = {
      {"no file anywhere", {}, service, std::nullopt},
      {"no limit", {{"system.slice/bridge.service", "max 100000\n"}}, service,
       std::nullopt},
      {"two CPUs", {{"system.slice/bridge.service", "200000 100000\n"}},
       service, 2},
      {"rounded up", {{"system.slice/bridge.service", "150000 100000\n"}},
       service, 2},
      {"a sliver is one", {{"system.slice/bridge.service", "1000 100000\n"}},
       service, 1},
      {"the slice above is smaller",
       {{"system.slice/bridge.service", "400000 100000\n"},
        {"system.slice", "300000 100000\n"}},
       service, 3},
      {"the service is smaller",
       {{"system.slice/bridge.service", "100000 50000\n"},
        {"system.slice", "max 100000\n"}},
       service, 2},
      // A container's own namespace: its cgroup is the root of what it sees.
      {"namespace root", {{"", "250000 100000\n"}}, "0::/\n", 3},
      {"v1 lines around it",
       {{"pod", "400000 100000\n"}},
       "12:cpu,cpuacct:/pod\n0::/pod\n1:name=systemd:/pod\n", 4},
      {"no v2 line: the root's file", {{"", "100000 100000\n"}},
       "4:memory:/x\n", 1},
      {"unreadable text", {{"system.slice/bridge.service", "lots 100000\n"}},
       service, std::nullopt},
      {"zero period", {{"system.slice/bridge.service", "100000 0\n"}}, service,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [dir, text] : c.files) write(dir, text);
    EXPECT_EQ(cgroup_cpu_limit(root, c.proc_self_cgroup), c.limit);
  }
}

}  // namespace
}  // namespace server
}  // namespace velmora_wsbridge
