// What the WebSocket reader's fuzz target checks on every input, shared with
// the corpus replay test of the normal build. Gives an empty text when the
// input is handled as it should be, else what went wrong.
//
// Input: one byte choosing the message bound (under 0x80: that many times
// 16 bytes; else the default), one byte giving how many chunk sizes follow
// (0 to 7), the chunk sizes (one byte each, used in turn), then the bytes
// from the server. The stream is read whole and in those chunks; both must
// give the same events, and every event must be well formed.
#pragma once

#include "utf8.hpp"
#include "ws/framing.hpp"

#include <boost/beast/websocket/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_fuzz {

namespace ws_detail {

namespace ws = velmora_wsbridge::ws;

struct Copied {
  ws::EventKind kind;
  std::vector<std::uint8_t> payload;
  std::optional<std::uint16_t> close_code;
  boost::system::error_code error;
  bool operator==(const Copied&) const = default;
};

struct Run {
  std::vector<Copied> events;
  bool mid_message = false;
  std::string problem;
};

inline bool within(std::span<const std::uint8_t> inner,
                   std::span<const std::uint8_t> outer) {
  return inner.empty() ||
         (inner.data() >= outer.data() &&
          inner.data() + inner.size() <= outer.data() + outer.size());
}

inline std::string check_event(const ws::Event& e, std::size_t bound) {
  namespace websocket = boost::beast::websocket;
  const std::string_view text = e.payload_text();
  switch (e.kind) {
    case ws::EventKind::need_more:
      return "need_more inside the loop";
    case ws::EventKind::text:
      if (!velmora_wsbridge::utf8::is_valid(text)) return "text not UTF-8";
      [[fallthrough]];
    case ws::EventKind::binary:
      if (e.payload.size() > bound) return "message over the bound";
      break;
    case ws::EventKind::ping:
    case ws::EventKind::pong:
      if (e.payload.size() > ws::MAX_CONTROL_PAYLOAD_BYTES) {
        return "control payload over 125 bytes";
      }
      break;
    case ws::EventKind::close:
      if (!e.close_code && !e.payload.empty()) return "reason without code";
      if (e.payload.size() > ws::MAX_CONTROL_PAYLOAD_BYTES - 2) {
        return "close reason over 123 bytes";
      }
      if (e.close_code && (*e.close_code < 1000 ||
                           (*e.close_code >= 1004 && *e.close_code <= 1006) ||
                           (*e.close_code >= 1014 && *e.close_code < 3000))) {
        return "close code that may not be sent";
      }
      if (!velmora_wsbridge::utf8::is_valid(text)) return "reason not UTF-8";
      break;
    case ws::EventKind::error:
      if (e.error.category() !=
          websocket::make_error_code(websocket::error::closed).category()) {
        return "error outside Beast's WebSocket codes: " + e.error.message();
      }
      if (e.error != websocket::condition::protocol_violation &&
          e.error != websocket::error::message_too_big) {
        return "error that is no protocol violation: " + e.error.message();
      }
      break;
  }
  if (e.kind != ws::EventKind::error && e.error) return "error code on success";
  if (e.kind != ws::EventKind::close && e.close_code) return "stray close code";
  return {};
}

// Reads `stream` in pieces of the given sizes, in turn (one piece when the
// sizes are empty or all zero).
inline Run read(std::span<const std::uint8_t> stream,
                std::span<const std::uint8_t> sizes, std::size_t bound) {
  Run run;
  ws::Reader reader(bound);
  bool any_size = false;
  for (std::uint8_t s : sizes) any_size = any_size || s != 0;
  std::size_t at = 0;
  std::size_t turn = 0;
  bool finished = false;
  do {
    std::size_t n = stream.size() - at;
    if (any_size) n = std::min<std::size_t>(n, sizes[turn++ % sizes.size()]);
    const auto piece = stream.subspan(at, n);
    auto rest = piece;
    for (;;) {
      const std::size_t before = rest.size();
      const ws::Event e = reader.next(rest);
      if (e.kind == ws::EventKind::need_more) {
        if (!finished && !rest.empty()) {
          run.problem = "need_more with input left";
        } else if (finished && rest.size() != before) {
          run.problem = "took input after the end";
        }
        break;
      }
      if (finished) {
        run.problem = "event after a close or an error";
        break;
      }
      if (auto bad = check_event(e, bound); !bad.empty()) {
        run.problem = bad;
        break;
      }
      const bool view_ok =
          e.kind == ws::EventKind::text || e.kind == ws::EventKind::binary
              ? e.assembled || within(e.payload, piece)
              : true;
      if (!view_ok) {
        run.problem = "message view outside the input";
        break;
      }
      run.events.push_back(
          {e.kind,
           std::vector<std::uint8_t>(e.payload.begin(), e.payload.end()),
           e.close_code, e.error});
      finished =
          e.kind == ws::EventKind::close || e.kind == ws::EventKind::error;
      if (finished != reader.finished()) {
        run.problem = "finished() disagrees with the events";
        break;
      }
    }
    if (!run.problem.empty()) return run;
    at += n;
  } while (at < stream.size());
  run.mid_message = reader.mid_message();
  if (finished && run.mid_message) run.problem = "mid-message after the end";
  return run;
}

}  // namespace ws_detail

inline std::string check_ws_reader(std::span<const std::uint8_t> data) {
  namespace ws = velmora_wsbridge::ws;
  if (data.size() < 2) return {};
  const std::size_t bound = data[0] < 0x80 ? std::size_t{data[0]} * 16
                                           : ws::DEFAULT_MAX_MESSAGE_BYTES;
  const std::size_t count = std::min<std::size_t>(data[1] % 8, data.size() - 2);
  const auto sizes = data.subspan(2, count);
  const auto stream = data.subspan(2 + count);

  const ws_detail::Run whole = ws_detail::read(stream, {}, bound);
  if (!whole.problem.empty()) return "whole: " + whole.problem;
  const ws_detail::Run pieces = ws_detail::read(stream, sizes, bound);
  if (!pieces.problem.empty()) return "in pieces: " + pieces.problem;
  if (whole.events != pieces.events) return "pieces give other events";
  if (whole.mid_message != pieces.mid_message) {
    return "pieces end elsewhere in a message";
  }
  return {};
}

}  // namespace velmora_fuzz
