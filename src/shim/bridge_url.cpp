#include "shim/bridge_url.hpp"

#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <utility>

namespace velmora_wsbridge::shim {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using token = net::as_tuple_t<net::use_awaitable_t<>>;

namespace {

Error url_error(std::string_view what) {
  return Error(text::cat("URL error: ", what));
}

}  // namespace

Result<BridgeRequest> parse_bridge_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return url_error(parsed.error().message());
  const urls::url_view url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) {
    return url_error("empty host");
  }

  BridgeRequest request;
  switch (url.scheme_id()) {
    case urls::scheme::ws:
      request.scheme = BridgeScheme::ws;
      request.port = 80;
      break;
    case urls::scheme::wss:
      request.scheme = BridgeScheme::wss;
      request.port = 443;
      break;
    default:
      request.scheme = BridgeScheme::other;
      break;
  }
  const std::string_view port_text = url.port();
  if (!port_text.empty()) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(),
                                     port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size()) {
      return url_error("invalid port number");
    }
    request.port = port;
  }

  switch (url.host_type()) {
    case urls::host_type::ipv4:
      request.host = url.host_address();
      request.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      request.host = url.host_ipv6_address().to_string();
      request.host_is_ip = true;
      break;
    default:
      request.host = url.host();  // percent-decoded name
      break;
  }
  request.host_header = url.encoded_host_and_port();
  request.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    request.target.push_back('?');
    request.target.append(url.encoded_query());
  }
  return request;
}

namespace {

// Opens a TCP connection to the first of `endpoints` that accepts, in order;
// with none accepting, the last failure.
template <class Endpoints>
net::awaitable<Result<tcp::socket>> connect_any(const Endpoints& endpoints) {
  auto ex = co_await net::this_coro::executor;
  boost::system::error_code last = net::error::host_not_found;
  bool tried = false;
  for (const auto& entry : endpoints) {
    tried = true;
    tcp::endpoint endpoint = entry;
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, token{});
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  if (!tried) {
    co_return Error::with_causes("IO error: could not resolve to any address",
                                 {"could not resolve to any address"});
  }
  co_return ws_client_error(last);
}

}  // namespace

net::awaitable<Result<std::unique_ptr<WsStream>>> dial_bridge(
    BridgeRequest request) {
  auto ex = co_await net::this_coro::executor;
  if (!request.port) {
    // Not WebSocket, and no port to open a connection to.
    co_return url_error("URL scheme not supported");
  }
  const std::uint16_t port = *request.port;

  // An IP literal is used as it stands; a name is looked up off this thread
  // (the resolver runs the system lookup on a thread of its own).
  Result<tcp::socket> connected = Error("not connected");
  if (request.host_is_ip) {
    boost::system::error_code parse_ec;
    auto address = net::ip::make_address(request.host, parse_ec);
    if (parse_ec) co_return url_error(parse_ec.message());
    const std::array<tcp::endpoint, 1> endpoints{
        tcp::endpoint(address, port)};
    connected = co_await connect_any(endpoints);
  } else {
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    auto [ec, results] =
        co_await resolver.async_resolve(request.host, service, token{});
    if (ec) co_return ws_client_error(ec);
    connected = co_await connect_any(results);
  }
  if (!connected) co_return std::move(connected).error();

  // Only "ws" can go on: there is no TLS here, and no other scheme speaks
  // WebSocket. The connection that was opened is closed again.
  if (request.scheme != BridgeScheme::ws) {
    boost::system::error_code ignored;
    connected->close(ignored);
    co_return url_error(request.scheme == BridgeScheme::wss
                            ? "TLS support not compiled in"
                            : "URL scheme not supported");
  }

  // Real-time traffic: a frame must leave at once, not wait for the
  // acknowledgement of the previous one (Nagle's algorithm).
#if !defined(VELMORA_TCP_NODELAY) || VELMORA_TCP_NODELAY
  {
    boost::system::error_code ignored;
    connected->set_option(tcp::no_delay(true), ignored);
  }
#endif

  auto ws = std::make_unique<WsStream>(std::move(*connected));
  // The shim adds nothing to the upgrade request, not even a User-Agent.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // One relay frame, one WebSocket frame, one write: a frame is at most
  // 4098 bytes, and a client frame header at most 14.
  ws->auto_fragment(false);
  ws->write_buffer_bytes(8192);

  websocket::response_type response;
  auto [ec] = co_await ws->async_handshake(response, request.host_header,
                                           request.target, token{});
  if (ec == websocket::error::upgrade_declined && response.result_int() != 0) {
    co_return Error(text::cat("HTTP error: ", response.result_int(), " ",
                              response.reason()));
  }
  if (ec) co_return ws_client_error(ec);
  co_return std::move(ws);
}

std::string redact_bridge(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const auto authority_begin = scheme_end + 3;
  auto authority_end = text.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  const auto authority =
      text.substr(authority_begin, authority_end - authority_begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, authority_begin + colon + 1));
  out.append("***");
  out.append(text.substr(authority_begin + at));
  return out;
}

}  // namespace velmora_wsbridge::shim
