#include "server/config.hpp"

#include "text.hpp"

#include <utility>

namespace velmora_wsbridge::server {

Result<Config> Config::from_cli(Cli cli) {
  Config config;
  auto listen = parse_listen(cli.listen);
  if (!listen) {
    return Error(text::cat("--listen '", cli.listen, "': ",
                           listen.error().message()));
  }
  config.listen = *listen;
  for (const std::string& text : cli.allow) {
    auto rule = parse_allow_rule(text);
    if (!rule) {
      return Error(
          text::cat("--allow '", text, "': ", rule.error().message()));
    }
    config.allow.push_back(std::move(*rule));
  }
  if (config.allow.empty()) return Error("--allow: at least one rule is needed");
  config.path = std::move(cli.path);
  config.max_connections = cli.max_connections;
  config.hello_timeout = cli.hello_timeout;
  config.ping_interval = cli.ping_interval;
  return config;
}

}  // namespace velmora_wsbridge::server
