// Draining the bridge server: at the first signal it stops accepting at
// once and drops the connections still before their relay; sessions in
// their relay go on, and those that end by themselves within the drain
// time end as usual; the rest get 1001 "going away" when it runs out, or
// at once at a second signal. The real binary, with a real shim among its
// sessions, and the server in-process for accepting().
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora_test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const auto LOOPBACK = asio::ip::address_v4::loopback();

// Whether a new TCP connection to `at` is refused (or reset at once).
bool refused(const tcp::endpoint& at) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(at, ec);
  return ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

// A session past its hello, naming the echo's ports.
void greet(WsClient& client, const UdpEcho& game) {
  ASSERT_FALSE(client.upgrade("/"));
  ASSERT_EQ(
      client
          .hello(hello_json("127.0.0.1", game.login_port(), game.world_port()))
          .kind,
      WsKind::text);
}

// Whether a datagram still goes to the game server and back.
void expect_relayed(WsClient& client, const UdpEcho& game,
                    std::string_view text) {
  EXPECT_FALSE(client.send_binary(make_frame(game.login_port(), text)));
  EXPECT_EQ(client.read(5s).bytes, make_frame(game.login_port(), text)) << text;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start);
}

TEST(ServerDrain, SessionsEndByThemselvesOrAt1001WhenTheDrainTimeRunsOut) {
  UdpEcho game;
  Process server(SERVER_BINARY,
                 {"--listen", "127.0.0.1:0", "--allow", "127.0.0.1",
                  "--drain-seconds", "2", "--threads", "2"},
                 {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  const std::uint16_t port = listening_port(server);
  ASSERT_NE(port, 0) << server.err_so_far();
  const tcp::endpoint bridge(LOOPBACK, port);

  const std::uint16_t shim_login = free_udp_port();
  std::uint16_t shim_world = free_udp_port();
  while (shim_world == shim_login) shim_world = free_udp_port();
  Process shim(BINARY,
               shim_args("ws://127.0.0.1:" + std::to_string(port) + "/",
                         shim_login, shim_world, game.login_port(), game.world_port()));
  ASSERT_TRUE(shim.wait_for_err("bridge resolved 127.0.0.1 → 127.0.0.1"))
      << shim.err_so_far() << server.err_so_far();

  WsClient leaving(bridge);  // ends by itself within the drain time
  greet(leaving, game);
  WsClient staying(bridge);  // does not
  greet(staying, game);
  WsClient before_hello(bridge);
  ASSERT_FALSE(before_hello.upgrade("/"));
  RawClient before_upgrade(bridge);
  ASSERT_TRUE(before_upgrade.send(std::string_view("GET / HTTP/1.1\r\n")));

  const auto signalled = Clock::now();
  server.send_signal(SIGTERM);
  ASSERT_TRUE(server.wait_for_err("draining: 4 sessions, up to 2 s\n"))
      << server.err_so_far();
  // Nothing new is taken; what had not reached its relay is dropped.
  EXPECT_TRUE(refused(bridge));
  EXPECT_NE(before_upgrade.read_to_end(2s), RawClient::End::timeout);
  const WsMessage dropped = before_hello.read(2s);
  EXPECT_TRUE(dropped.kind == WsKind::eof || dropped.kind == WsKind::error)
      << kind_name(dropped.kind) << " " << dropped.text();
  EXPECT_NE(dropped.text(), READ_TIMED_OUT);

  // The sessions go on meanwhile; one of them closes normally.
  expect_relayed(staying, game, "still here");
  expect_relayed(leaving, game, "leaving");
  EXPECT_FALSE(leaving.close(1000));
  UdpPeer player;
  player.send_to("from the shim", asio::ip::udp::endpoint(LOOPBACK, shim_login));
  const auto back = player.receive(5s);
  ASSERT_TRUE(back) << server.err_so_far();
  EXPECT_EQ(to_text(back->bytes), "from the shim");

  // The rest are closed when the drain time runs out.
  const WsMessage close = staying.read(5s);
  const auto closed_after = since(signalled);
  EXPECT_EQ(close.kind, WsKind::close);
  EXPECT_EQ(close.close_code, 1001);
  EXPECT_EQ(close.text(), "going away");
  EXPECT_GE(closed_after, 1900ms);
  EXPECT_LT(closed_after, 4000ms);

  const ProcessResult shim_end = shim.wait(5s);
  EXPECT_TRUE(shim_end.exited) << shim_end.err;
  EXPECT_EQ(shim_end.status, 0) << shim_end.err;
  const ProcessResult server_end = server.wait(5s);
  EXPECT_TRUE(server_end.exited) << server_end.err;
  EXPECT_EQ(server_end.status, 0);
  EXPECT_LT(since(signalled), 4500ms);
  const std::string& err = server_end.err;
  EXPECT_NE(err.find(": closed by shim; to game 1 datagrams (7 bytes)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(": shut down; to game 1 datagrams (10 bytes)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("shutting down: closing 2 connections\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("stopped\n")) << err;
}

TEST(ServerDrain, ASecondSignalClosesEverySessionAtOnce) {
  UdpEcho game;
  Process server(SERVER_BINARY,
                 {"--listen", "127.0.0.1:0", "--allow", "127.0.0.1",
                  "--drain-seconds", "60", "--threads", "2"},
                 {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  const std::uint16_t port = listening_port(server);
  ASSERT_NE(port, 0) << server.err_so_far();
  WsClient client(tcp::endpoint(LOOPBACK, port));
  greet(client, game);

  server.send_signal(SIGTERM);
  ASSERT_TRUE(server.wait_for_err("draining: 1 sessions, up to 60 s\n"))
      << server.err_so_far();
  expect_relayed(client, game, "draining");

  const auto signalled = Clock::now();
  server.send_signal(SIGTERM);
  const WsMessage close = client.read(5s);
  EXPECT_EQ(close.kind, WsKind::close);
  EXPECT_EQ(close.close_code, 1001);
  const ProcessResult end = server.wait(5s);
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_LT(since(signalled), 2000ms);
}

TEST(ServerDrain, AcceptingTurnsFalseAtTheFirstShutdown) {
  UdpEcho game;
  auto config = server_config({"127.0.0.1"});
  config.drain_seconds = std::chrono::seconds(60);
  ServerRun server(config);
  WsClient client(server.endpoint());
  greet(client, game);
  EXPECT_TRUE(server.accepting());

  server.shutdown();
  const auto deadline = Clock::now() + 5s;
  while (server.accepting() && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(server.accepting());
  EXPECT_TRUE(refused(server.endpoint()));
  expect_relayed(client, game, "not yet");
  EXPECT_FALSE(server.wait_stopped(0ms));

  server.shutdown();
  EXPECT_EQ(client.read(5s).close_code, 1001);
  EXPECT_TRUE(server.wait_stopped(5s));
  EXPECT_FALSE(server.accepting());
}

}  // namespace
