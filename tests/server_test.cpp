// The bridge server in-process against scripted WebSocket clients and UDP
// peers on loopback: upgrade answers, hellos and their refusals, the relay
// and its limits, pings and shutdown.
#include "base/log.hpp"
#include "server/log_target.hpp"
#include "server/session.hpp"
#include "support/capture_log.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora_test;
using velmora_wsbridge::log::Level;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// No UDP socket is opened on these ports here; the hello tests only check how they are judged and
// echoed in the reply. They are consecutive on purpose: a hello without a world port gets the
// login port plus one, so 9000 alone must still yield 9001. Tests that relay traffic take their
// ports from real peers instead.
constexpr std::uint16_t LOGIN = 9000;
constexpr std::uint16_t WORLD = 9001;

// The reply is compared as a whole string, so field order, spacing and the unquoted port numbers
// all count. A change to the server's JSON layout has to be mirrored here and in refused().
std::string accepted(std::string_view ip, int login, int world) {
  return R"({"v":1,"ok":true,"ip":")" + std::string(ip) +
         R"(","login_port":)" + std::to_string(login) +
         R"(,"world_port":)" + std::to_string(world) + "}";
}

// `error` as it stands inside the JSON string (the caller escapes it).
std::string refused(std::string_view error, std::string_view code) {
  return R"({"v":1,"ok":false,"error":")" + std::string(error) +
         R"(","code":")" + std::string(code) + R"("})";
}

// Text for failure messages. The close code is printed for other kinds of message too, where it
// carries no meaning for the check.
std::string describe(const WsMessage& m) {
  return std::string(kind_name(m.kind)) + " " + std::to_string(m.close_code) +
         " \"" + m.text() + "\"";
}

// The first captured message that contains `needle`, waiting for it up to
// `timeout`; empty when none came.
std::string wait_for_line(CaptureLog& log, std::string_view needle,
                          std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& message : log.messages()) {
      if (message.find(needle) != std::string::npos) return message;
    }
    // The deadline is checked after the scan, so the log is searched at least once even with a
    // zero timeout, and once more after the last sleep. Callers see a timeout as an empty string,
    // in which their own find() then fails.
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(10ms);
  }
}

// The client's local endpoint is the remote endpoint the server sees, so this text picks one
// session's lines out of a shared log. An IPv6 address gets brackets to keep its colons apart from
// the port, as in [::1]:50000. Tests also call this after close(), so local_endpoint() has to work
// then too.
std::string peer_of(const WsClient& client) {
  const auto e = client.local_endpoint();
  const std::string address = e.address().to_string();
  return (e.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(e.port());
}

// A client that has passed its hello; the test fails otherwise.
std::unique_ptr<WsClient> greeted(const ServerRun& server, std::string_view host,
                                  int login, int world) {
  // The checks are EXPECTs because gtest's ASSERT macros work only in functions returning void. A
  // failed greeting therefore marks the test failed but still hands back the client, and the
  // caller runs on with it. The path is fixed to "/", so a server configured with another path
  // needs its own upgrade.
  auto client = std::make_unique<WsClient>(server.endpoint());
  EXPECT_FALSE(client->upgrade("/"));
  const WsMessage reply = client->hello(hello_json(host, login, world));
  EXPECT_EQ(reply.kind, WsKind::text) << describe(reply);
  EXPECT_NE(reply.text().find(R"("ok":true)"), std::string::npos)
      << describe(reply);
  return client;
}

TEST(ServerHello, AllowRulesDecideByAddressNameAndPorts) {
  struct Case {
    std::vector<std::string> rules;
    std::string host;
    int world;  // -1: left out of the hello
    std::string reply;
  };
  const std::string ok_v4 = accepted("127.0.0.1", LOGIN, WORLD);
  const std::string ok_v6 = accepted("::1", LOGIN, WORLD);
  const Case cases[] = {
      {{"127.0.0.1"}, "127.0.0.1", WORLD, ok_v4},
      {{"10.0.0.0/8", "127.0.0.0/8:9000-9001"}, "127.0.0.1", WORLD, ok_v4},
      // No world port: the login port plus one.
      {{"127.0.0.1:9000-9001"}, "127.0.0.1", -1, ok_v4},
      {{"10.0.0.0/8", "192.168.0.0/16"}, "127.0.0.1", WORLD,
       refused("host 127.0.0.1 is not allowed", "host_not_allowed")},
      {{"127.0.0.1:9000"}, "127.0.0.1", WORLD,
       refused("port 9001 is not allowed for 127.0.0.1", "port_not_allowed")},
      {{"127.0.0.1:9001-9010"}, "127.0.0.1", WORLD,
       refused("port 9000 is not allowed for 127.0.0.1", "port_not_allowed")},
      {{"127.0.0.1"}, "127.0.0.1", 0,
       refused("port 0 is not allowed for 127.0.0.1", "port_not_allowed")},
      // IPv6, bare or in brackets; IPv4-mapped is IPv4.
      {{"[::1]:9000-9001"}, "::1", WORLD, ok_v6},
      {{"[::1]"}, "[::1]", WORLD, ok_v6},
      {{"[::1]"}, "127.0.0.1", WORLD,
       refused("host 127.0.0.1 is not allowed", "host_not_allowed")},
      {{"127.0.0.1"}, "::ffff:127.0.0.1", WORLD, ok_v4},
      // A name rule covers that name only, whatever it resolves to.
      {{"localhost"}, "127.0.0.1", WORLD,
       refused("host 127.0.0.1 is not allowed", "host_not_allowed")},
      {{"localhost:9000"}, "localhost", WORLD,
       refused("port 9001 is not allowed for localhost", "port_not_allowed")},
      // Not looked up: no rule could cover it.
      {{"localhost"}, "elsewhere.example", WORLD,
       refused("host elsewhere.example is not allowed", "host_not_allowed")},
      // Looked up, then decided by address.
      {{"127.0.0.1"}, "localhost", WORLD, ok_v4},
  };
  for (const Case& c : cases) {
    // The rules belong to the configuration, so each case starts a server of its own. Every case
    // needs at least one rule, because the failure message below reads rules.front().
    ServerRun server(server_config(c.rules));
    WsClient client(server.endpoint());
    ASSERT_FALSE(client.upgrade("/"));
    const WsMessage reply =
        client.hello(hello_json(c.host, LOGIN, c.world));
    EXPECT_EQ(reply.kind, WsKind::text) << c.host;
    EXPECT_EQ(reply.text(), c.reply) << c.host << " " << c.rules.front();
    // A refusal is two messages in a fixed order: the JSON text with the reason, then the close
    // frame. Accepted cases stop here, since their session stays open and a further read would
    // only wait.
    if (c.reply.find(R"("ok":false)") != std::string::npos) {
      const WsMessage close = client.read();
      EXPECT_EQ(close.kind, WsKind::close) << describe(close);
      EXPECT_EQ(close.close_code, 1008);
    }
  }

  // A name rule, case and a trailing dot aside; the address is the first
  // that the name resolves to.
  ServerRun server(server_config({"localhost:9000-9001"}));
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.upgrade("/"));
  const std::string reply =
      client.hello(hello_json("LocalHost.", LOGIN, WORLD)).text();
  EXPECT_TRUE(reply == ok_v4 || reply == ok_v6) << reply;
}

TEST(ServerHello, RefusesWithAReasonACodeAndClose1008) {
  // Declared before the server and so destroyed after it, which keeps the capture in place for
  // whatever the server logs while it is torn down. The other tests that capture the log keep the
  // same order.
  CaptureLog log(Level::info);
  ServerRun server(server_config({"127.0.0.1", "localhost"}));
  struct Case {
    std::string hello;  // sent as text; "binary:" + bytes as binary
    std::string reply;
    std::string close_reason;
  };
  // Each row fails for one cause. Login port 65535 fits a u16, but the default world port would be
  // 65536, which does not. The row with port 70000 is already stopped while the JSON is parsed,
  // hence the line and column in its error.
  const Case cases[] = {
      {"binary:{}",
       refused("invalid hello: expected a text message", "invalid_hello"),
       "invalid_hello"},
      {"[1,\"127.0.0.1\"]",
       refused("invalid hello: invalid length 2, expected struct ClientHello "
               "with 4 elements at line 1 column 15",
               "invalid_hello"),
       "invalid_hello"},
      {R"({"v":1,"host":"127.0.0.1","login_port":70000})",
       refused("invalid hello: invalid value: integer `70000`, expected u16 at "
               "line 1 column 44",
               "invalid_hello"),
       "invalid_hello"},
      {hello_json("127.0.0.1", 65535, -1),
       refused("invalid hello: login_port 65535 leaves no port for world_port",
               "invalid_hello"),
       "invalid_hello"},
      {R"({"v":2,"host":"127.0.0.1","login_port":9000})",
       refused("unsupported protocol version 2", "unsupported_version"),
       "unsupported_version"},
      {hello_json("a..b", LOGIN, WORLD),
       refused("cannot resolve a..b: not a host name", "unresolvable"),
       "unresolvable"},
      {hello_json("127.1", LOGIN, WORLD),
       refused("cannot resolve 127.1: not a host name", "unresolvable"),
       "unresolvable"},
      // Control characters from the peer are shown as escapes, in the reply
      // and in the log.
      {hello_json("x\n\x1b[31m", LOGIN, WORLD),
       refused(R"(cannot resolve x\\n\\u{1b}[31m: not a host name)",
               "unresolvable"),
       "unresolvable"},
      {hello_json("10.0.0.1", LOGIN, WORLD),
       refused("host 10.0.0.1 is not allowed", "host_not_allowed"),
       "host_not_allowed"},
  };
  for (const Case& c : cases) {
    WsClient client(server.endpoint());
    ASSERT_FALSE(client.upgrade("/"));
    // The prefix is seven characters long, so substr(7) leaves the bytes to send. The {} behind it
    // is refused for arriving as a binary message, before its missing fields matter.
    if (c.hello.starts_with("binary:")) {
      client.send_binary(to_bytes(c.hello.substr(7)));
    } else {
      client.send_text(c.hello);
    }
    const WsMessage reply = client.read();
    EXPECT_EQ(reply.kind, WsKind::text) << c.hello;
    EXPECT_EQ(reply.text(), c.reply) << c.hello;
    const WsMessage close = client.read();
    EXPECT_EQ(close.kind, WsKind::close) << describe(close);
    EXPECT_EQ(close.close_code, 1008) << c.hello;
    EXPECT_EQ(close.text(), c.close_reason) << c.hello;
  }
  const std::string line = wait_for_line(log, "x\\n\\u{1b}[31m");
  EXPECT_NE(line.find(" refused: cannot resolve x\\n\\u{1b}[31m: not a host name"),
            std::string::npos)
      << line;
  // Looks through everything captured, not only the line found above, since a raw escape byte in
  // some other line would reach the terminal just the same.
  for (const std::string& message : log.messages()) {
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
  }
}

TEST(ServerHello, AHelloOver4KiBIsClosedWith1009) {
  ServerRun server(server_config({"127.0.0.1"}));
  // The longest hello passes; one byte more does not.
  std::string longest = hello_json("127.0.0.1", LOGIN, WORLD);
  // The padding goes in right after the opening brace as one more field. Its fixed characters are
  // seven in front of the x's and two behind, which is the 9 subtracted: a hello of 60 bytes gets
  // 4027 x's, and 60 + 9 + 4027 is 4096. That this hello is accepted also shows that an unknown
  // field does no harm.
  longest.insert(1, R"("pad":")" + std::string(4096 - longest.size() - 9, 'x') +
                        R"(",)");
  ASSERT_EQ(longest.size(), 4096u);
  {
    WsClient client(server.endpoint());
    ASSERT_FALSE(client.upgrade("/"));
    EXPECT_EQ(client.hello(longest).text(), accepted("127.0.0.1", LOGIN, WORLD));
  }
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.upgrade("/"));
  // A trailing space leaves the JSON valid, so size is the only thing that can be refused. The
  // close is the first message read: unlike the refusals with 1008, no JSON reply precedes it.
  client.send_text(longest + " ");
  const WsMessage close = client.read();
  EXPECT_EQ(close.kind, WsKind::close) << describe(close);
  EXPECT_EQ(close.close_code, 1009);
}

TEST(ServerHello, ADeadlineCoversTheUpgradeAndTheHello) {
  CaptureLog log(Level::debug);
  auto config = server_config({"127.0.0.1"});
  // Has to stay shorter than the client's own read timeout; otherwise the client would give up
  // first and the server's drop would never be seen. The log line expected below repeats this
  // value as "1 s".
  config.hello_timeout = std::chrono::seconds(1);
  ServerRun server(config);

  // Connected, nothing sent: dropped without an answer.
  EXPECT_EQ(http_exchange(server.endpoint(), ""), "");
  // Upgraded, no hello: dropped, no close frame.
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.upgrade("/"));
  const WsMessage end = client.read();
  EXPECT_TRUE(end.kind == WsKind::eof || end.kind == WsKind::error)
      << describe(end);
  // A read that gives up by itself reports READ_TIMED_OUT as its text. Ruling that out shows that
  // the connection was ended from the server's side.
  EXPECT_NE(end.text(), READ_TIMED_OUT);
  EXPECT_NE(wait_for_line(log, peer_of(client) + ": no hello within 1 s; dropped"),
            "");
  // The line comes before the session is gone.
  EXPECT_TRUE(wait_connections(server, 0, 5s)) << server.connections();
}

TEST(ServerUpgrade, AnswersOtherPathsPlainRequestsAndTheLimit) {
  // Captures at trace level so that the search for the secret path at the end covers the most
  // detailed lines as well.
  CaptureLog log(Level::trace);
  auto config = server_config({"127.0.0.1"});
  config.path = "/s3cret";
  // With a limit of one, a single held connection is enough to fill the server for the 503 check
  // further down.
  config.max_connections = 1;
  config.hello_timeout = std::chrono::seconds(1);
  ServerRun server(config);

  // Ends with the empty line that closes a request head, so a case only has to put its request
  // line in front. The 426 case leaves these fields out and is therefore a plain request to the
  // right path.
  const std::string upgrade_fields =
      "Host: bridge\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    std::string request;
    std::string status_line;
  };
  // The near misses are one character longer and one shorter than the configured path, so neither
  // a prefix match nor a forgiven trailing slash would pass. A query string is not part of the
  // comparison: /s3cret?x=1 counts as the bridge path.
  const Case cases[] = {
      {"GET /other HTTP/1.1\r\n" + upgrade_fields, "HTTP/1.1 404 Not Found"},
      {"GET /s3cret/ HTTP/1.1\r\n" + upgrade_fields, "HTTP/1.1 404 Not Found"},
      {"GET /s3cre HTTP/1.1\r\n" + upgrade_fields, "HTTP/1.1 404 Not Found"},
      {"GET /s3cret?x=1 HTTP/1.1\r\nHost: bridge\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
      // The upgrade itself: the hello deadline then ends it.
      {"GET /s3cret?x=1 HTTP/1.1\r\n" + upgrade_fields,
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (const Case& c : cases) {
    const std::string answer = http_exchange(server.endpoint(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    if (c.status_line.ends_with("Protocols")) {
      // Named, but with no library or version.
      EXPECT_NE(answer.find("\r\nServer: velmora-wsbridge-server\r\n"),
                std::string::npos)
          << answer;
    } else {
      EXPECT_EQ(answer.find("\r\nServer:"), std::string::npos) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    }
    // HTTP requires a 426 answer to name the protocol to switch to in an Upgrade field.
    if (c.status_line.ends_with("Required")) {
      EXPECT_NE(answer.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
    }
  }
  // A request head over 8 KiB is answered 431.
  EXPECT_TRUE(http_exchange(server.endpoint(),
                            "GET /s3cret HTTP/1.1\r\nX: " +
                                std::string(9000, 'a') + "\r\n\r\n")
                  .starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));

  // At the limit, the next request gets a 503; once a connection ends, room
  // again.
  {
    // Holds the only slot until the end of this block, where its destructor drops the connection.
    // The request below is a complete upgrade to the right path, so the limit alone can refuse it.
    WsClient holder(server.endpoint());
    ASSERT_FALSE(holder.upgrade("/s3cret"));
    EXPECT_TRUE(http_exchange(server.endpoint(),
                              "GET /s3cret HTTP/1.1\r\n" + upgrade_fields)
                    .starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  }
  // The server notices the dropped holder a little later, so the next client would race with it
  // for the slot. Waits at most 200 times 10 ms, or 2 s; if the slot is still taken then, the
  // upgrade below fails the test.
  for (int i = 0; i < 200 && server.connections() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  WsClient next(server.endpoint());
  EXPECT_FALSE(next.upgrade("/s3cret"));

  EXPECT_NE(wait_for_line(log, "answered 404: not the bridge path"), "");
  EXPECT_NE(wait_for_line(log, "answered 426: not a websocket upgrade"), "");
  EXPECT_NE(wait_for_line(log, "answered 503: over the limit of 1 connections"),
            "");
  // The path is a secret: no line shows it.
  for (const std::string& message : log.messages()) {
    // Searches for the path without its last letter, which catches the configured path and also
    // the near miss /s3cre that a client asked for.
    EXPECT_EQ(message.find("s3cre"), std::string::npos) << message;
  }
}

std::vector<std::uint8_t> payload_of(const WsMessage& m) {
  // Cuts off the two-byte port prefix of a relayed frame. The min() keeps the start iterator
  // inside a message shorter than that, which then gives an empty payload instead of undefined
  // behaviour.
  return std::vector<std::uint8_t>(m.bytes.begin() + std::min<std::ptrdiff_t>(
                                                         2, std::ssize(m.bytes)),
                                   m.bytes.end());
}

class ServerRelayFamily : public testing::TestWithParam<bool> {};

// Over IPv4 and over IPv6 (listener, rule, game server and UDP socket).
TEST_P(ServerRelayFamily, CarriesFramesBothWaysOnBothPorts) {
  const bool v6 = GetParam();
  CaptureLog log(Level::info);
  UdpEcho game(v6);
  auto config = server_config({v6 ? "[::1]" : "127.0.0.1"});
  // Port 0 lets the system pick a free port; clients get the real one from server.endpoint().
  if (v6) config.listen = asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), 0);
  ServerRun server(config);
  auto client =
      greeted(server, v6 ? "::1" : "127.0.0.1", game.login_port(), game.world_port());

  // Each frame is read back before the next is sent, so the answers need no sorting. The texts are
  // 8 bytes each, which makes the 16 bytes per direction in the end line: it counts datagram
  // payload without the port prefix.
  for (const auto& [port, text] :
       {std::pair{game.login_port(), "to login"},
        std::pair{game.world_port(), "to world"}}) {
    client->send_binary(make_frame(port, text));
    const WsMessage back = client->read();
    EXPECT_EQ(back.kind, WsKind::binary) << describe(back);
    EXPECT_EQ(back.bytes, make_frame(port, text));
  }
  EXPECT_FALSE(client->close());
  const std::string end =
      wait_for_line(log, "session " + peer_of(*client) + " ended after ");
  EXPECT_NE(end.find(": closed by shim; to game 2 datagrams (16 bytes), to shim "
                     "2 datagrams (16 bytes); dropped 0 foreign, 0 oversized, "
                     "0 queue full, 0 send failed"),
            std::string::npos)
      << end;
}

INSTANTIATE_TEST_SUITE_P(Families, ServerRelayFamily, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           // Becomes the end of the test's name in place of a bare index. Gtest
                           // allows only letters, digits and underscores there.
                           return param.param ? "Ipv6" : "Ipv4";
                         });

TEST(ServerRelay, ProtocolErrorsCloseWithTheirCodes) {
  CaptureLog log(Level::info);
  UdpEcho game;
  ServerRun server(server_config({"127.0.0.1"}));
  struct Case {
    bool text;
    std::vector<std::uint8_t> message;
    std::uint16_t code;
    std::string reason;
    std::string how;  // in the end line
  };
  // The last message is one byte over 4098, which is the 2-byte prefix plus a 4096-byte payload.
  // Its zero bytes would also name port 0, which is not in the hello, yet 1009 is expected: the
  // size is judged before the port.
  const Case cases[] = {
      {true, to_bytes("hi"), 1003, "text messages are not part of the protocol",
       "protocol error: text message"},
      {false, {0x23}, 1008,
       "ws frame too short: 1 bytes (need at least 2 for port prefix)",
       "protocol error: ws frame too short: 1 bytes (need at least 2 for port "
       "prefix)"},
      {false, make_frame(1, "x"), 1008, "frame port 1 not in hello",
       "protocol error: frame port 1 not in hello"},
      {false, std::vector<std::uint8_t>(4099, 0), 1009, "",
       "protocol error: message over 4098 bytes"},
  };
  for (const Case& c : cases) {
    auto client =
        greeted(server, "127.0.0.1", game.login_port(), game.world_port());
    if (c.text) {
      client->send_text(to_text(c.message));
    } else {
      client->send_binary(c.message);
    }
    const WsMessage close = client->read();
    EXPECT_EQ(close.kind, WsKind::close) << describe(close);
    EXPECT_EQ(close.close_code, c.code) << c.how;
    EXPECT_EQ(close.text(), c.reason);
    const std::string end =
        wait_for_line(log, "session " + peer_of(*client) + " ended after ");
    // The colon before and the semicolon after make the cause match as a whole, so a longer or
    // differently started one does not slip through.
    EXPECT_NE(end.find(": " + c.how + "; "), std::string::npos) << end;
  }
}

TEST(ServerRelay, DropsAndCountsForeignAndOversizedDatagrams) {
  CaptureLog log(Level::info);
  // Plain peers rather than the echo, so that the test decides which socket sends what and how
  // large it is.
  UdpPeer login;
  UdpPeer world;
  UdpPeer stranger;
  ServerRun server(server_config({"127.0.0.1"}));
  auto client = greeted(server, "127.0.0.1", login.endpoint().port(),
                        world.endpoint().port());

  // The game server learns the session's address from a first datagram.
  client->send_binary(make_frame(login.endpoint().port(), "hello"));
  const auto first = login.receive(5s);
  ASSERT_TRUE(first);
  // The session uses one UDP socket for both game ports, so the world peer can answer to this
  // address although it never received anything. The server tells the two ports apart by the
  // sender, which is also how it recognises the stranger.
  const udp::endpoint session = first->source;

  stranger.send_to("from elsewhere", session);
  // One byte over the largest payload, then one far over it. The 4096 bytes sent next are exactly
  // at the limit and have to pass, arriving as a frame of 4098 with the prefix.
  login.send_to(std::vector<std::uint8_t>(4097, 1), session);
  login.send_to(std::vector<std::uint8_t>(9000, 2), session);
  const std::vector<std::uint8_t> largest(4096, 3);
  login.send_to(largest, session);
  world.send_to("from world", session);

  // Only the two that may pass come through, whole and in order.
  const WsMessage a = client->read();
  EXPECT_EQ(a.kind, WsKind::binary) << describe(a);
  EXPECT_EQ(a.bytes.size(), 4098u);
  EXPECT_EQ(payload_of(a), largest);
  const WsMessage b = client->read();
  EXPECT_EQ(b.bytes, make_frame(world.endpoint().port(), "from world"));
  // Nothing more within 300 ms: the three dropped datagrams are not merely late.
  EXPECT_EQ(client->read(300ms).text(), READ_TIMED_OUT);

  EXPECT_FALSE(client->close());
  const std::string end =
      wait_for_line(log, "session " + peer_of(*client) + " ended after ");
  // The bytes to the shim are 4096 for the largest datagram plus 10 for "from world". The one
  // datagram to the game is the 5-byte "hello".
  EXPECT_NE(end.find("; to game 1 datagrams (5 bytes), to shim 2 datagrams "
                     "(4106 bytes); dropped 1 foreign, 2 oversized, 0 queue "
                     "full, 0 send failed"),
            std::string::npos)
      << end;
}

TEST(ServerRelay, AStalledShimCannotMakeTheServerGrow) {
  CaptureLog log(Level::info);
  UdpPeer login;
  ServerRun server(server_config({"127.0.0.1"}));
  // The world port only has to be a number the server accepts; no traffic goes to it in this test.
  auto client = greeted(server, "127.0.0.1", login.endpoint().port(),
                        login.endpoint().port() + 1);
  client->send_binary(make_frame(login.endpoint().port(), "start"));
  const auto first = login.receive(5s);
  ASSERT_TRUE(first);

  // The client reads nothing from here on. Far more than the socket buffers
  // and the queue hold goes its way, in bursts the server can take in.
  const std::vector<std::uint8_t> datagram(1000, 7);
  const auto flood = [&](int count) {
    for (int i = 0; i < count; ++i) {
      login.send_to(datagram, first->source);
      // A pause of 1 ms after every hundredth datagram lets the server drain its UDP socket.
      // Without it the kernel would discard much of the flood before the server saw it, and the
      // queue would not be put to the test.
      if (i % 100 == 99) std::this_thread::sleep_for(1ms);
    }
  };
  flood(20000);  // fills the buffers and the queue
  // Measured after the first flood, so that buffers filling up once do not count as growth. The
  // second flood carries 20 MB of payload; a server that kept it would far exceed the 2048 KiB
  // allowed. The server runs inside this process, so the process's own memory is the one to
  // measure.
  const long before = resident_kib();
  flood(20000);
  const long after = resident_kib();
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_kib", std::to_string(after));
  EXPECT_LT(after - before, 2048) << before << " KiB, then " << after << " KiB";

  // The close makes the client read what was queued; the end line counts
  // what did not fit.
  EXPECT_FALSE(client->close());
  const std::string end =
      wait_for_line(log, "session " + peer_of(*client) + " ended after ");
  const auto full = end.find(" queue full");
  ASSERT_NE(full, std::string::npos) << end;
  // Cuts the number out from in front of " queue full". full is the index of the space after the
  // number, so the backward search starts one earlier and finds the space before it. In ", 31000
  // queue full" this yields 31000.
  const auto count_at = end.rfind(' ', full - 1) + 1;
  EXPECT_GT(std::stoul(end.substr(count_at, full - count_at)), 0u) << end;
}

TEST(ServerRelay, TwoHundredSessionsEachGetOnlyTheirOwnDatagrams) {
  UdpEcho game;
  ServerRun server(server_config({"127.0.0.1"}));
  constexpr std::size_t SESSIONS = 200;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (std::size_t i = 0; i < SESSIONS; ++i) {
    clients.push_back(
        greeted(server, "127.0.0.1", game.login_port(), game.world_port()));
  }
  const auto text_of = [](std::size_t i, const char* side) {
    return "session " + std::to_string(i) + " " + side;
  };
  // All sessions send before any answer is read, so their datagrams are in flight together and a
  // mix-up between sessions would show. Each text carries its session's index for the same reason.
  for (std::size_t i = 0; i < SESSIONS; ++i) {
    clients[i]->send_binary(make_frame(game.login_port(), text_of(i, "login")));
    clients[i]->send_binary(make_frame(game.world_port(), text_of(i, "world")));
  }
  for (std::size_t i = 0; i < SESSIONS; ++i) {
    // A set, because the answers of the two ports may arrive in either order. One datagram
    // delivered twice would leave a single element and fail the comparison.
    std::set<std::vector<std::uint8_t>> got;
    for (int k = 0; k < 2; ++k) got.insert(clients[i]->read().bytes);
    const std::set<std::vector<std::uint8_t>> expected = {
        make_frame(game.login_port(), text_of(i, "login")),
        make_frame(game.world_port(), text_of(i, "world"))};
    EXPECT_EQ(got, expected) << "session " << i;
    EXPECT_EQ(clients[i]->read(0ms).text(), READ_TIMED_OUT);
  }
  EXPECT_EQ(server.connections(), SESSIONS);
}

TEST(ServerRelay, PingsFindAShimThatStoppedAnswering) {
  CaptureLog log(Level::info);
  UdpEcho game;
  auto config = server_config({"127.0.0.1"});
  config.ping_interval = std::chrono::seconds(1);
  ServerRun server(config);
  auto silent = greeted(server, "127.0.0.1", game.login_port(), game.world_port());
  auto alive = greeted(server, "127.0.0.1", game.login_port(), game.world_port());

  // The live client reads (and so answers pings) through more than two
  // intervals; the silent one reads nothing.
  EXPECT_EQ(alive->read(3500ms).text(), READ_TIMED_OUT);
  const std::string end =
      wait_for_line(log, "session " + peer_of(*silent) + " ended after ");
  EXPECT_NE(end.find(": no answer to pings; "), std::string::npos) << end;

  // Shows that dropping the silent session left the other one relaying, not merely connected.
  alive->send_binary(make_frame(game.login_port(), "still here"));
  EXPECT_EQ(alive->read().bytes, make_frame(game.login_port(), "still here"));
}

TEST(ServerShutdown, ClosesEverySessionWith1001AndStops) {
  CaptureLog log(Level::info);
  UdpEcho game;
  ServerRun server(server_config({"127.0.0.1"}));
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(
        greeted(server, "127.0.0.1", game.login_port(), game.world_port()));
  }
  // One has a datagram on the way back when the shutdown comes.
  clients[0]->send_binary(make_frame(game.login_port(), "late"));
  EXPECT_EQ(clients[0]->read().bytes, make_frame(game.login_port(), "late"));

  // Called while all three clients are still connected and idle. Their closes are read before the
  // wait below, and the end lines are looked up last, one for each client by its own address.
  server.shutdown();
  for (const auto& client : clients) {
    const WsMessage close = client->read();
    EXPECT_EQ(close.kind, WsKind::close) << describe(close);
    EXPECT_EQ(close.close_code, 1001);
    EXPECT_EQ(close.text(), "going away");
  }
  EXPECT_TRUE(server.wait_stopped(5s));
  for (const auto& client : clients) {
    EXPECT_NE(wait_for_line(log, "session " + peer_of(*client) + " ended after ")
                  .find(": shut down; "),
              std::string::npos);
  }
  // No more connections are taken.
  EXPECT_THROW(WsClient late(server.endpoint()), std::runtime_error);
}

}  // namespace
