// The server side of the WebSocket opening handshake on plain TCP.
//
// read_request reads one HTTP/1.1 request head, at most
// MAX_REQUEST_HEAD_BYTES long and with no body; route says what the bridge
// makes of it; answer writes the short HTTP refusals (404, 426, 503) and ends
// the sending side; accept upgrades with the bridge's stream settings.
//
// The request target may hold a secret (the upgrade path works as a shared
// secret), so nothing here logs, and the errors never quote the request.
// Errors are chains: context ("read http request", "write http answer",
// "websocket upgrade") over the library's own text.
#pragma once

#include "error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace velmora_wsbridge::ws {

using ServerStream =
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using Request = boost::beast::http::request<boost::beast::http::empty_body>;

// The Server field of the upgrade's answers (Beast would name itself and
// its version): the program's name, no version.
inline constexpr std::string_view SERVER_NAME = "velmora-wsbridge-server";

// The longest request head (request line and fields) read.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8 * 1024;

// Reads one request head into `buffer`; a body ("unexpected body"), a head
// over the limit or a malformed one fails. Takes as long as the peer does:
// the caller bounds it.
[[nodiscard]] boost::asio::awaitable<Result<Request>> read_request(
    boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer);

enum class Route {
  upgrade,           // a WebSocket upgrade on the path
  not_found,         // another path: 404
  upgrade_required,  // the path, but no WebSocket upgrade: 426
};

// What the request asks for. Only the target's path counts (the part before
// any '?'), compared with `path` byte for byte.
[[nodiscard]] Route route(const Request& request, std::string_view path);

// Whether the target's path is `path`, in a time that depends on the lengths
// alone, never on where the first difference lies: a long path may be a
// secret.
[[nodiscard]] bool path_matches(std::string_view target, std::string_view path);

// Writes a refusal with `status` (404, 426 with "Upgrade: websocket", 503;
// always "Connection: close", a one-line text body, no Server field) and
// shuts the sending side down, so that the peer reads the answer whole.
[[nodiscard]] boost::asio::awaitable<Result<void>> answer(
    boost::asio::ip::tcp::socket& socket, boost::beast::http::status status);

// The stream's settings for its whole life: SERVER_NAME as the Server field
// of the 101 answer (and of Beast's own 400 and 426), one WebSocket frame per message, the closing handshake (and the
// upgrade itself) bounded by `close_timeout`, no idle limit yet, messages of
// at most `message_max` bytes.
void configure(ServerStream& ws, std::chrono::steady_clock::duration close_timeout,
               std::size_t message_max);

// Pings after `interval` of silence and a drop after a second one, or no
// idle limit when `interval` is zero; the closing handshake stays bounded by
// `close_timeout`.
void set_keep_alive(ServerStream& ws, std::chrono::seconds interval,
                    std::chrono::steady_clock::duration close_timeout);

// Completes the upgrade that `request` asks for (configure first). Beast
// answers a malformed upgrade itself (400, or 426 for another WebSocket
// version) and fails.
[[nodiscard]] boost::asio::awaitable<Result<void>> accept(ServerStream& ws,
                                                          Request request);

}  // namespace velmora_wsbridge::ws
