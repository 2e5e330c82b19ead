// Socket addresses in their usual text form: "1.2.3.4:5", "[::1]:5".
#pragma once

#include "base/text.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace velmora_wsbridge::net {

// Joins address and port of any endpoint type that offers both, such as TCP's or UDP's.
template <class Endpoint>
[[nodiscard]] std::string endpoint_text(const Endpoint& endpoint) {
  const boost::asio::ip::address address = endpoint.address();
  const std::uint16_t port = endpoint.port();
  // Brackets keep the port's colon apart from those inside an IPv6 address.
  if (address.is_v6()) return text::cat('[', address.to_string(), "]:", port);
  return text::cat(address.to_string(), ':', port);
}

}  // namespace velmora_wsbridge::net
