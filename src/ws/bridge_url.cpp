#include "ws/bridge_url.hpp"

#include "base/text.hpp"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace velmora_wsbridge::ws {

namespace urls = boost::urls;

Error url_error(std::string_view what) {
  return Error(text::cat("URL error: ", what));
}

std::optional<BridgeUrlSplit> split_bridge_url(std::string_view text) {
  // The scheme ends at the first ":", which must come before any "/", "?"
  // or "#" and be followed by "//".
  const auto scheme_end = text.find_first_of(":/?#");
  if (scheme_end == std::string_view::npos || text[scheme_end] != ':' ||
      text.substr(scheme_end + 1, 2) != "//") {
    return std::nullopt;
  }
  BridgeUrlSplit split;
  const auto authority_begin = scheme_end + 3;
  auto authority_end = text.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  const auto authority =
      text.substr(authority_begin, authority_end - authority_begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    split.host_and_port = authority;
  } else {
    split.userinfo = authority.substr(0, at);
    split.host_and_port = authority.substr(at + 1);
  }
  const auto rest = text.substr(authority_end);
  split.path_and_query = rest.substr(0, rest.find('#'));
  return split;
}

Result<BridgeRequest> parse_bridge_url(std::string_view url) {
  // The whole text must be a URI (scheme, characters, percent escapes); its
  // parts are taken from the split alone, since the URI parser may end an
  // authority early on malformed input and read the rest as a path.
  auto parsed = urls::parse_uri(url);
  if (!parsed) return url_error(parsed.error().message());
  const auto split = split_bridge_url(url);
  if (!split) return url_error("empty host");

  if (split->userinfo) {
    static constexpr auto userinfo_chars =
        urls::unreserved_chars + urls::sub_delim_chars + ':';
    if (!urls::grammar::parse(*split->userinfo,
                              urls::pct_encoded_rule(userinfo_chars))) {
      return url_error("invalid user information");
    }
  }

  // Host and port: an IPv6 literal up to its "]", otherwise up to the
  // first ":".
  const std::string_view host_and_port = split->host_and_port;
  std::string_view host_text;
  std::optional<std::string_view> port_text;
  if (host_and_port.starts_with('[')) {
    const auto close = host_and_port.find(']');
    if (close == std::string_view::npos) {
      return url_error("invalid IPv6 address");
    }
    host_text = host_and_port.substr(0, close + 1);
    const auto after = host_and_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error("invalid port number");
      port_text = after.substr(1);
    }
  } else {
    const auto colon = host_and_port.find(':');
    host_text = host_and_port.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = host_and_port.substr(colon + 1);
    }
  }
  if (host_text.empty()) return url_error("empty host");

  BridgeRequest request;
  switch (parsed->scheme_id()) {
    case urls::scheme::ws:
      request.scheme = BridgeScheme::ws;
      request.port = 80;
      break;
    case urls::scheme::wss:
      request.scheme = BridgeScheme::wss;
      request.port = 443;
      break;
    default:
      request.scheme = BridgeScheme::other;
      break;
  }
  // An empty port ("host:") is no port at all.
  if (port_text && !port_text->empty()) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(
        port_text->data(), port_text->data() + port_text->size(), port);
    if (!text::all_digits(*port_text) || ec != std::errc() ||
        end != port_text->data() + port_text->size()) {
      return url_error("invalid port number");
    }
    request.port = port;
  }

  if (host_text.front() == '[') {
    auto address =
        urls::parse_ipv6_address(host_text.substr(1, host_text.size() - 2));
    if (!address) return url_error("invalid IPv6 address");
    request.host = address->to_string();
    request.host_is_ip = true;
  } else {
    static constexpr auto name_chars =
        urls::unreserved_chars + urls::sub_delim_chars;
    auto encoded =
        urls::grammar::parse(host_text, urls::pct_encoded_rule(name_chars));
    if (!encoded) return url_error("invalid host");
    request.host = encoded->decode();
    // A host whose last label is a number is an IPv4 address or nothing
    // (as browsers read it): "127.0.0.1.5" and "10.1" name no host.
    if (text::all_digits(text::last_label(request.host))) {
      if (!urls::parse_ipv4_address(request.host)) {
        return url_error("invalid IPv4 address");
      }
      request.host_is_ip = true;
    }
  }
  request.host_header = std::string(host_and_port);
  // Path and query as written; "/" before a bare query or in place of none.
  const std::string_view target = split->path_and_query;
  request.target =
      target.starts_with('/') ? std::string(target) : text::cat("/", target);
  return request;
}

namespace {

// `text` with what follows the first ":" of the user information that
// begins at `userinfo_begin` and is `userinfo_size` long replaced by "***".
std::string mask_password(std::string_view text, std::size_t userinfo_begin,
                          std::size_t userinfo_size) {
  const std::string_view userinfo = text.substr(userinfo_begin, userinfo_size);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, userinfo_begin + colon + 1));
  out.append("***");
  out.append(text.substr(userinfo_begin + userinfo_size));
  return out;
}

}  // namespace

std::string redact_bridge(std::string_view text) {
  if (parse_bridge_url(text)) {
    // A URL: the password is the user information after its first ":", as
    // the dial splits it.
    const auto split = split_bridge_url(text);
    if (!split || !split->userinfo) return std::string(text);
    return mask_password(
        text, static_cast<std::size_t>(split->userinfo->data() - text.data()),
        split->userinfo->size());
  }
  // Not a URL, so nothing says where the user information ends: whatever
  // comes before the last "@" (after the "//", if any) may hold a password,
  // an unencoded "/", "?" or "#" in it included.
  const auto slashes = text.find("//");
  const std::size_t begin = slashes == std::string_view::npos ? 0 : slashes + 2;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::string(text);
  return mask_password(text, begin, at - begin);
}

}  // namespace velmora_wsbridge::ws
