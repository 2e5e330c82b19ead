// The bridge address: from the `bridge` text to an opening request, and the
// form in which the text may be shown.
//
// split_bridge_url is the one split of the text into scheme, user
// information, host and port, and the rest (RFC 3986, section 3): the
// authority runs from after "//" to the first "/", "?" or "#", and the user
// information is what comes before its last "@". The dial and the masking
// both take the parts from it, so what the dial takes for a password is what
// the masking hides.
//
// parse_bridge_url fails when the text is not a URL or its authority is not
// one: no host, a port that is not all digits (or above 65535), a host whose
// last dot-separated label is all digits but that is no IPv4 address.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_wsbridge::ws {

enum class BridgeScheme { ws, wss, other };

struct BridgeRequest {
  BridgeScheme scheme = BridgeScheme::ws;
  std::string host;         // as looked up or parsed: no brackets
  bool host_is_ip = false;  // an IP literal, used without a lookup
  // The URL's port, else 80 for "ws" and 443 for "wss"; another scheme
  // without a port has none, and its dial fails before connecting.
  std::optional<std::uint16_t> port;
  std::string host_header;  // the authority less any user information
  std::string target;       // path and query, "/" when empty

  friend bool operator==(const BridgeRequest&, const BridgeRequest&) = default;
};

// Views into the text.
struct BridgeUrlSplit {
  std::optional<std::string_view> userinfo;  // without its "@"
  std::string_view host_and_port;            // the authority less userinfo
  std::string_view path_and_query;           // empty, or from its "/" or "?" on
};

// Nullopt when the text has no authority (no "scheme://").
[[nodiscard]] std::optional<BridgeUrlSplit> split_bridge_url(
    std::string_view text);

[[nodiscard]] Result<BridgeRequest> parse_bridge_url(std::string_view text);

// "URL error: {what}", the chain of a bridge address that cannot be dialled.
[[nodiscard]] Error url_error(std::string_view what);

// `text` with the password of any user information replaced by "***", so
// the bridge address can be logged and reported without its secret; in a
// text that is no URL, what looks like one ("user:password@", the password
// running up to the last "@") is masked as well.
[[nodiscard]] std::string redact_bridge(std::string_view text);

}  // namespace velmora_wsbridge::ws
