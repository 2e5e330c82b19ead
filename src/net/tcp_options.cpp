/*
 * Sets send-side socket options and folds their results into one bool.
 */
#include "net/tcp_options.hpp"

namespace velmora_wsbridge::net {

bool bound_send_queue(int fd, int send_buffer) {
  const int low_water = UNSENT_LOW_WATER_BYTES;
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water,
                         sizeof low_water) == 0;
  if (send_buffer > 0) {
    // The call stands before `ok`, so an earlier failure does not skip it.
    ok = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer,
                      sizeof send_buffer) == 0 &&
         ok;
  }
  return ok;
}

}  // namespace velmora_wsbridge::net
