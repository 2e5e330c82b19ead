// The connection driver: binds the two UDP sockets, dials and greets the
// bridge, then runs both relay halves until the first one ends. Its outcome
// is the process's: success (the bridge closed normally) or an error chain.
#pragma once

#include "base/error.hpp"
#include "shim/config.hpp"
#include "shim/log_target.hpp"
#include "ws/client.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora_wsbridge::shim {

[[nodiscard]] boost::asio::awaitable<Result<void>> run(Config config);

// The greeting step of `run`: sends the ClientHello that `config` describes
// and acts on the reply. Success when the bridge accepts (after logging
// "bridge resolved …"); "bridge rejected handshake: {}" when it refuses;
// otherwise the exchange's own error.
[[nodiscard]] boost::asio::awaitable<Result<void>> greet_bridge(
    ws::Client& ws, const Config& config);

}  // namespace velmora_wsbridge::shim
