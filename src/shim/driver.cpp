#include "shim/driver.hpp"

#include "base/log.hpp"
#include "net/endpoint_text.hpp"
#include "shim/greeting.hpp"
#include "shim/relay.hpp"
#include "base/text.hpp"
#include "datagram/udp.hpp"
#include "ws/bridge_url.hpp"
#include "ws/dial.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace velmora_wsbridge::shim {

namespace asio = boost::asio;
using log::Level;
using ws::dial_bridge;
using ws::parse_bridge_url;
using ws::redact_bridge;

namespace {

// Opens `socket` for `address`'s family and binds it there, non-blocking,
// with the system's default buffers (no address reuse: a port in use is an
// error).
Result<void> bind_udp(UdpSocket& socket, const UdpEndpoint& address,
                      const char* what) {
  auto opened = datagram::open(socket, datagram::Setup{address});
  if (!opened) {
    return system_error(opened.error())
        .context(text::cat("bind ", what, " udp socket on ",
                           net::endpoint_text(address)));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<void>> run(Config config) {
  auto ex = co_await asio::this_coro::executor;
  const UdpEndpoint login_address(config.listen_ip, config.listen_login_port);
  const UdpEndpoint world_address(config.listen_ip, config.listen_world_port);

  auto login = std::make_shared<UdpSocket>(ex);
  if (auto bound = bind_udp(*login, login_address, "login"); !bound) {
    co_return std::move(bound).error();
  }
  auto world = std::make_shared<UdpSocket>(ex);
  if (auto bound = bind_udp(*world, world_address, "world"); !bound) {
    co_return std::move(bound).error();
  }

  // The bridge address as shown in log lines and reports: as configured,
  // but never with a password in it.
  const std::string shown_bridge = redact_bridge(config.bridge);
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET,
               text::cat("listening udp ", net::endpoint_text(login_address),
                         " (login) / ", net::endpoint_text(world_address),
                         " (world); tagging ws frames as ace login=",
                         config.ace_login_port, ", world=", config.ace_world_port,
                         "; dialing ", shown_bridge));
  }

  auto request = parse_bridge_url(config.bridge);
  if (!request) {
    co_return std::move(request).error().context("invalid bridge url: " +
                                                 shown_bridge);
  }

  // (Coroutine calls that take objects by value are made in statements of
  // their own: g++ 12 destroys such temporaries twice next to a co_await.)
  auto dialing = dial_bridge(std::move(*request),
                             config.transport != nullptr
                                 ? *config.transport
                                 : ws::plain_transport());
  auto ws = co_await std::move(dialing);
  if (!ws) {
    co_return std::move(ws).error().context("connect ws bridge " + shown_bridge);
  }
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET, "ws connected to " + shown_bridge);
  }

  auto greeted = co_await greet_bridge(**ws, config);
  if (!greeted) co_return std::move(greeted).error();

  auto relaying = run_with_sockets(std::move(*ws), std::move(config),
                                   std::move(login), std::move(world));
  co_return co_await std::move(relaying);
}

asio::awaitable<Result<void>> greet_bridge(ws::Client& ws,
                                          const Config& config) {
  handshake::ClientHello hello{1, config.upstream_host, config.ace_login_port,
                               config.ace_world_port};
  auto exchanging = perform_handshake(ws, std::move(hello));
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return std::move(reply).error();
  if (!reply->ok) {
    // The bridge's own text, never written raw to the user's terminal.
    co_return Error("bridge rejected handshake: " +
                    text::escape_controls(reply->error.value_or(std::string())));
  }
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET,
               text::cat("bridge resolved ", config.upstream_host, " → ",
                         text::escape_controls(reply->ip.value_or(std::string())),
                         " (login=", reply->login_port.value_or(0),
                         ", world=", reply->world_port.value_or(0), ")"));
  }
  co_return Result<void>();
}

}  // namespace velmora_wsbridge::shim
