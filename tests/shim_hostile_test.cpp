// The shim against a bridge that misbehaves on the wire: the real connection
// driver in-process against a raw TCP bridge that can send any bytes and
// keep the connection open afterwards. Every run is bounded: a bridge that
// goes silent must not hold the shim for more than a few seconds.
#include "support/capture_log.hpp"
#include "support/raw_bridge.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"

#include "ws/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora_test {
namespace {

using ::testing::Contains;
using velmora_wsbridge::log::Level;

// The shim must end within this, however the bridge behaves: a bound that
// catches a hang, far above the closing handshake's wait even on a loaded
// machine.
constexpr auto BOUND = 20s;

// The chain of an error the WebSocket client reports while the relay reads.
std::string ws_read(const std::string& protocol_error) {
  return "ws read\n\nCaused by:\n    WebSocket protocol error: " +
         protocol_error;
}
// The chain of a stream that ended inside a message while the relay read.
const std::string TRUNCATED =
    "ws read\n\nCaused by:\n    0: IO error: the stream ended in the middle "
    "of a message\n    1: End of file";

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A relay frame for the game client's login port with `size` bytes in all.
Bytes relay_frame_of_size(std::size_t size) {
  return make_frame(9000, std::string(size - 2, 'r'));
}

// How the bridge ends after its bytes: it keeps TCP open until the shim
// closes it, closes at once (FIN), or waits for the shim's answer to its
// close frame and then aborts the connection (RST).
enum class End { keep_open, fin, reset_after_answer };

struct HostileCase {
  const char* name;
  Bytes bytes;  // what the bridge sends once the relay runs
  End end;
  bool success;
  std::string render;  // the error chain when not `success`
  bool prefix_only = false;
  // When set, the game client sends a datagram first and the bridge puts a
  // relay frame with this payload before `bytes`: it must be delivered.
  std::optional<std::string> delivered = std::nullopt;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileRelay : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRelay, EndsInTimeWithTheRightOutcome) {
  const HostileCase& c = GetParam();
  std::vector<ClientFrame> from_shim;
  RawBridge bridge([&c, &from_shim](RawConn& conn) {
    conn.greet();
    Bytes bytes = c.bytes;
    if (c.delivered) {
      conn.read_frame();  // the game client's datagram
      bytes = cat({binary_frame(make_frame(9000, *c.delivered)), c.bytes});
    }
    conn.send(bytes);
    switch (c.end) {
      case End::keep_open:
        from_shim = conn.read_until_eof();  // until the shim closes TCP
        break;
      case End::fin:
        conn.close();
        break;
      case End::reset_after_answer:
        from_shim.push_back(conn.read_frame());
        conn.reset();
        break;
    }
  });
  CaptureLog log(Level::debug);
  ShimRun shim(test_config(bridge.url()));
  UdpPeer client;
  if (c.delivered) {
    client.send_to("x", shim.login());
    auto back = client.receive(BOUND);
    ASSERT_TRUE(back) << bridge.join();
    EXPECT_EQ(to_text(back->bytes), *c.delivered);
  }

  auto outcome = shim.wait(BOUND);
  ASSERT_TRUE(outcome) << "the shim still runs";
  EXPECT_EQ(bridge.join(), "");
  if (c.success) {
    EXPECT_TRUE(*outcome) << outcome->error().render();
    // The bridge's close frame was answered before the shim let go.
    if (c.end != End::fin) {
      ASSERT_FALSE(from_shim.empty());
      EXPECT_EQ(from_shim.back().opcode, 0x8);
      EXPECT_TRUE(from_shim.back().complete);
    }
    EXPECT_THAT(log.messages(), Contains("ws closed by peer"));
    EXPECT_THAT(log.messages(), Contains("ws→udp half exited: Ok(())"));
    return;
  }
  expect_relay_failed(*outcome, c.render, c.prefix_only, log.messages());
}

const std::array<std::uint8_t, 4> KEY = {1, 2, 3, 4};

INSTANTIATE_TEST_SUITE_P(
    Table, HostileRelay,
    ::testing::Values(
        // A close frame, then silence with TCP open: the shim answers, waits
        // a moment for the bridge's TCP close, then closes itself.
        HostileCase{"close_then_silence", close_frame(1000, "bye"),
                    End::keep_open, true, ""},
        HostileCase{"close_without_code_then_silence", close_frame(0),
                    End::keep_open, true, ""},
        HostileCase{"data_then_close_then_silence", close_frame(1000),
                    End::keep_open, true, "", false, "before the close"},
        // A close frame, then the bridge goes away without waiting for the
        // answer: still a normal close.
        HostileCase{"close_then_fin", close_frame(1000), End::fin, true, ""},
        HostileCase{"close_then_reset", close_frame(1000),
                    End::reset_after_answer, true, ""},
        // Protocol errors, each followed by silence with TCP open.
        HostileCase{"masked_frame",
                    wire_frame({.payload = make_frame(9000, "x"), .mask = KEY}),
                    End::keep_open, false,
                    ws_read("The WebSocket frame was masked")},
        HostileCase{
            "reserved_bits",
            wire_frame({.payload = make_frame(9000, "x"), .rsv = 0x40}),
            End::keep_open, false,
            ws_read("The WebSocket frame contained illegal reserved bits")},
        HostileCase{"reserved_data_opcode", wire_frame({.opcode = 0x3}),
                    End::keep_open, false,
                    ws_read("The WebSocket frame contained an illegal opcode")},
        HostileCase{"reserved_control_opcode", wire_frame({.opcode = 0xB}),
                    End::keep_open, false,
                    ws_read("The WebSocket frame contained an illegal opcode")},
        HostileCase{
            "close_code_1005", close_frame(1005), End::keep_open, false,
            ws_read("The WebSocket close frame reason code was invalid")},
        HostileCase{
            "close_code_1006", close_frame(1006), End::keep_open, false,
            ws_read("The WebSocket close frame reason code was invalid")},
        HostileCase{
            "close_code_999", close_frame(999), End::keep_open, false,
            ws_read("The WebSocket close frame reason code was invalid")},
        HostileCase{
            "one_byte_close_payload",
            wire_frame({.opcode = 0x8, .payload = {0x03}}), End::keep_open,
            false,
            ws_read("The WebSocket close frame payload size was invalid")},
        HostileCase{"text_not_utf8", text_frame("\xff"), End::keep_open, false,
                    ws_read("The WebSocket frame payload was not valid utf8")},
        HostileCase{
            "close_reason_not_utf8", close_frame(1000, "\xc3\x28"),
            End::keep_open, false,
            ws_read("The WebSocket close frame payload was not valid utf8")},
        HostileCase{"control_frame_of_126_bytes",
                    wire_frame({.opcode = 0x9, .payload = Bytes(126, 'p')}),
                    End::keep_open, false,
                    ws_read("The WebSocket control frame size was invalid")},
        HostileCase{
            "continuation_without_start",
            wire_frame({.opcode = 0x0, .payload = make_frame(9000, "x")}),
            End::keep_open, false,
            ws_read("The WebSocket continuation frame was unexpected")},
        HostileCase{
            "message_inside_fragmented_message",
            cat({wire_frame({.payload = make_frame(9000, "a"), .fin = false}),
                 binary_frame(make_frame(9000, "b"))}),
            End::keep_open, false,
            ws_read("The WebSocket data frame was unexpected")},
        HostileCase{
            "non_minimal_length",
            wire_frame({.payload = make_frame(9000, "x"), .length_bytes = 2}),
            End::keep_open, false,
            ws_read("The WebSocket frame size was not canonical")},
        HostileCase{"bytes_that_are_not_frames",
                    to_bytes("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"),
                    End::keep_open, false, ws_read(""), true},
        HostileCase{
            "data_then_protocol_error",
            wire_frame({.payload = make_frame(9000, "y"), .rsv = 0x20}),
            End::keep_open, false,
            ws_read("The WebSocket frame contained illegal reserved bits"),
            false, "before the error"},
        // The message bound: up to 64 KiB a relay frame reaches the codec and
        // its error; beyond it the client refuses the message.
        HostileCase{"relay_frame_of_64_kib",
                    binary_frame(relay_frame_of_size(65536)), End::keep_open,
                    false,
                    "decode ws frame\n\nCaused by:\n    ws frame payload 65534 "
                    "bytes exceeds MAX_PACKET_BYTES=4096"},
        HostileCase{
            "message_over_64_kib", binary_frame(relay_frame_of_size(65537)),
            End::keep_open, false,
            ws_read("The WebSocket message exceeded the locally configured "
                    "limit")},
        // The end of the stream is clean only between messages.
        HostileCase{"end_mid_payload", Bytes{0x82, 10, 0x23, 0x28, 'a', 'b'},
                    End::fin, false, TRUNCATED},
        HostileCase{"end_mid_header", Bytes{0x82}, End::fin, false, TRUNCATED},
        HostileCase{"end_mid_extended_length", Bytes{0x82, 126, 0x01}, End::fin,
                    false, TRUNCATED},
        HostileCase{
            "end_after_non_final_fragment",
            wire_frame({.payload = make_frame(9000, "a"), .fin = false}),
            End::fin, false, TRUNCATED},
        HostileCase{
            "end_after_non_final_fragment_and_ping",
            cat({wire_frame({.payload = make_frame(9000, "a"), .fin = false}),
                 wire_frame({.opcode = 0x9, .payload = to_bytes("p")})}),
            End::fin, false, TRUNCATED}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A bridge that crashed, or a path that broke, looks like this: what came
// before is delivered, and the end is an error, not a normal close.
TEST(HostileRelayEnd, AnEndWithoutACloseFrameIsAnError) {
  RawBridge bridge([](RawConn& conn) {
    conn.greet();
    conn.read_frame();
    conn.send(binary_frame(make_frame(9000, "last")));
    conn.close();
  });
  CaptureLog log(Level::debug);
  ShimRun shim(test_config(bridge.url()));
  UdpPeer client;
  client.send_to("x", shim.login());
  auto back = client.receive(BOUND);
  ASSERT_TRUE(back) << bridge.join();
  EXPECT_EQ(to_text(back->bytes), "last");
  auto outcome = shim.wait(BOUND);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().chain(),
            (std::vector<std::string>{
                "ws read",
                "the bridge closed the connection without a close frame"}));
  EXPECT_EQ(bridge.join(), "");
}

// A close code RFC 6455 does not define is a protocol error: the shim fails
// the connection with 1002, as the bridge does such a close.
TEST(HostileRelayEnd, AnUndefinedCloseCodeIsFailedWith1002) {
  for (const std::uint16_t code : std::initializer_list<std::uint16_t>{5000, 65535}) {
    SCOPED_TRACE(code);
    std::vector<ClientFrame> from_shim;
    RawBridge bridge([&](RawConn& conn) {
      conn.greet();
      conn.send(close_frame(code, "bye"));
      from_shim = conn.read_until_eof();
    });
    ShimRun shim(test_config(bridge.url()));
    auto outcome = shim.wait(BOUND);
    ASSERT_TRUE(outcome) << "the shim still runs";
    EXPECT_EQ(bridge.join(), "");
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().render(),
              ws_read("The WebSocket close frame reason code was invalid"));
    ASSERT_FALSE(from_shim.empty());
    EXPECT_EQ(from_shim.back().opcode, 0x8);
    EXPECT_EQ(from_shim.back().close_code(), 1002);
  }
}

// The opening handshake and the hello exchange against a misbehaving
// bridge. `chain` is the driver's error chain ("{url}" stands for the
// bridge's address); empty for success.
struct GreetingCase {
  const char* name;
  std::function<void(RawConn&)> script;
  std::vector<std::string> chain;
};

void PrintTo(const GreetingCase& c, std::ostream* os) { *os << c.name; }

class HostileGreeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(HostileGreeting, EndsInTimeWithTheRightOutcome) {
  const GreetingCase& c = GetParam();
  RawBridge bridge(c.script);
  ShimRun shim(test_config(bridge.url()));
  auto outcome = shim.wait(BOUND);
  ASSERT_TRUE(outcome) << "the shim still runs";
  EXPECT_EQ(bridge.join(), "");
  if (c.chain.empty()) {
    EXPECT_TRUE(*outcome) << outcome->error().render();
    return;
  }
  ASSERT_FALSE(*outcome);
  std::vector<std::string> chain = c.chain;
  for (auto& entry : chain) {
    if (const auto at = entry.find("{url}"); at != std::string::npos) {
      entry.replace(at, 5, bridge.url());
    }
  }
  EXPECT_EQ(outcome->error().chain(), chain);
}

// The hello, then `reply` as the bridge's answer, then silence with TCP open.
std::function<void(RawConn&)> answer_hello(Bytes reply) {
  return [reply](RawConn& conn) {
    conn.upgrade();
    conn.read_frame();
    conn.send(reply);
    conn.read_until_eof();
  };
}

// A reply of exactly `size` bytes that accepts.
std::string accepting_reply_of_size(std::size_t size) {
  const std::string head = R"({"v":1,"ok":true,"pad":")";
  return head + std::string(size - head.size() - 2, 'p') + R"("})";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileGreeting,
    ::testing::Values(
        GreetingCase{"close_as_reply_then_silence",
                     answer_hello(close_frame(1000, "bye")),
                     {"handshake reply was not text: Close(1000, \"bye\")"}},
        GreetingCase{
            "close_reason_with_control_characters",
            answer_hello(close_frame(1000, "bye\x1b[2J\n")),
            {R"(handshake reply was not text: Close(1000, "bye\u{1b}[2J\n"))"}},
        GreetingCase{
            "reply_not_utf8_then_silence",
            answer_hello(text_frame("\xff")),
            {"read handshake reply",
             "WebSocket protocol error: The WebSocket frame payload was "
             "not valid utf8"}},
        // Refused on its header: the shim may be gone before the rest of
        // the reply is written.
        GreetingCase{
            "reply_over_64_kib",
            [](RawConn& conn) {
              conn.upgrade();
              conn.read_frame();
              try {
                conn.send(text_frame(accepting_reply_of_size(65537)));
              } catch (const std::runtime_error&) {
              }
              conn.read_until_eof();
            },
            {"read handshake reply",
             "WebSocket protocol error: The WebSocket message exceeded "
             "the locally configured limit"}},
        GreetingCase{"reply_of_64_kib",
                     [](RawConn& conn) {
                       conn.greet(accepting_reply_of_size(65536));
                       conn.send(close_frame(1000));
                       conn.read_until_eof();
                     },
                     {}},
        GreetingCase{"reply_cut_in_its_payload",
                     [](RawConn& conn) {
                       conn.upgrade();
                       conn.read_frame();
                       conn.send(Bytes{0x81, 20, '{', '"'});
                       conn.close();
                     },
                     {"read handshake reply",
                      "IO error: the stream ended in the middle of a message",
                      "End of file"}},
        // The answer to the opening request, the reply and a cut frame in
        // one write: the cut is found past the end of the answer's head.
        GreetingCase{
            "reply_in_the_upgrade_answer_then_a_cut_frame",
            [](RawConn& conn) {
              conn.upgrade({}, cat({text_frame(R"({"v":1,"ok":true})"),
                                    Bytes{0x82, 5, 0x23}}));
              conn.read_frame();
              conn.close();
            },
            {"ws read", "IO error: the stream ended in the middle of a message",
             "End of file"}},
        GreetingCase{
            "refusal_with_control_characters",
            [](RawConn& conn) {
              conn.greet(
                  R"({"v":1,"ok":false,"error":"no\n\u001b[31mError: forged\u009b2J \u00e9"})");
              conn.read_until_eof();
            },
            {"bridge rejected handshake: no\\n\\u{1b}[31mError: "
             "forged\\u{9b}2J \xc3\xa9"}},
        // The request offers no extension and no subprotocol.
        GreetingCase{
            "extension_not_offered",
            [](RawConn& conn) {
              conn.upgrade("Sec-WebSocket-Extensions: permessage-deflate\r\n");
              conn.read_until_eof();
            },
            {"connect ws bridge {url}",
             "WebSocket protocol error: The WebSocket handshake response "
             "names an extension that was not offered: "
             "permessage-deflate"}},
        GreetingCase{
            "subprotocol_not_offered",
            [](RawConn& conn) {
              conn.upgrade("Sec-WebSocket-Protocol: chat\r\n");
              conn.read_until_eof();
            },
            {"connect ws bridge {url}",
             "WebSocket protocol error: The WebSocket handshake response "
             "names a subprotocol that was not offered: chat"}},
        GreetingCase{
            "reason_phrase_with_a_c1_byte",
            [](RawConn& conn) {
              conn.read_request();
              conn.send(to_bytes(
                  "HTTP/1.1 404 Not\x9b Found\r\nContent-Length: 0\r\n\r\n"));
              conn.read_until_eof();
            },
            {"connect ws bridge {url}", R"(HTTP error: 404 Not\x9b Found)",
             "the bridge does not know the path /: check the path in the "
             "bridge URL"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The address the bridge says it resolved is its own text too.
TEST(HostileGreetingLog, TheResolvedAddressIsWrittenEscaped) {
  RawBridge bridge([](RawConn& conn) {
    conn.greet(R"({"v":1,"ok":true,"ip":"10.0.0.1\n\u001b[2J"})");
    conn.send(close_frame(1000));
    conn.read_until_eof();
  });
  CaptureLog log(Level::info);
  ShimRun shim(test_config(bridge.url()));
  auto outcome = shim.wait(BOUND);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(bridge.join(), "");
  EXPECT_THAT(
      log.messages(),
      Contains(
          R"(bridge resolved 127.0.0.1 → 10.0.0.1\n\u{1b}[2J (login=0, world=0))"));
}

}  // namespace
}  // namespace velmora_test
