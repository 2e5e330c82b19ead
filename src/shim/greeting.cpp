#include "shim/greeting.hpp"

#include "base/text.hpp"
#include "ws/bridge_url.hpp"
#include "ws/dial.hpp"
#include "ws/socket_deadline.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_wsbridge::shim {

using handshake::ClientHello;
using handshake::ServerHello;
using handshake::parse_server_hello;
using handshake::to_json;
using ws::truncated_message_error;
using ws::ws_client_error;

namespace asio = boost::asio;

namespace {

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
// "Ping([])", "Pong([1, 2])", and for a close frame "Close(1000, \"bye\")",
// or "Close(None)" when it carried no code.
std::string render_control(const ws::Event& event) {
  switch (event.kind) {
    case ws::EventKind::ping:
      return "Ping(" + byte_list(event.payload_text()) + ")";
    case ws::EventKind::pong:
      return "Pong(" + byte_list(event.payload_text()) + ")";
    case ws::EventKind::close:
      if (!event.close_code) return "Close(None)";
      // The reason is the bridge's text: quoted, its control characters
      // escaped.
      return text::cat("Close(", *event.close_code, ", ",
                       text::quote_escaped(event.payload_text()), ")");
    default:
      return "Unknown()";
  }
}

}  // namespace

asio::awaitable<Result<ServerHello>> perform_handshake(ws::Client& ws,
                                                      ClientHello hello) {
  // The step under way, for an exception (cancellation of the whole run,
  // allocation failure) that reaches us instead of an error value.
  std::string step = "serialize client hello";
  ws::SocketDeadline deadline(ws.socket(), ws::HELLO_LIMIT);
  // A wait that failed because the time ran out says so.
  const auto wait_failed = [&deadline](const boost::system::error_code& ec,
                                       std::string_view what) {
    if (!deadline.expired()) return ws_client_error(ec);
    return Error(text::cat("the bridge did not ", what, " within ",
                           ws::HELLO_LIMIT.count(), " s"));
  };
  try {
    auto json = to_json(hello);
    if (!json) co_return std::move(json).error().context(step);

    // One text message; the bridge reads exactly one before it answers.
    step = "send handshake";
    const auto payload = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(json->data()), json->size());
    const std::vector<std::uint8_t> frame =
        ws.message_frame(ws::Opcode::text, payload);
    auto write_ec = co_await ws::write_whole(ws, frame);
    if (write_ec) {
      co_return wait_failed(write_ec, "take the hello").context(step);
    }

    // The first message after the hello is the reply, whatever its kind.
    step = "read handshake reply";
    for (;;) {
      const ws::Event event = ws.next();
      switch (event.kind) {
        case ws::EventKind::need_more: {
          auto read_ec = co_await ws::read_some(ws);
          if (read_ec == asio::error::eof) {
            // The stream ended halfway through the reply: data was lost.
            if (ws.mid_message()) {
              co_return truncated_message_error(read_ec).context(step);
            }
            co_return Error("ws closed before handshake reply");
          }
          if (read_ec) {
            co_return wait_failed(read_ec, "answer the hello").context(step);
          }
          continue;
        }
        case ws::EventKind::text: {
          step = "parse handshake reply";
          auto reply = parse_server_hello(event.payload_text());
          if (!reply) co_return std::move(reply).error().context(step);
          co_return std::move(*reply);
        }
        case ws::EventKind::binary:
          co_return Error("handshake reply was not text: Binary(" +
                          byte_list(event.payload_text()) + ")");
        case ws::EventKind::ping:
          // Answered by the connection; sent if the socket takes it now.
          (void)ws.flush();
          co_return Error("handshake reply was not text: " +
                          render_control(event));
        case ws::EventKind::pong:
          co_return Error("handshake reply was not text: " +
                          render_control(event));
        case ws::EventKind::close: {
          std::string shown = render_control(event);
          ws.answer_close(event.close_code);
          co_await ws::finish_closing(ws);
          co_return Error("handshake reply was not text: " + shown);
        }
        case ws::EventKind::error: {
          const auto ec = event.error;
          ws.fail(ec);
          co_await ws::finish_closing(ws);
          co_return ws_client_error(ec).context(step);
        }
      }
    }
  } catch (const boost::system::system_error& e) {
    co_return ws_client_error(e.code()).context(step);
  } catch (const std::exception& e) {
    co_return Error(e.what()).context(step);
  }
}

}  // namespace velmora_wsbridge::shim
