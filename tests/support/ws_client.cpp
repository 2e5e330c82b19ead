/*
 * Drives a Beast WebSocket stream from blocking test code: a call starts an asynchronous operation
 * and turns io_ itself until the completion handler has stored a result or time is up. The
 * constructor connects, and upgrade must then succeed before messages can pass; run_op and read
 * both wait through run_until. Because they share io_, a read left pending can finish while a
 * later send is being waited for. http_exchange stands apart, with its own context and socket.
 */
#include "support/ws_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>

namespace velmora_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Gives the host:port text used for the handshake's Host header. An IPv6 address needs brackets to
// keep its colons apart from the one before the port, as in [::1]:8080.
std::string authority(const tcp::endpoint& e) {
  const std::string address = e.address().to_string();
  return (e.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(e.port());
}

}  // namespace

WsClient::WsClient(const tcp::endpoint& server)
    : ws_(io_), host_(authority(server)) {
  const auto ec = run_op([&](auto handler) {
    beast::get_lowest_layer(ws_).async_connect(server, std::move(handler));
  });
  if (ec) throw std::runtime_error("ws client: cannot connect to " + host_);
  beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
  local_ = beast::get_lowest_layer(ws_).local_endpoint();
  // Larger than anything the bridge may send, so its own limits are tested.
  ws_.read_message_max(64 * 1024);
}

template <class Done>
bool WsClient::run_until(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so a result that is already there counts even with a
  // timeout of 0.
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A context that has run out of work is stopped and runs nothing more until it is restarted.
    io_.restart();
    io_.run_one_for(deadline - now);
  }
  return true;
}

// Runs one operation to its end within OP_TIMEOUT; on timeout closes the
// socket, so that it ends at once, and waits for it. Its outcome lives in
// a shared cell: a handler that runs late writes to live memory.
template <class Start>
boost::system::error_code WsClient::run_op(Start start) {
  auto result = std::make_shared<std::optional<boost::system::error_code>>();
  start([result](boost::system::error_code ec, auto&&...) { *result = ec; });
  if (run_until([&] { return result->has_value(); }, OP_TIMEOUT)) {
    return **result;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
  // The closed socket makes the operation complete with an error, but its handler still has to be
  // run from here; until then the operation may refer to the caller's buffer.
  run_until([&] { return result->has_value(); }, OP_TIMEOUT);
  return asio::error::timed_out;
}

boost::system::error_code WsClient::upgrade(std::string_view path) {
  return run_op([&](auto handler) {
    ws_.async_handshake(host_, std::string(path), std::move(handler));
  });
}

WsMessage WsClient::hello(std::string_view text) {
  send_text(text);
  return read();
}

boost::system::error_code WsClient::send_text(std::string_view text) {
  ws_.text(true);
  return run_op([&](auto handler) {
    ws_.async_write(asio::buffer(text.data(), text.size()), std::move(handler));
  });
}

boost::system::error_code WsClient::send_binary(
    std::span<const std::uint8_t> bytes) {
  ws_.binary(true);
  return run_op([&](auto handler) {
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()), std::move(handler));
  });
}

WsMessage WsClient::read(std::chrono::milliseconds timeout) {
  // While reading_ is set, an earlier read still owns buffer_ and its result cell, so no second
  // read is started and the buffer is not cleared.
  if (!reading_) {
    reading_ = true;
    read_result_ = std::make_shared<std::optional<boost::system::error_code>>();
    buffer_.clear();
    ws_.async_read(buffer_, [result = read_result_](
                                boost::system::error_code ec, std::size_t) {
      *result = ec;
    });
  }
  if (!run_until([&] { return read_result_->has_value(); }, timeout)) {
    return {WsKind::error, to_bytes(READ_TIMED_OUT), 0};
  }
  reading_ = false;
  return take_read();
}

WsMessage WsClient::take_read() {
  return read_outcome(ws_, buffer_, **read_result_);
}

boost::system::error_code WsClient::close(std::uint16_t code) {
  return run_op([&](auto handler) {
    ws_.async_close(websocket::close_reason(code), std::move(handler));
  });
}

std::string http_exchange(const tcp::endpoint& server, std::string_view request,
                          std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server);
  asio::write(socket, asio::buffer(request.data(), request.size()));
  std::string answer;
  std::array<char, 4096> chunk{};
  bool done = false;
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk),
                           [&](boost::system::error_code ec, std::size_t n) {
                             // The bytes are kept before ec is looked at. The server closing the
                             // connection arrives as an error too, and is the normal end of the
                             // loop.
                             answer.append(chunk.data(), n);
                             if (ec) {
                               done = true;
                             } else {
                               read_more();
                             }
                           });
  };
  read_more();
  // Returns early once done is set, as no read is pending then. After a timeout the partial answer
  // is kept and gets the marker below.
  io.run_for(timeout);
  if (!done) answer.append("\n[timed out]");
  return answer;
}

}  // namespace velmora_test
