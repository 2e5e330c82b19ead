#include "ws/accept.hpp"

#include "base/text.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>

namespace velmora_wsbridge::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A Sec-WebSocket-Key: 16 bytes in base64, 24 characters with "==" at the
// end (RFC 6455 §4.2.1).
bool valid_key(std::string_view key) {
  return key.size() == 24 && key.ends_with("==") &&
         std::all_of(key.begin(), key.end() - 2, is_base64_char) &&
         // The last character before the padding carries 2 bits of the
         // 16th byte and 4 zero bits.
         std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

RequestReader::RequestReader() : buffer_(MAX_REQUEST_HEAD_BYTES + 1) {
  parser_.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_BYTES));
}

std::span<std::uint8_t> RequestReader::room() {
  return std::span<std::uint8_t>(buffer_).subspan(size_);
}

RequestReader::Status RequestReader::commit(std::size_t n) {
  // The head ends with the first blank line, which must lie within the
  // limit, however the bytes came. (Beast bounds the request line and the
  // fields each on its own, which lets a head somewhat over the limit
  // through depending on how it was cut.)
  const std::size_t searched_from = size_ >= 3 ? size_ - 3 : 0;
  size_ += n;
  const std::string_view seen(reinterpret_cast<const char*>(buffer_.data()),
                              size_);
  const std::size_t blank = seen.find("\r\n\r\n", searched_from);
  if (blank == std::string_view::npos) {
    return size_ > MAX_REQUEST_HEAD_BYTES ? Status::too_large
                                          : Status::need_more;
  }
  const std::size_t end = blank + 4;
  if (end > MAX_REQUEST_HEAD_BYTES) return Status::too_large;
  // The whole head at once: Beast reads it in one go.
  boost::system::error_code ec;
  const std::size_t used =
      parser_.put(boost::asio::buffer(buffer_.data(), end), ec);
  if (ec || used != end || !parser_.is_header_done()) return Status::bad;
  // A request that announces a body is not an upgrade ("unexpected body").
  if (!parser_.is_done()) return Status::bad;
  head_ = end;
  return Status::done;
}

std::span<const std::uint8_t> RequestReader::leftover() const {
  return std::span<const std::uint8_t>(buffer_).subspan(head_, size_ - head_);
}

bool path_matches(std::string_view target, std::string_view path) {
  const std::string_view target_path = target.substr(0, target.find('?'));
  // Every byte of `path` is looked at whatever the target holds; the
  // target's length is the peer's own knowledge.
  unsigned difference = target_path.size() == path.size() ? 0u : 1u;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto theirs = static_cast<unsigned char>(
        i < target_path.size() ? target_path[i] : '\0');
    difference |= static_cast<unsigned>(theirs) ^
                  static_cast<unsigned char>(path[i]);
  }
  return difference == 0;
}

Route route(const Request& request, std::string_view path) {
  if (!path_matches(view(request.target()), path)) return Route::not_found;
  // GET, HTTP/1.1 or later, "Connection: upgrade", "Upgrade: websocket".
  if (!websocket::is_upgrade(request)) return Route::upgrade_required;
  if (request.find(http::field::host) == request.end() ||
      !valid_key(view(request[http::field::sec_websocket_key]))) {
    return Route::bad_request;
  }
  if (request[http::field::sec_websocket_version] != "13") {
    return Route::bad_version;
  }
  return Route::upgrade;
}

std::optional<Refusal> refusal(const RequestReader& reader,
                              RequestReader::Status status,
                              std::string_view path) {
  switch (status) {
    case RequestReader::Status::too_large:
      return Refusal{http::status::request_header_fields_too_large,
                     text::cat("request head over ", MAX_REQUEST_HEAD_BYTES,
                               " bytes")};
    case RequestReader::Status::bad:
    case RequestReader::Status::need_more:
      return Refusal{http::status::bad_request, "malformed request"};
    case RequestReader::Status::done:
      break;
  }
  switch (route(reader.request(), path)) {
    case Route::not_found:
      return Refusal{http::status::not_found, "not the bridge path"};
    case Route::upgrade_required:
      return Refusal{http::status::upgrade_required, "not a websocket upgrade"};
    case Route::bad_version:
      return Refusal{http::status::upgrade_required,
                     "websocket version other than 13"};
    case Route::bad_request:
      return Refusal{http::status::bad_request,
                     "websocket upgrade without a host or a valid key"};
    case Route::upgrade:
      break;
  }
  return std::nullopt;
}

std::string answer_text(http::status status, bool head_request) {
  const std::string_view reason = view(http::obsolete_reason(status));
  std::string out = text::cat("HTTP/1.1 ", static_cast<unsigned>(status), ' ',
                              reason, "\r\nConnection: close\r\n");
  if (status == http::status::upgrade_required) {
    // RFC 7231 §6.5.15: a 426 names the protocol to upgrade to.
    out.append("Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
  }
  // A HEAD request gets the fields a GET would, without the body.
  out.append(text::cat("Content-Type: text/plain\r\nContent-Length: ",
                       reason.size() + 1, "\r\n\r\n"));
  if (!head_request) {
    out.append(reason);
    out.push_back('\n');
  }
  return out;
}

std::string switching_protocols(const Request& request) {
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(
      accept, request[http::field::sec_websocket_key]);
  return text::cat(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: ",
      std::string_view(accept.data(), accept.size()), "\r\nServer: ",
      SERVER_NAME, "\r\n\r\n");
}

}  // namespace velmora_wsbridge::ws
