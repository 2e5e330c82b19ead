// The real binary end to end: a scripted bridge on loopback, a UDP peer as
// the game client, and the exit status and standard error as a user sees
// them.
#include "support/bridge.hpp"
#include "support/process.hpp"
#include "support/raw_bridge.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"

#include <boost/asio/ip/udp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>

namespace velmora_test {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Each run takes its own pair of ports. The process arguments, the game client's target and the
// expected log lines all read the same two members, so one object has to serve for the whole run.
struct Ports : FreeUdpPorts {
  std::vector<std::string> args(const std::string& bridge) const {
    return {"--bridge", bridge, "--upstream-host", "127.0.0.1",
            "--listen-login-port", std::to_string(login),
            "--listen-world-port", std::to_string(world)};
  }
  // Serves two ends: the address the game client sends to, and the address a test occupies
  // beforehand to make the shim's own bind fail.
  asio::ip::udp::endpoint login_endpoint() const {
    return {asio::ip::make_address("127.0.0.1"), login};
  }
};

// Standard error's lines with the timestamps replaced by "T", so that they
// can be compared exactly.
std::vector<std::string> lines_of(const std::string& err) {
  // Anchored to the line start, so only a leading stamp is replaced: "[2024-01-02T03:04:05Z INFO
  // x] y" becomes "[T INFO  x] y". Report lines such as "Error: ..." carry no stamp and pass
  // through unchanged.
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
  std::vector<std::string> out;
  std::istringstream in(err);
  // A blank line stays as an empty entry, which is why expected reports list "" before "Caused
  // by:". The newline that ends the text adds no entry, so a test that cares about it has to
  // compare the raw text.
  for (std::string line; std::getline(in, line);) {
    out.push_back(std::regex_replace(line, stamp, "[T "));
  }
  return out;
}

// The two spaces after INFO are part of the expected text: the level is padded to five characters,
// the width of DEBUG and TRACE.
std::string info(const std::string& message) {
  return "[T INFO  velmora_wsbridge::shim] " + message;
}

// The tagged world port is expected to be the login port plus one, not the port the shim listens
// on. With login 40000 and world 40007, the line shows a listener on 40007 but "world=40001".
std::string listening(const Ports& p, const std::string& bridge) {
  return info("listening udp 127.0.0.1:" + std::to_string(p.login) +
              " (login) / 127.0.0.1:" + std::to_string(p.world) +
              " (world); tagging ws frames as ace login=" + std::to_string(p.login) +
              ", world=" + std::to_string(p.login + 1) + "; dialing " + bridge);
}

TEST(Process, ANormalCloseEndsWithStatus0AndOnlyTheInfoLines) {
  Ports ports;
  ScriptedBridge bridge([&ports](BridgeConn& conn) {
    conn.accept_hello(R"({"v":1,"ok":true,"ip":"10.1.2.3","login_port":9000,"world_port":9001})");
    Bytes frame = conn.read_binary();
    // The frame goes back byte for byte, port tag included. The client still receives a bare
    // "ping", so the shim must have added the tag on the way out and removed it on the way in.
    conn.send_binary(frame);  // echo
    conn.close();
  });
  Process shim(BINARY, ports.args(bridge.url()));
  // Wait for this line before sending. A datagram sent while the process is still starting could
  // reach a port nobody has bound, and UDP would lose it without an error.
  ASSERT_TRUE(shim.wait_for_err("bridge resolved")) << shim.err_so_far();
  UdpPeer client;
  client.send_to("ping", ports.login_endpoint());
  auto echo = client.receive(5s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(to_text(echo->bytes), "ping");
  EXPECT_EQ(bridge.join(), "");

  const ProcessResult r = shim.wait();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The match is exact in count and order, so a debug line such as "ws closed by peer" showing up
  // at the default level would fail the test.
  EXPECT_THAT(lines_of(r.err),
              ElementsAre(listening(ports, bridge.url()),
                          info("ws connected to " + bridge.url()),
                          info("bridge resolved 127.0.0.1 → 10.1.2.3 (login=9000, "
                               "world=9001)")));
}

TEST(Process, FailuresEndWithStatus1AndTheExactReport) {
  // A refused dial.
  {
    Ports ports;
    // Nothing listens on this port, so the dial is refused at once. The report numbers its causes
    // because there are two; a single cause is only indented.
    const std::string bridge = "ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/";
    const ProcessResult r = run_binary(ports.args(bridge));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(lines_of(r.err),
                ElementsAre(listening(ports, bridge), "Error: connect ws bridge " + bridge,
                            "", "Caused by:", "    0: IO error: Connection refused",
                            "    1: Connection refused"));
  }
  // A login port another program holds.
  {
    Ports ports;
    asio::io_context io;
    // Must be bound before the process starts and stay in scope until it ends, or the shim would
    // get the port.
    asio::ip::udp::socket taken(io, ports.login_endpoint());
    const ProcessResult r = run_binary(ports.args("ws://127.0.0.1:1/"));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // Compares the raw text, not split lines: the report must be the whole output. No "listening"
    // line comes before it, so the bind has to fail before that line is logged.
    EXPECT_EQ(r.err, "Error: bind login udp socket on 127.0.0.1:" +
                         std::to_string(ports.login) +
                         "\n\nCaused by:\n    Address already in use\n");
  }
  // A bridge that refuses the hello.
  {
    Ports ports;
    ScriptedBridge bridge([](BridgeConn& conn) {
      conn.accept_hello(R"({"v":1,"ok":false,"error":"no such host"})");
      // Keeps the script on the connection after the refusal, so the run ends because of the
      // refused hello and not because the bridge hung up.
      conn.read_message();
    });
    const ProcessResult r = run_binary(ports.args(bridge.url()));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(lines_of(r.err),
                ElementsAre(listening(ports, bridge.url()),
                            info("ws connected to " + bridge.url()),
                            "Error: bridge rejected handshake: no such host"));
    EXPECT_EQ(bridge.join(), "");
  }
}

TEST(Process, APasswordInTheBridgeUrlIsNeverShown) {
  Ports ports;
  const std::string port = std::to_string(free_tcp_port());
  const ProcessResult r =
      run_binary(ports.args("ws://player:hunter2@127.0.0.1:" + port + "/"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("dialing ws://player:***@127.0.0.1:" + port + "/"));
  // The newline closes the match right after the URL, so nothing may follow the masked address on
  // that line.
  EXPECT_THAT(r.err, HasSubstr("Error: connect ws bridge ws://player:***@127.0.0.1:" +
                               port + "/\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
}

TEST(Process, AnInterruptEndsTheProcessByTheSignalWithoutAReport) {
  Ports ports;
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    conn.read_message();  // until the shim goes away
  });
  Process shim(BINARY, ports.args(bridge.url()));
  ASSERT_TRUE(shim.wait_for_err("bridge resolved")) << shim.err_so_far();
  // Sent only after the handshake line has been seen, so the signal lands on a running relay and
  // not on a process still starting up.
  shim.send_signal(SIGINT);
  const ProcessResult r = shim.wait();
  // Death by the signal itself is required. A process that caught SIGINT and then returned a
  // status would count as exited and fail here.
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_THAT(r.err, Not(HasSubstr("Error:")));
  // The result is dropped because the shim vanishes in the middle of the script's read, so how
  // that read ends is not part of the test.
  bridge.join();
}

TEST(Process, TraceFilterShowsEveryDatagram) {
  Ports ports;
  ScriptedBridge bridge([](BridgeConn& conn) {
    conn.accept_hello();
    conn.send_binary(conn.read_binary());
    conn.close();
  });
  ProcessOptions options;
  // The general level stays at warn and only the shim's own target is raised to trace, which also
  // lets its debug lines through.
  options.env = {{"VELMORA_LOG", "warn,velmora_wsbridge::shim=trace"}};
  Process shim(BINARY, ports.args(bridge.url()), options);
  ASSERT_TRUE(shim.wait_for_err("bridge resolved")) << shim.err_so_far();
  UdpPeer client;
  client.send_to("abc", ports.login_endpoint());
  ASSERT_TRUE(client.receive(5s));
  EXPECT_EQ(bridge.join(), "");
  const ProcessResult r = shim.wait();
  EXPECT_EQ(r.status, 0);
  const std::string from = "127.0.0.1:" + std::to_string(client.endpoint().port());
  const std::string ace = std::to_string(ports.login);
  // The count is the datagram's payload, "abc", without the port tag that the WebSocket frame
  // adds.
  EXPECT_THAT(r.err, HasSubstr("TRACE velmora_wsbridge::shim] udp→ws 3 bytes ← " +
                               from + " via :" + ace + "\n"));
  EXPECT_THAT(r.err, HasSubstr("TRACE velmora_wsbridge::shim] ws→udp 3 bytes → " +
                               from + " via :" + ace + "\n"));
  EXPECT_THAT(r.err, HasSubstr("DEBUG velmora_wsbridge::shim] ws closed by peer\n"));
  EXPECT_THAT(r.err, HasSubstr("DEBUG velmora_wsbridge::shim] ws→udp half exited: Ok(())\n"));
}

// A bridge that misbehaves on the wire and then keeps TCP open (or drops
// it): the shim ends within a few seconds with the status and report the
// bridge's behaviour calls for.
TEST(Process, AHostileBridgeEndsTheShimInTimeWithTheRightReport) {
  struct Case {
    const char* name;
    Bytes bytes;     // sent once the relay runs
    bool keep_open;  // else the bridge closes TCP at once
    int status;
    std::string report;  // standard error after the info lines
  };
  // Success needs a valid close frame; whether TCP then stays open does not matter. The cut frame
  // announces 10 payload bytes and delivers 2, so it ends inside a message, while the empty entry
  // ends between messages and gets a different report.
  const std::vector<Case> cases = {
      {"close then silence", close_frame(1000, "bye"), true, 0, ""},
      {"close then gone", close_frame(1000), false, 0, ""},
      {"reserved bits then silence",
       wire_frame({.payload = make_frame(9000, "x"), .rsv = 0x40}), true, 1,
       "Error: ws read\n\nCaused by:\n    WebSocket protocol error: The "
       "WebSocket frame contained illegal reserved bits\n"},
      {"cut in a frame's payload", Bytes{0x82, 10, 0x23, 0x28}, false, 1,
       "Error: ws read\n\nCaused by:\n    0: IO error: the stream ended in the "
       "middle of a message\n    1: End of file\n"},
      // A bridge that crashed, or a path that broke.
      {"gone between messages", Bytes{}, false, 1,
       "Error: ws read\n\nCaused by:\n    the bridge closed the connection "
       "without a close frame\n"},
      // RFC 6455 defines no close code from 5000 on.
      {"close code 5000", close_frame(5000, "bye"), true, 1,
       "Error: ws read\n\nCaused by:\n    WebSocket protocol error: The "
       "WebSocket close frame reason code was invalid\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ports ports;
    RawBridge bridge([&c](RawConn& conn) {
      conn.greet();
      conn.send(c.bytes);
      if (c.keep_open) {
        // Returns only when the shim closes TCP, so the bridge never ends the connection first and
        // a shim that waited for it would hang.
        conn.read_until_eof();
      } else {
        conn.close();
      }
    });
    const ProcessResult r = run_binary(ports.args(bridge.url()));
    // Checked before the exit status so that a hang is reported as one.
    EXPECT_FALSE(r.timed_out) << "the shim still ran";
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(bridge.join(), "");
    // The default greeting names no address or ports, hence the empty text between two spaces and
    // the zeros.
    const std::string info_lines =
        "bridge resolved 127.0.0.1 →  (login=0, world=0)\n";
    const auto end_of_info = r.err.find(info_lines);
    // Must stop the test here: npos plus the length wraps round to a small offset, and the
    // comparison below would run on the wrong text.
    ASSERT_NE(end_of_info, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(end_of_info + info_lines.size()), c.report);
  }
}

TEST(Process, TheBridgesRefusalTextCannotWriteToTheTerminal) {
  Ports ports;
  RawBridge bridge([](RawConn& conn) {
    // JSON decoding turns these escapes into a real newline and ESC byte. The shim must print them
    // as visible text; a raw newline would split the report and add a line to the exact list
    // below.
    conn.greet(R"({"v":1,"ok":false,"error":"no\n\u001b[31mError: forged"})");
    conn.read_until_eof();
  });
  const ProcessResult r = run_binary(ports.args(bridge.url()));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(bridge.join(), "");
  EXPECT_THAT(
      lines_of(r.err),
      ElementsAre(
          listening(ports, bridge.url()),
          info("ws connected to " + bridge.url()),
          R"(Error: bridge rejected handshake: no\n\u{1b}[31mError: forged)"));
}

TEST(Process, AnAnswerNamingAnExtensionNotOfferedFailsTheDial) {
  Ports ports;
  RawBridge bridge([](RawConn& conn) {
    conn.upgrade("Sec-WebSocket-Extensions: permessage-deflate\r\n");
    conn.read_until_eof();
  });
  const ProcessResult r = run_binary(ports.args(bridge.url()));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(bridge.join(), "");
  // There is no "ws connected" line in the list: the answer is rejected while the dial is still in
  // progress.
  EXPECT_THAT(
      lines_of(r.err),
      ElementsAre(listening(ports, bridge.url()),
                  "Error: connect ws bridge " + bridge.url(), "", "Caused by:",
                  "    WebSocket protocol error: The WebSocket handshake "
                  "response names an extension that was not offered: "
                  "permessage-deflate"));
}

// Bridge texts whose authority a lax parser would end early. Read rightly
// or wrongly they name only this machine; each is refused before anything
// is looked up or dialled.
TEST(Process, BridgeUrlsWhoseAuthorityEndsEarlyAreRefused) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The listener stays open through all the runs, so a
  // mistaken dial would succeed and wait in its queue.
  asio::ip::tcp::acceptor listener(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(listener.local_endpoint().port());
  struct Case {
    std::string bridge;
    std::string cause;
    std::string shown;  // as the log line and the report show it
  };
  // The first port reads like "40000x", the second host has five parts, and the last text has a
  // single slash and so no authority at all, which leaves the host empty.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:" + port + "x/", "URL error: invalid port number",
       "ws://127.0.0.1:" + port + "x/"},
      {"ws://127.0.0.1.5:" + port + "/", "URL error: invalid IPv4 address",
       "ws://127.0.0.1.5:" + port + "/"},
      // The password holds a "/": the authority is "localhost:s3cr". It is
      // masked all the same.
      {"ws://localhost:s3cr/t@127.0.0.1:" + port + "/",
       "URL error: invalid port number",
       "ws://localhost:***@127.0.0.1:" + port + "/"},
      {"ws:/player:s3cret@127.0.0.1:" + port + "/", "URL error: empty host",
       "ws:***@127.0.0.1:" + port + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bridge);
    Ports ports;
    const ProcessResult r = run_binary(ports.args(c.bridge));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // The "listening" line comes before the refusal and shows the URL as well, so the masked form
    // is required in both places.
    EXPECT_THAT(lines_of(r.err),
                ElementsAre(listening(ports, c.shown),
                            "Error: invalid bridge url: " + c.shown, "",
                            "Caused by:", "    " + c.cause));
    // This prefix covers both passwords in the table, "s3cr/t" and "s3cret", so even a partly
    // masked one is caught.
    EXPECT_THAT(r.err, Not(HasSubstr("s3cr")));
  }
  // Nothing connected to the port the texts name.
  listener.non_blocking(true);
  asio::ip::tcp::socket accepted(io);
  boost::system::error_code ec;
  // A connection made by any of the runs would still be queued and accepted here, even though its
  // process has ended. Non-blocking mode makes an empty queue return would_block instead of
  // waiting forever.
  listener.accept(accepted, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace velmora_test
