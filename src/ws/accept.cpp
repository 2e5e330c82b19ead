#include "ws/accept.hpp"

#include "ws/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <utility>

namespace velmora_wsbridge::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using token = net::as_tuple_t<net::use_awaitable_t<>>;

net::awaitable<Result<Request>> read_request(net::ip::tcp::socket& socket,
                                             beast::flat_buffer& buffer) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_BYTES));
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, token{});
  if (ec) co_return ws_client_error(ec).context("read http request");
  co_return parser.release();
}

bool path_matches(std::string_view target, std::string_view path) {
  const std::string_view target_path = target.substr(0, target.find('?'));
  // Every byte of `path` is looked at whatever the target holds; the
  // target's length is the peer's own knowledge.
  unsigned difference = target_path.size() == path.size() ? 0u : 1u;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto theirs = static_cast<unsigned char>(
        i < target_path.size() ? target_path[i] : '\0');
    difference |= static_cast<unsigned>(theirs) ^
                  static_cast<unsigned char>(path[i]);
  }
  return difference == 0;
}

Route route(const Request& request, std::string_view path) {
  const beast::string_view target = request.target();
  if (!path_matches(std::string_view(target.data(), target.size()), path)) {
    return Route::not_found;
  }
  return websocket::is_upgrade(request) ? Route::upgrade
                                        : Route::upgrade_required;
}

net::awaitable<Result<void>> answer(net::ip::tcp::socket& socket,
                                    http::status status) {
  http::response<http::string_body> response(status, 11);
  response.set(http::field::connection, "close");
  response.set(http::field::content_type, "text/plain");
  if (status == http::status::upgrade_required) {
    // RFC 7231 §6.5.15: a 426 names the protocol to upgrade to.
    response.set(http::field::upgrade, "websocket");
    response.set(http::field::sec_websocket_version, "13");
  }
  const beast::string_view reason = http::obsolete_reason(status);
  response.body().assign(reason.data(), reason.size());
  response.body().push_back('\n');
  response.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket, response, token{});
  if (ec) co_return ws_client_error(ec).context("write http answer");
  // The peer sees the end of the answer; its own close then ends ours.
  boost::system::error_code ignored;
  socket.shutdown(net::socket_base::shutdown_send, ignored);
  co_return Result<void>();
}

void configure(ServerStream& ws,
               std::chrono::steady_clock::duration close_timeout,
               std::size_t message_max) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) {
        // Beast names itself and its version unless the field is there
        // already: the bridge gives its name alone.
        response.set(http::field::server, SERVER_NAME);
      }));
  // One WebSocket frame per message, as the shim sends them.
  ws.auto_fragment(false);
  ws.read_message_max(message_max);
  set_keep_alive(ws, std::chrono::seconds(0), close_timeout);
}

void set_keep_alive(ServerStream& ws, std::chrono::seconds interval,
                    std::chrono::steady_clock::duration close_timeout) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = close_timeout;
  if (interval.count() == 0) {
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
  } else {
    // Beast pings after half the idle time without a byte received and
    // drops the connection after the other half.
    timeout.idle_timeout = 2 * interval;
    timeout.keep_alive_pings = true;
  }
  ws.set_option(timeout);
}

net::awaitable<Result<void>> accept(ServerStream& ws, Request request) {
  auto [ec] = co_await ws.async_accept(request, token{});
  if (ec) co_return ws_client_error(ec).context("websocket upgrade");
  co_return Result<void>();
}

}  // namespace velmora_wsbridge::ws
