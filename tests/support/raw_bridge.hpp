// A hostile bridge for the shim's tests: a raw TCP server on loopback that
// answers the opening request with a real switch of protocols and then
// writes whatever bytes its script gives, frames of any shape or no frames
// at all, and ends the connection as told (or keeps it open).
//
//   RawBridge bridge([](RawConn& conn) {
//     conn.greet();                                    // 101, hello, ok
//     conn.send(wire_frame({.opcode = 0x2, .rsv = 0x40}));
//     conn.read_until_eof();                           // TCP stays open
//   });
//   ... dial bridge.url() ...
//   EXPECT_EQ(bridge.join(), "");
//
// Every wait is bounded as in ScriptedBridge (OP_TIMEOUT per helper, the
// destructor stops the script).
#pragma once

#include "support/bridge.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_test {

// One frame as it goes on the wire, any of its fields as the test likes.
struct WireFrame {
  std::uint8_t opcode = 0x2;  // 0x0 continuation, 0x1 text, 0x2 binary, ...
  Bytes payload{};
  bool fin = true;
  std::uint8_t rsv = 0;  // RSV bits as they sit in the first byte (0x70)
  std::optional<std::array<std::uint8_t, 4>> mask{};  // a server sends none
  // How the length is written: 0 in the shortest form, 2 or 8 for the
  // 16- or 64-bit form whatever the length.
  std::size_t length_bytes = 0;
};

[[nodiscard]] Bytes wire_frame(const WireFrame& frame);
[[nodiscard]] Bytes text_frame(std::string_view text);
[[nodiscard]] Bytes binary_frame(std::span<const std::uint8_t> bytes);
// A close frame with a code (and a reason); without a code when `code` is 0.
[[nodiscard]] Bytes close_frame(std::uint16_t code,
                                std::string_view reason = {});

// One frame the client sent, unmasked; `complete` is false for the bytes of
// a frame the client did not finish.
struct ClientFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  Bytes payload{};
  bool complete = false;

  // The code of a close frame (0 when it has none).
  [[nodiscard]] std::uint16_t close_code() const;
  // The payload as text.
  [[nodiscard]] std::string text() const {
    return std::string(payload.begin(), payload.end());
  }
};

// The first whole frame at the start of `bytes` (unmasked if it was
// masked), and its length on the wire; nullopt when the bytes end before it
// does.
[[nodiscard]] std::optional<std::pair<ClientFrame, std::size_t>> parse_frame(
    std::span<const std::uint8_t> bytes);

class RawConn {
 public:
  RawConn(bridge_detail::ServerCore& core,
          boost::asio::ip::tcp::socket& socket);

  // Reads the opening request (its head; a client sends nothing more
  // before the answer).
  void read_request();
  // read_request(), then answers 101 with the right Sec-WebSocket-Accept,
  // `extra_headers` (each ending in "\r\n") and then, in the same write,
  // `trailing` bytes.
  void upgrade(std::string_view extra_headers = {},
               std::span<const std::uint8_t> trailing = {});
  // upgrade(), then reads the hello and answers it with `reply` as text.
  void greet(std::string_view reply = R"({"v":1,"ok":true})");

  // From now on: reads of at most `bytes` and a receive buffer of a few
  // times that, so that the client's writes back up and end part way.
  void read_in_pieces(std::size_t bytes);

  // The client's next frame, whole.
  ClientFrame read_frame();
  void send(std::span<const std::uint8_t> bytes);

  // Reads until the client closes TCP (each read bounded by `timeout`);
  // gives the frames it sent meanwhile.
  std::vector<ClientFrame> read_until_eof(
      std::chrono::milliseconds timeout = OP_TIMEOUT);
  // Closes with a FIN, or aborts with a reset.
  void close();
  void reset();

  [[nodiscard]] const std::string& request_head() const { return head_; }

 private:
  void read_more();

  bridge_detail::ServerCore& core_;
  boost::asio::ip::tcp::socket& socket_;
  std::string head_;
  Bytes pending_;  // read and not yet taken as frames
  std::size_t read_piece_ = 4096;
};

class RawBridge {
 public:
  using Script = std::function<void(RawConn&)>;

  explicit RawBridge(Script script);
  ~RawBridge() = default;
  RawBridge(const RawBridge&) = delete;
  RawBridge& operator=(const RawBridge&) = delete;

  [[nodiscard]] std::uint16_t port() const { return core_.port(); }
  // "ws://127.0.0.1:PORT/"
  [[nodiscard]] std::string url() const;

  std::string wait(std::chrono::milliseconds timeout) {
    return core_.wait(timeout);
  }
  std::string join() { return wait(2 * OP_TIMEOUT); }

 private:
  bridge_detail::ServerCore core_;
};

}  // namespace velmora_test
