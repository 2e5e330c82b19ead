// A raw TCP client for the bridge server's tests: it writes any bytes in any
// pieces (a request and its hello in one segment, a head cut anywhere, a
// close frame with TCP kept open) and reads what comes back. Every wait is
// bounded; nothing throws on the server's behaviour, only on a failure to
// connect.
//
//   RawClient client(server.endpoint());
//   client.send(upgrade_request("/") + as_text(masked_frame(0x1, hello)));
//   EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 101 "));
//   auto reply = client.read_frame();        // the hello's reply
#pragma once

#include "support/raw_bridge.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora_test {

// An upgrade request for `path` with a valid key, ending in the blank line;
// `extra_fields` (each ending in "\r\n") go before it.
[[nodiscard]] std::string upgrade_request(std::string_view path = "/",
                                          std::string_view extra_fields = {});

// A client's frame: masked with a fixed key.
[[nodiscard]] Bytes masked_frame(std::uint8_t opcode,
                                 std::span<const std::uint8_t> payload,
                                 bool fin = true);
[[nodiscard]] Bytes masked_frame(std::uint8_t opcode, std::string_view payload,
                                 bool fin = true);
[[nodiscard]] std::string as_text(std::span<const std::uint8_t> bytes);

class RawClient {
 public:
  // Connects to `server`, from `local` when given (another loopback
  // address, so that a test can play several sources), with a receive
  // buffer of `receive_buffer` bytes when given (a client that does not
  // read then stalls the server's writes soon).
  explicit RawClient(const boost::asio::ip::tcp::endpoint& server,
                     std::optional<boost::asio::ip::address> local = {},
                     std::optional<int> receive_buffer = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Writes all of `bytes`; false when the connection failed.
  bool send(std::span<const std::uint8_t> bytes);
  bool send(std::string_view bytes);
  void shutdown_send();
  // Ends the connection with a reset (SO_LINGER 0, then close), as a
  // scanner or a crashed client does.
  void reset();

  // The answer's head up to its blank line (the rest stays for frames);
  // empty when it did not come within `timeout`.
  std::string read_head(std::chrono::milliseconds timeout = OP_TIMEOUT);
  // The server's next frame; nullopt when none came whole within `timeout`.
  std::optional<ClientFrame> read_frame(
      std::chrono::milliseconds timeout = OP_TIMEOUT);

  enum class End { eof, reset, timeout };
  // Reads until the server ends the connection; what came meanwhile is
  // appended to `received`.
  End read_to_end(std::chrono::milliseconds timeout = OP_TIMEOUT);

  [[nodiscard]] const Bytes& received() const { return pending_; }
  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const {
    return local_;
  }

 private:
  // One read of what is there, waiting up to `timeout`; false when nothing
  // came (timeout, end or failure: `end_` tells).
  bool read_more(std::chrono::milliseconds timeout);

  int fd_ = -1;
  Bytes pending_;
  std::optional<End> end_;
  boost::asio::ip::tcp::endpoint local_;
};

}  // namespace velmora_test
