/*
 * Builds an Asio address from the bytes text::read_ip yields, or nullopt when it reads none.
 */
#include "net/ip_literal.hpp"

#include "base/ip_text.hpp"

namespace velmora_wsbridge::net {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_ip_literal(std::string_view text) {
  const auto read = text::read_ip(text);
  if (!read) return std::nullopt;
  if (read->v6) return ip::address(ip::address_v6(read->bytes));
  // An IPv4 address takes only the first four bytes.
  return ip::address(ip::address_v4(
      {read->bytes[0], read->bytes[1], read->bytes[2], read->bytes[3]}));
}

}  // namespace velmora_wsbridge::net
