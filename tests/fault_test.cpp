// Fail-the-n-th loops over the connection's transport: every read and write
// of a whole run is failed in turn, with each kind of failure, in the shim
// (dial, hello, relay, close) and in the bridge server (upgrade, hello,
// relay, close). Failures a socket reports in normal operation (would
// block, a short read or write, an interrupted call) must change nothing;
// a reset, a broken pipe or the end of the stream must end the connection
// at once and cleanly, with an error that names it, and the server must go
// on serving.
#include "support/faulty_transport.hpp"
#include "support/pki.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velmora_test;

struct FaultCase {
  Fault fault;
  bool one_byte_reads;  // eof then lands on every byte in turn
};

const FaultCase CASES[] = {
    {Fault::would_block, false}, {Fault::short_io, false},
    {Fault::interrupted, false}, {Fault::reset, false},
    {Fault::broken_pipe, false}, {Fault::eof, true},
};

// More calls than any run here makes: a loop that gets this far has a run
// that never ends.
constexpr std::size_t MAX_CALLS = 2000;

std::string case_name(const FaultCase& c, std::size_t n) {
  return std::string(fault_name(c.fault)) + " at call " + std::to_string(n);
}

// What an error from a fatal fault may say: the failure itself, or what
// the end of the stream means where it came.
std::vector<std::string> fatal_texts(Fault fault) {
  switch (fault) {
    case Fault::reset: return {"Connection reset by peer"};
    case Fault::broken_pipe: return {"Broken pipe"};
    default:
      return {"End of file", "end of stream", "partial message",
              "ws closed before handshake reply",
              "the stream ended in the middle of a message", "Broken pipe",
              "the connection ended during the handshake",
              "the bridge closed the connection without a close frame"};
  }
}

bool says_one_of(const std::string& text, const std::vector<std::string>& of) {
  for (const std::string& expected : of) {
    if (text.find(expected) != std::string::npos) return true;
  }
  return false;
}

// Where the loop puts the faults, and what the bridge speaks.
struct LoopSetup {
  bool fault_in_server = false;  // else in the shim
  std::string scheme = "ws";
  std::optional<CertPair> tls;  // the server's certificate, for wss
};

// The shim against a fresh bridge, a datagram there and back, the bridge's
// shutdown, for every call of the run failed in turn with each kind.
void shim_session_loop(const LoopSetup& setup, bool one_byte_eof) {
  UdpEcho game;
  for (FaultCase c : CASES) {
    c.one_byte_reads = c.one_byte_reads && one_byte_eof;
    std::size_t n = 1;
    for (; n < MAX_CALLS; ++n) {
      SCOPED_TRACE(case_name(c, n));
      FaultyTransport transport;
      transport.arm(n, c.fault, c.one_byte_reads);
      auto server_setup = server_config({"127.0.0.1"});
      if (setup.tls) {
        server_setup.tls_cert = setup.tls->cert.string();
        server_setup.tls_key = setup.tls->key.string();
      }
      if (setup.fault_in_server) server_setup.transport = &transport;
      auto server = std::make_unique<ServerRun>(server_setup);
      auto config = test_config(setup.scheme + "://127.0.0.1:" +
                                std::to_string(server->endpoint().port()) + "/");
      config.ace_login_port = game.login_port();
      config.ace_world_port = game.world_port();
      if (!setup.fault_in_server) config.transport = &transport;
      ShimRun shim(config);

      // A datagram there and back through the shim, the bridge and the
      // echo; a run the fault ended gives up at once. The bound only catches
      // a hang: a loaded machine under the sanitizers may take seconds for
      // the dial, TLS and the hello.
      UdpPeer player;
      player.send_to("there and back", shim.login());
      std::optional<Datagram> echo;
      for (int i = 0; i < 500 && !echo; ++i) {
        echo = player.receive(30ms);
        if (!echo && fault_is_fatal(c.fault) && shim.wait(0ms)) break;
      }
      server->shutdown();  // the bridge closes with 1001
      const auto outcome = shim.wait(5s);
      ASSERT_TRUE(outcome) << "the shim did not end";
      if (!fault_is_fatal(c.fault)) {
        ASSERT_TRUE(echo) << "the datagram did not come back";
        EXPECT_EQ(to_text(echo->bytes), "there and back");
        EXPECT_TRUE(*outcome) << outcome->error().render();
      } else if (!*outcome && !setup.fault_in_server) {
        EXPECT_TRUE(says_one_of(outcome->error().render(), fatal_texts(c.fault)))
            << outcome->error().render();
      }
      if (!transport.fired()) break;  // the whole run took fewer calls
    }
    EXPECT_LT(n, MAX_CALLS) << fault_name(c.fault);
    EXPECT_GT(n, 6u) << fault_name(c.fault) << ": the loop ended early";
  }
}

TEST(Faults, ShimDialHelloRelayAndCloseWithEveryCallFailedInTurn) {
  shim_session_loop(LoopSetup{}, true);
}

TEST(Faults, ServerUpgradeHelloRelayAndCloseWithEveryCallFailedInTurn) {
  UdpEcho game;
  FaultyTransport transport;
  auto config = server_config({"127.0.0.1"});
  config.transport = &transport;
  ServerRun server(config);
  const std::string hello =
      hello_json("127.0.0.1", game.login_port(), game.world_port());
  const Bytes frame = make_frame(game.login_port(), "there and back");

  // One whole session: gives whether every step worked.
  const auto session = [&] {
    WsClient client(server.endpoint());
    if (client.upgrade("/")) return false;
    const WsMessage reply = client.hello(hello);
    if (reply.kind != WsKind::text ||
        reply.text().find(R"("ok":true)") == std::string::npos) {
      EXPECT_NE(reply.text(), READ_TIMED_OUT);
      return false;
    }
    if (client.send_binary(frame)) return false;
    const WsMessage echo = client.read();
    if (echo.kind != WsKind::binary) {
      EXPECT_NE(echo.text(), READ_TIMED_OUT) << "the connection was kept";
      return false;
    }
    EXPECT_EQ(echo.bytes, frame);
    return !client.close(1000);
  };

  for (const FaultCase& c : CASES) {
    std::size_t n = 1;
    for (; n < MAX_CALLS; ++n) {
      SCOPED_TRACE(case_name(c, n));
      transport.arm(n, c.fault, c.one_byte_reads);
      const bool worked = session();
      if (!fault_is_fatal(c.fault)) {
        EXPECT_TRUE(worked);
      }
      // Every connection ends, whatever failed.
      EXPECT_TRUE(wait_connections(server, 0, 3s));
      if (!transport.fired()) break;
    }
    EXPECT_LT(n, MAX_CALLS) << fault_name(c.fault);
    EXPECT_GT(n, 6u) << fault_name(c.fault) << ": the loop ended early";
  }
  // Whatever the faults did, the server serves as before.
  transport.arm(0, Fault::reset);
  EXPECT_TRUE(session());
}

#if VELMORA_TLS
// The same over TLS: the faults lie beneath it, on the socket.
class TlsFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki();
    // The shim trusts the test's authority, as a player would point it at
    // a private one.
    ::setenv("SSL_CERT_FILE", pki_->authority().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete pki_;
    pki_ = nullptr;
  }
  static Pki* pki_;
};
Pki* TlsFaults::pki_ = nullptr;

TEST_F(TlsFaults, ShimSideEveryCallFailedInTurn) {
  shim_session_loop(LoopSetup{false, "wss", pki_->good()}, false);
}

TEST_F(TlsFaults, ServerSideEveryCallFailedInTurn) {
  shim_session_loop(LoopSetup{true, "wss", pki_->good()}, false);
}
#endif

}  // namespace
