// The check behind forwarded_fuzz, shared with the corpus test: the client
// address behind trusted proxies, from X-Forwarded-For fields the input
// makes up (the header a stranger writes). Input: lines; the first is the
// peer's address, the lines up to an empty one are trusted networks, the
// rest are the fields' values. The answer must be what a separately written
// walk gives: the peer when it is not trusted; else, over every entry of
// every field, left to right, the right-most entry outside the trusted
// networks, the peer at an entry that is no address, and the left-most
// entry when all are trusted.
#pragma once

#include "policy/forwarded.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_fuzz::forwarded_detail {

using velmora_wsbridge::policy::IpAddress;
using velmora_wsbridge::policy::Network;

inline std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto end = text.find(at);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

inline bool trusted_by(const std::vector<Network>& trusted, const IpAddress& a) {
  for (const Network& n : trusted) {
    if (n.contains(a)) return true;
  }
  return false;
}

inline IpAddress model(const IpAddress& peer, const std::vector<Network>& trusted,
                const std::vector<std::string_view>& fields) {
  if (!trusted_by(trusted, peer)) return peer;
  std::vector<std::string_view> entries;
  for (const std::string_view field : fields) {
    for (const std::string_view entry : split(field, ',')) {
      if (!trim(entry).empty()) entries.push_back(trim(entry));
    }
  }
  std::optional<IpAddress> client;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto address = IpAddress::parse(*it);
    if (!address) return peer;
    client = address;
    if (!trusted_by(trusted, *address)) return *address;
  }
  return client.value_or(peer);
}

}  // namespace velmora_fuzz::forwarded_detail

namespace velmora_fuzz {

// Empty when the walk agrees with the model, else what went wrong.
inline std::string check_forwarded(std::string_view input) {
  using namespace forwarded_detail;
  const std::vector<std::string_view> lines = split(input, '\n');
  const IpAddress peer = IpAddress::parse(lines[0]).value_or(
      IpAddress::parse("127.0.0.1").value());
  std::vector<Network> trusted;
  std::size_t i = 1;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    if (auto network = velmora_wsbridge::policy::parse_network(lines[i])) {
      trusted.push_back(*network);
    }
  }
  const std::vector<std::string_view> fields(
      lines.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, lines.size())),
      lines.end());
  const IpAddress got =
      velmora_wsbridge::policy::client_address(peer, trusted, fields);
  if (!(got == model(peer, trusted, fields))) {
    return "the walk and the model disagree";
  }
  return {};
}

}  // namespace velmora_fuzz
