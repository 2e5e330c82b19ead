// A scripted WebSocket client for the bridge server's tests, and a plain
// HTTP exchange. Every wait is bounded; nothing throws on the server's
// behaviour, only on a failure to connect.
//
//   WsClient client(server_endpoint);
//   ASSERT_FALSE(client.upgrade("/"));
//   EXPECT_EQ(client.hello(R"({"v":1,...})").text(), R"({"v":1,"ok":true,...})");
//   client.send_binary(make_frame(port, "ping"));
//   WsMessage m = client.read();   // binary, text, close (with its code), eof,
//                                  // error, or timeout
#pragma once

#include "support/bridge.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora_test {

// What `read` gives when nothing came in time (kind error, this text).
inline constexpr std::string_view READ_TIMED_OUT = "timed out";

class WsClient {
 public:
  // Connects over TCP to `server` (nothing is sent yet).
  explicit WsClient(const boost::asio::ip::tcp::endpoint& server);
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The opening handshake on `path`: empty on success, else Beast's error.
  boost::system::error_code upgrade(std::string_view path = "/");

  // Sends `text` as the hello and gives the next message (the reply).
  WsMessage hello(std::string_view text);

  boost::system::error_code send_text(std::string_view text);
  boost::system::error_code send_binary(std::span<const std::uint8_t> bytes);

  // The next message. A read that runs out of time stays pending: the next
  // call goes on waiting for it (and Beast goes on answering pings).
  WsMessage read(std::chrono::milliseconds timeout = OP_TIMEOUT);

  // Sends a close frame and waits (bounded) for the closing handshake.
  boost::system::error_code close(std::uint16_t code = 1000);

  // The client's own address, as the server sees it (kept from the
  // connect, so it is there after the connection ends too).
  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const {
    return local_;
  }

 private:
  // Runs the loop until `done` or `timeout`; false on timeout.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds timeout);
  template <class Start>
  boost::system::error_code run_op(Start start);
  WsMessage take_read();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  std::shared_ptr<std::optional<boost::system::error_code>> read_result_;
  std::string host_;
  boost::asio::ip::tcp::endpoint local_;
};

// Writes `request` on a new TCP connection to `server` and gives everything
// that comes back until the server closes (bounded by `timeout`).
std::string http_exchange(const boost::asio::ip::tcp::endpoint& server,
                          std::string_view request,
                          std::chrono::milliseconds timeout = OP_TIMEOUT);

}  // namespace velmora_test
