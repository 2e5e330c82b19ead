#include "ws/dial.hpp"

#include "base/text.hpp"
#include "net/tcp_options.hpp"
#include "ws/socket_deadline.hpp"
#include "ws/transport_io.hpp"
#if VELMORA_TLS
#include "ws/tls.hpp"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

namespace velmora_wsbridge::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using token = asio::as_tuple_t<asio::use_awaitable_t<>>;

namespace {

// How much one read of the opening answer takes at most.
constexpr std::size_t RESPONSE_READ_BYTES = 4096;

#if VELMORA_TLS
// The TLS handshake on a new connection to the bridge, checking its
// certificate for the URL's host.
asio::awaitable<Result<std::unique_ptr<Transport>>> secure(
    tcp::socket& socket, const BridgeRequest& request, Transport& inner) {
  auto context = tls_client_context();
  if (!context) co_return std::move(context).error();
  auto made = TlsTransport::client(*context, request.host, request.host_is_ip,
                                   inner);
  if (!made) co_return std::move(made).error();
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  if (co_await tls_handshake(**made, socket)) {
    co_return (*made)->handshake_error();
  }
  co_return std::unique_ptr<Transport>(std::move(*made));
}
#endif

namespace http = beast::http;

// The checks of a 101 answer after its status, in the WebSocket client's
// order and with its codes: version 1.1, "Connection: upgrade", "Upgrade:
// websocket", and the accept key that belongs to `key`.
boost::system::error_code check_upgrade_answer(
    const http::response<http::string_body>& response,
    const websocket::detail::sec_ws_key_type& key) {
  using websocket::error;
  if (response.version() != 11) return error::bad_http_version;
  auto connection = response.find(http::field::connection);
  if (connection == response.end()) return error::no_connection;
  if (!http::token_list{connection->value()}.exists("upgrade")) {
    return error::no_connection_upgrade;
  }
  auto upgrade = response.find(http::field::upgrade);
  if (upgrade == response.end()) return error::no_upgrade;
  if (!http::token_list{upgrade->value()}.exists("websocket")) {
    return error::no_upgrade_websocket;
  }
  auto accept = response.find(http::field::sec_websocket_accept);
  if (accept == response.end()) return error::no_sec_accept;
  websocket::detail::sec_ws_accept_type expected;
  websocket::detail::make_sec_ws_accept(
      expected, std::string_view(key.data(), key.size()));
  if (std::string_view(expected.data(), expected.size()) != accept->value()) {
    return error::bad_sec_accept;
  }
  return {};
}

// What an answer other than 101 to the upgrade tells the player.
std::string refusal_meaning(http::status status, std::string_view target) {
  switch (status) {
    case http::status::not_found:
      return text::cat("the bridge does not know the path ",
                       text::escape_controls(target.substr(0, target.find('?'))),
                       ": check the path in the bridge URL");
    case http::status::service_unavailable:
      return "the bridge is full or shutting down: try again later";
    case http::status::too_many_requests:
      return "the bridge allows no more connections from this address: close "
             "other sessions or try again later";
    default:
      return "the URL does not lead to a WebSocket bridge, or a proxy in "
             "between does not pass WebSocket upgrades";
  }
}

// Opens a TCP connection to the first of `endpoints` that accepts, in order;
// with none accepting, the last failure. Each socket notices a dead path on
// its own before it connects (the user timeout bounds the connect too).
template <class Endpoints>
asio::awaitable<Result<tcp::socket>> connect_any(const Endpoints& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last = asio::error::host_not_found;
  bool tried = false;
  for (const auto& entry : endpoints) {
    tried = true;
    tcp::endpoint endpoint = entry;
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) {
      // Best effort: a socket that refuses them still connects.
      (void)net::set_user_timeout(socket.native_handle(), UNACKNOWLEDGED_LIMIT);
      (void)net::set_keepalive(socket.native_handle(), KEEPALIVE_IDLE,
                          KEEPALIVE_INTERVAL, KEEPALIVE_PROBES);
      std::tie(ec) = co_await socket.async_connect(endpoint, token{});
    }
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  if (!tried) {
    co_return Error::with_causes("IO error: could not resolve to any address",
                                 {"could not resolve to any address"});
  }
  co_return ws_client_error(last);
}

// The bridge's answer to the upgrade request, and the bytes that came
// behind it (the first of the frames).
struct UpgradeAnswer {
  std::vector<std::uint8_t> input;
  std::size_t behind_begin = 0;
  std::size_t behind_end = 0;
};

// Sends the upgrade request for `request` and reads the answer, through
// `link`.
asio::awaitable<Result<UpgradeAnswer>> exchange_upgrade(
    Transport& link, tcp::socket& socket, const BridgeRequest& request) {
  // The opening request, exactly these fields: the shim adds nothing of its
  // own, not even a User-Agent.
  websocket::detail::sec_ws_key_type key;
  websocket::detail::make_sec_ws_key(key);
  http::request<http::empty_body> upgrade;
  upgrade.target(request.target);
  upgrade.version(11);
  upgrade.method(http::verb::get);
  upgrade.set(http::field::host, request.host_header);
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::connection, "upgrade");
  upgrade.set(http::field::sec_websocket_key,
              std::string_view(key.data(), key.size()));
  upgrade.set(http::field::sec_websocket_version, "13");
  std::ostringstream request_text;
  request_text << upgrade;
  if (const auto write_ec =
          co_await write_all(link, socket, request_text.str());
      write_ec) {
    co_return ws_client_error(write_ec);
  }

  // The answer, parsed as it comes; what lies behind its end stays in
  // `input` for the frames.
  http::response_parser<http::string_body> parser;
  std::vector<std::uint8_t> input(RESPONSE_READ_BYTES);
  std::size_t parsed = 0;  // bytes of input the parser has taken
  std::size_t held = 0;    // bytes of input read
  while (!parser.is_done()) {
    if (parsed < held) {
      boost::system::error_code parse_ec;
      const std::size_t n =
          parser.put(asio::buffer(input.data() + parsed, held - parsed),
                     parse_ec);
      parsed += n;
      if (parse_ec && parse_ec != http::error::need_more) {
        co_return ws_client_error(parse_ec);
      }
      if (n > 0 && !parse_ec) continue;
    }
    // More is needed: keep what the parser has not taken, and read behind
    // it.
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(parsed),
              input.begin() + static_cast<std::ptrdiff_t>(held), input.begin());
    held -= parsed;
    parsed = 0;
    if (input.size() - held < RESPONSE_READ_BYTES) {
      input.resize(held + RESPONSE_READ_BYTES);
    }
    const IoResult got =
        co_await read_some(link, socket, std::span(input).subspan(held));
    if (got.error == asio::error::eof) {
      // The stream ended: an answer that ends with the stream is whole,
      // anything else is cut short.
      if (!parser.got_some()) co_return ws_client_error(http::error::end_of_stream);
      boost::system::error_code eof_ec;
      parser.put_eof(eof_ec);
      if (eof_ec) co_return ws_client_error(eof_ec);
      break;
    }
    if (got.error) co_return ws_client_error(got.error);
    held += got.bytes;
  }
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols) {
    // The reason phrase is the peer's text.
    co_return Error::with_causes(
        text::cat("HTTP error: ", response.result_int(), " ",
                  text::escape_controls(response.reason())),
        {refusal_meaning(response.result(), request.target)});
  }
  if (auto ec = check_upgrade_answer(response, key); ec) {
    co_return ws_client_error(ec);
  }
  // The request offered no extension and no subprotocol: an answer that
  // names one fails the connection (RFC 6455, section 4.1).
  if (auto it = response.find(http::field::sec_websocket_extensions);
      it != response.end()) {
    co_return Error(text::cat(
        "WebSocket protocol error: The WebSocket handshake response names an "
        "extension that was not offered: ",
        text::escape_controls(it->value())));
  }
  if (auto it = response.find(http::field::sec_websocket_protocol);
      it != response.end()) {
    co_return Error(text::cat(
        "WebSocket protocol error: The WebSocket handshake response names a "
        "subprotocol that was not offered: ",
        text::escape_controls(it->value())));
  }
  co_return UpgradeAnswer{std::move(input), parsed, held};
}

// What a peer that accepted the connection and then went silent during
// `step` gives.
Error no_answer(std::string_view step) {
  return Error(text::cat("the bridge did not answer ", step, " within ",
                         OPENING_HANDSHAKE_LIMIT.count(),
                         " s: check that the URL's host and port lead to a "
                         "bridge"));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Client>>> dial_bridge(
    BridgeRequest request, Transport& transport) {
  auto ex = co_await asio::this_coro::executor;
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
    auto address = asio::ip::make_address(request.host, parse_ec);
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

  // "ws" and "wss" go on (wss where TLS is built in); no other scheme
  // speaks WebSocket. A connection that cannot go on is closed again.
  if (request.scheme != BridgeScheme::ws) {
#if VELMORA_TLS
    const bool goes_on = request.scheme == BridgeScheme::wss;
#else
    const bool goes_on = false;
#endif
    if (!goes_on) {
      boost::system::error_code ignored;
      connected->close(ignored);
      co_return url_error(request.scheme == BridgeScheme::wss
                              ? "TLS support not compiled in"
                              : "URL scheme not supported");
    }
  }

  // Real-time traffic: a frame must leave at once, not wait for the
  // acknowledgement of the previous one (Nagle's algorithm).
#if !defined(VELMORA_TCP_NODELAY) || VELMORA_TCP_NODELAY
  {
    boost::system::error_code ignored;
    connected->set_option(tcp::no_delay(true), ignored);
  }
#endif

  // A peer that accepts the connection and never answers (the wrong port,
  // a proxy or a portal that holds it) ends the dial in time; a slow
  // bridge still has ample time.
  std::unique_ptr<Transport> tls;
  Transport* link = &transport;
  Result<UpgradeAnswer> answer = Error("not upgraded");
  {
    SocketDeadline deadline(*connected, OPENING_HANDSHAKE_LIMIT);
#if VELMORA_TLS
    if (request.scheme == BridgeScheme::wss) {
      auto secured = co_await secure(*connected, request, transport);
      if (!secured) {
        if (deadline.expired()) {
          co_return no_answer("the TLS handshake")
              .context("TLS handshake failed");
        }
        co_return std::move(secured).error();
      }
      tls = std::move(*secured);
      link = tls.get();
    }
#endif
    answer = co_await exchange_upgrade(*link, *connected, request);
    if (!answer && deadline.expired()) {
      answer = no_answer("the WebSocket upgrade request");
    }
  }
  if (!answer) co_return std::move(answer).error();

  // Whatever came behind the answer is the first of the frames.
  const std::span<const std::uint8_t> behind =
      std::span<const std::uint8_t>(answer->input)
          .subspan(answer->behind_begin,
                   answer->behind_end - answer->behind_begin);
  if (tls) {
    co_return std::make_unique<Client>(std::move(*connected), behind,
                                       std::move(tls));
  }
  co_return std::make_unique<Client>(std::move(*connected), behind, transport);
}

}  // namespace velmora_wsbridge::ws
