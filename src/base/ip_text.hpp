// The one reader of IP literals, IPv4 dotted decimal (four parts 0..255, no
// leading zeros) or the IPv6 text form ("::" compression, optional trailing
// dotted IPv4), and nothing else: no brackets, no "%zone", no blanks, no
// names, nothing that a more lenient reader would take and that could mean
// something else than it shows. The bridge's rules and every address typed
// on a command line go through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora_wsbridge::text {

// An address in network byte order: 4 bytes used for IPv4 (the rest zero),
// 16 for IPv6.
struct IpBytes {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
};

// `text` read as the family asked for.
[[nodiscard]] std::optional<IpBytes> read_ip(std::string_view text, bool v6);

// `text` read as IPv6 when it has a ':', else as IPv4.
[[nodiscard]] inline std::optional<IpBytes> read_ip(std::string_view text) {
  return read_ip(text, text.find(':') != std::string_view::npos);
}

}  // namespace velmora_wsbridge::text
