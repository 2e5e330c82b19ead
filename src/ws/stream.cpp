#include "ws/stream.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velmora_wsbridge::ws {

bool bound_send_queue(int fd, int send_buffer) {
  const int low_water = UNSENT_LOW_WATER_BYTES;
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water,
                         sizeof low_water) == 0;
  if (send_buffer > 0) {
    ok = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer,
                      sizeof send_buffer) == 0 &&
         ok;
  }
  return ok;
}

Error ws_client_error(const boost::system::error_code& ec) {
  const auto& category = ec.category();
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
