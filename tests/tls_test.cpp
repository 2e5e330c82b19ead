// wss end to end with the real binaries (the TLS build): the shim checks
// the bridge's certificate against the authority it is pointed at and
// refuses an untrusted, an expired or a wrong-host one with its cause; the
// server serves TLS only, shrugs off clients that do not speak it, takes a
// renewed certificate on SIGHUP while open sessions go on, reads it off its
// event loops (a FIFO in its place stops nothing; a flood of signals makes
// one more reload, not one each), and warns of a certificate out of date.
#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/reverse_proxy.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/udp_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velmora_test;
namespace fs = std::filesystem;
namespace asio = boost::asio;

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // The bridge server on a free port with `pair`, allowing the echo.
  std::unique_ptr<Process> start_server(const CertPair& pair) {
    auto server = std::make_unique<Process>(
        SERVER_BINARY,
        std::vector<std::string>{
            "--listen", "127.0.0.1:0", "--allow", "127.0.0.1", "--drain-seconds",
            "0", "--tls-cert", pair.cert.string(), "--tls-key",
            pair.key.string(), "--threads", "2"},
        ProcessOptions{.env = {{"VELMORA_LOG", "debug"}}, .open_files_limit = {}});
    port_ = listening_port(*server);
    return server;
  }

  // The shim dialing `url_host` on the server's port, trusting `authority`
  // (none: the system's store only).
  std::unique_ptr<Process> start_shim(const std::string& url_host,
                                      const std::optional<fs::path>& authority) {
    return start_shim_at(
        "wss://" + url_host + ":" + std::to_string(port_) + "/", authority);
  }
  std::unique_ptr<Process> start_shim_at(
      const std::string& url, const std::optional<fs::path>& authority) {
    shim_login_ = free_udp_port();
    shim_world_ = free_udp_port();
    while (shim_world_ == shim_login_) shim_world_ = free_udp_port();
    ProcessOptions options;
    options.env.emplace_back("VELMORA_LOG", "info");
    if (authority) {
      options.env.emplace_back("SSL_CERT_FILE", authority->string());
    } else {
      options.env.emplace_back("SSL_CERT_FILE", std::nullopt);
    }
    options.env.emplace_back("SSL_CERT_DIR", std::nullopt);
    return std::make_unique<Process>(
        BINARY,
        shim_args(url,
                  shim_login_, shim_world_, game_.login_port(), game_.world_port()),
        options);
  }

  // A copy of the good pair as `name`.pem and `name`.key, for a test to
  // renew or replace.
  static CertPair live_pair(const std::string& name) {
    const CertPair pair{pki_->dir() / (name + ".pem"),
                        pki_->dir() / (name + ".key")};
    fs::copy_file(pki_->good().cert, pair.cert,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(pki_->good().key, pair.key,
                  fs::copy_options::overwrite_existing);
    return pair;
  }

  // A datagram to each of the shim's ports comes back from it.
  void round_trips(const std::string& what) {
    UdpPeer client;
    for (const std::uint16_t local : {shim_login_, shim_world_}) {
      const asio::ip::udp::endpoint at(asio::ip::address_v4::loopback(), local);
      const std::string datagram = what + " via " + std::to_string(local);
      client.send_to(datagram, at);
      const auto back = client.receive(5s);
      ASSERT_TRUE(back) << datagram;
      EXPECT_EQ(to_text(back->bytes), datagram);
    }
  }

  static Pki* pki_;
  UdpEcho game_;
  std::uint16_t port_ = 0;
  std::uint16_t shim_login_ = 0;
  std::uint16_t shim_world_ = 0;
};
Pki* Tls::pki_ = nullptr;

TEST_F(Tls, TheShimOverWssEndToEndOnBothPortsByAddressAndByName) {
  auto server = start_server(pki_->good());
  ASSERT_NE(port_, 0) << server->err_so_far();
  // An address is checked as an address, a name as a name (and sent as
  // SNI); localhost comes from the hosts file.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto shim = start_shim(host, pki_->authority());
    ASSERT_TRUE(shim->wait_for_err("bridge resolved 127.0.0.1"))
        << shim->err_so_far() << server->err_so_far();
    round_trips("over tls");
    if (host == "localhost") {
      // The bridge's shutdown ends the shim normally.
      server->send_signal(SIGTERM);
      EXPECT_EQ(server->wait(5s).status, 0);
      const ProcessResult end = shim->wait(5s);
      EXPECT_TRUE(end.exited && end.status == 0) << end.err;
    }
  }
}

// A bridge that is killed ends the TLS stream between frames with neither
// a close frame nor a TLS close: no normal end.
TEST_F(Tls, AKilledBridgeEndsTheShimWithStatus1AndTheCause) {
  auto server = start_server(pki_->good());
  ASSERT_NE(port_, 0) << server->err_so_far();
  auto shim = start_shim("127.0.0.1", pki_->authority());
  ASSERT_TRUE(shim->wait_for_err("bridge resolved 127.0.0.1"))
      << shim->err_so_far() << server->err_so_far();
  round_trips("before the end");
  server->send_signal(SIGKILL);
  const ProcessResult end = shim->wait(10s);
  ASSERT_TRUE(end.exited) << end.err;
  EXPECT_EQ(end.status, 1);
  EXPECT_NE(end.err.find("Error: ws read\n\nCaused by:\n    the bridge closed "
                         "the connection without a close frame\n"),
            std::string::npos)
      << end.err;
}

TEST_F(Tls, CertificatesTheShimRefusesWithTheirCause) {
  struct Case {
    const char* name;
    CertPair pair;
    bool trusted;
    const char* cause;
  };
  const Case cases[] = {
      {"untrusted", pki_->good(), false,
       "not signed by an authority this computer trusts"},
      {"expired", pki_->expired(), true, "has expired"},
      {"wrong host", pki_->wrong_host(), true,
       "is not for 127.0.0.1: check the host in the bridge URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server(c.pair);
    ASSERT_NE(port_, 0) << server->err_so_far();
    auto shim = start_shim("127.0.0.1", c.trusted
                                            ? std::optional(pki_->authority())
                                            : std::nullopt);
    const ProcessResult end = shim->wait(10s);
    EXPECT_TRUE(end.exited && end.status == 1) << end.err;
    EXPECT_NE(end.err.find("Error: connect ws bridge wss://127.0.0.1:"),
              std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find("TLS handshake failed: certificate verify failed"),
              std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find(c.cause), std::string::npos) << end.err;
  }
}

TEST_F(Tls, APlainClientOnTheTlsPortIsDroppedAndOthersGoOn) {
  auto server = start_server(pki_->good());
  ASSERT_NE(port_, 0) << server->err_so_far();
  auto shim = start_shim("127.0.0.1", pki_->authority());
  ASSERT_TRUE(shim->wait_for_err("bridge resolved 127.0.0.1"))
      << shim->err_so_far() << server->err_so_far();

  // A clear-text upgrade gets no HTTP answer: the connection just ends.
  RawClient plain(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  plain.send(upgrade_request("/"));
  EXPECT_NE(plain.read_to_end(5s), RawClient::End::timeout)
      << "the server kept the connection";
  const std::string answer = to_text(plain.received());
  EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << answer;
  EXPECT_TRUE(server->wait_for_err("ended in the TLS handshake"))
      << server->err_so_far();
  round_trips("after a plain client");
}

TEST_F(Tls, SighupServesARenewedPairAndKeepsTheOldOneWhenTheNewIsBroken) {
  // The files the server is started with, renewed in place later.
  const CertPair live = live_pair("live");
  const fs::path& cert = live.cert;
  const fs::path& key = live.key;
  auto server = start_server(live);
  ASSERT_NE(port_, 0) << server->err_so_far();
  EXPECT_EQ(served_common_name(port_, pki_->authority()), "good");
  auto shim = start_shim("127.0.0.1", pki_->authority());
  ASSERT_TRUE(shim->wait_for_err("bridge resolved 127.0.0.1"))
      << shim->err_so_far() << server->err_so_far();

  fs::copy_file(pki_->second().cert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(pki_->second().key, key, fs::copy_options::overwrite_existing);
  server->send_signal(SIGHUP);
  ASSERT_TRUE(server->wait_for_err("reloaded the TLS certificate and key"))
      << server->err_so_far();
  EXPECT_EQ(served_common_name(port_, pki_->authority()), "second");
  round_trips("after the renewal");

  // A key that does not go with the certificate: the pair in use stays.
  fs::copy_file(pki_->good().key, key, fs::copy_options::overwrite_existing);
  server->send_signal(SIGHUP);
  ASSERT_TRUE(server->wait_for_err("TLS reload failed, keeping the certificate in use"))
      << server->err_so_far();
  EXPECT_EQ(served_common_name(port_, pki_->authority()), "second");
  round_trips("after a broken renewal");
}

TEST_F(Tls, AReloadBlockedOnAFifoStopsNothingAndSignalsCoalesce) {
  const CertPair live = live_pair("fifo");
  const fs::path& cert = live.cert;
  const fs::path& key = live.key;
  auto server = start_server(live);
  ASSERT_NE(port_, 0) << server->err_so_far();
  EXPECT_NE(server->err_so_far().find(" (wss); allowing "), std::string::npos);
  // Served: the loop runs, so SIGHUP is handled.
  EXPECT_EQ(served_common_name(port_, pki_->authority()), "good");

  // The certificate's path becomes a FIFO nobody writes: the reload waits.
  fs::remove(cert);
  ASSERT_EQ(::mkfifo(cert.c_str(), 0600), 0);
  struct Cleanup {
    fs::path path;
    int fd = -1;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } cleanup{cert};
  server->send_signal(SIGHUP);
  // A writer opens without waiting only once the reload reads the FIFO.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((cleanup.fd = ::open(cert.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(cleanup.fd, 0) << "the reload never opened the FIFO";

  // Signals while it waits; connections are served with the pair in use.
  for (int i = 0; i < 200; ++i) server->send_signal(SIGHUP);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(served_common_name(port_, pki_->authority()), "good");
  }

  // The renewed pair: through the FIFO for the waiting reload, in a file
  // for the one more run that the signals asked for.
  fs::copy_file(pki_->second().key, key, fs::copy_options::overwrite_existing);
  fs::copy_file(pki_->second().cert, pki_->dir() / "fifo.new");
  fs::rename(pki_->dir() / "fifo.new", cert);
  std::ifstream renewed(pki_->second().cert, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(renewed)),
                        std::istreambuf_iterator<char>());
  ASSERT_EQ(::fcntl(cleanup.fd, F_SETFL, 0), 0);
  ASSERT_EQ(::write(cleanup.fd, pem.data(), pem.size()),
            static_cast<ssize_t>(pem.size()));
  ::close(cleanup.fd);
  cleanup.fd = -1;

  const std::string reloaded = "reloaded the TLS certificate and key";
  const auto count = [&] {
    const std::string err = server->err_so_far();
    std::size_t n = 0;
    for (auto at = err.find(reloaded); at != std::string::npos;
         at = err.find(reloaded, at + 1)) {
      ++n;
    }
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (count() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(), 2U) << server->err_so_far();
  EXPECT_EQ(served_common_name(port_, pki_->authority()), "second");
}

TEST_F(Tls, ACertificateOutOfDateIsServedWithAWarningAtLoadAndReload) {
  auto server = start_server(pki_->expired());
  ASSERT_NE(port_, 0) << server->err_so_far();
  const std::string warning = "' expired on 2020-";
  EXPECT_TRUE(server->wait_for_err(warning)) << server->err_so_far();
  // Served (and refused by the client): the loop runs, so SIGHUP is handled.
  EXPECT_NE(served_common_name(port_, pki_->authority()), "good");
  server->send_signal(SIGHUP);
  ASSERT_TRUE(server->wait_for_err("reloaded the TLS certificate and key"))
      << server->err_so_far();
  const std::string err = server->err_so_far();
  const auto first = err.find(warning);
  EXPECT_NE(err.find(warning, first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("clients will refuse it"), std::string::npos) << err;
}

TEST_F(Tls, NginxTerminatingTlsInFrontOfAPlainBridge) {
  const auto nginx = find_proxy(ProxyKind::nginx);
  if (!nginx) GTEST_SKIP() << "nginx is not installed (scripts/setup --test)";
  const std::string secret = "/k3Jq9-wXr_2mZpT0vLbA8sYe";
  Process bridge(SERVER_BINARY,
                 {"--listen", "127.0.0.1:0", "--allow", "127.0.0.1", "--path",
                  secret, "--trust-proxy", "127.0.0.1", "--drain-seconds", "0",
                  "--threads", "2"},
                 {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  const std::uint16_t bridge_port = listening_port(bridge);
  ASSERT_NE(bridge_port, 0) << bridge.err_so_far();
  ReverseProxy proxy(ProxyKind::nginx, *nginx, {bridge_port}, secret,
                     ProxyTls{pki_->good().cert, pki_->good().key});

  auto shim = start_shim_at("wss://127.0.0.1:" + std::to_string(proxy.port()) +
                                secret,
                            pki_->authority());
  ASSERT_TRUE(shim->wait_for_err("bridge resolved 127.0.0.1"))
      << shim->err_so_far() << bridge.err_so_far() << proxy.log();
  round_trips("through nginx");
  // The bridge's 1001 crosses the proxy: the shim ends with status 0.
  bridge.send_signal(SIGTERM);
  EXPECT_EQ(bridge.wait(10s).status, 0);
  const ProcessResult end = shim->wait(10s);
  EXPECT_TRUE(end.exited && end.status == 0) << end.err;
}

TEST_F(Tls, TheServerRefusesToStartWithoutAUsablePair) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::string good_cert = pki_->good().cert.string();
  const std::string good_key = pki_->good().key.string();
  const std::string missing = (pki_->dir() / "missing.pem").string();
  const std::string folder = pki_->dir().string();
  const Case cases[] = {
      // What the system says, in its words.
      {"missing certificate", {"--tls-cert", missing, "--tls-key", good_key}, 1,
       "Error: cannot read --tls-cert '" + missing +
           "'\n\nCaused by:\n    No such file or directory\n"},
      {"missing key", {"--tls-cert", good_cert, "--tls-key", missing}, 1,
       "Error: cannot read --tls-key '" + missing +
           "'\n\nCaused by:\n    No such file or directory\n"},
      {"a folder for the key", {"--tls-cert", good_cert, "--tls-key", folder}, 1,
       "Error: cannot read --tls-key '" + folder +
           "'\n\nCaused by:\n    Is a directory\n"},
      // What OpenSSL says of a file it can read but not use.
      {"a key for a certificate",
       {"--tls-cert", good_key, "--tls-key", good_key}, 1,
       "Error: cannot use --tls-cert '" + good_key +
           "'\n\nCaused by:\n    no start line"},
      {"mismatched key",
       {"--tls-cert", good_cert, "--tls-key", pki_->second().key.string()}, 1,
       "does not match the certificate"},
      {"certificate alone", {"--tls-cert", good_cert}, 2, "needs --tls-key too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--allow",
                                     "127.0.0.1", "--threads", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process server(SERVER_BINARY, args);
    const ProcessResult end = server.wait(10s);
    EXPECT_TRUE(end.exited && end.status == c.status) << end.err;
    EXPECT_NE(end.err.find(c.says), std::string::npos) << end.err;
  }
}

// A key only root may read, as under /etc/letsencrypt, and a bridge that
// runs as a user of its own: the error says so in words. As root the test
// runs the bridge as nobody (setpriv), since root reads any file.
TEST_F(Tls, AKeyTheUserCannotReadIsRefusedInWords) {
  const bool root = ::geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "as root the test needs setpriv (util-linux) to run the "
                    "bridge as nobody";
  }
  // Open to all but the key, unlike the authority's own folder.
  const fs::path dir = pki_->dir() / "live";
  fs::create_directories(dir);
  fs::permissions(pki_->dir(), fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const fs::path cert = dir / "fullchain.pem";
  const fs::path key = dir / "privkey.pem";
  fs::copy_file(pki_->good().cert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(pki_->good().key, key, fs::copy_options::overwrite_existing);
  fs::permissions(cert, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read | fs::perms::others_read);
  fs::permissions(key, root ? fs::perms::owner_read | fs::perms::owner_write
                            : fs::perms::none);

  std::vector<std::string> args = {
      "--listen", "127.0.0.1:0", "--allow", "127.0.0.1", "--threads", "1",
      "--tls-cert", cert.string(), "--tls-key", key.string()};
  std::string program = SERVER_BINARY;
  if (root) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534",
                               "--clear-groups", "--", SERVER_BINARY});
    program = "/usr/bin/setpriv";
  }
  Process server(program, args);
  const ProcessResult end = server.wait(10s);
  fs::remove_all(dir);
  fs::permissions(pki_->dir(), fs::perms::owner_all);
  if (root && end.err.starts_with("setpriv:")) {
    GTEST_SKIP() << "nobody cannot run the bridge from this build tree: "
                 << end.err;
  }
  EXPECT_TRUE(end.exited && end.status == 1) << end.err;
  EXPECT_THAT(end.err,
              testing::StartsWith("Error: cannot read --tls-key '" +
                                  key.string() +
                                  "'\n\nCaused by:\n    Permission denied "
                                  "(reading as user "));
}

}  // namespace
