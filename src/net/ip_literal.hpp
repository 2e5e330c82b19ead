// An IP literal, as text::read_ip reads it, as an Asio address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace velmora_wsbridge::net {

[[nodiscard]] std::optional<boost::asio::ip::address> parse_ip_literal(
    std::string_view text);

}  // namespace velmora_wsbridge::net
