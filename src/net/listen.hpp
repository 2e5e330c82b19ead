// Opens `acceptor` listening on `at`, as both of the bridge's listeners do:
// a restarted bridge takes its port back while old connections linger in
// TIME_WAIT; a port another socket listens on stays refused.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace velmora_wsbridge::net {

template <class Acceptor>
[[nodiscard]] boost::system::error_code listen(
    Acceptor& acceptor, const boost::asio::ip::tcp::endpoint& at) {
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) {
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(at, ec);
  if (!ec) {
    acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

}  // namespace velmora_wsbridge::net
