/*
 * Runs a one-connection loopback server on its own thread, so that a test can play the far end of
 * a WebSocket or plain TCP client. ServerCore accepts the connection, runs the script body and
 * turns an exception from it into a failure text, which wait hands to the test after joining the
 * thread. ScriptedBridge reads the upgrade request, completes the handshake and passes a
 * BridgeConn to its script, while RawTcpServer gives its script the bare socket. Script and test
 * run on different threads, so what the test may ask for midway, such as the request, hello and
 * control frames, is kept under mutexes.
 */
#include "support/bridge.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/error.hpp>

#include <sys/socket.h>
#include <stdexcept>

namespace velmora_test {

using namespace bridge_detail;

std::string_view kind_name(WsKind kind) {
  switch (kind) {
    case WsKind::text:
      return "text";
    case WsKind::binary:
      return "binary";
    case WsKind::ping:
      return "ping";
    case WsKind::pong:
      return "pong";
    case WsKind::close:
      return "close";
    case WsKind::eof:
      return "eof";
    case WsKind::error:
      return "error";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new kind is not handled above.
  return "unknown";
}

namespace {

// The server whose script runs on this thread, for the raw helpers.
thread_local ServerCore* current_core = nullptr;

std::string millis(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + " ms";
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("bridge: " + what);
}

// An empty outcome means the operation never reported a result, while a present one holds its
// error code. Both become exceptions, which end the script and surface as its failure text.
void check(const std::optional<
               std::pair<boost::system::error_code, std::size_t>>& outcome,
           const char* what) {
  if (!outcome) fail(std::string(what) + " timed out or was stopped");
  if (outcome->first) fail(std::string(what) + ": " + outcome->first.message());
}

// Runs one bounded operation and throws unless it succeeded.
template <class Start>
void run_checked(ServerCore& core, const char* what, Start&& start) {
  check(core.run_bounded(std::forward<Start>(start)), what);
}

// Names the kind and quotes the payload if there is one: a text message hi reads as text "hi", an
// empty one just as text.
std::string describe(const WsMessage& m) {
  std::string out(kind_name(m.kind));
  if (!m.bytes.empty()) out += " \"" + m.text() + "\"";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// ServerCore

namespace bridge_detail {

// Binds to port 0 so that the system picks a free port, then reads the choice back. Listening
// starts here, before the thread does, so a client may dial as soon as the constructor returns and
// waits in the backlog until the accept.
ServerCore::ServerCore(bool ipv6) : ipv6_(ipv6), acceptor_(io_), socket_(io_) {
  const tcp::endpoint listen(
      ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
           : asio::ip::address(asio::ip::address_v4::loopback()),
      0);
  acceptor_.open(listen.protocol());
  acceptor_.bind(listen);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

// Destroying a joinable std::thread terminates the process, so a script that is still running is
// stopped and joined here.
ServerCore::~ServerCore() { (void)wait(0ms); }

void ServerCore::set_active(tcp::socket* socket) { active_ = socket; }

// Nothing may escape the thread function, since that would terminate the process, so each
// exception becomes a text. The text and finished_ are set under one lock, so a waiter that sees
// finished_ also sees the failure.
void ServerCore::start(std::function<void(tcp::socket&)> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    current_core = this;
    std::string failure;
    try {
      auto accepted = run_bounded([this](auto handler) {
        acceptor_.async_accept(socket_, std::move(handler));
      });
      if (!accepted) fail("no connection within " + millis(OP_TIMEOUT));
      if (accepted->first) fail("accept: " + accepted->first.message());
      // One connection only: later dials are refused.
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      // The descriptor is stored before stopping_ is read, while stop sets stopping_ before it
      // takes the descriptor. Whichever side runs first, one of them finds both and shuts the
      // socket down, and the exchange with -1 keeps the two from both doing it.
      connected_fd_.store(socket_.native_handle());
      // A stop that came before the descriptor was known: honour it here.
      if (stopping_.load()) {
        const int fd = connected_fd_.exchange(-1);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
      set_active(&socket_);
      body(socket_);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "bridge: unknown exception";
    }
    current_core = nullptr;
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
    finished_ = true;
    finished_changed_.notify_all();
  });
}

// Closing the sockets makes the pending operation complete with an error, but its handler still
// has to run, hence the loop until done says so. With 100 rounds of at most 50 ms the drain is
// bounded at about 5 s.
void ServerCore::abort_and_drain(const std::function<bool()>& done) {
  forget_fd();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (active_ != nullptr) active_->close(ignored);
  // The aborted operation completes at once; `stop` may interrupt a run,
  // so run again a bounded number of times.
  for (int i = 0; i < 100 && !done(); ++i) {
    // A stopped io_context returns from a run at once until it is restarted.
    io_.restart();
    io_.run_for(50ms);
  }
}

// Once a socket is closed the system may give its descriptor number to another file, so stop must
// not be left holding the old one.
void ServerCore::forget_fd_if_closed() {
  if (active_ != nullptr && !active_->is_open()) forget_fd();
}

// Called from the waiting thread while the script may be in the middle of an operation. It only
// shuts the connection down and leaves the closing to the script's thread, which owns the socket.
void ServerCore::stop() {
  stopping_.store(true);
  io_.stop();
  // Wakes a script blocked in a synchronous call on the raw socket as well.
  const int fd = connected_fd_.exchange(-1);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The first call to finish settles the result and later calls return the same text. A script that
// overruns is stopped and its own error appended: with a timeout of 0 ms and a script blocked in a
// read, the text is "bridge: script still running after 0 ms; it then failed: bridge: read timed
// out or was stopped".
std::string ServerCore::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (joined_) return failure_;
  if (!thread_.joinable()) {
    joined_ = true;
    return failure_;
  }
  const bool finished =
      finished_changed_.wait_for(lock, timeout, [this] { return finished_; });
  // The script's thread needs this mutex to publish its result, so joining with the lock held
  // would deadlock.
  lock.unlock();
  if (!finished) stop();
  thread_.join();
  lock.lock();
  joined_ = true;
  if (!finished) {
    failure_ = "bridge: script still running after " + millis(timeout) +
               (failure_.empty() ? "" : "; it then failed: " + failure_);
  }
  return failure_;
}

}  // namespace bridge_detail

// ---------------------------------------------------------------------------
// BridgeConn

BridgeConn::BridgeConn(ServerCore& core, tcp::socket socket)
    : core_(core), ws_(std::move(socket)) {
  // The socket has been moved into the stream, so an abort must now close the stream's own layer
  // and not the moved-from original.
  core_.set_active(&ws_.next_layer());
  // Beast calls this from inside reads, so control frames are recorded only while the script is
  // reading.
  ws_.control_callback(
      [this](websocket::frame_type kind, std::string_view payload) {
        switch (kind) {
          case websocket::frame_type::ping:
            record_control(WsKind::ping, payload);
            break;
          case websocket::frame_type::pong:
            record_control(WsKind::pong, payload);
            break;
          case websocket::frame_type::close:
            record_control(WsKind::close, payload);
            break;
        }
      });
}

void BridgeConn::record_control(WsKind kind, std::string_view payload) {
  WsMessage m{kind, to_bytes(payload), 0};
  // For a close frame the payload passed in is just the reason text; the code has to be taken from
  // the stream.
  if (kind == WsKind::close) m.close_code = ws_.reason().code;
  std::lock_guard lock(mutex_);
  controls_.push_back(std::move(m));
}

void BridgeConn::read_upgrade(UpgradeRequest& request) {
  beast::flat_buffer buffer;
  run_checked(core_, "read upgrade request", [&](auto handler) {
    http::async_read(ws_.next_layer(), buffer, request, std::move(handler));
  });
  // A client waits for the switch of protocols before it sends a frame, so
  // nothing can be left over here.
  if (buffer.size() != 0) fail("bytes after the upgrade request");
}

// Takes the request that read_upgrade has already consumed, so the stream must not try to read it
// from the socket again.
void BridgeConn::accept_upgrade(const UpgradeRequest& request) {
  run_checked(core_, "accept upgrade", [&](auto handler) {
    ws_.async_accept(request, std::move(handler));
  });
}

// Only a missing outcome throws here. An error code goes to read_outcome instead, so that a script
// can look at how the connection ended.
WsMessage BridgeConn::read_message() {
  beast::flat_buffer buffer;
  auto outcome = core_.run_bounded(
      [&](auto handler) { ws_.async_read(buffer, std::move(handler)); });
  if (!outcome) fail("read timed out or was stopped");
  return read_outcome(ws_, buffer, outcome->first);
}

std::string BridgeConn::read_text() {
  WsMessage m = read_message();
  if (m.kind != WsKind::text)
    fail("expected a text message, got " + describe(m));
  return m.text();
}

Bytes BridgeConn::read_binary() {
  WsMessage m = read_message();
  if (m.kind != WsKind::binary) {
    fail("expected a binary message, got " + describe(m));
  }
  // A member of a local is not moved implicitly on return, so without the move the payload would
  // be copied.
  return std::move(m.bytes);
}

void BridgeConn::write_message(bool binary,
                               std::span<const std::uint8_t> bytes) {
  // The text or binary setting stays on the stream between messages, so it is set anew for each
  // one.
  ws_.binary(binary);
  run_checked(core_, binary ? "send binary" : "send text", [&](auto handler) {
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                    std::move(handler));
  });
}

void BridgeConn::send_text(std::string_view text) {
  write_message(false,
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                          text.size()));
}

void BridgeConn::send_binary(std::span<const std::uint8_t> bytes) {
  write_message(true, bytes);
}

// Sends one message in the given number of pieces, with the remainder spread over the first ones:
// 10 bytes in 3 pieces go out as 4, 3 and 3. With more pieces than bytes the last ones are empty,
// so 2 bytes in 3 pieces give 1, 1 and 0.
void BridgeConn::send_binary_fragmented(std::span<const std::uint8_t> bytes,
                                        std::size_t pieces) {
  if (pieces == 0) pieces = 1;
  ws_.binary(true);
  const std::size_t base = bytes.size() / pieces;
  std::size_t extra = bytes.size() % pieces;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    std::size_t size = base;
    if (extra > 0) {
      ++size;
      --extra;
    }
    // Only the last piece ends the message; until then the peer must keep collecting.
    const bool fin = i + 1 == pieces;
    run_checked(core_, "send binary fragment", [&](auto handler) {
      ws_.async_write_some(fin, asio::buffer(bytes.data() + offset, size),
                           std::move(handler));
    });
    offset += size;
  }
}

void BridgeConn::send_ping(std::string_view payload) {
  // ping_data holds at most 125 bytes, the protocol's limit for a control frame.
  const websocket::ping_data data(payload.data(), payload.size());
  run_checked(core_, "send ping",
              [&](auto handler) { ws_.async_ping(data, std::move(handler)); });
}

void BridgeConn::send_pong(std::string_view payload) {
  const websocket::ping_data data(payload.data(), payload.size());
  run_checked(core_, "send pong",
              [&](auto handler) { ws_.async_pong(data, std::move(handler)); });
}

void BridgeConn::write_raw(std::span<const std::uint8_t> bytes) {
  run_checked(core_, "write raw bytes", [&](auto handler) {
    asio::async_write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                     std::move(handler));
  });
}

void BridgeConn::write_raw(std::string_view bytes) {
  write_raw(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                      bytes.size()));
}

// Performs the closing handshake, so it also waits for the peer's answer. An error is returned and
// not thrown, which leaves it to the script whether a peer that is already gone matters.
boost::system::error_code BridgeConn::close(std::uint16_t code,
                                            std::string_view reason) {
  websocket::close_reason cr;
  cr.code = code;
  cr.reason.assign(reason.data(), reason.size());
  auto outcome = core_.run_bounded(
      [&](auto handler) { ws_.async_close(cr, std::move(handler)); });
  if (!outcome) fail("close timed out or was stopped");
  return outcome->first;
}

void BridgeConn::drop() {
  // Forgotten before the close, so that a stop from the test's thread cannot shut down a
  // descriptor number that has since been reused.
  core_.forget_fd();
  boost::system::error_code ignored;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
}

void BridgeConn::reset() {
  core_.forget_fd();
  boost::system::error_code ignored;
  // A zero linger time makes close send a reset.
  ws_.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  ws_.next_layer().close(ignored);
}

std::string BridgeConn::accept_hello(std::string_view reply) {
  WsMessage m = read_message();
  if (m.kind != WsKind::text) fail("expected a text hello, got " + describe(m));
  {
    // Stored before the reply goes out, so a test whose client has seen the reply can already read
    // the hello.
    std::lock_guard lock(mutex_);
    hello_ = m.text();
  }
  send_text(reply);
  return m.text();
}

std::string BridgeConn::hello() const {
  std::lock_guard lock(mutex_);
  return hello_;
}

std::vector<WsMessage> BridgeConn::controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

// ---------------------------------------------------------------------------
// ScriptedBridge

ScriptedBridge::ScriptedBridge(Script script, bool ipv6) : core_(ipv6) {
  core_.start([this, script = std::move(script)](tcp::socket& socket) {
    serve(socket, script);
  });
}

// Ends the script before the members are destroyed, since it still uses conn_ and mutex_.
ScriptedBridge::~ScriptedBridge() { (void)core_.wait(0ms); }

std::string ScriptedBridge::authority() const {
  const std::string host = core_.ipv6() ? "[::1]" : "127.0.0.1";
  return host + ":" + std::to_string(port());
}

std::string ScriptedBridge::url() const { return "ws://" + authority() + "/"; }

// The lock is held only to publish conn_ and the request, not while the script runs, so the test
// can call hello and controls in the meantime.
void ScriptedBridge::serve(tcp::socket& socket, const Script& script) {
  BridgeConn* conn = nullptr;
  {
    std::lock_guard lock(mutex_);
    conn_ = std::make_unique<BridgeConn>(core_, std::move(socket));
    conn = conn_.get();
  }
  UpgradeRequest request;
  try {
    conn->read_upgrade(request);
  } catch (...) {
    std::lock_guard lock(mutex_);
    // Set on failure too, so that a caller blocked in request wakes at once and does not sit out
    // its timeout.
    request_done_ = true;
    request_changed_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    request_ = request;
    request_done_ = true;
    request_changed_.notify_all();
  }
  conn->accept_upgrade(request);
  script(*conn);
}

std::optional<UpgradeRequest> ScriptedBridge::request(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  request_changed_.wait_for(lock, timeout, [this] { return request_done_; });
  return request_;
}

std::string ScriptedBridge::hello() const {
  std::lock_guard lock(mutex_);
  return conn_ ? conn_->hello() : std::string();
}

std::vector<WsMessage> ScriptedBridge::controls() const {
  std::lock_guard lock(mutex_);
  return conn_ ? conn_->controls() : std::vector<WsMessage>();
}

std::string ScriptedBridge::wait(std::chrono::milliseconds timeout) {
  return core_.wait(timeout);
}

// ---------------------------------------------------------------------------
// RawTcpServer

RawTcpServer::RawTcpServer(Script script, bool ipv6) : core_(ipv6) {
  core_.start(std::move(script));
}

namespace {

ServerCore& raw_core() {
  if (current_core == nullptr) fail("raw helpers work only inside a script");
  return *current_core;
}

}  // namespace

// The read may take in more than it was asked for, so the result can hold bytes that follow the
// blank line.
std::string read_request_head(tcp::socket& socket) {
  std::string head;
  run_checked(raw_core(), "read request head", [&](auto handler) {
    asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                          std::move(handler));
  });
  return head;
}

void write_all(tcp::socket& socket, std::string_view bytes) {
  run_checked(raw_core(), "write", [&](auto handler) {
    asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                     std::move(handler));
  });
}

}  // namespace velmora_test
