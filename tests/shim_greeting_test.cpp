// perform_handshake over a real WebSocket connection to a scripted bridge on
// loopback: what goes out, which replies are accepted, and how every other
// reply or end of the connection is reported.
#include "shim/greeting.hpp"

#include "handshake/hello.hpp"
#include "shim/config.hpp"
#include "shim/driver.hpp"
#include "support/bridge.hpp"
#include "support/capture_log.hpp"
#include "ws/bridge_url.hpp"
#include "ws/dial.hpp"
#include "ws/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using velmora_test::BridgeConn;
using velmora_test::CaptureLog;
using velmora_test::LogRecord;
using velmora_test::ScriptedBridge;
using velmora_test::WsKind;
using velmora_test::WsMessage;
using velmora_wsbridge::Error;
using velmora_wsbridge::Result;
using velmora_wsbridge::ws::ws_client_error;
using velmora_wsbridge::ws::Client;
using Level = velmora_wsbridge::log::Level;
using namespace std::chrono_literals;

constexpr auto token = asio::as_tuple(asio::use_awaitable);

// The exact bytes expected on the wire, field order included. Host and ports come from
// upstream_host and the two ace ports of test_config().
constexpr const char* HELLO =
    R"({"v":1,"host":"127.0.0.1","login_port":9000,"world_port":9001})";

// The listening ports 19000 and 19001 differ from the ace ports 9000 and 9001 on purpose of
// contrast: a hello built from the wrong pair would not match HELLO. The bridge URL is not what
// gets dialed; dial_and_greet() takes the real port as an argument.
velmora_wsbridge::shim::Config test_config() {
  velmora_wsbridge::shim::Config config;
  config.bridge = "ws://127.0.0.1/";
  config.upstream_host = "127.0.0.1";
  config.listen_ip = asio::ip::make_address("127.0.0.1");
  config.listen_login_port = 19000;
  config.listen_world_port = 19001;
  config.ace_login_port = 9000;
  config.ace_world_port = 9001;
  return config;
}

// What the client side saw.
struct ClientRun {
  std::optional<Result<void>> outcome;  // set when the handshake returned
  std::string failure;                  // the test's own dial failed
  // Holds "binary " or "text " followed by the payload, or "error: " and the message of a failed
  // read. It stays empty when no read was asked for or the handshake failed.
  std::optional<std::string> next;      // the message read after success
  bool left_work = false;  // the client's loop still had work at the deadline
};

// Dials the bridge like the shim does, greets it, and optionally reads one
// more message to show the connection is still fit for the relay.
asio::awaitable<void> dial_and_greet(std::uint16_t port, std::string host,
                                    bool read_next, ClientRun& run) {
  // Filled in by hand, so URL parsing plays no part in these tests.
  velmora_wsbridge::ws::BridgeRequest request;
  request.host = "127.0.0.1";
  request.host_is_ip = true;
  request.port = port;
  request.host_header = host;
  request.target = "/";
  auto dialing = velmora_wsbridge::ws::dial_bridge(std::move(request));
  // An awaitable is move-only, hence the move of the named variable.
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    // A failed dial goes into failure and leaves outcome empty, so a test can tell it from a
    // handshake that failed.
    run.failure = "upgrade: " + dialed.error().render();
    co_return;
  }
  // The client is owned by dialed, a local of this coroutine. Returning destroys it and ends the
  // connection, which is what releases a script that waits in read_message().
  Client& ws = **dialed;
  run.outcome = co_await velmora_wsbridge::shim::greet_bridge(
      ws, test_config());
  if (!read_next || !*run.outcome) co_return;
  for (;;) {
    // Asks for a buffered event before reading from the socket. A message that arrived in the same
    // read as the hello reply would otherwise stay unseen while the loop waited for more bytes.
    const auto event = ws.next();
    if (event.kind == velmora_wsbridge::ws::EventKind::need_more) {
      auto read_ec = co_await velmora_wsbridge::ws::read_some(ws);
      if (read_ec) {
        run.next = "error: " + read_ec.message();
        co_return;
      }
      continue;
    }
    if (event.kind == velmora_wsbridge::ws::EventKind::binary ||
        event.kind == velmora_wsbridge::ws::EventKind::text) {
      run.next = std::string(event.kind == velmora_wsbridge::ws::EventKind::binary
                                 ? "binary "
                                 : "text ") +
                 std::string(event.payload_text());
      co_return;
    }
    // A ping is answered by the connection itself.
    if (event.kind == velmora_wsbridge::ws::EventKind::ping) (void)ws.flush();
  }
}

// Runs the client on a loop of its own for at most 5 s and returns earlier once no work is left.
// Precondition: the bridge is already scripted, and the caller joins it afterwards.
ClientRun greet(ScriptedBridge& bridge, bool read_next = false) {
  // Declared before io so that it outlives it: the coroutine holds a reference to run, and a
  // coroutine still pending at the deadline is destroyed together with io.
  ClientRun run;
  asio::io_context io;
  asio::co_spawn(
      io, dial_and_greet(bridge.port(), bridge.authority(), read_next, run),
      [&run](std::exception_ptr e) {
        // Whatever was thrown, the test sees a fixed text here, and no exception leaves the loop.
        if (e) run.failure = "the client threw";
      });
  io.run_for(5s);
  // The context counts as stopped when it ran out of work. If the time limit ended the run
  // instead, an operation was still pending, such as a read the handshake left behind.
  run.left_work = !io.stopped();
  return run;
}

TEST(PerformHandshake, SendsTheHelloAsTextAndLogsTheAcceptedReply) {
  struct Case {
    std::string reply;
    std::string line;
  };
  // Fields missing from an accepted reply are read as an empty address and port 0, and the line is
  // logged with them all the same.
  const std::vector<Case> cases = {
      // Empty address, two blanks after the arrow, both ports 0.
      {R"({"v":1,"ok":true})",
       "bridge resolved 127.0.0.1 →  (login=0, world=0)"},
      // Another version, and an error text that plays no part when ok.
      {R"({"v":2,"ok":true,"ip":"10.1.2.3","login_port":9000,"world_port":9001,"error":"x"})",
       "bridge resolved 127.0.0.1 → 10.1.2.3 (login=9000, world=9001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    CaptureLog log;
    ScriptedBridge bridge([reply = c.reply](BridgeConn& conn) {
      conn.accept_hello(reply);  // fails the script unless the hello is text
    });
    const ClientRun run = greet(bridge);
    // Checked before outcome, so a failed dial is reported with its own text and not as a
    // handshake that took too long.
    ASSERT_EQ(run.failure, "");
    ASSERT_TRUE(run.outcome) << "the handshake did not return in time";
    EXPECT_TRUE(*run.outcome) << run.outcome->error().render();
    EXPECT_FALSE(run.left_work);
    EXPECT_EQ(bridge.join(), "");
    EXPECT_EQ(bridge.hello(), HELLO);
    // Guards the constant itself against a stray edit: 7 bytes up to the first comma, 19 for the
    // host, 18 for each port field, 62 together.
    EXPECT_EQ(std::string(HELLO).size(), 62u);
    EXPECT_THAT(log.records(),
                ::testing::ElementsAre(
                    LogRecord{Level::info, "velmora_wsbridge::shim", c.line}));
  }
}

TEST(PerformHandshake, LogsNothingWhenInfoIsFilteredOut) {
  // The line for an accepted reply has level info, which lies below warn. The handshake must
  // succeed the same way when nobody takes the line.
  CaptureLog log(Level::warn);
  ScriptedBridge bridge([](BridgeConn& conn) { conn.accept_hello(); });
  const ClientRun run = greet(bridge);
  ASSERT_TRUE(run.outcome) << run.failure;
  EXPECT_TRUE(*run.outcome);
  EXPECT_EQ(bridge.join(), "");
  EXPECT_THAT(log.records(), ::testing::IsEmpty());
}

// After the exchange, pings are the relay's business (answered, never
// surfacing) and the next message reaches the relay.
TEST(PerformHandshake, LeavesTheConnectionFitForTheRelay) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    conn.send_ping("p");
    // Let the client take the ping on its own before the next message.
    std::this_thread::sleep_for(20ms);
    conn.send_binary(velmora_test::to_bytes("frame"));
    // The client answers the ping, then goes away.
    while (true) {
      const WsMessage m = conn.read_message();
      // Text and binary messages are skipped; another kind, such as the client's close or the end
      // of the connection, ends the script.
      if (m.kind != WsKind::text && m.kind != WsKind::binary) break;
    }
  });
  const ClientRun run = greet(bridge, /*read_next=*/true);
  ASSERT_TRUE(run.outcome) << run.failure;
  EXPECT_TRUE(*run.outcome);
  // The ping does not show up as the next message: the client answers it and reads on to the
  // binary frame.
  EXPECT_EQ(run.next, "binary frame");
  EXPECT_FALSE(run.left_work);
  EXPECT_EQ(bridge.join(), "");
  // A pong has to carry the payload of its ping, here "p". Contains leaves room for other control
  // frames next to it.
  EXPECT_THAT(bridge.controls(),
              ::testing::Contains(
                  WsMessage{WsKind::pong, velmora_test::to_bytes("p"), 0}));
}

std::vector<std::string> chain_of(Error error) { return error.chain(); }

// Builds the expected chain with the same conversion the client uses, so these rows pin which
// error code is reported and under which context, not its wording.
std::vector<std::string> read_failure(boost::system::error_code ec) {
  return ws_client_error(ec).context("read handshake reply").chain();
}

TEST(PerformHandshake, ReportsEveryOtherReplyAndEnd) {
  // 70000 does not fit a 16-bit port, whose highest value is 65535. The reply also says ok false,
  // so a handshake that looked at ok first would report a rejection instead of a parse error.
  const std::string malformed = R"({"v":1,"ok":false,"login_port":70000})";
  // The script runs on the bridge's side; chain is the complete error expected on the client's
  // side, outermost entry first.
  struct Case {
    std::string name;
    std::function<void(BridgeConn&)> script;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"refused without error text",
       [](BridgeConn& c) { c.accept_hello(R"({"v":1,"ok":false})"); },
       {"bridge rejected handshake: "}},
      {"refused with error text",
       [](BridgeConn& c) {
         c.accept_hello(R"({"v":1,"ok":false,"error":"no such host"})");
       },
       {"bridge rejected handshake: no such host"}},
      // Read (and refused by the reader) before ok is looked at.
      {"malformed reply",
       [malformed](BridgeConn& c) { c.accept_hello(malformed); },
       chain_of(velmora_wsbridge::handshake::parse_server_hello(malformed)
                    .error()
                    .context("parse handshake reply"))},
      {"ping first",
       [](BridgeConn& c) {
         // Takes the hello off the connection first, so the client has finished sending before the
         // answer arrives.
         c.read_text();
         c.send_ping();
       },
       {"handshake reply was not text: Ping([])"}},
      {"ping, then the reply right after it",
       [](BridgeConn& c) {
         c.read_text();
         c.send_ping();
         // A valid reply right behind the ping does not help: the first message after the hello
         // decides.
         c.send_text(R"({"v":1,"ok":true})");
       },
       {"handshake reply was not text: Ping([])"}},
      {"pong with payload",
       [](BridgeConn& c) {
         c.read_text();
         // The report lists payload bytes as decimal numbers, so these two come out as [1, 2].
         c.send_pong("\x01\x02");
       },
       {"handshake reply was not text: Pong([1, 2])"}},
      {"binary",
       [](BridgeConn& c) {
         c.read_text();
         c.send_binary(velmora_test::Bytes{1, 2, 3});
       },
       {"handshake reply was not text: Binary([1, 2, 3])"}},
      {"close with code and reason",
       [](BridgeConn& c) {
         c.read_text();
         c.close(1000, "bye");
       },
       {"handshake reply was not text: Close(1000, \"bye\")"}},
      {"close without code",
       [](BridgeConn& c) {
         c.read_text();
         // Code 0 makes the script send a close without a status, which the client reports as
         // None.
         c.close(0);
       },
       {"handshake reply was not text: Close(None)"}},
      {"close before reading the hello",
       [](BridgeConn& c) { c.close(1001, "going away"); },
       {"handshake reply was not text: Close(1001, \"going away\")"}},
      // Beast reports a connection that ends without a close frame as eof.
      {"dropped without close frame",
       [](BridgeConn& c) {
         c.read_text();
         // An orderly end of the stream gets a message of its own with no cause below it, unlike
         // the reset in the next row, which is reported as a read error.
         c.drop();
       },
       {"ws closed before handshake reply"}},
      {"reset",
       [](BridgeConn& c) {
         c.read_text();
         c.reset();
       },
       read_failure(asio::error::connection_reset)},
      {"text that is not UTF-8",
       [](BridgeConn& c) {
         c.read_text();
         // The byte 0xff cannot occur anywhere in valid UTF-8, so the text frame itself is refused
         // before its content is parsed.
         c.send_text("\xff");
         c.read_message();  // the client's close
       },
       read_failure(websocket::error::bad_frame_payload)},
      {"reserved opcode",
       [](BridgeConn& c) {
         c.read_text();
         // 0x83 is a final frame with opcode 3, which the WebSocket protocol reserves, and 0x00
         // means no mask and no payload. The explicit length 2 is needed because the second byte
         // is a NUL, where a view made from the bare literal would stop.
         c.write_raw(std::string_view("\x83\x00", 2));
         c.read_message();  // the client's close
       },
       read_failure(websocket::error::bad_opcode)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    ScriptedBridge bridge(c.script);
    const ClientRun run = greet(bridge);
    EXPECT_EQ(run.failure, "");
    // Recorded without leaving the test, so the remaining rows still run; continue skips the
    // checks that would read a missing outcome.
    if (!run.outcome) {
      ADD_FAILURE() << "the handshake did not return in time";
      continue;
    }
    if (*run.outcome) {
      ADD_FAILURE() << "the handshake succeeded";
      continue;
    }
    EXPECT_EQ(run.outcome->error().chain(), c.chain);
    EXPECT_FALSE(run.left_work);
    EXPECT_EQ(bridge.join(), "");
    // A failed handshake is reported through the returned error alone and writes nothing to the
    // log.
    EXPECT_THAT(log.records(), ::testing::IsEmpty());
  }
}

}  // namespace
