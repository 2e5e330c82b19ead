// What the WebSocket reader's fuzz target checks on every input, shared with
// the corpus replay test of the normal build. Gives an empty text when the
// input is handled as it should be, else what went wrong.
//
// Input: one byte choosing the message bound (under 0x80: that many times
// 16 bytes; else the default), one byte whose low three bits give how many
// chunk sizes follow (0 to 7) and whose 0x08 bit picks the reader's role
// (set: the server, reading a client's masked frames; clear: the client),
// the chunk sizes (one byte each, used in turn), then the bytes from the
// peer. The stream is read whole and in those chunks, each run on a copy of
// its own (the server role unmasks in place); both must give the same
// events, every event must be well formed, and bytes the reader did not take
// must stay as they came.
#pragma once

#include "base/utf8.hpp"
#include "ws/framing.hpp"

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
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

inline std::string check_event(const ws::Event& e, std::size_t bound,
                               ws::Role role) {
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
      if (role == ws::Role::server && e.close_code && *e.close_code >= 5000) {
        return "server took an undefined close code";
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

// One call of `next`: the client role through the read-only overload, which
// never writes, the server role through the writable one.
inline ws::Event next(ws::Reader& reader, std::span<std::uint8_t>& input) {
  if (reader.role() == ws::Role::server) return reader.next(input);
  std::span<const std::uint8_t> view(input);
  const ws::Event e = reader.next(view);
  input = input.last(view.size());
  return e;
}

// Reads a copy of `stream` in pieces of the given sizes, in turn (one piece
// when the sizes are empty or all zero).
inline Run read(std::span<const std::uint8_t> stream,
                std::span<const std::uint8_t> sizes, std::size_t bound,
                ws::Role role) {
  Run run;
  ws::Reader reader(bound, role);
  std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
  bool any_size = false;
  for (std::uint8_t s : sizes) any_size = any_size || s != 0;
  std::size_t at = 0;
  std::size_t turn = 0;
  bool finished = false;
  do {
    std::size_t n = stream.size() - at;
    if (any_size) n = std::min<std::size_t>(n, sizes[turn++ % sizes.size()]);
    const auto piece = std::span<std::uint8_t>(bytes).subspan(at, n);
    auto rest = piece;
    for (;;) {
      const std::size_t before = rest.size();
      const ws::Event e = next(reader, rest);
      if (e.kind == ws::EventKind::need_more) {
        if (!finished && !rest.empty()) {
          run.problem = "need_more with input left";
        } else if (finished && rest.size() != before) {
          run.problem = "took input after the end";
        } else if (finished &&
                   !std::equal(rest.begin(), rest.end(),
                               stream.begin() + static_cast<std::ptrdiff_t>(
                                                    at + n - rest.size()))) {
          run.problem = "changed input it did not take";
        }
        break;
      }
      if (finished) {
        run.problem = "event after a close or an error";
        break;
      }
      if (auto bad = check_event(e, bound, role); !bad.empty()) {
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
  const auto role = (data[1] & 0x08) != 0 ? ws::Role::server : ws::Role::client;
  const std::size_t count = std::min<std::size_t>(data[1] % 8, data.size() - 2);
  const auto sizes = data.subspan(2, count);
  const auto stream = data.subspan(2 + count);

  const ws_detail::Run whole = ws_detail::read(stream, {}, bound, role);
  if (!whole.problem.empty()) return "whole: " + whole.problem;
  const ws_detail::Run pieces = ws_detail::read(stream, sizes, bound, role);
  if (!pieces.problem.empty()) return "in pieces: " + pieces.problem;
  if (whole.events != pieces.events) return "pieces give other events";
  if (whole.mid_message != pieces.mid_message) {
    return "pieces end elsewhere in a message";
  }
  return {};
}

}  // namespace velmora_fuzz
