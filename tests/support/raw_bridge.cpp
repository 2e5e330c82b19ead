#include "support/raw_bridge.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <stdexcept>

namespace velmora_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("raw bridge: " + what);
}

void check(const std::optional<
               std::pair<boost::system::error_code, std::size_t>>& outcome,
           const char* what) {
  if (!outcome) fail(std::string(what) + " timed out or was stopped");
  if (outcome->first) fail(std::string(what) + ": " + outcome->first.message());
}

void append_big_endian(Bytes& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = bytes; i > 0; --i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
  }
}

}  // namespace

std::optional<std::pair<ClientFrame, std::size_t>> parse_frame(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  ClientFrame frame;
  frame.fin = (bytes[0] & 0x80) != 0;
  frame.opcode = bytes[0] & 0x0F;
  frame.masked = (bytes[1] & 0x80) != 0;
  std::uint64_t length = bytes[1] & 0x7F;
  std::size_t at = 2;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (bytes.size() < at + extended) return std::nullopt;
  if (extended > 0) {
    length = 0;
    for (std::size_t i = 0; i < extended; ++i)
      length = length << 8 | bytes[at + i];
    at += extended;
  }
  std::array<std::uint8_t, 4> key{};
  if (frame.masked) {
    if (bytes.size() < at + 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) key[i] = bytes[at + i];
    at += 4;
  }
  if (bytes.size() - at < length) return std::nullopt;
  frame.payload.assign(
      bytes.begin() + static_cast<std::ptrdiff_t>(at),
      bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
  if (frame.masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] ^= key[i % 4];
    }
  }
  frame.complete = true;
  return std::pair{std::move(frame), at + static_cast<std::size_t>(length)};
}

Bytes wire_frame(const WireFrame& frame) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(
      (frame.fin ? 0x80 : 0) | (frame.rsv & 0x70) | (frame.opcode & 0x0F)));
  const std::uint8_t mask_bit = frame.mask ? 0x80 : 0;
  const std::uint64_t length = frame.payload.size();
  std::size_t length_bytes = frame.length_bytes;
  if (length_bytes == 0)
    length_bytes = length < 126 ? 0 : length < 65536 ? 2 : 8;
  if (length_bytes == 0) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | length));
  } else {
    out.push_back(
        static_cast<std::uint8_t>(mask_bit | (length_bytes == 2 ? 126 : 127)));
    append_big_endian(out, length, length_bytes);
  }
  if (frame.mask) out.insert(out.end(), frame.mask->begin(), frame.mask->end());
  for (std::size_t i = 0; i < frame.payload.size(); ++i) {
    out.push_back(frame.mask ? static_cast<std::uint8_t>(frame.payload[i] ^
                                                         (*frame.mask)[i % 4])
                             : frame.payload[i]);
  }
  return out;
}

Bytes text_frame(std::string_view text) {
  return wire_frame({.opcode = 0x1, .payload = to_bytes(text)});
}

Bytes binary_frame(std::span<const std::uint8_t> bytes) {
  return wire_frame(
      {.opcode = 0x2, .payload = Bytes(bytes.begin(), bytes.end())});
}

Bytes close_frame(std::uint16_t code, std::string_view reason) {
  Bytes payload;
  if (code != 0) {
    append_big_endian(payload, code, 2);
    payload.insert(payload.end(), reason.begin(), reason.end());
  }
  return wire_frame({.opcode = 0x8, .payload = std::move(payload)});
}

std::uint16_t ClientFrame::close_code() const {
  if (opcode != 0x8 || payload.size() < 2) return 0;
  return static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
}

// ---------------------------------------------------------------------------
// RawConn

RawConn::RawConn(bridge_detail::ServerCore& core, tcp::socket& socket)
    : core_(core), socket_(socket) {}

void RawConn::read_request() {
  check(core_.run_bounded([&](auto handler) {
    asio::async_read_until(socket_, asio::dynamic_buffer(head_), "\r\n\r\n",
                          std::move(handler));
  }),
        "read upgrade request");
  const auto end = head_.find("\r\n\r\n") + 4;
  if (end != head_.size()) fail("bytes after the upgrade request");
}

void RawConn::upgrade(std::string_view extra_headers,
                      std::span<const std::uint8_t> trailing) {
  read_request();
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(asio::buffer(head_), ec);
  if (ec) fail("upgrade request: " + ec.message());
  const auto key = parser.get()[http::field::sec_websocket_key];
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);

  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: ";
  answer.append(accept.data(), accept.size());
  answer.append("\r\n");
  answer.append(extra_headers);
  answer.append("\r\n");
  answer.append(trailing.begin(), trailing.end());
  send(to_bytes(answer));
}

void RawConn::greet(std::string_view reply) {
  upgrade();
  const ClientFrame hello = read_frame();
  if (hello.opcode != 0x1) fail("the hello was not text");
  send(text_frame(reply));
}

void RawConn::read_in_pieces(std::size_t bytes) {
  boost::system::error_code ignored;
  socket_.set_option(
      asio::socket_base::receive_buffer_size(static_cast<int>(16 * bytes)),
      ignored);
  read_piece_ = bytes;
}

void RawConn::read_more() {
  Bytes chunk(read_piece_);
  auto outcome = core_.run_bounded([&](auto handler) {
    socket_.async_read_some(asio::buffer(chunk), std::move(handler));
  });
  check(outcome, "read");
  pending_.insert(pending_.end(), chunk.begin(),
                  chunk.begin() + static_cast<std::ptrdiff_t>(outcome->second));
}

ClientFrame RawConn::read_frame() {
  for (;;) {
    if (auto parsed = parse_frame(pending_)) {
      pending_.erase(
          pending_.begin(),
          pending_.begin() + static_cast<std::ptrdiff_t>(parsed->second));
      return std::move(parsed->first);
    }
    read_more();
  }
}

void RawConn::send(std::span<const std::uint8_t> bytes) {
  check(core_.run_bounded([&](auto handler) {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                     std::move(handler));
  }),
        "write");
}

std::vector<ClientFrame> RawConn::read_until_eof(
    std::chrono::milliseconds timeout) {
  for (;;) {
    std::array<std::uint8_t, 4096> chunk;
    auto outcome = core_.run_bounded(
        [&](auto handler) {
          socket_.async_read_some(asio::buffer(chunk), std::move(handler));
        },
        timeout);
    if (!outcome) fail("the client kept the connection open");
    if (outcome->first) break;  // the end of the stream, or a reset
    pending_.insert(
        pending_.end(), chunk.begin(),
        chunk.begin() + static_cast<std::ptrdiff_t>(outcome->second));
  }
  std::vector<ClientFrame> frames;
  std::span<const std::uint8_t> rest(pending_);
  while (!rest.empty()) {
    auto parsed = parse_frame(rest);
    if (!parsed) {
      frames.push_back(ClientFrame{.payload = Bytes(rest.begin(), rest.end())});
      break;
    }
    frames.push_back(std::move(parsed->first));
    rest = rest.subspan(parsed->second);
  }
  pending_.clear();
  return frames;
}

void RawConn::close() {
  core_.forget_fd();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void RawConn::reset() {
  core_.forget_fd();
  boost::system::error_code ignored;
  // A zero linger time makes close send a reset.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

// ---------------------------------------------------------------------------
// RawBridge

RawBridge::RawBridge(Script script) : core_(/*ipv6=*/false) {
  core_.start([this, script = std::move(script)](tcp::socket& socket) {
    RawConn conn(core_, socket);
    script(conn);
  });
}

std::string RawBridge::url() const {
  return "ws://127.0.0.1:" + std::to_string(port()) + "/";
}

}  // namespace velmora_test
