/*
 * Finds the address a connection stands for by walking the forwarded entries from right to left,
 * starting at the peer. client_address does the walk, trim strips each entry, and inside decides
 * whether to go on. Entries are handled as views into the caller's text, which must outlive the
 * call.
 */
#include "policy/forwarded.hpp"

#include <algorithm>

namespace velmora_wsbridge::policy {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool inside(std::span<const Network> networks, const IpAddress& address) {
  return std::any_of(
      networks.begin(), networks.end(),
      [&address](const Network& network) { return network.contains(address); });
}

IpAddress client_address(const IpAddress& peer,
                         std::span<const Network> trusted,
                         std::span<const std::string_view> forwarded_for) {
  if (!inside(trusted, peer)) return peer;
  IpAddress client = peer;
  // From the last field's last entry to the first field's first.
  for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend();
       ++field) {
    std::string_view rest = *field;
    while (!rest.empty()) {
      const auto comma = rest.rfind(',');
      const std::string_view entry =
          trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      // Cuts the entry off before it is judged, so that skipping an empty one still moves on. "a,
      // b" yields b, then a, then an empty rest.
      rest = comma == std::string_view::npos ? std::string_view()
                                             : rest.substr(0, comma);
      if (entry.empty()) continue;
      const auto address = IpAddress::parse(entry);
      // Drops the progress made so far: the result is the peer, not the last entry accepted.
      if (!address) return peer;
      client = *address;
      if (!inside(trusted, client)) return client;
    }
  }
  return client;
}

}  // namespace velmora_wsbridge::policy
