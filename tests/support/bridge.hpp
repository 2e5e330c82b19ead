// Scripted peers for the shim's tests: a real WebSocket bridge (Beast server)
// and a plain TCP server on loopback, each serving one connection on a thread
// of its own.
//
//   ScriptedBridge bridge([](BridgeConn& conn) {
//     conn.accept_hello();                       // reads the hello, says ok
//     conn.send_binary(frame);
//     conn.close(1000, "bye");
//   });
//   ... dial bridge.url() ...
//   EXPECT_EQ(bridge.join(), "");                // the script's failure text
//
// Every wait is bounded: each helper gives up after OP_TIMEOUT (the connection
// is then closed and the helper throws), and the destructor, or a `wait` that
// runs out, stops whatever the script waits for and joins the thread. A
// helper that fails throws; the exception's text is what `join`/`wait` give.
// Blocking calls a script makes on the raw socket itself are cut short only
// by the destructor or `wait` (Asio's blocking calls wait for readiness
// without a limit, so socket receive/send timeouts would not bound them):
// prefer the helpers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora_test {

using namespace std::chrono_literals;

namespace bridge_detail {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
}  // namespace bridge_detail

using Bytes = std::vector<std::uint8_t>;
using UpgradeRequest =
    boost::beast::http::request<boost::beast::http::string_body>;

// How long one helper waits (accept, read, write, close) before giving up.
inline constexpr std::chrono::milliseconds OP_TIMEOUT = 10s;

[[nodiscard]] inline Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
[[nodiscard]] inline std::string to_text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

enum class WsKind { text, binary, ping, pong, close, eof, error };

// One thing a read saw. `bytes`: the message, a control frame's payload, a
// close frame's reason, or the error's text. `close_code`: the code of a
// close frame (0 when it had none).
struct WsMessage {
  WsKind kind = WsKind::error;
  Bytes bytes;
  std::uint16_t close_code = 0;

  [[nodiscard]] std::string text() const { return to_text(bytes); }
  friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

// Readable name of a kind, for failure texts ("text", "binary", ...).
[[nodiscard]] std::string_view kind_name(WsKind kind);

// What a finished read of a whole message from `ws` into `buffer` saw,
// given the read's error code: the message, the peer's close, the end of
// the stream or the error.
template <class Stream>
[[nodiscard]] WsMessage read_outcome(const Stream& ws,
                                     const boost::beast::flat_buffer& buffer,
                                     const boost::system::error_code& ec) {
  if (!ec) {
    const auto data = buffer.data();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    return {ws.got_text() ? WsKind::text : WsKind::binary,
            Bytes(begin, begin + data.size()), 0};
  }
  if (ec == boost::beast::websocket::error::closed) {
    const auto& reason = ws.reason();
    return {
        WsKind::close,
        to_bytes(std::string_view(reason.reason.data(), reason.reason.size())),
        reason.code};
  }
  if (ec == boost::asio::error::eof) return {WsKind::eof, {}, 0};
  return {WsKind::error, to_bytes(ec.message()), 0};
}

namespace bridge_detail {

// The thread, event loop, listener and accepted socket shared by both
// servers. Operations run on the server thread only; `stop` may be called
// from any thread.
class ServerCore {
 public:
  explicit ServerCore(bool ipv6);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool ipv6() const { return ipv6_; }
  [[nodiscard]] asio::io_context& io() { return io_; }

  // Starts the thread: accepts one connection (bounded), then runs `body`
  // with the accepted socket.
  void start(std::function<void(tcp::socket&)> body);

  // The socket the helpers abort on timeout; the one `body` was given, or the
  // one it was moved into.
  void set_active(tcp::socket* socket);

  // Runs one asynchronous operation to completion within `timeout`. `start`
  // is called with a completion handler taking (error_code[, size_t]). On
  // timeout or stop the active socket is closed, the operation drained and
  // nullopt returned.
  template <class Start>
  std::optional<std::pair<boost::system::error_code, std::size_t>> run_bounded(
      Start&& start, std::chrono::milliseconds timeout = OP_TIMEOUT) {
    std::optional<std::pair<boost::system::error_code, std::size_t>> result;
    std::forward<Start>(start)(Completion{&result});
    io_.restart();
    if (!stopping_.load()) io_.run_for(timeout);
    if (!result) {
      abort_and_drain([&result] { return result.has_value(); });
      return std::nullopt;
    }
    forget_fd_if_closed();
    return result;
  }

  // The connection is about to be closed by the script: `stop` must not
  // touch its descriptor any more.
  void forget_fd() { connected_fd_.store(-1); }

  // Wakes the server thread wherever it waits: stops the event loop and
  // shuts the accepted connection down.
  void stop();

  // Waits for the thread to end (stopping it after `timeout`) and joins it.
  // Gives the failure text: empty when the body returned normally.
  std::string wait(std::chrono::milliseconds timeout);

 private:
  // The completion handler of a bounded operation: records the outcome.
  // Plain overloads (no template) so that Asio's overload checks stay quiet.
  struct Completion {
    std::optional<std::pair<boost::system::error_code, std::size_t>>* result;
    void operator()(boost::system::error_code ec) { result->emplace(ec, 0); }
    void operator()(boost::system::error_code ec, std::size_t n) {
      result->emplace(ec, n);
    }
  };

  // Closes the listener and the active socket, so that the pending
  // operation completes, and runs the loop until `done` (bounded).
  void abort_and_drain(const std::function<bool()>& done);
  void forget_fd_if_closed();

  bool ipv6_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  tcp::socket* active_ = nullptr;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connected_fd_{-1};

  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
  bool joined_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace bridge_detail

// The server side of one WebSocket connection, for scripts. Pings, pongs and
// close frames seen during reads are recorded (`controls`); Beast answers
// pings and closes on its own.
class BridgeConn {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  BridgeConn(bridge_detail::ServerCore& core,
             boost::asio::ip::tcp::socket socket);

  // The next message: text, binary, close (the peer's close frame; Beast has
  // answered it), eof (the connection ended without a close frame) or error
  // (any other failure, its text in `bytes`). Never throws on the peer's
  // behaviour; throws on timeout.
  WsMessage read_message();
  // The next message, which must be text / binary; otherwise throws.
  std::string read_text();
  Bytes read_binary();

  void send_text(std::string_view text);
  void send_binary(std::span<const std::uint8_t> bytes);
  // One binary message split into `pieces` frames (the first pieces get the
  // rounding); at least one frame.
  void send_binary_fragmented(std::span<const std::uint8_t> bytes,
                              std::size_t pieces);
  void send_ping(std::string_view payload = {});
  void send_pong(std::string_view payload = {});
  // Bytes straight onto the TCP stream, bypassing the WebSocket framing.
  void write_raw(std::span<const std::uint8_t> bytes);
  void write_raw(std::string_view bytes);

  // A normal closing handshake: sends the close frame (no code when `code` is
  // 0) and waits for the peer's close or the end of the stream. Gives Beast's
  // outcome (success, or e.g. eof when the peer just went away).
  boost::system::error_code close(
      std::uint16_t code = boost::beast::websocket::close_code::normal,
      std::string_view reason = {});
  // Abrupt ends without a close frame: `drop` closes the socket (FIN),
  // `reset` aborts it (RST).
  void drop();
  void reset();

  // Reads the first message, which must be text, keeps it as the hello and
  // answers with `reply`. Gives the hello.
  std::string accept_hello(std::string_view reply = R"({"v":1,"ok":true})");
  [[nodiscard]] std::string hello() const;
  [[nodiscard]] std::vector<WsMessage> controls() const;

  // For unusual scripts: the raw stream, and a bounded run of any
  // asynchronous operation on it (see ServerCore::run_bounded).
  [[nodiscard]] Stream& stream() { return ws_; }
  template <class Start>
  auto run_bounded(Start&& start,
                   std::chrono::milliseconds timeout = OP_TIMEOUT) {
    return core_.run_bounded(std::forward<Start>(start), timeout);
  }

 private:
  friend class ScriptedBridge;
  // The server side of the opening handshake, in two steps so that the
  // request can be recorded before it is answered.
  void read_upgrade(UpgradeRequest& request);
  void accept_upgrade(const UpgradeRequest& request);
  void write_message(bool binary, std::span<const std::uint8_t> bytes);
  void record_control(WsKind kind, std::string_view payload);

  bridge_detail::ServerCore& core_;
  Stream ws_;
  boost::beast::flat_buffer buffer_;
  mutable std::mutex mutex_;
  std::string hello_;
  std::vector<WsMessage> controls_;
};

// A WebSocket bridge on 127.0.0.1 (or ::1), port chosen by the system, that
// serves one connection: the opening handshake (request recorded), then
// `script`.
class ScriptedBridge {
 public:
  using Script = std::function<void(BridgeConn&)>;

  explicit ScriptedBridge(Script script, bool ipv6 = false);
  ~ScriptedBridge();
  ScriptedBridge(const ScriptedBridge&) = delete;
  ScriptedBridge& operator=(const ScriptedBridge&) = delete;

  [[nodiscard]] std::uint16_t port() const { return core_.port(); }
  // "ws://127.0.0.1:PORT/" or "ws://[::1]:PORT/".
  [[nodiscard]] std::string url() const;
  // "127.0.0.1:PORT" or "[::1]:PORT", the Host a client sends for url().
  [[nodiscard]] std::string authority() const;

  // The upgrade request as received; waits (bounded) until one has been
  // read, nullopt if none came.
  [[nodiscard]] std::optional<UpgradeRequest> request(
      std::chrono::milliseconds timeout = OP_TIMEOUT);
  // The hello and the control frames the script's reads saw (empty before
  // the connection).
  [[nodiscard]] std::string hello() const;
  [[nodiscard]] std::vector<WsMessage> controls() const;

  // Waits for the script to end and gives its failure text (empty when it
  // returned normally). After `timeout` the script is stopped first and the
  // text says so.
  std::string wait(std::chrono::milliseconds timeout);
  std::string join() { return wait(2 * OP_TIMEOUT); }

 private:
  void serve(boost::asio::ip::tcp::socket& socket, const Script& script);

  bridge_detail::ServerCore core_;
  mutable std::mutex mutex_;
  std::condition_variable request_changed_;
  std::optional<UpgradeRequest> request_;
  bool request_done_ = false;
  std::unique_ptr<BridgeConn> conn_;
};

// A plain TCP server on 127.0.0.1 (or ::1) serving one connection with
// `script` (for dials that must fail: a 404 to the upgrade, an immediate
// close, ...). Same lifetime rules as ScriptedBridge; use the bounded
// helpers below for the script's reads and writes.
class RawTcpServer {
 public:
  using Script = std::function<void(boost::asio::ip::tcp::socket&)>;

  explicit RawTcpServer(Script script, bool ipv6 = false);
  ~RawTcpServer() = default;
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return core_.port(); }
  std::string wait(std::chrono::milliseconds timeout) {
    return core_.wait(timeout);
  }
  std::string join() { return wait(2 * OP_TIMEOUT); }

 private:
  bridge_detail::ServerCore core_;
};

// Bounded reads and writes for RawTcpServer scripts (they throw on timeout
// or error). `read_request_head` reads up to and including the blank line
// that ends an HTTP request head; the text may hold bytes beyond it.
std::string read_request_head(boost::asio::ip::tcp::socket& socket);
void write_all(boost::asio::ip::tcp::socket& socket, std::string_view bytes);

}  // namespace velmora_test
