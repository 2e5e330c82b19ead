#include "base/ip_text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace velmora_wsbridge::text {

std::optional<IpBytes> read_ip(std::string_view text, bool v6) {
  // inet_pton takes exactly the forms above for these characters; the check
  // keeps out what it would stop at (a NUL, since it reads a C string) or
  // what other readers take.
  const bool allowed = std::all_of(text.begin(), text.end(), [v6](char c) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return digit || c == '.' || (v6 && (hex || c == ':'));
  });
  if (!allowed) return std::nullopt;
  IpBytes out;
  out.v6 = v6;
  const std::string nul_terminated(text);
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, nul_terminated.c_str(),
                  out.bytes.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velmora_wsbridge::text
