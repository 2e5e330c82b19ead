// The bridge connection's type and the WebSocket client's errors as chains.
//
// The connection runs over `BridgeSocket`, a TCP socket that adds two things
// the WebSocket client lacks: a bounded wait for the bridge's TCP close once
// a closing handshake has begun (a client waits for the server to close
// first, RFC 6455 section 7.1.1, but not forever), and a record of the frame
// boundaries it has read, so that an end of the stream halfway through a
// message can be told from a clean one.
#pragma once

#include "error.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace velmora_wsbridge {

// How long the shim waits, once a closing handshake has begun (a close frame
// received or sent, or a protocol error), for the bridge to close the TCP
// connection before it closes the socket itself.
inline constexpr std::chrono::milliseconds CLOSING_HANDSHAKE_WAIT{1000};

// Follows the frame boundaries in the bytes a WebSocket client reads: first
// the answer to the opening request, up to the blank line that ends its
// head, then frames (RFC 6455 section 5.2). It only counts: the WebSocket
// client alone judges whether the frames are valid.
class FrameBoundaries {
 public:
  void scan(const std::uint8_t* bytes, std::size_t size);

  // Whether the bytes so far end inside a frame (its header or payload) or
  // inside a fragmented message (after a non-final data frame).
  [[nodiscard]] bool mid_message() const;

 private:
  bool in_http_head_ = true;
  std::size_t blank_line_matched_ = 0;  // of "\r\n\r\n"
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_size_ = 0;
  std::uint64_t payload_left_ = 0;
  bool fragmented_ = false;
};

// The TCP socket under the bridge connection. The WebSocket client reads
// through it and tears it down with the async_teardown below.
class BridgeSocket : public boost::asio::ip::tcp::socket {
 public:
  using tcp_socket = boost::asio::ip::tcp::socket;

  explicit BridgeSocket(tcp_socket&& socket) : tcp_socket(std::move(socket)) {}

  // The socket's own read, with the bytes read passed through the frame
  // boundaries. (Hides tcp_socket::async_read_some: the WebSocket client
  // reads through the stream type it was given.)
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code,
                                                  std::size_t)>(
        ObservedRead<MutableBuffers>{this, buffers}, token,
        static_cast<tcp_socket&>(*this));
  }

  // Whether the stream so far ends halfway through a message.
  [[nodiscard]] bool mid_message() const { return boundaries_.mid_message(); }

 private:
  template <class MutableBuffers>
  struct ObservedRead {
    BridgeSocket* socket;
    MutableBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    std::size_t n = 0) {
      if (!started) {
        started = true;
        // A read may be cancelled in every way the socket's own read can.
        self.reset_cancellation_state(
            [](boost::asio::cancellation_type type) { return type; });
        const MutableBuffers target = buffers;
        socket->tcp_socket::async_read_some(target, std::move(self));
        return;
      }
      std::size_t left = n;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::mutable_buffer piece(*it);
        const std::size_t taken = piece.size() < left ? piece.size() : left;
        socket->boundaries_.scan(static_cast<const std::uint8_t*>(piece.data()),
                                 taken);
        left -= taken;
      }
      self.complete(ec, n);
    }
  };

  FrameBoundaries boundaries_;
};

namespace detail {

// The closing handshake's wait for the bridge's TCP close, and its limit.
// The WebSocket client reads until the bridge closes; when the limit passes
// first, the socket is closed here and the wait counts as done: the
// operation that began the closing handshake ends as it would have (a
// received close as a close, a protocol error as that error).
struct BoundedTeardown {
  struct Limit {
    explicit Limit(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool finished = false;
    bool expired = false;
  };

  boost::beast::role_type role;
  BridgeSocket* socket;
  std::shared_ptr<Limit> limit;

  template <class Self>
  void operator()(Self& self) {
    limit = std::make_shared<Limit>(socket->get_executor());
    limit->timer.expires_after(CLOSING_HANDSHAKE_WAIT);
    // The socket outlives this wait: the stream's read or close that waits
    // here holds the stream until it completes.
    limit->timer.async_wait(
        [limit = limit, socket = socket](boost::system::error_code ec) {
          if (ec || limit->finished) return;
          limit->expired = true;
          boost::system::error_code ignored;
          socket->close(ignored);
        });
    boost::beast::websocket::async_teardown(
        role, static_cast<BridgeSocket::tcp_socket&>(*socket), std::move(self));
  }

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec) {
    limit->finished = true;
    limit->timer.cancel();
    if (limit->expired) ec = {};
    self.complete(ec);
  }
};

}  // namespace detail

// The WebSocket client's teardown for a BridgeSocket (found by argument-
// dependent lookup): the TCP teardown, bounded by CLOSING_HANDSHAKE_WAIT.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, BridgeSocket& socket,
                    TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
      detail::BoundedTeardown{role, &socket, nullptr}, handler,
      static_cast<BridgeSocket::tcp_socket&>(socket));
}

// The synchronous teardown, for completeness: the shim closes nothing
// synchronously, and this one waits without a limit.
inline void teardown(boost::beast::role_type role, BridgeSocket& socket,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(
      role, static_cast<BridgeSocket::tcp_socket&>(socket), ec);
}

// Plain TCP; the shim speaks "ws" only.
using WsStream = boost::beast::websocket::stream<BridgeSocket>;

// The WebSocket client's error as a chain: a protocol or HTTP failure is one
// message ("WebSocket protocol error: …", "HTTP error: …"); an input/output
// failure is "IO error: …" over the system's own text.
[[nodiscard]] Error ws_client_error(const boost::system::error_code& ec);

// The stream ended (`ec`, the end of file) halfway through a message: an
// input/output failure like the others, "IO error: …" over the system's text.
[[nodiscard]] Error truncated_message_error(
    const boost::system::error_code& ec);

// The system's error text, for a socket operation's cause.
[[nodiscard]] Error system_error(const boost::system::error_code& ec);

}  // namespace velmora_wsbridge
