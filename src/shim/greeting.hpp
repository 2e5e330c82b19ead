// The hello exchange: one ClientHello out as a text message, the bridge's
// ServerHello back, on the whole (not yet split) connection.
//
// Gives the reply as read, whether it accepts or refuses: the driver decides
// what to make of it. Fails with an error chain whose outermost message names
// the failing step: "serialize client hello", "send handshake", "read
// handshake reply", "ws closed before handshake reply", "handshake reply was
// not text: …", "parse handshake reply". Both waits together have
// ws::HELLO_LIMIT: a bridge that takes the connection and never answers ends
// the step under way ("send handshake", "read handshake reply") with a cause
// that says so.
#pragma once

#include "base/error.hpp"
#include "handshake/hello.hpp"
#include "ws/client.hpp"
#include "ws/dial.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora_wsbridge::shim {

[[nodiscard]] boost::asio::awaitable<Result<handshake::ServerHello>>
perform_handshake(ws::Client& ws, handshake::ClientHello hello);

}  // namespace velmora_wsbridge::shim
