// The connection driver's failures before the relay, the opening request it
// sends, and the UDP-to-bridge half's own failures.
#include "support/bridge.hpp"
#include "support/capture_log.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"

#include "ws/bridge_url.hpp"
#include "ws/dial.hpp"
#include "shim/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace velmora_test {
namespace {

namespace asio = boost::asio;
using velmora_wsbridge::Error;
using velmora_wsbridge::Result;
using velmora_wsbridge::ws::Client;
using velmora_wsbridge::log::Level;
using namespace velmora_wsbridge::shim;
using velmora_wsbridge::ws::dial_bridge;
using velmora_wsbridge::ws::parse_bridge_url;
using velmora_wsbridge::ws::redact_bridge;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string listening_line(const Config& c) {
  return "listening udp 127.0.0.1:" + std::to_string(c.listen_login_port) +
         " (login) / 127.0.0.1:" + std::to_string(c.listen_world_port) +
         " (world); tagging ws frames as ace login=9000, world=9001; dialing " +
         c.bridge;
}

// Maps the two outcomes that are no failure, a run that did not end in time and a run that
// succeeded, to errors with texts of their own. The caller's comparison of chain or message then
// fails with a readable difference instead of reading an error that is not there.
Error run_to_failure(const Config& config) {
  ShimRun shim(config);
  auto outcome = shim.wait();
  if (!outcome) return Error("the driver did not end");
  if (*outcome) return Error("the driver succeeded");
  return outcome->error();
}

// The bridge URL is well formed, so nothing but the occupied UDP port can end the run first. The
// empty log shows that the listening line is written after the bind and not before it.
TEST(Driver, LoginPortTakenEndsBeforeAnythingElse) {
  auto config = test_config("ws://127.0.0.1:1/");
  asio::io_context io;
  // This constructor opens and binds at once, and the socket keeps the port until the test
  // returns, so the shim meets it in use.
  asio::ip::udp::socket taken(
      io, asio::ip::udp::endpoint(config.listen_ip, config.listen_login_port));
  CaptureLog log;
  const Error e = run_to_failure(config);
  // chain() lists the outermost context first and the system's own text last.
  EXPECT_EQ(e.chain(), (std::vector<std::string>{
                           "bind login udp socket on 127.0.0.1:" +
                               std::to_string(config.listen_login_port),
                           "Address already in use"}));
  EXPECT_THAT(log.messages(), IsEmpty());
}

// The login socket is bound before the world socket, so a failure on the second must give back the
// first. Otherwise a retry in the same process would find its own login port taken.
TEST(Driver, WorldPortTakenReleasesTheLoginSocket) {
  auto config = test_config("ws://127.0.0.1:1/");
  asio::io_context io;
  asio::ip::udp::socket taken(
      io, asio::ip::udp::endpoint(config.listen_ip, config.listen_world_port));
  const Error e = run_to_failure(config);
  EXPECT_EQ(e.chain(), (std::vector<std::string>{
                           "bind world udp socket on 127.0.0.1:" +
                               std::to_string(config.listen_world_port),
                           "Address already in use"}));
  // The login port is free again.
  asio::ip::udp::socket login(io);
  // The bind below takes this error code, so a port that is still held is reported as a failed
  // expectation with its text and not as an exception.
  boost::system::error_code ec;
  login.open(asio::ip::udp::v4());
  login.bind(asio::ip::udp::endpoint(config.listen_ip, config.listen_login_port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Driver, ListeningLineShowsTheAddressesAsConfigured) {
  // A text that does not parse as a URL ends the run soon after the listening line, with no
  // network needed.
  auto config = test_config("not a url");
  config.listen_login_port = 0;
  config.listen_world_port = 0;  // both ephemeral: the line still says 0
  CaptureLog log;
  const Error e = run_to_failure(config);
  EXPECT_EQ(e.message(), "invalid bridge url: not a url");
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{
                  Level::info, "velmora_wsbridge::shim",
                  "listening udp 127.0.0.1:0 (login) / 127.0.0.1:0 (world); tagging "
                  "ws frames as ace login=9000, world=9001; dialing not a url"}));
}

// Bridge texts that are refused before any connection is attempted.
TEST(Driver, InvalidBridgeUrlsAreRefusedAfterBindingAndBeforeDialing) {
  // The message is compared whole but the cause by its beginning, so most rows do not depend on
  // how the URL parser words the details. The port row pins more: 99999 is above 65535, the
  // highest port.
  struct Case {
    std::string bridge;
    std::string message;
    std::string cause_prefix;
  };
  // The empty text leaves the message ending in a blank after the colon. The http row gets past
  // URL parsing, which is why its message is that of a failed connect and not of an invalid URL.
  const std::vector<Case> cases = {
      {"not a url", "invalid bridge url: not a url", "URL error: "},
      {"", "invalid bridge url: ", "URL error: "},
      {"ws:///path", "invalid bridge url: ws:///path", "URL error: "},
      {"ws://host:99999/", "invalid bridge url: ws://host:99999/",
       "URL error: invalid port number"},
      // Another scheme names no port to open a connection to.
      {"http://127.0.0.1/", "connect ws bridge http://127.0.0.1/",
       "URL error: URL scheme not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bridge);
    auto config = test_config(c.bridge);
    // Made anew for each row, so the exact match on one line below does not see the lines of
    // earlier rows.
    CaptureLog log;
    const Error e = run_to_failure(config);
    EXPECT_EQ(e.message(), c.message);
    // An assertion, because the next line indexes the first cause. It leaves the whole test on
    // failure, so later rows do not run then.
    ASSERT_EQ(e.causes().size(), 1u) << e.render();
    EXPECT_THAT(e.causes()[0], StartsWith(c.cause_prefix));
    // Finding the listening line even for a text that is no URL proves the order: bind, log, then
    // parse.
    EXPECT_THAT(log.messages(), ElementsAre(listening_line(config)));
  }
}

// A TCP port without a listener makes the kernel refuse the connection at once, so no timeout is
// involved. The system's text appears twice, once behind the client's "IO error: " and once as the
// innermost cause.
TEST(Driver, RefusedDialGivesTheClientAndSystemCauses) {
  auto config = test_config("ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/");
  const Error e = run_to_failure(config);
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"connect ws bridge " + config.bridge,
                                                 "IO error: Connection refused",
                                                 "Connection refused"}));
}

// wss without TLS built in, and schemes that are not WebSocket: the TCP
// connection is opened to the port, then closed again, and the dial fails.
TEST(Driver, NonWsSchemesOpenAndCloseTheConnection) {
  struct Case {
    const char* scheme;
    const char* cause;
  };
  // The wss row exists only in a build without TLS. With TLS built in, the scheme is supported and
  // this cause would not come up.
  const std::vector<Case> cases = {
#if !VELMORA_TLS
      Case{"wss", "URL error: TLS support not compiled in"},
#endif
      Case{"http", "URL error: URL scheme not supported"}};
  for (const Case c : cases) {
    SCOPED_TRACE(c.scheme);
    // Starts false and is read after join(), when the handler has had its turn. A read that times
    // out or receives a byte leaves it false.
    std::atomic<bool> closed_by_client{false};
    RawTcpServer server([&closed_by_client](asio::ip::tcp::socket& s) {
      char byte;
      boost::system::error_code ec;
      // End of file on the very first read means that the client closed without sending anything.
      // Had it started an upgrade request, the read would have returned one byte and no error, and
      // the flag would stay false.
      s.read_some(asio::buffer(&byte, 1), ec);  // bounded by the socket timeout
      closed_by_client = ec == asio::error::eof;
    });
    auto config = test_config(std::string(c.scheme) + "://127.0.0.1:" +
                              std::to_string(server.port()) + "/");
    const Error e = run_to_failure(config);
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"connect ws bridge " + config.bridge,
                                                   c.cause}));
    EXPECT_EQ(server.join(), "");
    EXPECT_TRUE(closed_by_client);
  }
}

// The answer's status, and what it tells the player to do.
TEST(Driver, DeclinedUpgradeSaysWhatTheAnswerMeans) {
  const std::string elsewhere =
      "the URL does not lead to a WebSocket bridge, or a proxy in between "
      "does not pass WebSocket upgrades";
  // Each row pairs a status line with the causes expected after the connect context. 200, 302 and
  // 426 share one hint, so even a success status counts as a refusal: an upgrade needs 101.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"404 Not Found",
       {"HTTP error: 404 Not Found",
        "the bridge does not know the path /x: check the path in the bridge "
        "URL"}},
      {"503 Service Unavailable",
       {"HTTP error: 503 Service Unavailable",
        "the bridge is full or shutting down: try again later"}},
      {"429 Too Many Requests",
       {"HTTP error: 429 Too Many Requests",
        "the bridge allows no more connections from this address: close "
        "other sessions or try again later"}},
      {"200 OK", {"HTTP error: 200 OK", elsewhere}},
      {"302 Found", {"HTTP error: 302 Found", elsewhere}},
      {"426 Upgrade Required", {"HTTP error: 426 Upgrade Required", elsewhere}},
  };
  for (const auto& [status, causes] : cases) {
    SCOPED_TRACE(status);
    // The init capture makes a plain copy named status, since a structured binding cannot be
    // captured directly before C++20.
    RawTcpServer server([status = status](asio::ip::tcp::socket& s) {
      // The request is consumed before the answer goes out. Closing a socket with unread data can
      // make the kernel send a reset, and the client could then lose the answer.
      read_request_head(s);
      // The zero Content-Length completes the response at the blank line, so the client has no
      // body to wait for.
      write_all(s, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n");
    });
    // The query is there to show that the 404 hint names the path alone: the target /x?room=7 is
    // reported as /x, while the connect context repeats the whole URL.
    auto config = test_config("ws://127.0.0.1:" +
                              std::to_string(server.port()) + "/x?room=7");
    const Error e = run_to_failure(config);
    std::vector<std::string> chain{"connect ws bridge " + config.bridge};
    chain.insert(chain.end(), causes.begin(), causes.end());
    EXPECT_EQ(e.chain(), chain);
    EXPECT_EQ(server.join(), "");
  }
}

TEST(Driver, RejectedHelloEndsWithTheHandshakeChainUnchanged) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello(R"({"v":1,"ok":false,"error":"no such host"})");
    conn.read_message();  // until the shim goes away
  });
  const Error e = run_to_failure(test_config(bridge.url()));
  // A single entry: the driver puts no context of its own around the error from the greeting.
  EXPECT_EQ(e.chain(), std::vector<std::string>{"bridge rejected handshake: no such host"});
  EXPECT_EQ(bridge.join(), "");
}

// The opening request carries the path and query, a Host without user
// information, and nothing of the shim's own; the password never shows.
TEST(Driver, OpeningRequestAndRedactedBridgeAddress) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    conn.close();
  });
  // The user information must be left out of the Host header and its password masked in the log,
  // while path and query reach the request untouched.
  const std::string bridge_text = "ws://player:s3cret@127.0.0.1:" +
                                  std::to_string(bridge.port()) + "/relay/v1?room=7";
  const std::string shown = "ws://player:***@127.0.0.1:" +
                            std::to_string(bridge.port()) + "/relay/v1?room=7";
  CaptureLog log;
  auto config = test_config(bridge_text);
  ShimRun shim(config);
  auto outcome = shim.wait();
  ASSERT_TRUE(outcome);
  // A close frame from the bridge after the handshake is a normal end, so the driver returns
  // success here.
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(bridge.join(), "");

  auto request = bridge.request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method_string(), "GET");
  EXPECT_EQ(request->target(), "/relay/v1?room=7");
  EXPECT_EQ((*request)[boost::beast::http::field::host], bridge.authority());
  for (auto field : {boost::beast::http::field::user_agent,
                     boost::beast::http::field::sec_websocket_protocol,
                     boost::beast::http::field::sec_websocket_extensions,
                     boost::beast::http::field::authorization}) {
    // Checking authorization as well shows that the user and password of the URL are not turned
    // into a header.
    EXPECT_EQ(request->count(field), 0u) << field;
  }

  auto messages = log.messages();
  EXPECT_THAT(messages, Contains(HasSubstr("; dialing " + shown)));
  EXPECT_THAT(messages, Contains("ws connected to " + shown));
  for (const auto& m : messages) EXPECT_THAT(m, Not(HasSubstr("s3cret")));
}

// Refusing the connection is the quickest way to a report that contains the bridge URL. The user
// name stays visible and the password becomes three asterisks.
TEST(Driver, APasswordNeverShowsInAFailureReport) {
  const std::string port = std::to_string(free_tcp_port());
  const Error e = run_to_failure(test_config("ws://u:pw@127.0.0.1:" + port + "/"));
  EXPECT_EQ(e.message(), "connect ws bridge ws://u:***@127.0.0.1:" + port + "/");
}

// The last @ of the host part ends the user information: in user:p@ss@host the whole p@ss is
// masked, where a split at the first @ would leave ss in view. An empty password is masked too,
// and an @ after the first slash of the path is left alone.
TEST(Driver, RedactBridge) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://127.0.0.1:8080/", "ws://127.0.0.1:8080/"},
      {"ws://user@host/", "ws://user@host/"},
      {"ws://user:pw@host/p?q", "ws://user:***@host/p?q"},
      {"ws://user:p@ss@host", "ws://user:***@host"},
      {"ws://user:@host/", "ws://user:***@host/"},
      {"ws://host/path@x:y", "ws://host/path@x:y"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_bridge(in), out) << in;
}

TEST(Driver, HostNamesAreLookedUpAndEachAddressTried) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    conn.close();
  });
  auto config = test_config("ws://localhost:" + std::to_string(bridge.port()) + "/");
  ShimRun shim(config);
  auto outcome = shim.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().render();
  EXPECT_EQ(bridge.join(), "");
  auto request = bridge.request();
  ASSERT_TRUE(request);
  // The Host header keeps the name as written in the URL, not the address it resolved to.
  EXPECT_EQ((*request)[boost::beast::http::field::host],
            "localhost:" + std::to_string(bridge.port()));
}

// Runs one UDP-to-bridge half on its own against a connection to `bridge`.
struct HalfRun {
  // Declared first and so destroyed last, because the sockets below must not outlive their
  // io_context.
  asio::io_context io{1};
  std::shared_ptr<UdpSocket> login = std::make_shared<UdpSocket>(io);
  std::shared_ptr<UdpSocket> world = std::make_shared<UdpSocket>(io);
  std::optional<UdpEndpoint> source;  // the game client's, to begin with
  // Empty until start(), since it cannot be built before dial() has produced a client.
  std::optional<Relay> relay;
  // Set by the completion handler, so an empty value means that the half is still running or was
  // not started.
  std::optional<Result<void>> outcome;

  // Spawning only queues the coroutine; it advances while a caller runs io. The handler captures
  // this, so the HalfRun must stay in place until the loop has finished with it.
  void start_udp_to_ws(const std::shared_ptr<Client>& ws) {
    start(ws);
    asio::co_spawn(io, forward_udp_to_ws(*relay),
                  [this](std::exception_ptr, Result<void> r) { outcome = std::move(r); });
  }
  // Start one half per HalfRun: both directions share relay and outcome, and a second start would
  // replace the relay that the first coroutine works on.
  void start_ws_to_udp(const std::shared_ptr<Client>& ws) {
    start(ws);
    asio::co_spawn(io, forward_ws_to_udp(*relay),
                  [this](std::exception_ptr, Result<void> r) { outcome = std::move(r); });
  }
  // source is copied into the relay here, so a test must set it before starting a half.
  void start(const std::shared_ptr<Client>& ws) {
    relay.emplace(*ws, *login, *world, 9000, 9001);
    relay->source = source;
  }

  // Runs the loop until the half has ended (bounded).
  void run_until_outcome(std::chrono::milliseconds timeout = 2s) {
    // Each pass waits at most 50 ms for one handler, so the loop notices an outcome at once and
    // overruns the limit only slightly. It gives no sign of a timeout; callers assert outcome
    // themselves.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(50ms);
    }
  }

  // Precondition: the URL parses, as the parse result is used without a check. The dial runs on
  // the same io as the half, because the client's socket belongs to that context.
  Result<std::shared_ptr<Client>> dial(const std::string& url) {
    std::optional<Result<std::unique_ptr<Client>>> dialed;
    asio::co_spawn(io, dial_bridge(*parse_bridge_url(url)),
                  [&](std::exception_ptr, Result<std::unique_ptr<Client>> r) {
                    dialed = std::move(r);
                  });
    io.run_for(5s);
    // run_for() leaves the context stopped once it runs out of work, and a stopped context returns
    // from later runs at once. Without the restart, the half started afterwards would not execute.
    io.restart();
    if (!dialed) return Error("dial did not finish");
    if (!*dialed) return dialed->error();
    // The first star opens the optional, the second the Result; ownership then moves from the
    // unique_ptr to the shared_ptr.
    return std::shared_ptr<Client>(std::move(**dialed));
  }
};

TEST(UdpToWsHalf, AFailedSendEndsTheHalfAfterTheSourceWasStored) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    conn.reset();
  });
  HalfRun run;
  run.login->open(asio::ip::udp::v4());
  run.login->bind({asio::ip::make_address("127.0.0.1"), 0});
  run.world->open(asio::ip::udp::v4());
  run.world->bind({asio::ip::make_address("127.0.0.1"), 0});
  auto ws = run.dial(bridge.url());
  ASSERT_TRUE(ws) << ws.error().render();
  // The hello, so the bridge script can go on to reset the connection.
  {
    // dial() does the upgrade but no greeting, so the test sends a hello by hand.
    const std::string hello = R"({"v":1})";
    // Ample room: this 7-byte payload needs a 2-byte header and a 4-byte mask key, 13 bytes in
    // all. The resize then cuts the buffer to the length write_frame() returns.
    std::vector<std::uint8_t> frame(64);
    frame.resize(velmora_wsbridge::ws::write_frame(
        frame, velmora_wsbridge::ws::Opcode::text, true,
        std::span(reinterpret_cast<const std::uint8_t*>(hello.data()),
                  hello.size()),
        (*ws)->next_key()));
    boost::asio::write((*ws)->socket(), asio::buffer(frame));
  }
  // Waiting for the script here puts the reset before the first datagram is forwarded.
  EXPECT_EQ(bridge.join(), "");

  run.start_udp_to_ws(*ws);
  UdpPeer client;
  // The first writes may still be taken by the system; a later one fails.
  for (int i = 0; i < 50 && !run.outcome; ++i) {
    client.send_to("x", run.login->local_endpoint());
    run.io.run_for(20ms);
  }
  ASSERT_TRUE(run.outcome);
  ASSERT_FALSE(*run.outcome);
  EXPECT_EQ(run.outcome->error().message(), "ws send");
  // Compared by prefix, since the system may report a reset or a broken pipe depending on which
  // write fails.
  EXPECT_THAT(run.outcome->error().causes()[0], StartsWith("IO error: "));
  // The sender's address is stored before its datagram is forwarded, so it is there even though
  // the send failed.
  ASSERT_TRUE(run.relay->source);
  EXPECT_EQ(*run.relay->source, client.endpoint());
}

TEST(UdpToWsHalf, AReceiveFailureNamesTheSocket) {
  // Waiting for a message keeps the connection up, so the failure can only come from the UDP side,
  // until the test closes the socket.
  ScriptedBridge bridge([](BridgeConn& conn) { conn.read_message(); });
  HalfRun run;
  run.world->open(asio::ip::udp::v4());  // the login socket is not open at all
  auto ws = run.dial(bridge.url());
  ASSERT_TRUE(ws);
  run.start_udp_to_ws(*ws);
  run.run_until_outcome();
  ASSERT_TRUE(run.outcome);
  ASSERT_FALSE(*run.outcome);
  EXPECT_EQ(run.outcome->error().chain(),
            (std::vector<std::string>{"udp recv login", "Bad file descriptor"}));
  (*ws)->socket().close();
}

TEST(WsToUdpHalf, AFailedSendNamesTheDestinationAndPort) {
  ScriptedBridge bridge([](BridgeConn& conn) {
    // The tag 9000 selects the login socket, which is why the world socket is never opened here.
    conn.send_binary(make_frame(9000, "x"));
    conn.read_message();
  });
  HalfRun run;
  run.login->open(asio::ip::udp::v4());
  run.login->bind({asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 is no destination the system sends to.
  run.source = UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto ws = run.dial(bridge.url());
  ASSERT_TRUE(ws);
  run.start_ws_to_udp(*ws);
  run.run_until_outcome();
  ASSERT_TRUE(run.outcome);
  ASSERT_FALSE(*run.outcome);
  // The report names the destination first and then the tag of the frame, not the local port of
  // the socket.
  EXPECT_EQ(run.outcome->error().chain(),
            (std::vector<std::string>{"udp send_to 127.0.0.1:0 via :9000",
                                      "Invalid argument"}));
  (*ws)->socket().close();
}

}  // namespace
}  // namespace velmora_test
