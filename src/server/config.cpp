#include "server/config.hpp"

#include "text.hpp"

#include <sched.h>

#include <utility>

namespace velmora_wsbridge::server {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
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
  config.queue_memory_bytes = std::size_t{cli.queue_memory_mib} * MIB;
  config.max_queue_delay = cli.max_queue_delay;
  config.threads = cli.threads != 0 ? cli.threads : usable_cpus();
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
