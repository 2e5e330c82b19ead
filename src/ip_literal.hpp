// An IP literal and nothing else: IPv4 dotted decimal (four parts 0..255, no
// leading zeros) or the IPv6 text form ("::" compression, optional trailing
// dotted IPv4), told apart by the presence of ':'. No brackets, no "%zone",
// no blanks, no names: nothing that a more lenient parser would take and
// that could mean something else than it shows.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace velmora_wsbridge {

[[nodiscard]] std::optional<boost::asio::ip::address> parse_ip_literal(
    std::string_view text);

}  // namespace velmora_wsbridge
