// The real velmora-wsbridge-server binary: its command line, a listen
// address it cannot have, and the whole path with the real shim in front:
// game client → shim → bridge → game server and back, and a shutdown that
// ends the shim with status 0.
#include "support/process.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velmora_test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ProcessResult run_server(std::vector<std::string> args) {
  Process process(SERVER_BINARY, std::move(args));
  return process.wait(10s);
}

TEST(ServerProcess, CommandLine) {
  const ProcessResult help = run_server({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("WebSocket bridge for velmora-wsbridge shims"))
      << help.out;

  // An open bridge would relay to anyone: no rule, no start.
  const ProcessResult none = run_server({"--listen", "127.0.0.1:0"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err,
            "error: the following required arguments were not provided:\n"
            "  --allow <RULE>\n\n"
            "Usage: velmora-wsbridge-server --allow <RULE>\n\n"
            "For more information, try '--help'.\n");

  const ProcessResult bad = run_server({"--allow", "10.0.0.0/33"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "error: invalid value '10.0.0.0/33' for '--allow <RULE>': invalid "
            "prefix length 33\n\nFor more information, try '--help'.\n");
}

TEST(ServerProcess, AListenAddressItCannotHaveIsAnError) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  const ProcessResult in_use = run_server(
      {"--allow", "127.0.0.1", "--threads", "2", "--listen", "127.0.0.1:" + port});
  EXPECT_EQ(in_use.status, 1);
  EXPECT_EQ(in_use.err, "Error: listen on 127.0.0.1:" + port +
                            "\n\nCaused by:\n    Address already in use\n");

  // An address of no interface here (TEST-NET-1): nothing is sent anywhere.
  // (A secret path: beyond loopback "/" would be warned of first.)
  const ProcessResult foreign =
      run_server({"--allow", "127.0.0.1", "--threads", "2", "--listen",
                  "192.0.2.1:8080", "--path", "/k3Jq9"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err,
            "Error: listen on 192.0.2.1:8080\n\nCaused by:\n    Cannot assign "
            "requested address\n");
}

TEST(ServerProcess, MoreThreadsThanDescriptorsAllowIsAnErrorAtStart) {
#if defined(__SANITIZE_ADDRESS__)
  // Out of descriptors, UndefinedBehaviorSanitizer's type check cannot read
  // /proc/self/maps and reports the exception being thrown as a fault.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  // Each event loop needs a few descriptors (epoll, eventfd, timerfd): 1000
  // loops cannot start under a limit of 64. The bridge says what ran out and
  // what to do, and never takes its port.
  const std::uint16_t port = free_tcp_port();
  Process server(SERVER_BINARY,
                 {"--allow", "127.0.0.1", "--threads", "1000", "--listen",
                  "127.0.0.1:" + std::to_string(port)},
                 {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = 64});
  const ProcessResult end = server.wait(30s);
  ASSERT_TRUE(end.exited) << "no exit within 30 s (or a signal): " << end.err;
  EXPECT_EQ(end.status, 1) << end.err;
  EXPECT_TRUE(end.err.starts_with("Error: cannot start 1000 threads (event loop "))
      << end.err;
  EXPECT_NE(end.err.find(" of 1000 failed): raise the open-file limit or lower "
                         "--threads\n\nCaused by:\n    Too many open files\n"),
            std::string::npos)
      << end.err;
  EXPECT_EQ(end.err.find("listening on"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("terminate"), std::string::npos) << end.err;

  // Nothing is left holding the port.
  asio::io_context io;
  tcp::acceptor again(io);
  boost::system::error_code ec;
  again.open(tcp::v4(), ec);
  again.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ServerProcess, TheWholePathAndAShutdownTheShimEndsWithStatusZero) {
  UdpEcho game;
  // No drain time: the signal closes every session at once.
  Process server(SERVER_BINARY,
                 {"--listen", "127.0.0.1:0", "--allow", "127.0.0.1", "--path",
                  "/bridge-7f3a", "--drain-seconds", "0", "--threads", "2"},
                 {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  const std::uint16_t port = listening_port(server);
  ASSERT_NE(port, 0) << server.err_so_far();

  const std::uint16_t shim_login = free_udp_port();
  std::uint16_t shim_world = free_udp_port();
  while (shim_world == shim_login) shim_world = free_udp_port();
  Process shim(BINARY,
               shim_args("ws://127.0.0.1:" + std::to_string(port) + "/bridge-7f3a",
                         shim_login, shim_world, game.login_port(), game.world_port()));
  ASSERT_TRUE(shim.wait_for_err("bridge resolved 127.0.0.1 → 127.0.0.1"))
      << shim.err_so_far() << server.err_so_far();

  // The game client's datagrams go out and come back on both sockets.
  UdpPeer client;
  const auto loopback = asio::ip::address_v4::loopback();
  for (const auto& [local, text] :
       {std::pair{shim_login, "login datagram"},
        std::pair{shim_world, "world datagram"}}) {
    const asio::ip::udp::endpoint shim_socket(loopback, local);
    client.send_to(text, shim_socket);
    const auto back = client.receive(5s);
    ASSERT_TRUE(back) << text << "\n" << server.err_so_far();
    EXPECT_EQ(to_text(back->bytes), text);
    EXPECT_EQ(back->source, shim_socket);
  }

  // A second connection sees the shutdown's close frame itself; a third
  // never answers it, and holds the exit up for the closing timeout only.
  WsClient watcher(tcp::endpoint(loopback, port));
  ASSERT_FALSE(watcher.upgrade("/bridge-7f3a"));
  ASSERT_EQ(watcher.hello(hello_json("127.0.0.1", game.login_port(), -1)).kind,
            WsKind::text);
  WsClient silent(tcp::endpoint(loopback, port));
  ASSERT_FALSE(silent.upgrade("/bridge-7f3a"));
  ASSERT_EQ(silent.hello(hello_json("127.0.0.1", game.login_port(), -1)).kind,
            WsKind::text);

  server.send_signal(SIGTERM);
  const WsMessage close = watcher.read(5s);
  EXPECT_EQ(close.kind, WsKind::close);
  EXPECT_EQ(close.close_code, 1001);
  EXPECT_EQ(close.text(), "going away");

  // Within 5 s of the signal, whatever the connections do.
  const ProcessResult server_end = server.wait(5s);
  EXPECT_TRUE(server_end.exited) << server_end.err;
  EXPECT_EQ(server_end.status, 0);
  EXPECT_NE(server_end.err.find(": shut down; to game 2 datagrams (28 bytes), "
                                "to shim 2 datagrams (28 bytes); dropped 0 "
                                "foreign, 0 oversized, 0 queue full, 0 send "
                                "failed"),
            std::string::npos)
      << server_end.err;
  // The path is a secret: the log never shows it.
  EXPECT_EQ(server_end.err.find("bridge-7f3a"), std::string::npos);

  const ProcessResult shim_end = shim.wait(5s);
  EXPECT_TRUE(shim_end.exited) << shim_end.err;
  EXPECT_EQ(shim_end.status, 0) << shim_end.err;
}

TEST(ServerProcess, OutOfDescriptorsItWaitsAndThenServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own runtime needs descriptors that the limit takes away
  // (UndefinedBehaviorSanitizer's type check reads /proc/self/maps, and
  // reports an object it cannot read as a fault).
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  UdpEcho game;
  // Room for a few connections beside the runtime's own descriptors; no
  // limit per address, so that the idle connections below take them all.
  Process server(SERVER_BINARY,
                 {"--listen", "127.0.0.1:0", "--allow", "127.0.0.1",
                  "--max-handshakes-per-ip", "0", "--drain-seconds", "0",
                  "--threads", "1"},
                 {.env = {}, .open_files_limit = 24});
  const std::uint16_t port = listening_port(server);
  ASSERT_NE(port, 0) << server.err_so_far();
  const tcp::endpoint bridge(asio::ip::address_v4::loopback(), port);

  // Connections that never send a request: they wait in the backlog once
  // the server has no descriptor left for them.
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 30; ++i) {
    idle.emplace_back(io);
    idle.back().connect(bridge);
  }
  EXPECT_TRUE(server.wait_for_err(
      "accept failed: Too many open files; trying again every 100 ms"))
      << server.err_so_far();
  idle.clear();

  // Their ends free the descriptors; the bridge serves again.
  WsClient client(bridge);
  ASSERT_FALSE(client.upgrade("/"));
  EXPECT_EQ(client.hello(hello_json("127.0.0.1", game.login_port(),
                                    game.world_port()))
                .kind,
            WsKind::text);
  client.send_binary(make_frame(game.login_port(), "back"));
  EXPECT_EQ(client.read().bytes, make_frame(game.login_port(), "back"));
  EXPECT_TRUE(server.wait_for_err("accepting again after "));
  // One line for the whole streak.
  const std::string err = server.err_so_far();
  EXPECT_EQ(err.find("accept failed"), err.rfind("accept failed")) << err;

  EXPECT_FALSE(client.close());
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait(5s).status, 0);
}

}  // namespace
