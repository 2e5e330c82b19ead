// The real bridge under a service manager: SIGHUP never ends it (without
// TLS there is nothing to reload), it tells a notify socket when it is
// ready, reloading and draining, its log lines become journal entries at
// their priorities when standard error is the journal, and a usage error
// (the example's placeholder path) is one entry too.
#include "support/process.hpp"
#include "support/server_run.hpp"
#include "support/shim_run.hpp"
#include "support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora_test;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::vector<std::string> bridge_args(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--allow",
                                   "127.0.0.1", "--threads", "2"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The socket systemd listens on for sd_notify: a unix datagram socket in a
// directory of its own, removed with it.
class NotifySocket {
 public:
  NotifySocket() {
    dir_ = fs::temp_directory_path() /
           ("velmora-notify-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter_++));
    fs::create_directories(dir_);
    path_ = (dir_ / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path) {
      throw std::runtime_error("no notify socket");
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
  }
  ~NotifySocket() {
    ::close(fd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Reads messages until one has `line` as one of its lines; every message
  // read is kept in `seen`. False when none came within `timeout`.
  bool wait_for(std::string_view line, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      seen.emplace_back(buffer, static_cast<std::size_t>(n));
      std::string_view message = seen.back();
      while (!message.empty()) {
        const auto nl = std::min(message.find('\n'), message.size());
        if (message.substr(0, nl) == line) return true;
        message.remove_prefix(std::min(nl + 1, message.size()));
      }
    }
  }

  std::vector<std::string> seen;

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::string path_;
  int fd_ = -1;
};

std::string joined(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += "[" + m + "] ";
  return out;
}

// systemd's reload and renewal hooks send SIGHUP; the bridge without TLS
// takes it as a reload with nothing to read again, and serves on.
TEST(ServerSystemd, SighupWithoutTlsLeavesTheBridgeServing) {
  UdpEcho game;
  Process server(SERVER_BINARY, bridge_args({"--drain-seconds", "0"}),
                 {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  const std::uint16_t port = listening_port(server);
  ASSERT_NE(port, 0) << server.err_so_far();
  const tcp::endpoint bridge(asio::ip::address_v4::loopback(), port);
  WsClient before(bridge);
  ASSERT_FALSE(before.upgrade("/"));
  ASSERT_EQ(before.hello(hello_json("127.0.0.1", game.login_port(), -1)).kind,
            WsKind::text);

  // Twice: each one is a reload of its own.
  const auto reloads = [&server] {
    const std::string err = server.err_so_far();
    constexpr std::string_view line = "SIGHUP: nothing to reload without TLS\n";
    std::size_t n = 0;
    for (auto at = err.find(line); at != std::string::npos;
         at = err.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  for (std::size_t i = 1; i <= 2; ++i) {
    server.send_signal(SIGHUP);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (reloads() < i && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(reloads(), i) << server.err_so_far();
  }
  // The session of before goes on, and a new one is served.
  before.send_binary(make_frame(game.login_port(), "still here"));
  EXPECT_EQ(before.read().bytes, make_frame(game.login_port(), "still here"));
  WsClient after(bridge);
  ASSERT_FALSE(after.upgrade("/"));
  EXPECT_EQ(after.hello(hello_json("127.0.0.1", game.login_port(), -1)).kind,
            WsKind::text);

  server.send_signal(SIGTERM);
  const ProcessResult end = server.wait(10s);
  EXPECT_TRUE(end.exited && end.status == 0) << end.err;
}

// READY=1 once listening, RELOADING=1 and READY=1 around a SIGHUP,
// STOPPING=1 and the drain's status while sessions are left.
TEST(ServerSystemd, TellsTheNotifySocketWhatItDoes) {
  UdpEcho game;
  NotifySocket notify;
  Process server(SERVER_BINARY, bridge_args({"--drain-seconds", "60"}),
                 {.env = {{"VELMORA_LOG", "info"},
                          {"NOTIFY_SOCKET", notify.path()}},
                  .open_files_limit = {}});
  ASSERT_TRUE(notify.wait_for("READY=1"))
      << joined(notify.seen) << server.err_so_far();
  const std::uint16_t port = listening_port(server);
  ASSERT_NE(port, 0) << server.err_so_far();
  EXPECT_THAT(notify.seen.front(),
              testing::HasSubstr("STATUS=listening on 127.0.0.1:" +
                                 std::to_string(port)));

  server.send_signal(SIGHUP);
  ASSERT_TRUE(notify.wait_for("RELOADING=1")) << joined(notify.seen);
  EXPECT_THAT(notify.seen.back(), testing::HasSubstr("MONOTONIC_USEC="));
  ASSERT_TRUE(notify.wait_for("READY=1")) << joined(notify.seen);

  const tcp::endpoint bridge(asio::ip::address_v4::loopback(), port);
  std::vector<std::unique_ptr<WsClient>> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.push_back(std::make_unique<WsClient>(bridge));
    ASSERT_FALSE(sessions.back()->upgrade("/"));
    ASSERT_EQ(
        sessions.back()->hello(hello_json("127.0.0.1", game.login_port(), -1)).kind,
        WsKind::text);
  }

  server.send_signal(SIGTERM);
  ASSERT_TRUE(notify.wait_for("STOPPING=1")) << joined(notify.seen);
  ASSERT_TRUE(notify.wait_for("STATUS=draining: 2 sessions"))
      << joined(notify.seen);
  // One session ends by itself: the status follows.
  EXPECT_FALSE(sessions.front()->close());
  ASSERT_TRUE(notify.wait_for("STATUS=draining: 1 sessions"))
      << joined(notify.seen);
  // A second signal closes the rest at once.
  server.send_signal(SIGTERM);
  ASSERT_TRUE(notify.wait_for("STATUS=shutting down: closing 1 connections"))
      << joined(notify.seen);
  EXPECT_EQ(sessions.back()->read(5s).close_code, 1001);
  const ProcessResult end = server.wait(10s);
  EXPECT_TRUE(end.exited && end.status == 0) << end.err;
}

// The shell's arguments that start the bridge with `args` and
// JOURNAL_STREAM naming its standard error, the pipe the test reads (as
// systemd starts a service), or with `journal` false another file.
std::vector<std::string> under_journal(const std::vector<std::string>& args,
                                       bool journal) {
  const std::string fd = journal ? "2" : "0";
  std::vector<std::string> shell = {
      "-c",
      "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/" + fd +
          ") exec \"$0\" \"$@\"",
      SERVER_BINARY};
  shell.insert(shell.end(), args.begin(), args.end());
  return shell;
}

TEST(ServerSystemd, JournalEntriesCarryTheirPriority) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  const std::vector<std::string> in_use = {
      "--listen", "127.0.0.1:" + port, "--allow", "127.0.0.1", "--threads", "1"};
  const struct {
    std::vector<std::string> args;
    bool journal;
    int status;
    std::string err;
  } cases[] = {
      // A warning and the error report, each one entry, no timestamp.
      {in_use, true, 1,
       "<4>warning: invalid logging spec 'loud', ignoring it\n"
       "<3>Error: listen on 127.0.0.1:" +
           port + ": Address already in use\n"},
      // Anywhere else, the lines as they always were.
      {in_use, false, 1,
       "warning: invalid logging spec 'loud', ignoring it\n"
       "Error: listen on 127.0.0.1:" +
           port + "\n\nCaused by:\n    Address already in use\n"},
      // A usage error is one entry too.
      {{"--allow", "127.0.0.1", "--path", "/change-me-to-a-long-random-path"},
       true, 2,
       "<4>warning: invalid logging spec 'loud', ignoring it\n"
       "<3>error: invalid value '/change-me-to-a-long-random-path' for "
       "'--path <PATH>': is the example's placeholder, which everyone who "
       "has the package knows: make one with `openssl rand -hex 16`, as "
       "in --path \"/$(openssl rand -hex 16)\" For more information, try "
       "'--help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Process bridge("/bin/sh", under_journal(c.args, c.journal),
                   {.env = {{"VELMORA_LOG", "info,x=loud"}}, .open_files_limit = {}});
    const ProcessResult end = bridge.wait(10s);
    EXPECT_TRUE(end.exited && end.status == c.status) << end.err;
    EXPECT_EQ(end.err, c.err);
  }
}

TEST(ServerSystemd, ARunningBridgesLinesInTheJournal) {
  Process server("/bin/sh",
                 under_journal(bridge_args({"--drain-seconds", "0"}), true),
                 {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  ASSERT_TRUE(server.wait_for_err("open-file limit")) << server.err_so_far();
  server.send_signal(SIGHUP);
  ASSERT_TRUE(server.wait_for_err("nothing to reload")) << server.err_so_far();
  server.send_signal(SIGTERM);
  const ProcessResult end = server.wait(10s);
  EXPECT_TRUE(end.exited && end.status == 0) << end.err;
  EXPECT_THAT(
      end.err,
      testing::MatchesRegex(
          "<6>\\[velmora_wsbridge::server\\] listening on 127\\.0\\.0\\.1:[0-9]+ \\(ws\\); "
          "allowing 127\\.0\\.0\\.1\n"
          "<6>\\[velmora_wsbridge::server\\] 2 threads; open-file limit [^\n]*\n"
          "<6>\\[velmora_wsbridge::server\\] SIGHUP: nothing to reload without "
          "TLS\n"
          "<6>\\[velmora_wsbridge::server\\] shutting down: closing 0 "
          "connections\n"
          "<6>\\[velmora_wsbridge::server\\] stopped\n"));
}

}  // namespace
