// The server side of the WebSocket opening handshake, on bytes the caller
// moves: Beast reads the HTTP request head, the rest is ours.
//
// RequestReader takes one HTTP/1.1 request head, read in pieces of any size,
// of at most MAX_REQUEST_HEAD_BYTES (request line, fields and the blank line
// that ends them): however the bytes are segmented, a head of that size is
// read and one byte more is refused as too large (431). A malformed head, or
// one that announces a body, is bad (400). The bytes read past the head
// belong to the WebSocket stream that follows the upgrade.
//
// route says what the bridge makes of a head; answer_text gives the short
// HTTP answers that end a connection (400, 404, 426, 429, 431, 503: always
// "Connection: close" and a one-line text body, none for a HEAD request, no
// Server field); switching_protocols gives the 101 that completes an
// upgrade.
//
// The request target may hold a secret (the upgrade path works as a shared
// secret), so nothing here logs, and nothing quotes the request.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_wsbridge::ws {

using Request = boost::beast::http::request<boost::beast::http::empty_body>;

// The Server field of the 101 answer: the program's name, no version.
inline constexpr std::string_view SERVER_NAME = "velmora-wsbridge-server";

// The longest request head read.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8 * 1024;

class RequestReader {
 public:
  enum class Status { need_more, done, too_large, bad };

  RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Where the next read goes: never more than one byte past the limit, so
  // that a head over it is told from one at it without reading on.
  [[nodiscard]] std::span<std::uint8_t> room();
  // Takes the `n` bytes just read into room().
  [[nodiscard]] Status commit(std::size_t n);

  // Once done: the head, and the bytes read behind it.
  [[nodiscard]] const Request& request() const { return parser_.get(); }
  [[nodiscard]] std::span<const std::uint8_t> leftover() const;

 private:
  boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
  std::vector<std::uint8_t> buffer_;
  std::size_t size_ = 0;  // bytes read
  std::size_t head_ = 0;  // bytes of the head, once done
};

enum class Route {
  upgrade,           // a valid WebSocket upgrade on the path: 101
  not_found,         // another path: 404
  upgrade_required,  // the path, but no WebSocket upgrade: 426
  bad_version,       // an upgrade for another WebSocket version: 426
  bad_request,       // an upgrade without a host or a valid key: 400
};

// What the request asks for. Only the target's path counts (the part before
// any '?'), compared with `path` in constant time.
[[nodiscard]] Route route(const Request& request, std::string_view path);

// Why a request head read up to `status` is not upgraded: the answer and
// the words of the bridge's log line ("not the bridge path"); nullopt for
// a head that `route` finds a valid upgrade on `path`, which only the
// bridge's own limits may still refuse.
struct Refusal {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string why;
};
[[nodiscard]] std::optional<Refusal> refusal(const RequestReader& reader,
                                             RequestReader::Status status,
                                             std::string_view path);

// Whether the target's path is `path`, in a time that depends on the lengths
// alone, never on where the first difference lies: a long path may be a
// secret.
[[nodiscard]] bool path_matches(std::string_view target, std::string_view path);

// The whole answer for `status` (400, 404, 426, 429, 431, 503); without its
// body for a HEAD request. A 426 names the protocol and version to upgrade
// to.
[[nodiscard]] std::string answer_text(boost::beast::http::status status,
                                      bool head_request);

// The 101 answer to an upgrade that `route` found valid.
[[nodiscard]] std::string switching_protocols(const Request& request);

}  // namespace velmora_wsbridge::ws
