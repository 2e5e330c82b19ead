// Socket addresses in their usual text form: "1.2.3.4:5", "[::1]:5".
#pragma once

#include "text.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace velmora_wsbridge::shim {

// Appends after whatever `out` already holds, so an address can be added to a longer text.
inline void append_endpoint(std::string& out,
                            const boost::asio::ip::address& address,
                            std::uint16_t port) {
  // An IPv6 address contains colons itself: without the brackets, `::1` with port 5 would become
  // `::1:5`, which reads as another address.
  if (address.is_v6()) {
    out.push_back('[');
    out.append(address.to_string());
    out.push_back(']');
  } else {
    out.append(address.to_string());
  }
  out.push_back(':');
  text::detail::append(out, port);
}

template <class Endpoint>
[[nodiscard]] std::string endpoint_text(const Endpoint& endpoint) {
  std::string out;
  append_endpoint(out, endpoint.address(), endpoint.port());
  return out;
}

}  // namespace velmora_wsbridge::shim
