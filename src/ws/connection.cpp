#include "ws/connection.hpp"

#include <boost/beast/websocket/error.hpp>

namespace velmora_wsbridge::ws {

namespace websocket = boost::beast::websocket;

CloseCode close_code_for(const boost::system::error_code& ec) {
  if (ec == websocket::error::message_too_big) return CloseCode::too_big;
  if (ec == websocket::error::bad_frame_payload) return CloseCode::bad_payload;
  return CloseCode::protocol_error;
}

}  // namespace velmora_wsbridge::ws
