/*
 * Turns the argument list into a Cli, or into the text and status to end with. The shared parser
 * works from the OPTIONS table and the check functions in it, which return a reason to refuse a
 * value or nothing to accept it. parse_cli then copies the matches out by Field index and adds the
 * checks that need more than one option: rules against --open-relay, and the TLS pair. Because the
 * table's checks and defaults come first, values that have a default are dereferenced without a
 * test. parse_listen serves both the listen check and callers that want the endpoint itself.
 */
#include "server/cli.hpp"

#include "cli/cli_text.hpp"
#include "net/ip_literal.hpp"
#include "policy/allow.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "ws/accept.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace velmora_wsbridge::server {

namespace {

namespace ip = boost::asio::ip;

// Runs the whole of parse_listen and keeps only the reason, so the command line accepts exactly
// what a later parse of the same text accepts.
std::optional<std::string> check_listen(std::string_view value) {
  auto endpoint = parse_listen(value);
  if (!endpoint) return endpoint.error().message();
  return std::nullopt;
}

// Keeps at least half of the request head for the rest of the request line and the header fields;
// raising the path limit past that stops the build.
static_assert(MAX_PATH_BYTES <= ws::MAX_REQUEST_HEAD_BYTES / 2);

// The path is compared with the request target's path as it arrives (the
// part before any '?'), so anything that no request can carry there would
// refuse every connection.
std::optional<std::string> check_path(std::string_view value) {
  if (!value.starts_with('/')) return std::string("must start with '/'");
  if (value == PLACEHOLDER_PATH) {
    return text::cat("is the example's placeholder, which everyone who has "
                     "the package knows: ",
                     MAKE_A_PATH);
  }
  if (value.size() > MAX_PATH_BYTES) {
    return text::cat("must be at most ", MAX_PATH_BYTES, " bytes");
  }
  for (char c : value) {
    // Plain char may be signed, and then a byte from 0x80 up would be negative and fall under the
    // 0x20 test. As unsigned, 0xC3 is 195 and passes, so UTF-8 text in a path is accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      return std::string("must not contain blanks or control characters");
    }
    if (c == '?' || c == '#') {
      return std::string("must not contain '?' or '#'");
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_network(std::string_view value) {
  auto network = policy::parse_network(value);
  if (!network) return network.error().message();
  return std::nullopt;
}

// Gives nothing both for text that is no integer and for a number outside the range; check_threads
// tells the two apart for its message. The range is tested on the 64-bit value, before the
// narrowing, so 4294967297 is refused rather than becoming 1.
std::optional<std::uint32_t> thread_count(std::string_view value) {
  const auto number = cli::parse_i64(value);
  if (std::holds_alternative<std::string_view>(number)) return std::nullopt;
  const std::int64_t n = std::get<std::int64_t>(number);
  if (n < 1 || n > MAX_THREADS) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::string> check_threads(std::string_view value) {
  const auto number = cli::parse_i64(value);
  if (const auto* reason = std::get_if<std::string_view>(&number)) {
    return std::string(*reason);
  }
  // The text is an integer by now, so a failure here can only be the range: 0 gives "0 is not in
  // 1..=1024".
  if (!thread_count(value)) {
    return text::cat(std::get<std::int64_t>(number), " is not in 1..=",
                     MAX_THREADS);
  }
  return std::nullopt;
}

// The options in `Cli` field order; the index of an entry is its field.
enum Field : std::size_t {
  // Each enumerator indexes OPTIONS, so both must keep the same order: a row moved in only one of
  // them would have parse_cli read another option's value. field_count, last, sizes the table.
  listen,
  allow,
  open_relay,
  path,
  max_connections,
  max_sessions_per_client,
  max_handshakes,
  max_handshakes_per_ip,
  trust_proxy,
  request_timeout,
  hello_timeout,
  max_lookups,
  ping_interval,
  drain_seconds,
  queue_memory,
  max_queue_delay,
  threads,
  metrics_listen,
#if VELMORA_TLS
  tls_cert,
  tls_key,
#endif
  field_count,
};

using cli::Kind;

// The defaults here are repeated as member initialisers in Cli. parse_cli overwrites those members
// from the table, so a default changed in Cli alone has no effect on a parsed command line. An
// option that parse_cli dereferences without a test must keep its default_value.
constexpr std::array<cli::Option, field_count> OPTIONS = {{
    {.name = "listen",
     .value_name = "IP:PORT",
     .help = "Local address to accept WebSocket connections on; an IPv6 "
             "address goes in brackets, as in `[::1]:8080`. The default takes "
             "connections from this machine only",
     .default_value = "127.0.0.1:8080",
     .kind = Kind::checked,
     .check = check_listen},
    {.name = "allow",
     .value_name = "RULE",
     .help = "Where hellos may ask to relay to: `IP`, `IP/PREFIX` or a host "
             "name, each optionally followed by `:PORT` or `:LOW-HIGH` (IPv6 "
             "in brackets: `[fd00::/8]:9000-9001`). Repeat for more rules; at "
             "least one is required",
     .required = true,
     .repeatable = true},
    {.name = "open-relay",
     .help = "Lets `--allow` rules of prefix length 0 through (every IPv4 or "
             "every IPv6 address): the bridge then relays to any host of that "
             "family. Without it such a rule is refused",
     .kind = Kind::flag},
    {.name = "path",
     .value_name = "PATH",
     .help = "The only request path that upgrades to WebSocket; any other "
             "gets 404. A long random path works as a shared secret that the "
             "shim carries in its `--bridge` URL",
     .default_value = "/",
     .kind = Kind::checked,
     .check = check_path},
    {.name = "max-connections",
     .value_name = "N",
     .help = "Most WebSocket connections open at once; an upgrade beyond that "
             "gets 503",
     .default_value = "1024",
     .kind = Kind::u32,
     .min = 1},
    {.name = "max-sessions-per-client",
     .value_name = "N",
     .help = "Most WebSocket connections open at once for one client address "
             "(behind a trusted proxy, the address it names: see "
             "`--trust-proxy`); an upgrade beyond that gets 429. 0 turns this "
             "limit off",
     .default_value = "64",
     .kind = Kind::u32},
    {.name = "max-handshakes",
     .value_name = "N",
     .help = "Most connections at once that have not finished the WebSocket "
             "upgrade; a new connection beyond that is closed at once",
     .default_value = "128",
     .kind = Kind::u32,
     .min = 1},
    {.name = "max-handshakes-per-ip",
     .value_name = "N",
     .help = "Most connections from one IP address at once that have not "
             "finished the upgrade; beyond that a new one from there is "
             "closed at once. Behind a reverse proxy every connection comes "
             "from the proxy's address: 0 turns this limit off",
     .default_value = "8",
     .kind = Kind::u32},
    {.name = "trust-proxy",
     .value_name = "CIDR",
     .help = "A reverse proxy's address or network (`IP` or `IP/PREFIX`) whose "
             "X-Forwarded-For the bridge believes: a connection from there "
             "stands for the right-most address in that field that is not a "
             "trusted proxy itself, in log lines and for "
             "`--max-sessions-per-client`. Repeat for more; by default nobody "
             "is trusted",
     .repeatable = true,
     .kind = Kind::checked,
     .check = check_network},
    {.name = "request-timeout",
     .value_name = "SECONDS",
     .help = "Time a new connection has to send its HTTP request head",
     .default_value = "5",
     .kind = Kind::u32,
     .min = 1},
    {.name = "hello-timeout",
     .value_name = "SECONDS",
     .help = "Time a new connection has to finish the upgrade and send its "
             "hello",
     .default_value = "10",
     .kind = Kind::u32,
     .min = 1},
    {.name = "max-lookups",
     .value_name = "N",
     .help = "Most host-name lookups under way at once; further hellos that "
             "name a host wait their turn within the hello timeout",
     .default_value = "64",
     .kind = Kind::u32,
     .min = 1},
    {.name = "ping-interval",
     .value_name = "SECONDS",
     .help = "Time between pings to each connection; one that has not "
             "answered by the next ping is dropped. 0 turns pings off",
     .default_value = "20",
     .kind = Kind::u32},
    {.name = "drain-seconds",
     .value_name = "SECONDS",
     .help = "On SIGTERM or SIGINT the bridge stops accepting at once and "
             "gives open connections this long to end by themselves, then "
             "closes the rest with 1001 \"going away\"; a second signal closes "
             "them at once. 0 closes them at once",
     .default_value = "5",
     .kind = Kind::u32},
    {.name = "queue-memory",
     .value_name = "MIB",
     .help = "Most memory that the queues to all shims hold together, in MiB; "
             "a datagram that finds it full is dropped and counted as queue "
             "full",
     .default_value = "64",
     .kind = Kind::u32,
     .min = 1},
    {.name = "max-queue-delay",
     .value_name = "MS",
     .help = "Longest a datagram from the game server may wait for its "
             "shim's connection, from its arrival; an older one is dropped "
             "unsent, oldest first, and counted as late, so that a slow link "
             "costs lost datagrams instead of seconds of lag. 0 turns this "
             "off",
     .default_value = "100",
     .kind = Kind::u32},
    {.name = "threads",
     .value_name = "N",
     .help = "Event loops, each on a thread of its own; each connection lives "
             "on one of them. The default is one for each CPU this process "
             "may run on, and no more than its cgroup's CPU limit (cpu.max)",
     .kind = Kind::checked,
     .check = check_threads},
    {.name = "metrics-listen",
     .value_name = "IP:PORT",
     .help = "Serve Prometheus metrics (`/metrics`) and health checks "
             "(`/healthz`, `/readyz`) over plain HTTP on this address, apart "
             "from the bridge's own port. Off unless given; keep it on a "
             "private address",
     .kind = Kind::checked,
     .check = check_listen},
#if VELMORA_TLS
    {.name = "tls-cert",
     .value_name = "PEM",
     .help = "Certificate chain (PEM) to serve `wss` with; with `--tls-key` "
             "the server speaks TLS only. SIGHUP reads both files again for "
             "new connections",
     .kind = Kind::text},
    {.name = "tls-key",
     .value_name = "PEM",
     .help = "Private key (PEM) of `--tls-cert`",
     .kind = Kind::text},
#endif
}};

constexpr cli::Command COMMAND = {
    .name = "velmora-wsbridge-server",
    .version = VERSION,
    .about =
        "WebSocket bridge for velmora-wsbridge shims: relays each "
        "connection's frames to and from an ACE server's UDP ports.",
    .options = OPTIONS,
};

}  // namespace

// Ends early in three ways: with what the parser returned (help, version or a usage error), with a
// rule that cannot be read, or with half a TLS pair. The last two are built by cli::invalid_value
// from the offending value, the option's row and a reason.
std::variant<Cli, cli::Exit> parse_cli(std::span<const std::string> args) {
  auto parsed = cli::parse(COMMAND, args);
  if (auto* ending = std::get_if<cli::Exit>(&parsed)) {
    return std::move(*ending);
  }
  const cli::Matches& found = std::get<cli::Matches>(parsed);
  // Every option but the rules, the proxies and the flag has a default, and
  // at least one rule is there.
  const auto values = found.values(allow);
  Cli out;
  out.listen = *found.text(listen);
  out.allow.assign(values.begin(), values.end());
  out.open_relay = found.given(open_relay);
  // A rule the server could not read would refuse to start it later on:
  // refused here, in command order, with the rule reader's reason.
  for (const std::string& value : out.allow) {
    // The parsed rule is dropped and only its text stays in the result; from_cli parses it again
    // with the same open_relay value, so both passes judge it by the same setting.
    auto rule = policy::parse_allow_rule(value, out.open_relay);
    if (!rule) {
      return cli::invalid_value(value, OPTIONS[allow], rule.error().message());
    }
  }
  out.path = *found.text(path);
  out.max_connections = *found.u32(max_connections);
  out.max_sessions_per_client = *found.u32(max_sessions_per_client);
  out.max_handshakes = *found.u32(max_handshakes);
  out.max_handshakes_per_ip = *found.u32(max_handshakes_per_ip);
  // No loop of checks as for the rules: check_network needs no other option, so it can sit in the
  // table.
  const auto proxies = found.values(trust_proxy);
  out.trust_proxy.assign(proxies.begin(), proxies.end());
  out.request_timeout = std::chrono::seconds(*found.u32(request_timeout));
  out.hello_timeout = std::chrono::seconds(*found.u32(hello_timeout));
  out.max_lookups = *found.u32(max_lookups);
  out.ping_interval = std::chrono::seconds(*found.u32(ping_interval));
  out.drain_seconds = std::chrono::seconds(*found.u32(drain_seconds));
  out.queue_memory_mib = *found.u32(queue_memory);
  out.max_queue_delay = std::chrono::milliseconds(*found.u32(max_queue_delay));
  // Without the option the field keeps its 0, which from_cli replaces by default_threads(). With
  // it, check_threads has already accepted the text, so thread_count has a number to give.
  if (const auto value = found.text(threads)) {
    out.threads = *thread_count(*value);
  }
  if (const auto value = found.text(metrics_listen)) {
    out.metrics_listen = *value;
  }
#if VELMORA_TLS
  // True when exactly one of the two was given. The error is pinned on that one: with only
  // --tls-key, the refused value is the key's path and the reason is "needs --tls-cert too".
  if (found.given(tls_cert) != found.given(tls_key)) {
    const Field given = found.given(tls_cert) ? tls_cert : tls_key;
    return cli::invalid_value(
        *found.text(given), OPTIONS[given],
        given == tls_cert ? "needs --tls-key too" : "needs --tls-cert too");
  }
  if (const auto value = found.text(tls_cert)) out.tls_cert = *value;
  if (const auto value = found.text(tls_key)) out.tls_key = *value;
#endif
  return out;
}

Cli parse_cli_or_exit(int argc, char** argv) {
  auto parsed = parse_cli(cli::arguments(argc, argv));
  if (auto* done = std::get_if<Cli>(&parsed)) return std::move(*done);
  // Must not return: nothing follows it to give the caller a Cli.
  cli::end_process(std::get<cli::Exit>(parsed));
}

// Splits the text into host and port, then reads each in turn; the first fault met decides the
// message. Both parts are views into `value`, so nothing is copied until an error quotes them. For
// "[::1]:8080" the closing bracket is found at 4, the host is the 3 characters from 1, "::1", and
// the port starts at 6.
Result<ip::tcp::endpoint> parse_listen(std::string_view value) {
  std::string_view host;
  std::string_view port;
  std::optional<ip::address> address;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) {
      return Error("missing ']' after the IPv6 address");
    }
    host = value.substr(1, close - 1);
    // substr may start right at the end of the text, where it gives an empty view, so "[::1]" with
    // nothing behind it gets this message instead of an exception.
    if (value.substr(close + 1, 1) != ":") {
      return Error("expected a port after the address, as in [::1]:8080");
    }
    port = value.substr(close + 2);
    address = net::parse_ip_literal(host);
    if (!address || !address->is_v6()) {
      return Error(text::cat("'", host, "' is not an IPv6 address"));
    }
  } else {
    // The last colon, so that an unbracketed "::1:8080" splits into "::1" and "8080" and the
    // colons left in the host bring up the advice on brackets. The first colon would leave an
    // empty host and a less helpful reason.
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos) {
      return Error("expected IP:PORT, as in 127.0.0.1:8080");
    }
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Error("an IPv6 address goes in brackets, as in [::1]:8080");
    }
    address = net::parse_ip_literal(host);
    if (!address) {
      return Error(text::cat("'", host, "' is not an IP address"));
    }
  }

  // Read as 64 bits so that a port too large for 16 is still reported by its number: 70000 gives
  // "port 70000 is not in 0..=65535".
  const auto number = cli::parse_i64(port);
  if (const auto* reason = std::get_if<std::string_view>(&number)) {
    return Error(text::cat("invalid port '", port, "': ", *reason));
  }
  const std::int64_t n = std::get<std::int64_t>(number);
  if (n < 0 || n > std::numeric_limits<std::uint16_t>::max()) {
    return Error(text::cat("port ", n, " is not in 0..=65535"));
  }
  return ip::tcp::endpoint(*address, static_cast<std::uint16_t>(n));
}

}  // namespace velmora_wsbridge::server
