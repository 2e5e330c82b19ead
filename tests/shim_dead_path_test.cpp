// The real shim and the real bridge when the path between them fails: a
// path that drops everything (both ways, or one way) while the session is
// idle or carries traffic, a peer that takes the connection and never
// answers, and a bridge that is killed. Every dead connection ends the shim
// with status 1 and a cause; the bridge frees the session within two ping
// intervals. The path faults run in two network namespaces of the test's own
// joined by a veth pair, broken with nftables; they skip where namespaces
// are not allowed.
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/raw_bridge.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {
namespace {

namespace asio = boost::asio;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using Fault = NetnsPair::Fault;

// The shim gives up on a dead path after about 30 s; a bridge with
// PING_INTERVAL drops the session within two of them. The bounds leave ample
// room for a loaded machine: they only catch a shim or a bridge that would
// wait for ever.
constexpr auto SHIM_BOUND = 60s;
constexpr auto PING_INTERVAL = 2s;
constexpr auto BRIDGE_BOUND = 2 * PING_INTERVAL + 6s;

constexpr std::uint16_t BRIDGE_PORT = 8080;
constexpr std::uint16_t SHIM_LOGIN = 4000;
constexpr std::uint16_t SHIM_WORLD = 4001;

const asio::ip::udp::endpoint SHIM_LOGIN_ENDPOINT(
    asio::ip::make_address("127.0.0.1"), SHIM_LOGIN);

// Plays the game client on the shim's side: a datagram every 50 ms while
// it lives, so that the shim always has data in flight.
class SteadySender {
 public:
  explicit SteadySender(UdpPeer& player)
      : thread_([this, &player] {
          while (!stop_.load()) {
            try {
              player.send_to("tick", SHIM_LOGIN_ENDPOINT);
            } catch (const std::exception&) {
              // The shim is gone (an ICMP error came back): nothing to do.
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~SteadySender() {
    stop_.store(true);
    thread_.join();
  }
  SteadySender(const SteadySender&) = delete;
  SteadySender& operator=(const SteadySender&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct DeadPathCase {
  const char* name;
  Fault fault;
  bool sending;  // the game keeps sending while the path is dead
  // What the shim's report may give as the innermost cause: a dead path
  // times out; where only the shim's own packets are dropped, the bridge's
  // end of the session (its FIN) may arrive first.
  std::vector<std::string> causes;
};

void PrintTo(const DeadPathCase& c, std::ostream* os) { *os << c.name; }

class DeadPath : public ::testing::TestWithParam<DeadPathCase> {};

TEST_P(DeadPath, EndsTheShimWithAnErrorAndTheBridgesSessionInTime) {
  const DeadPathCase& c = GetParam();
  std::string why_not;
  auto pair = NetnsPair::make(why_not);
  if (!pair) GTEST_SKIP() << why_not;

  // The game server and the bridge on the far side, the shim and the game
  // client on the near side.
  auto game = pair->in(NetnsPair::far, [] { return std::make_unique<UdpEcho>(); });
  const std::string listen =
      std::string(NetnsPair::FAR_ADDRESS) + ":" + std::to_string(BRIDGE_PORT);
  Process bridge(
      NetnsPair::ip_program(),
      pair->exec(NetnsPair::far,
                 {SERVER_BINARY, "--listen", listen, "--allow", "127.0.0.1",
                  "--threads", "1", "--ping-interval",
                  std::to_string(PING_INTERVAL.count())}));
  ASSERT_TRUE(bridge.wait_for_err("; allowing ")) << bridge.err_so_far();

  std::vector<std::string> shim_command = {BINARY};
  for (auto& arg : shim_args("ws://" + listen + "/", SHIM_LOGIN, SHIM_WORLD,
                             game->login_port(), game->world_port())) {
    shim_command.push_back(std::move(arg));
  }
  Process shim(NetnsPair::ip_program(),
               pair->exec(NetnsPair::near, shim_command));
  ASSERT_TRUE(shim.wait_for_err("bridge resolved")) << shim.err_so_far();
  auto player = pair->in(NetnsPair::near, [] { return std::make_unique<UdpPeer>(); });
  player->send_to("before", SHIM_LOGIN_ENDPOINT);
  auto back = player->receive(5s);
  ASSERT_TRUE(back) << "the path does not work: " << shim.err_so_far();
  EXPECT_EQ(to_text(back->bytes), "before");

  pair->drop(c.fault);
  const auto broken = Clock::now();
  std::optional<SteadySender> sender;
  if (c.sending) sender.emplace(*player);

  // The bridge frees the session first: by its pings, or by the data it
  // sent that is never acknowledged.
  EXPECT_TRUE(bridge.wait_for_err(" ended after ", BRIDGE_BOUND))
      << bridge.err_so_far();
  const auto bridge_took = Clock::now() - broken;

  const ProcessResult end = shim.wait(SHIM_BOUND + 30s);
  const auto shim_took = Clock::now() - broken;
  sender.reset();
  ASSERT_FALSE(end.timed_out) << "the shim still ran: " << end.err;
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 1) << end.err;
  EXPECT_LT(shim_took, SHIM_BOUND) << end.err;
  EXPECT_LT(bridge_took, BRIDGE_BOUND) << bridge.err_so_far();
  EXPECT_THAT(end.err, AnyOf(HasSubstr("Error: ws read\n"),
                             HasSubstr("Error: ws send\n")));
  bool named = false;
  for (const auto& cause : c.causes) {
    named = named || end.err.find(cause) != std::string::npos;
  }
  EXPECT_TRUE(named) << end.err;
}

const std::string TIMED_OUT = "Connection timed out\n";
const std::string NO_CLOSE =
    "the bridge closed the connection without a close frame\n";

INSTANTIATE_TEST_SUITE_P(
    Table, DeadPath,
    ::testing::Values(
        DeadPathCase{"both_ways_idle", Fault::both, false, {TIMED_OUT}},
        DeadPathCase{"both_ways_sending", Fault::both, true, {TIMED_OUT}},
        DeadPathCase{"from_the_bridge_idle", Fault::incoming, false,
                     {TIMED_OUT}},
        DeadPathCase{"from_the_bridge_sending", Fault::incoming, true,
                     {TIMED_OUT}},
        DeadPathCase{"to_the_bridge_idle", Fault::outgoing, false,
                     {TIMED_OUT, NO_CLOSE}},
        DeadPathCase{"to_the_bridge_sending", Fault::outgoing, true,
                     {TIMED_OUT, NO_CLOSE}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct Ports : FreeUdpPorts {
  std::vector<std::string> args(const std::string& bridge) const {
    return shim_args(bridge, login, world, 9000, 9001);
  }
};

// A peer that takes the connection and never answers the upgrade (the
// wrong port, a proxy or a portal that holds it): here a listener that
// never accepts, whose connections the kernel completes all the same.
TEST(SilentPeer, TheUpgradeTimesOutWithACauseThatSaysSo) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string bridge =
      "ws://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
  Ports ports;
  const ProcessResult r = run_binary(ports.args(bridge), {}, SHIM_BOUND);
  ASSERT_FALSE(r.timed_out) << "the shim still ran: " << r.err;
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: connect ws bridge " + bridge +
                               "\n\nCaused by:\n    the bridge did not answer "
                               "the WebSocket upgrade request within 30 s: "
                               "check that the URL's host and port lead to a "
                               "bridge\n"));
}

// A peer that upgrades and then never answers the hello.
TEST(SilentPeer, TheHelloTimesOutWithACauseThatSaysSo) {
  RawBridge bridge([](RawConn& conn) {
    conn.upgrade();
    conn.read_until_eof(SHIM_BOUND);
  });
  Ports ports;
  const ProcessResult r = run_binary(ports.args(bridge.url()), {}, SHIM_BOUND);
  ASSERT_FALSE(r.timed_out) << "the shim still ran: " << r.err;
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(bridge.join(), "");
  EXPECT_THAT(r.err, HasSubstr("Error: read handshake reply\n\nCaused by:\n    "
                               "the bridge did not answer the hello within "
                               "30 s\n"));
}

// A bridge that is killed: its kernel ends the connection without a close
// frame, which is no normal end.
TEST(KilledBridge, EndsTheShimWithStatus1AndTheCause) {
  UdpEcho game;
  Process bridge(SERVER_BINARY, {"--listen", "127.0.0.1:0", "--allow",
                                 "127.0.0.1", "--threads", "1"});
  const std::uint16_t port = listening_port(bridge);
  ASSERT_NE(port, 0) << bridge.err_so_far();
  Ports ports;
  Process shim(BINARY, shim_args("ws://127.0.0.1:" + std::to_string(port) + "/",
                                 ports.login, ports.world, game.login_port(),
                                 game.world_port()));
  ASSERT_TRUE(shim.wait_for_err("bridge resolved")) << shim.err_so_far();
  UdpPeer player;
  const asio::ip::udp::endpoint login(asio::ip::make_address("127.0.0.1"),
                                     ports.login);
  player.send_to("before", login);
  ASSERT_TRUE(player.receive(5s)) << shim.err_so_far();

  bridge.send_signal(SIGKILL);
  const ProcessResult r = shim.wait(10s);
  ASSERT_FALSE(r.timed_out) << "the shim still ran: " << r.err;
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: ws read\n\nCaused by:\n    " + NO_CLOSE));
}

}  // namespace
}  // namespace velmora_test
