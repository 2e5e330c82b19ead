// How a session ends, as the bridge counts it: each kind of end made to
// happen against the bridge in process, with a session past its upgrade,
// and velmora_bridge_sessions_ended_total counting it under its own label
// and no other.
#include "support/server_run.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora_test;
namespace server = velmora_wsbridge::server;

constexpr std::array<std::string_view, 7> KINDS = {
    "closed_by_shim", "refused",         "shut_down",     "protocol_error",
    "ping_timeout",   "connection_lost", "internal_error"};

std::string ended_line(std::string_view kind, int count) {
  return "velmora_bridge_sessions_ended_total{how=\"" + std::string(kind) +
         "\"} " + std::to_string(count);
}

bool has_line(const std::string& scrape, const std::string& line) {
  return scrape.find(line + "\n") != std::string::npos;
}

// The highest descriptor this process holds.
int highest_descriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// While it lasts, this process can open no more descriptors (the limit
// at the highest it holds, the gaps below filled): the bridge's next socket
// fails as on a machine out of them.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest_descriptor() + 1);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filled_.push_back(fd);
  }
  ~NoMoreDescriptors() {
    for (const int fd : filled_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> filled_;
};

struct Ending {
  UdpEcho& game;
  ServerRun& server;
  std::optional<WsClient>& client;

  [[nodiscard]] std::string hello(std::string_view host) const {
    return hello_json(host, game.login_port(), game.world_port());
  }
  // A session past its hello, its acceptance read.
  void accepted() const {
    ASSERT_FALSE(client->upgrade("/"));
    ASSERT_NE(client->hello(hello("127.0.0.1")).text().find(R"("ok":true)"),
              std::string::npos);
  }
};

struct EndCase {
  std::string_view kind;
  // (gtest prints the case by its kind)
  friend void PrintTo(const EndCase& c, std::ostream* out) { *out << c.kind; }
  std::function<void(server::Config&)> configure;
  std::function<void(const Ending&)> end;
};

class SessionEnds : public testing::TestWithParam<EndCase> {};

TEST_P(SessionEnds, AreCountedByKind) {
  const EndCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  if (c.kind == "internal_error") {
    GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own";
  }
#endif
  UdpEcho game;
  server::Config config = server_config({"127.0.0.1"});
  config.threads = 1;
  if (c.configure) c.configure(config);
  ServerRun server(config);
  std::optional<WsClient> client(std::in_place, server.endpoint());
  c.end(Ending{game, server, client});

  // The session's end is counted as it goes (bounded wait).
  std::string scrape;
  for (int i = 0; i < 500 && !has_line(scrape, ended_line(c.kind, 1)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scrape = server.metrics();
  }
  for (const std::string_view kind : KINDS) {
    EXPECT_TRUE(has_line(scrape, ended_line(kind, kind == c.kind ? 1 : 0)))
        << kind << "\n"
        << scrape;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionEnds,
    testing::Values(
        EndCase{"closed_by_shim", {},
                [](const Ending& run) {
                  run.accepted();
                  EXPECT_FALSE(run.client->close(1000));
                }},
        EndCase{"refused", {},
                [](const Ending& run) {
                  ASSERT_FALSE(run.client->upgrade("/"));
                  EXPECT_NE(run.client->hello(run.hello("127.0.0.2"))
                                .text()
                                .find(R"("ok":false)"),
                            std::string::npos);
                  EXPECT_EQ(run.client->read().kind, WsKind::close);
                }},
        EndCase{"shut_down", {},
                [](const Ending& run) {
                  run.accepted();
                  run.server.shutdown();
                  EXPECT_EQ(run.client->read().kind, WsKind::close);
                }},
        EndCase{"protocol_error", {},
                [](const Ending& run) {
                  run.accepted();
                  EXPECT_FALSE(run.client->send_text("not a frame"));
                  EXPECT_EQ(run.client->read().kind, WsKind::close);
                }},
        // The client reads nothing more, so its stream answers no ping.
        EndCase{"ping_timeout",
                [](server::Config& config) {
                  config.ping_interval = std::chrono::seconds(1);
                },
                [](const Ending& run) { run.accepted(); }},
        EndCase{"connection_lost", {},
                [](const Ending& run) {
                  run.accepted();
                  run.client.reset();  // TCP closed, no close frame
                }},
        // The bridge cannot open the game server's socket: its own fault.
        EndCase{"internal_error", {},
                [](const Ending& run) {
                  ASSERT_FALSE(run.client->upgrade("/"));
                  const NoMoreDescriptors none;
                  EXPECT_EQ(run.client->hello(run.hello("127.0.0.1")).kind,
                            WsKind::close);
                }}),
    [](const testing::TestParamInfo<EndCase>& param) {
      return std::string(param.param.kind);
    });

}  // namespace
