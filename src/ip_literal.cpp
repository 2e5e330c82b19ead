#include "ip_literal.hpp"

#include <arpa/inet.h>

#include <string>

namespace velmora_wsbridge {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_ip_literal(std::string_view text) {
  // inet_pton takes exactly the forms above; the character check keeps out
  // what it would otherwise stop at (a NUL) or what other readers take.
  const bool v6 = text.find(':') != std::string_view::npos;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!(digit || c == '.' || (v6 && (hex || c == ':')))) return std::nullopt;
  }
  const std::string nul_terminated(text);
  if (v6) {
    ip::address_v6::bytes_type bytes;
    if (::inet_pton(AF_INET6, nul_terminated.c_str(), bytes.data()) != 1) {
      return std::nullopt;
    }
    return ip::address(ip::address_v6(bytes));
  }
  ip::address_v4::bytes_type bytes;
  if (::inet_pton(AF_INET, nul_terminated.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return ip::address(ip::address_v4(bytes));
}

}  // namespace velmora_wsbridge
