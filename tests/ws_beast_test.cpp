// Our framing against Beast's websocket stream as an independent peer: a
// raw client of ours against Beast's server, the server role against
// Beast's client, and Beast's server as the reference for what the server
// role refuses and accepts.
#include "ws/framing.hpp"

#include "support/bridge.hpp"
#include "support/ws_frames.hpp"
#include "ws/errors.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ws = velmora_wsbridge::ws;
using namespace velmora_test::ws_frames;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using velmora_test::BridgeConn;
using velmora_test::ScriptedBridge;
using velmora_test::WsKind;
using ws::EventKind;
using error = websocket::error;

// ---------------------------------------------------------------------------
// Against Beast's own server

// A client on a raw TCP socket: the upgrade through Beast's HTTP code, then
// frames written with the writer and read with the reader. Every operation
// is bounded and throws on failure or timeout.
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& authority,
            std::size_t max_message = ws::DEFAULT_MAX_MESSAGE_BYTES)
      : reader_(max_message) {
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    run("connect", [&](auto handler) {
      socket_.async_connect(server, std::move(handler));
    });
    http::request<http::empty_body> request(http::verb::get, "/", 11);
    request.set(http::field::host, authority);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    run("write upgrade", [&](auto handler) {
      http::async_write(socket_, request, std::move(handler));
    });
    beast::flat_buffer buffer;
    http::response<http::empty_body> response;
    run("read upgrade answer", [&](auto handler) {
      http::async_read(socket_, buffer, response, std::move(handler));
    });
    if (response.result() != http::status::switching_protocols) {
      throw std::runtime_error("upgrade refused");
    }
    // Frames that came with the answer are the reader's.
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    parse(std::span(data, buffer.size()));
  }

  void write(std::span<const std::uint8_t> bytes) {
    run("write", [&](auto handler) {
      asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                       std::move(handler));
    });
  }

  // Frames `payload` as one message of `pieces` frames, each with a key of
  // its own, appended to `out`.
  void append_message(Bytes& out, ws::Opcode opcode,
                      std::span<const std::uint8_t> payload,
                      std::size_t pieces = 1) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t n =
          i + 1 == pieces ? payload.size() - at : payload.size() / pieces;
      const auto piece = payload.subspan(at, n);
      const std::size_t old = out.size();
      out.resize(old + ws::header_size(n) + n);
      (void)ws::write_frame(std::span(out).subspan(old),
                            i == 0 ? opcode : ws::Opcode::continuation,
                            i + 1 == pieces, piece, keys_.next());
      at += n;
    }
  }

  [[nodiscard]] ws::MaskKey key() { return keys_.next(); }

  // The next event, reading as much as needed; nullopt at the end of the
  // stream.
  std::optional<Got> next() {
    while (queue_.empty()) {
      if (reader_.finished() || eof_) return std::nullopt;
      auto [ec, n] = run_unchecked([&](auto handler) {
        socket_.async_read_some(asio::buffer(buffer_), std::move(handler));
      });
      if (ec == asio::error::eof) {
        eof_ = true;
        return std::nullopt;
      }
      if (ec) throw std::runtime_error("read: " + ec.message());
      parse(std::span(buffer_.data(), n));
    }
    Got g = std::move(queue_.front());
    queue_.pop_front();
    return g;
  }

  Got expect_next() {
    auto g = next();
    if (!g) throw std::runtime_error("stream ended");
    return *g;
  }

  // Waits for the server to end the stream (bytes on the way are dropped),
  // then closes the socket: the client's part after a closing handshake.
  void await_end() {
    while (!eof_) {
      auto [ec, n] = run_unchecked([&](auto handler) {
        socket_.async_read_some(asio::buffer(buffer_), std::move(handler));
      });
      (void)n;
      if (ec == asio::error::eof)
        eof_ = true;
      else if (ec)
        throw std::runtime_error("read: " + ec.message());
    }
    socket_.close();
  }

  [[nodiscard]] const ws::Reader& reader() const { return reader_; }

 private:
  void parse(std::span<const std::uint8_t> input) {
    for (;;) {
      ws::Event e = reader_.next(input);
      if (e.kind == EventKind::need_more) return;
      queue_.push_back(copy(e));
    }
  }

  template <class Start>
  std::pair<boost::system::error_code, std::size_t> run_unchecked(
      Start&& start) {
    std::optional<std::pair<boost::system::error_code, std::size_t>> result;
    struct Handler {
      decltype(result)* out;
      void operator()(boost::system::error_code ec) { out->emplace(ec, 0); }
      void operator()(boost::system::error_code ec, std::size_t n) {
        out->emplace(ec, n);
      }
    };
    std::forward<Start>(start)(Handler{&result});
    io_.restart();
    io_.run_for(10s);
    if (!result) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      io_.restart();
      io_.run_for(1s);
      throw std::runtime_error("client operation timed out");
    }
    return *result;
  }

  template <class Start>
  void run(const char* what, Start&& start) {
    auto [ec, n] = run_unchecked(std::forward<Start>(start));
    (void)n;
    if (ec) throw std::runtime_error(std::string(what) + ": " + ec.message());
  }

  asio::io_context io_;
  tcp::socket socket_{io_};
  ws::Reader reader_;
  ws::MaskKeySource keys_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
  std::deque<Got> queue_;
  bool eof_ = false;
};

std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Text whose characters of 1 to 4 bytes fall across Beast's 4096-byte
// fragments.
std::string long_text() {
  std::string out;
  while (out.size() < 10000) out += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  return out;
}

TEST(AgainstBeast, ExchangesMessagesControlFramesAndTheClose) {
  const Bytes hello = bytes_of(R"({"v":1,"host":"h","login_port":1})");
  const std::vector<Bytes> sent = {filled(2),    filled(125),   filled(126),
                                   filled(4098), filled(65535), filled(65536)};
  const Bytes fragmented_sent = filled(9000, 7);
  const Bytes fragmented_back = filled(5000, 1);
  const std::string text_back = long_text();

  boost::system::error_code server_close;
  std::vector<velmora_test::WsMessage> got_by_server;
  ScriptedBridge bridge([&](BridgeConn& conn) {
    for (std::size_t i = 0; i < sent.size() + 2; ++i) {
      got_by_server.push_back(conn.read_message());
    }
    conn.send_binary(filled(2));
    conn.send_text(text_back);  // fragmented by Beast's auto_fragment
    conn.send_binary_fragmented(fragmented_back, 4);
    conn.send_ping("are you there");
    // The client answers the ping, then sends one more message.
    got_by_server.push_back(conn.read_message());
    server_close = conn.close(websocket::close_code::going_away, "bye");
  });

  RawClient client(bridge.port(), bridge.authority());
  // All of the client's messages in one write, as the relay batches them.
  Bytes batch;
  client.append_message(batch, ws::Opcode::text, hello);
  for (const auto& m : sent)
    client.append_message(batch, ws::Opcode::binary, m);
  client.append_message(batch, ws::Opcode::binary, fragmented_sent, 3);
  client.write(batch);

  EXPECT_EQ(client.expect_next(), binary(filled(2)));
  EXPECT_EQ(client.expect_next(), text(text_back));
  EXPECT_EQ(client.expect_next(), binary(fragmented_back));
  const Got ping_event = client.expect_next();
  EXPECT_EQ(ping_event, ping("are you there"));
  const auto pong_frame = ws::make_pong(ping_event.payload, client.key());
  Bytes after;
  client.append_message(after, ws::Opcode::binary, as_span("after pong"));
  client.write(pong_frame.bytes());
  client.write(after);

  const Got close_event = client.expect_next();
  EXPECT_EQ(close_event, closed(1001, "bye"));
  // The close is answered with the server's code, as RFC 6455 section 5.5.1
  // suggests; the server then ends the connection.
  const auto answer = ws::make_close(close_event.close_code, {}, client.key());
  client.write(answer.bytes());
  EXPECT_EQ(client.next(), std::nullopt);
  client.await_end();
  EXPECT_FALSE(client.reader().mid_message());

  ASSERT_EQ(bridge.join(), "");
  EXPECT_FALSE(server_close) << server_close.message();
  ASSERT_EQ(got_by_server.size(), sent.size() + 3);
  EXPECT_EQ(got_by_server[0].kind, WsKind::text);
  EXPECT_EQ(got_by_server[0].bytes, hello);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got_by_server[1 + i].kind, WsKind::binary) << i;
    EXPECT_EQ(got_by_server[1 + i].bytes, sent[i]) << i;
  }
  EXPECT_EQ(got_by_server[sent.size() + 1].bytes, fragmented_sent);
  EXPECT_EQ(got_by_server.back().bytes, bytes_of("after pong"));
  const auto controls = bridge.controls();
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls[0].kind, WsKind::pong);
  EXPECT_EQ(controls[0].text(), "are you there");
}

TEST(AgainstBeast, RefusesAMessageOverTheBound) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.send_binary(filled(100));
    conn.send_binary(filled(70000));  // 4096-byte fragments
    conn.drop();
  });
  RawClient client(bridge.port(), bridge.authority());
  EXPECT_EQ(client.expect_next(), binary(filled(100)));
  const Got refused = client.expect_next();
  EXPECT_EQ(refused, failed(error::message_too_big));
  EXPECT_EQ(velmora_wsbridge::ws::ws_client_error(refused.error).render(),
            "WebSocket protocol error: The WebSocket message exceeded the "
            "locally configured limit");
  EXPECT_EQ(client.next(), std::nullopt);
  EXPECT_EQ(bridge.join(), "");
}

TEST(AgainstBeast, ATruncatedMessageIsSeenAsOne) {
  // A first fragment and half of the next header, then the end of the
  // stream.
  const Bytes header_and_some =
      cat({frame(0x02, filled(4096)), Bytes{0x80, 126, 0x10}});
  ScriptedBridge bridge([&](BridgeConn& conn) {
    conn.write_raw(header_and_some);
    conn.drop();
  });
  RawClient client(bridge.port(), bridge.authority());
  EXPECT_EQ(client.next(), std::nullopt);
  EXPECT_TRUE(client.reader().mid_message());
  EXPECT_EQ(bridge.join(), "");
}

// ---------------------------------------------------------------------------
// The server role against Beast's own client, and Beast's server as the
// reference for what the server role refuses

using token = asio::as_tuple_t<asio::use_awaitable_t<>>;

// A loopback TCP connection upgraded by Beast at both ends; a test goes on
// with Beast at one end and the raw socket (next_layer()) at the other. The
// parts of a test run as coroutines on one loop, bounded by `run`.
class Upgraded {
 public:
  using Part = std::function<asio::awaitable<void>()>;

  Upgraded() {
    tcp::acceptor acceptor(io_,
                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint endpoint = acceptor.local_endpoint();
    const std::string host = "127.0.0.1:" + std::to_string(endpoint.port());
    const std::string failure = run({
        [&]() -> asio::awaitable<void> {
          co_await acceptor.async_accept(server.next_layer(),
                                         asio::use_awaitable);
          co_await server.async_accept(asio::use_awaitable);
        },
        [&]() -> asio::awaitable<void> {
          co_await client.next_layer().async_connect(endpoint,
                                                     asio::use_awaitable);
          co_await client.async_handshake(host, "/", asio::use_awaitable);
        },
    });
    if (!failure.empty()) throw std::runtime_error("upgrade: " + failure);
  }

  // Runs `parts` until every one has ended, at most 10 s; gives the first
  // failure's text ("timed out" when time ran out: both sockets are then
  // closed, so that every operation ends), empty when all ended well.
  std::string run(std::vector<Part> parts) {
    ended_ = 0;
    failure_.clear();
    for (auto& part : parts) {
      asio::co_spawn(io_, std::move(part), [this](std::exception_ptr e) {
        ++ended_;
        if (!e || !failure_.empty()) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          failure_ = ex.what();
        }
      });
    }
    io_.restart();
    io_.run_for(10s);
    if (ended_ < parts.size()) {
      boost::system::error_code ignored;
      client.next_layer().close(ignored);
      server.next_layer().close(ignored);
      io_.restart();
      io_.run_for(2s);
      if (failure_.empty()) failure_ = "timed out";
    }
    return failure_;
  }

 private:
  asio::io_context io_;
  std::size_t ended_ = 0;
  std::string failure_;

 public:
  websocket::stream<tcp::socket> client{io_};
  websocket::stream<tcp::socket> server{io_};
};

// The ping and pong payloads a Beast stream's control callback sees, in
// order, into `seen`.
void record_controls(websocket::stream<tcp::socket>& stream,
                     std::vector<Got>& seen) {
  stream.control_callback(
      [&seen](websocket::frame_type kind, beast::string_view payload) {
        const std::string_view text(payload.data(), payload.size());
        if (kind == websocket::frame_type::ping) seen.push_back(ping(text));
        if (kind == websocket::frame_type::pong) seen.push_back(pong(text));
      });
}

// Reads whole messages with `stream` into `seen` until the close (its code
// and reason), an error, or the end of the stream (nothing recorded).
asio::awaitable<void> read_with_beast(websocket::stream<tcp::socket>& stream,
                                     std::vector<Got>& seen) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await stream.async_read(buffer, token{});
    if (!ec) {
      const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
      const Bytes bytes(data, data + n);
      seen.push_back(stream.got_text() ? Got{EventKind::text, bytes, {}, {}}
                                       : binary(bytes));
      continue;
    }
    if (ec == websocket::error::closed) {
      const auto& reason = stream.reason();
      seen.push_back(
          closed(reason.code == websocket::close_code::none
                     ? std::nullopt
                     : std::optional<std::uint16_t>(reason.code),
                 std::string_view(reason.reason.data(), reason.reason.size())));
    } else if (ec != asio::error::eof) {
      seen.push_back({EventKind::error, {}, {}, ec});
    }
    co_return;
  }
}

// Writes a control frame on a raw socket.
asio::awaitable<void> write_control(tcp::socket& socket,
                                   ws::ControlFrame frame) {
  co_await asio::async_write(socket,
                            asio::buffer(frame.storage.data(), frame.size),
                            asio::use_awaitable);
}

TEST(AgainstBeast, ServerRoleReadsWhatBeastsClientWrites) {
  Upgraded peer;
  // Messages over 100 bytes go out as several frames of at most 100.
  peer.client.auto_fragment(true);
  peer.client.write_buffer_bytes(100);
  struct Message {
    bool text;
    Bytes bytes;
  };
  std::vector<Message> messages = {{true, bytes_of("hello")},
                                   {true, bytes_of(long_text())}};
  for (std::size_t size :
       {0u, 1u, 100u, 101u, 125u, 126u, 4098u, 65535u, 65536u}) {
    messages.push_back({false, filled(size, static_cast<std::uint8_t>(size))});
  }
  std::vector<Got> expected;
  for (const auto& m : messages) {
    expected.push_back(m.text ? Got{EventKind::text, m.bytes, {}, {}}
                              : binary(m.bytes));
  }
  expected.push_back(ping("are you there"));
  expected.push_back(pong("unasked"));
  expected.push_back(closed(4000, "done \xC3\xA9"));

  Bytes raw;  // everything the client sent after the upgrade
  std::vector<Got> live;
  boost::system::error_code close_result = asio::error::in_progress;
  const std::string failure = peer.run({
      [&]() -> asio::awaitable<void> {
        for (const auto& m : messages) {
          peer.client.text(m.text);
          co_await peer.client.async_write(asio::buffer(m.bytes),
                                           asio::use_awaitable);
        }
        co_await peer.client.async_ping("are you there", asio::use_awaitable);
        co_await peer.client.async_pong("unasked", asio::use_awaitable);
        // Beast's close waits for the server's: the unmasked writer's.
        auto [ec] = co_await peer.client.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(4000),
                                    "done \xC3\xA9"),
            token{});
        close_result = ec;
      },
      [&]() -> asio::awaitable<void> {
        tcp::socket& socket = peer.server.next_layer();
        ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
          auto [ec, n] =
              co_await socket.async_read_some(asio::buffer(buffer), token{});
          if (ec) break;  // the client's end of the stream, after the close
          raw.insert(raw.end(), buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(n));
          std::span<std::uint8_t> input(buffer.data(), n);
          for (;;) {
            const ws::Event e = reader.next(input);
            if (e.kind == EventKind::need_more) break;
            live.push_back(copy(e));
            if (e.kind == EventKind::ping) {
              co_await write_control(socket, ws::make_pong(e.payload));
            } else if (e.kind == EventKind::close) {
              co_await write_control(socket, ws::make_close(e.close_code, {}));
              // The server ends TCP first (RFC 6455, section 7.1.1).
              boost::system::error_code ignored;
              socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
          }
        }
      },
  });
  ASSERT_EQ(failure, "");
  EXPECT_FALSE(close_result) << close_result.message();
  EXPECT_EQ(live, expected);

  // The same bytes again, in pieces of every size that matters: inside a
  // header, a key, a 100-byte fragment, a read.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 100u, 106u, 4096u}) {
    SCOPED_TRACE(piece);
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < raw.size(); at += piece) {
      cuts.push_back(at);
    }
    ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
    EXPECT_EQ(feed(MODES[2], reader, raw, cuts), expected);
  }
  // Read whole, a message of more than one frame is assembled and one of a
  // single frame is a view: Beast did fragment what it was told to.
  Bytes whole = raw;
  ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
  std::span<std::uint8_t> rest(whole);
  for (const auto& m : messages) {
    const ws::Event e = reader.next(rest);
    EXPECT_EQ(e.assembled, m.bytes.size() > 100) << m.bytes.size();
  }
}

TEST(AgainstBeast, BeastsClientReadsWhatTheServerWriterWrites) {
  Upgraded peer;
  Bytes out;
  const auto append = [&out](ws::Opcode opcode, bool fin,
                             std::span<const std::uint8_t> payload) {
    const std::size_t at = out.size();
    out.resize(at + ws::unmasked_header_size(payload.size()));
    (void)ws::write_unmasked_header(std::span(out).subspan(at), opcode, fin,
                                    payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
  };
  const auto append_control = [&out](const ws::ControlFrame& frame) {
    out.insert(out.end(), frame.bytes().begin(), frame.bytes().end());
  };
  std::vector<Got> expected;

  append(ws::Opcode::text, true, as_span("hello"));
  expected.push_back(text("hello"));
  for (std::size_t size : {0u, 1u, 125u, 126u, 4098u, 65535u, 65536u}) {
    const Bytes payload = filled(size, static_cast<std::uint8_t>(size));
    append(ws::Opcode::binary, true, payload);
    expected.push_back(binary(payload));
  }
  append(ws::Opcode::binary, false, filled(10));
  append(ws::Opcode::continuation, false, {});
  append(ws::Opcode::continuation, true, filled(20, 1));
  expected.push_back(binary(cat({filled(10), filled(20, 1)})));
  // A character split between fragments, a pong between them.
  append(ws::Opcode::text, false, as_span("a\xE2\x82"));
  append_control(ws::make_pong(as_span("tick")));
  append(ws::Opcode::continuation, true, as_span("\xAC!"));
  expected.push_back(pong("tick"));
  expected.push_back(text("a\xE2\x82\xAC!"));
  // Beast's client answers the ping; the server-role reader sees the pong.
  append(ws::Opcode::ping, true, as_span("are you there"));
  expected.push_back(ping("are you there"));
  // The reason is cut before the character that would not fit whole.
  const std::string straddling = std::string(121, 'a') + "\xE2\x82\xAC";
  append_control(ws::make_close(4001, straddling));
  expected.push_back(closed(4001, std::string(121, 'a')));

  std::vector<Got> seen_by_beast;
  record_controls(peer.client, seen_by_beast);
  std::vector<Got> seen_by_server;
  const std::string failure = peer.run({
      [&]() -> asio::awaitable<void> {
        co_await read_with_beast(peer.client, seen_by_beast);
      },
      [&]() -> asio::awaitable<void> {
        tcp::socket& socket = peer.server.next_layer();
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
        std::array<std::uint8_t, 512> buffer{};
        for (;;) {
          auto [ec, n] =
              co_await socket.async_read_some(asio::buffer(buffer), token{});
          if (ec) break;
          std::span<std::uint8_t> input(buffer.data(), n);
          for (;;) {
            const ws::Event e = reader.next(input);
            if (e.kind == EventKind::need_more) break;
            seen_by_server.push_back(copy(e));
            if (reader.finished()) {
              boost::system::error_code ignored;
              socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
          }
        }
      },
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(seen_by_beast, expected);
  ASSERT_EQ(seen_by_server.size(), 2u);
  EXPECT_EQ(seen_by_server[0], pong("are you there"));
  EXPECT_EQ(seen_by_server[1].kind, EventKind::close);
  EXPECT_EQ(seen_by_server[1].close_code, 4001);
}

// What Beast's server makes of `input` from a client that then ends its side
// of TCP: the messages its reads give, the pings and pongs its control
// callback sees, and the close or error that ends the reads.
std::vector<Got> read_by_beasts_server(std::span<const std::uint8_t> input) {
  Upgraded peer;
  peer.server.read_message_max(ws::DEFAULT_MAX_MESSAGE_BYTES);
  std::vector<Got> seen;
  record_controls(peer.server, seen);
  const std::string failure = peer.run({
      [&]() -> asio::awaitable<void> {
        tcp::socket& socket = peer.client.next_layer();
        // Beast's server may refuse and close before it has read it all.
        auto [ec, n] = co_await asio::async_write(
            socket, asio::buffer(input.data(), input.size()), token{});
        (void)ec;
        (void)n;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      },
      [&]() -> asio::awaitable<void> {
        co_await read_with_beast(peer.server, seen);
      },
  });
  EXPECT_EQ(failure, "");
  return seen;
}

TEST(AgainstBeast, ServerRoleRefusesAndAcceptsWhatBeastsServerDoes) {
  // Every table stream as a client sends it; Beast's server bounded as the
  // reader is. Close codes from 5000 on are the one difference (Beast's
  // server takes them), tested on their own with the reader.
  std::vector<StreamCase> cases = refused_streams();
  for (auto& c : accepted_streams()) cases.push_back(std::move(c));
  std::vector<Bytes> inputs;
  for (const auto& c : cases) inputs.push_back(flip_masks(c.input));
  for (const auto& c : unmasked_streams()) {
    cases.push_back(c);
    inputs.push_back(c.input);
  }
  inputs.push_back(flip_masks(mixed_stream()));
  cases.push_back({"mixed stream", {}, {}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::server);
    EXPECT_EQ(feed(MODES[2], reader, inputs[i]),
              read_by_beasts_server(inputs[i]));
  }
}

}  // namespace
