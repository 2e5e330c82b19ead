/*
 * Turns error codes into the chained errors the rest of the bridge reports, choosing the prefix by
 * the category of the code, not by its value.
 */
#include "ws/errors.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace velmora_wsbridge::ws {

Error ws_client_error(const boost::system::error_code& ec) {
  const auto& category = ec.category();
  // Any enumerator would do here: `closed` serves only to reach the category that all of Beast's
  // WebSocket errors share.
  if (category == boost::beast::websocket::make_error_code(
                      boost::beast::websocket::error::closed)
                      .category()) {
    return Error("WebSocket protocol error: " + ec.message());
  }
  if (category == boost::beast::http::make_error_code(
                      boost::beast::http::error::end_of_stream)
                      .category()) {
    return Error("HTTP error: " + ec.message());
  }
  return Error::with_causes("IO error: " + ec.message(), {ec.message()});
}

Error truncated_message_error(const boost::system::error_code& ec) {
  return Error::with_causes(
      "IO error: the stream ended in the middle of a message", {ec.message()});
}

}  // namespace velmora_wsbridge::ws
