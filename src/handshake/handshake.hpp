// The bridge handshake: one ClientHello out as a text message, one
// ServerHello back, on the whole (not yet split) connection.
//
// Gives success when the bridge accepts (after logging "bridge resolved …"),
// otherwise an error chain whose outermost message names the failing step.
#pragma once

#include "error.hpp"
#include "shim/config.hpp"
#include "ws_stream.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora_wsbridge::handshake {

[[nodiscard]] boost::asio::awaitable<Result<void>> perform_handshake(
    WsStream& ws, const shim::Config& config);

}  // namespace velmora_wsbridge::handshake
