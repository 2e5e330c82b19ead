// What the fuzz targets check on every input, shared with the corpus replay
// test of the normal build. Each check gives an empty text when the input is
// handled as it should be, else a description of what went wrong.
#pragma once

#include "frame/frame.hpp"
#include "handshake/hello.hpp"
#include "handshake/json_reader.hpp"
#include "handshake/json_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_fuzz {

namespace detail {

namespace vw = velmora_wsbridge;

inline std::string single_message(const vw::Error& error,
                                  const std::string& expected) {
  if (error.chain() == std::vector<std::string>{expected}) return {};
  return "error \"" + error.render() + "\", expected \"" + expected + "\"";
}

// The reader's messages, whole or as the start of one; `record` gives the
// messages that name a record's members and length.
inline bool known_message(std::string_view message,
                          std::span<const std::string_view> record) {
  static constexpr std::string_view whole[] = {
      "EOF while parsing a value",
      "EOF while parsing an object",
      "EOF while parsing a list",
      "EOF while parsing a string",
      "expected value",
      "expected ident",
      "expected `:`",
      "expected `,` or `}`",
      "expected `,` or `]`",
      "key must be a string",
      "trailing comma",
      "trailing characters",
      "invalid number",
      "number out of range",
      "invalid escape",
      "invalid unicode code point",
      "lone leading surrogate in hex escape",
      "unexpected end of hex escape",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "recursion limit exceeded"};
  static constexpr std::string_view starts[] = {
      "invalid type: ", "invalid value: ", "duplicate field `"};
  if (std::find(std::begin(whole), std::end(whole), message) !=
          std::end(whole) ||
      std::find(record.begin(), record.end(), message) != record.end()) {
    return true;
  }
  return std::any_of(
      std::begin(starts), std::end(starts),
      [&](std::string_view s) { return message.starts_with(s); });
}

inline constexpr std::string_view server_hello_messages[] = {
    "missing field `v`", "missing field `ok`",
    "invalid length 0, expected struct ServerHello with 6 elements",
    "invalid length 1, expected struct ServerHello with 6 elements"};

inline constexpr std::string_view client_hello_messages[] = {
    "missing field `v`",
    "missing field `host`",
    "missing field `login_port`",
    "invalid length 0, expected struct ClientHello with 4 elements",
    "invalid length 1, expected struct ClientHello with 4 elements",
    "invalid length 2, expected struct ClientHello with 4 elements"};

// A reader error: one known message, then a position inside the text.
inline std::string check_reader_error(
    std::string_view text, const vw::Error& error,
    std::span<const std::string_view> record_messages) {
  if (!error.causes().empty()) return "reader error with causes";
  const std::string& message = error.message();
  const auto at = message.rfind(" at line ");
  if (at == std::string::npos) return "no position in \"" + message + "\"";
  if (!known_message(std::string_view(message).substr(0, at),
                     record_messages)) {
    return "unknown message \"" + message + "\"";
  }
  std::size_t line = 0;
  std::size_t column = 0;
  const char* p = message.data() + at + 9;
  const char* end = message.data() + message.size();
  auto r1 = std::from_chars(p, end, line);
  constexpr std::string_view column_word = " column ";
  if (r1.ec != std::errc() ||
      std::string_view(r1.ptr, static_cast<std::size_t>(end - r1.ptr))
              .substr(0, column_word.size()) != column_word) {
    return "malformed position in \"" + message + "\"";
  }
  auto r2 = std::from_chars(r1.ptr + column_word.size(), end, column);
  if (r2.ec != std::errc() || r2.ptr != end) {
    return "malformed position in \"" + message + "\"";
  }
  // The line, its line feed included, must hold the column.
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      return "line past the text in \"" + message + "\"";
    }
    start = feed + 1;
  }
  const auto feed = text.find('\n', start);
  const std::size_t length =
      (feed == std::string_view::npos ? text.size() : feed + 1) - start;
  if (line == 0 || column > length || (column == 0) != text.empty()) {
    return "position outside the text in \"" + message + "\"";
  }
  return {};
}

inline void append_optional_string(std::string& out,
                                   const std::optional<std::string>& s) {
  if (s) {
    vw::handshake::json::append_string(out, *s);
  } else {
    out.append("null");
  }
}

inline std::string optional_port(const std::optional<std::uint16_t>& port) {
  return port ? vw::text::cat(*port) : std::string("null");
}

}  // namespace detail

// decode_frame takes exactly the frames of 2 to 4098 bytes, as a view, and
// encode_frame gives the same bytes back; others fail with their message.
inline std::string check_decode_frame(std::span<const std::uint8_t> data) {
  namespace frame = velmora_wsbridge::frame;
  using velmora_wsbridge::text::cat;
  const std::size_t n = data.size();
  auto decoded = frame::decode_frame(data);
  if (n < frame::PORT_PREFIX_BYTES) {
    if (decoded) return cat("accepted a frame of ", n, " bytes");
    return detail::single_message(
        decoded.error(), cat("ws frame too short: ", n,
                             " bytes (need at least 2 for port prefix)"));
  }
  if (n > frame::MAX_FRAME_BYTES) {
    if (decoded) return cat("accepted a frame of ", n, " bytes");
    if (auto bad = detail::single_message(
            decoded.error(), cat("ws frame payload ", n - 2,
                                 " bytes exceeds MAX_PACKET_BYTES=4096"));
        !bad.empty()) {
      return bad;
    }
    auto encoded = frame::encode_frame(0, data.subspan(2));
    if (encoded) return cat("encoded a payload of ", n - 2, " bytes");
    return detail::single_message(
        encoded.error(),
        cat("udp datagram ", n - 2, " bytes exceeds MAX_PACKET_BYTES=4096"));
  }
  if (!decoded) return "refused a valid frame: " + decoded.error().render();
  if (decoded->port != ((data[0] << 8) | data[1])) return "wrong port";
  if (decoded->payload.data() != data.data() + 2 ||
      decoded->payload.size() != n - 2) {
    return "payload is not the view after the port";
  }
  auto encoded = frame::encode_frame(decoded->port, decoded->payload);
  if (!encoded) return "re-encoding failed: " + encoded.error().render();
  if (!std::equal(encoded->begin(), encoded->end(), data.begin(), data.end())) {
    return "re-encoded frame differs";
  }
  if (encoded->capacity() != n) return "encoded frame over-allocated";
  return {};
}

// to_json writes a UTF-8 host as a JSON string that reads back as the same
// text, and refuses any other host.
inline std::string check_client_hello(std::string_view host) {
  namespace hs = velmora_wsbridge::handshake;
  auto json = hs::to_json({1, std::string(host), 9000, 9001});
  if (!velmora_wsbridge::utf8::is_valid(host)) {
    return json ? "wrote a host that is not UTF-8" : "";
  }
  if (!json) return "refused a UTF-8 host: " + json.error().render();
  constexpr std::string_view head = R"({"v":1,"host":)";
  constexpr std::string_view tail = R"(,"login_port":9000,"world_port":9001})";
  if (json->size() < head.size() + tail.size() || !json->starts_with(head) ||
      !json->ends_with(tail)) {
    return "client hello out of shape: " + *json;
  }
  hs::json::Reader reader(std::string_view(*json).substr(
      head.size(), json->size() - head.size() - tail.size()));
  auto read = reader.value_head();
  if (!read || read->kind != hs::json::Value::Kind::string ||
      read->text != host || !reader.end()) {
    return "host does not read back: " + *json;
  }
  return {};
}

// Whatever parse_server_hello accepts holds UTF-8 strings and reads back the
// same when written in either form or by the reply writer; whatever it refuses,
// it refuses with one known message and a position inside the text. The text
// also goes through check_client_hello as a host.
inline std::string check_parse_server_hello(std::string_view text) {
  namespace hs = velmora_wsbridge::handshake;
  using velmora_wsbridge::text::cat;
  if (auto problem = check_client_hello(text); !problem.empty()) {
    return problem;
  }

  auto parsed = hs::parse_server_hello(text);
  if (!parsed) {
    return detail::check_reader_error(text, parsed.error(),
                                      detail::server_hello_messages);
  }
  const hs::ServerHello& hello = *parsed;
  for (const auto& s : {hello.ip, hello.error}) {
    if (s && !velmora_wsbridge::utf8::is_valid(*s))
      return "decoded a string that is not UTF-8";
  }
  std::string object = cat(R"({"v":)", hello.v, R"(,"ok":)",
                           hello.ok ? "true" : "false", R"(,"ip":)");
  detail::append_optional_string(object, hello.ip);
  object.append(cat(R"(,"login_port":)",
                    detail::optional_port(hello.login_port),
                    R"(,"world_port":)",
                    detail::optional_port(hello.world_port), R"(,"error":)"));
  detail::append_optional_string(object, hello.error);
  object.push_back('}');
  std::string array = cat("[", hello.v, ",", hello.ok ? "true" : "false", ",");
  detail::append_optional_string(array, hello.ip);
  array.append(cat(",", detail::optional_port(hello.login_port), ",",
                   detail::optional_port(hello.world_port), ","));
  detail::append_optional_string(array, hello.error);
  array.push_back(']');
  // The bridge's writer, with and without its refusal code.
  auto written = hs::to_json(hello);
  auto coded = hs::to_json(hello, hs::RefusalCode::invalid_hello);
  if (!written || !coded) return "reply writer refused a reply it can read";
  for (const std::string& again : {object, array, *written, *coded}) {
    auto reread = hs::parse_server_hello(again);
    if (!reread)
      return "rewritten reply refused: " + again + ": " +
             reread.error().render();
    if (!(*reread == hello))
      return "rewritten reply reads differently: " + again;
  }
  return {};
}

// Whatever parse_client_hello accepts holds a UTF-8 host and reads back the
// same when written by to_json or in the array form; whatever it refuses, it
// refuses with one known message and a position inside the text.
inline std::string check_parse_client_hello(std::string_view text) {
  namespace hs = velmora_wsbridge::handshake;
  using velmora_wsbridge::text::cat;
  auto parsed = hs::parse_client_hello(text);
  if (!parsed) {
    return detail::check_reader_error(text, parsed.error(),
                                      detail::client_hello_messages);
  }
  const hs::ClientHello& hello = *parsed;
  if (!velmora_wsbridge::utf8::is_valid(hello.host)) {
    return "decoded a host that is not UTF-8";
  }
  auto object = hs::to_json(hello);
  if (!object) return "writer refused a hello it can read";
  std::string array = cat("[", hello.v, ",");
  hs::json::append_string(array, hello.host);
  array.append(cat(",", hello.login_port, ",",
                   detail::optional_port(hello.world_port), "]"));
  for (const std::string& again : {*object, array}) {
    auto reread = hs::parse_client_hello(again);
    if (!reread) {
      return "rewritten hello refused: " + again + ": " +
             reread.error().render();
    }
    if (!(*reread == hello))
      return "rewritten hello reads differently: " + again;
  }
  return {};
}

}  // namespace velmora_fuzz
