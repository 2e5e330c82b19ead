/*
 * Builds the running configuration from the parsed command line, and works out how many event
 * loops to run when no number was given. from_cli parses the text values again and stops at the
 * first bad one, with the option's name in the error. The thread default is the smaller of the
 * CPUs open to the process and the tightest cgroup limit found. exposure_warning stands apart: it
 * inspects a finished Config and only gives text.
 */
#include "server/config.hpp"

#include "net/endpoint_text.hpp"
#include "base/text.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace velmora_wsbridge::server {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks about the calling thread. A failed call, or an empty set, counts as one CPU, so the
  // result is at least 1.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

namespace {

// One cpu.max: "QUOTA PERIOD" or "max PERIOD"; the CPUs the quota gives.
std::optional<std::size_t> cpu_max_limit(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string quota;
  std::string period;
  // A file that cannot be opened or has fewer than two fields fails the read and counts as no
  // limit, as "max" does.
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  const auto q = text::whole_decimal(quota);
  const auto p = text::whole_decimal(period);
  if (!q || !p || *p == 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2, and a quota under one period still
  // gives 1.
  return std::max<std::uint64_t>(1, (*q + *p - 1) / *p);
}

// The cgroup v2 path in /proc/self/cgroup's text ("0::/system.slice/x"),
// relative; nothing without one, or when it lies outside the namespace's
// view ("/../x").
std::optional<std::filesystem::path> own_cgroup(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.starts_with("0::/")) continue;
    // Drops the leading slash as well, since an absolute path would replace the root it is joined
    // to in cgroup_cpu_limit.
    const std::filesystem::path path(line.substr(4));
    if (std::ranges::find(path, "..") != path.end()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root,
                                            std::string_view proc_self_cgroup) {
  const auto own = own_cgroup(proc_self_cgroup);
  if (!own) return cpu_max_limit(root / "cpu.max");
  std::optional<std::size_t> limit;
  std::filesystem::path at = *own;
  // Reads the process's own group, then each parent, the root last, as a limit on a parent binds
  // its children too: for "system.slice/x" with 4 there and 2 on system.slice, the result is 2.
  // The root is reached when `at` is empty, so the test for the end comes after the read.
  for (;;) {
    if (const auto here = cpu_max_limit(root / at / "cpu.max")) {
      limit = std::min(limit.value_or(*here), *here);
    }
    if (at.empty()) break;
    at = at.has_parent_path() ? at.parent_path() : std::filesystem::path();
  }
  return limit;
}

std::size_t default_threads() {
  const std::size_t cpus = usable_cpus();
  std::ifstream in("/proc/self/cgroup");
  const std::string text{std::istreambuf_iterator<char>(in),
                         std::istreambuf_iterator<char>()};
  // If /proc/self/cgroup could not be read the text is empty, own_cgroup finds no line in it, and
  // only the root's cpu.max is tried.
  const auto limit = cgroup_cpu_limit("/sys/fs/cgroup", text);
  return limit ? std::min(cpus, *limit) : cpus;
}

std::optional<std::string> exposure_warning(const Config& config) {
  if (config.path != "/" || config.listen.address().is_loopback()) {
    return std::nullopt;
  }
  return text::cat("--path / upgrades every request path on ",
                   net::endpoint_text(config.listen),
                   ", beyond loopback: anyone who finds the port can relay "
                   "through the bridge; give --path a long random path (",
                   MAKE_A_PATH, ")");
}

Result<Config> Config::from_cli(Cli cli) {
  Config config;
  auto listen = parse_listen(cli.listen);
  if (!listen) {
    return Error(text::cat("--listen '", cli.listen, "': ",
                           listen.error().message()));
  }
  config.listen = *listen;
  for (const std::string& text : cli.allow) {
    auto rule = policy::parse_allow_rule(text, cli.open_relay);
    if (!rule) {
      return Error(
          text::cat("--allow '", text, "': ", rule.error().message()));
    }
    config.allow.push_back(std::move(*rule));
  }
  if (config.allow.empty()) return Error("--allow: at least one rule is needed");
  config.open_relay = cli.open_relay;
  config.path = std::move(cli.path);
  for (const std::string& text : cli.trust_proxy) {
    auto network = policy::parse_network(text);
    if (!network) {
      return Error(
          text::cat("--trust-proxy '", text, "': ", network.error().message()));
    }
    config.trusted_proxies.push_back(*network);
  }
  config.max_connections = cli.max_connections;
  config.max_sessions_per_client = cli.max_sessions_per_client;
  config.max_handshakes = cli.max_handshakes;
  config.max_handshakes_per_ip = cli.max_handshakes_per_ip;
  config.request_timeout = cli.request_timeout;
  config.hello_timeout = cli.hello_timeout;
  config.max_lookups = cli.max_lookups;
  config.ping_interval = cli.ping_interval;
  config.drain_seconds = cli.drain_seconds;
  // Widened before the product: 4096 MiB is 2^32 bytes, which 32 bits cannot hold.
  config.queue_memory_bytes = std::size_t{cli.queue_memory_mib} * MIB;
  config.max_queue_delay = cli.max_queue_delay;
  config.threads = cli.threads != 0 ? cli.threads : default_threads();
  if (!cli.metrics_listen.empty()) {
    auto metrics = parse_listen(cli.metrics_listen);
    if (!metrics) {
      return Error(text::cat("--metrics-listen '", cli.metrics_listen, "': ",
                             metrics.error().message()));
    }
    config.metrics_listen = *metrics;
  }
  config.tls_cert = std::move(cli.tls_cert);
  config.tls_key = std::move(cli.tls_key);
  return config;
}

}  // namespace velmora_wsbridge::server
