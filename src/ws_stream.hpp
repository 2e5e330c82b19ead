// The bridge connection's type and the WebSocket client's errors as chains.
#pragma once

#include "error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

namespace velmora_wsbridge {

// Plain TCP; the shim speaks "ws" only.
using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// The WebSocket client's error as a chain: a protocol or HTTP failure is one
// message ("WebSocket protocol error: …", "HTTP error: …"); an input/output
// failure is "IO error: …" over the system's own text.
[[nodiscard]] Error ws_client_error(const boost::system::error_code& ec);

// The system's error text, for a socket operation's cause.
[[nodiscard]] Error system_error(const boost::system::error_code& ec);

}  // namespace velmora_wsbridge
