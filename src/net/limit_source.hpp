// The source an address counts as, for the limits per address of both of
// the bridge's listeners: an IPv4 address (also one mapped into IPv6) as it
// is, an IPv6 address as its /64, since one host or one home is handed a
// whole /64 and may take any address in it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdint>

namespace velmora_wsbridge::net {

[[nodiscard]] inline boost::asio::ip::address limit_source(
    const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  if (!address.is_v6()) return address;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return ip::address_v6(bytes);
}

}  // namespace velmora_wsbridge::net
