#include "handshake/handshake.hpp"

#include "handshake/hello.hpp"
#include "log.hpp"
#include "shim/driver.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora_wsbridge::handshake {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

constexpr auto token = net::as_tuple(net::use_awaitable);

// "[1, 2, 3]": the bytes as decimal values.
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(std::to_string(static_cast<unsigned char>(bytes[i])));
  }
  out.push_back(']');
  return out;
}

// How a message that is not text shows in "handshake reply was not text: {}":
// "Binary([1, 2, 3])", "Ping([])", "Pong([1, 2])", and for a close frame
// "Close(1000, \"bye\")", or "Close(None)" when it carried no code.
std::string render_control(websocket::frame_type kind, std::string_view payload,
                           const websocket::close_reason& close) {
  switch (kind) {
    case websocket::frame_type::ping:
      return "Ping(" + byte_list(payload) + ")";
    case websocket::frame_type::pong:
      return "Pong(" + byte_list(payload) + ")";
    case websocket::frame_type::close:
      if (close.code == websocket::close_code::none) return "Close(None)";
      // The reason is the bridge's text: quoted, its control characters
      // escaped.
      return text::cat("Close(", close.code, ", ",
                       text::quote_escaped(std::string_view(
                           close.reason.data(), close.reason.size())),
                       ")");
  }
  return "Unknown()";
}

// What the reply read saw of control frames. Shared with the canceller, which
// may still be queued when the exchange has ended and must then do nothing.
struct ReplyWatch {
  std::optional<std::string> control;  // the first control frame, rendered
  bool finished = false;
};

// Beast handles pings and pongs inside the read (answering a ping first) and
// does not complete it for them. To end the read, cancel the socket's pending
// operations; a cancel may land while none is pending (Beast between two
// steps), so repeat until the read has given up.
template <class Executor>
void cancel_until_finished(std::shared_ptr<ReplyWatch> watch,
                           net::ip::tcp::socket& socket, Executor ex) {
  if (watch->finished) return;
  boost::system::error_code ignored;
  socket.cancel(ignored);
  net::post(ex, [watch = std::move(watch), &socket, ex]() mutable {
    cancel_until_finished(std::move(watch), socket, ex);
  });
}

// Installs the control callback for the reply read; on the way out, however
// the exchange ends, marks the read finished and restores Beast's default.
class ReplyWatchScope {
 public:
  template <class Executor>
  ReplyWatchScope(WsStream& ws, Executor ex)
      : ws_(ws), watch_(std::make_shared<ReplyWatch>()) {
    ws_.control_callback(
        [watch = watch_, &ws = ws_, ex](websocket::frame_type kind,
                                        std::string_view payload) {
          // The first control frame is the reply, whatever follows it.
          if (watch->control) return;
          watch->control = render_control(kind, payload, ws.reason());
          // A close completes the read by itself once Beast has answered it.
          if (kind != websocket::frame_type::close) {
            net::post(ex, [watch, &socket = ws.next_layer(), ex] {
              cancel_until_finished(watch, socket, ex);
            });
          }
        });
  }
  ~ReplyWatchScope() {
    watch_->finished = true;
    ws_.control_callback();
  }
  ReplyWatchScope(const ReplyWatchScope&) = delete;
  ReplyWatchScope& operator=(const ReplyWatchScope&) = delete;

  [[nodiscard]] const std::optional<std::string>& control() const {
    return watch_->control;
  }

 private:
  WsStream& ws_;
  std::shared_ptr<ReplyWatch> watch_;
};

void log_resolved(const shim::Config& config, const ServerHello& reply) {
  if (!log::enabled(log::Level::info)) return;
  log::write(log::Level::info, shim::LOG_TARGET,
             text::cat("bridge resolved ", config.upstream_host, " → ",
                       text::escape_controls(reply.ip.value_or(std::string())),
                       " (login=", reply.login_port.value_or(0),
                       ", world=", reply.world_port.value_or(0), ")"));
}

}  // namespace

net::awaitable<Result<void>> perform_handshake(WsStream& ws,
                                               const shim::Config& config) {
  // The step under way, for an exception (cancellation of the whole run,
  // allocation failure) that reaches us instead of an error value.
  std::string step = "serialize client hello";
  try {
    const ClientHello hello{1, config.upstream_host, config.ace_login_port,
                            config.ace_world_port};
    auto json = to_json(hello);
    if (!json) co_return std::move(json).error().context(step);

    // One text message; the bridge reads exactly one before it answers.
    step = "send handshake";
    ws.text(true);
    auto [write_ec, written] =
        co_await ws.async_write(net::buffer(*json), token);
    (void)written;
    if (write_ec) co_return ws_client_error(write_ec).context(step);

    // The first message after the hello is the reply, whatever its kind.
    step = "read handshake reply";
    auto ex = co_await net::this_coro::executor;
    ReplyWatchScope scope(ws, ex);
    beast::flat_buffer buffer;
    auto [read_ec, read] = co_await ws.async_read(buffer, token);
    (void)read;
    if (scope.control()) {
      co_return Error("handshake reply was not text: " + *scope.control());
    }
    // The stream ended halfway through the reply: data was lost.
    if (read_ec == net::error::eof && ws.next_layer().mid_message()) {
      co_return truncated_message_error(read_ec).context(step);
    }
    // A plain end of the stream, without a message.
    if (read_ec == websocket::error::closed || read_ec == net::error::eof) {
      co_return Error("ws closed before handshake reply");
    }
    if (read_ec) co_return ws_client_error(read_ec).context(step);
    const std::string reply_text = beast::buffers_to_string(buffer.data());
    if (!ws.got_text()) {
      co_return Error("handshake reply was not text: Binary(" +
                      byte_list(reply_text) + ")");
    }

    step = "parse handshake reply";
    auto reply = parse_server_hello(reply_text);
    if (!reply) co_return std::move(reply).error().context(step);
    if (!reply->ok) {
      // The bridge's own text, never written raw to the user's terminal.
      co_return Error(
          "bridge rejected handshake: " +
          text::escape_controls(reply->error.value_or(std::string())));
    }
    log_resolved(config, *reply);
    co_return Result<void>();
  } catch (const boost::system::system_error& e) {
    co_return ws_client_error(e.code()).context(step);
  } catch (const std::exception& e) {
    co_return Error(e.what()).context(step);
  }
}

}  // namespace velmora_wsbridge::handshake
