// The bridge's metrics and health checks, scraped from the real server
// process after a scripted run: a wrong path, a refused hello, an accepted
// session with a datagram each way and a foreign one, each counted exactly;
// /readyz turning 503 when draining starts; and none of it on the bridge's
// own port.
#include "support/process.hpp"
#include "support/shim_run.hpp"
#include "support/server_run.hpp"
#include "support/udp_peer.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora_test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

std::string get(std::uint16_t port, std::string_view path) {
  return http_exchange(loopback(port),
                       "GET " + std::string(path) +
                           " HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
}

// The sample lines of a scrape that begin with `prefix` (name and labels).
bool has_line(const std::string& scrape, const std::string& line) {
  return scrape.find("\n" + line + "\n") != std::string::npos;
}

TEST(ServerMetrics, AScriptedRunCountedExactly) {
  UdpPeer game;  // the game server's login port; its world port goes unused
  const std::uint16_t login = game.endpoint().port();
  Process server(
      SERVER_BINARY,
      {"--listen", "127.0.0.1:0", "--allow",
       "127.0.0.1:" + std::to_string(login) + "-" + std::to_string(login + 1),
       "--metrics-listen",
       "127.0.0.1:0", "--path", "/secret", "--threads", "2"},
      {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  const std::uint16_t port = listening_port(server);
  ASSERT_NE(port, 0) << server.err_so_far();
  const std::uint16_t metrics = metrics_port(server);
  ASSERT_NE(metrics, 0) << server.err_so_far();

  EXPECT_TRUE(get(metrics, "/healthz").starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(get(metrics, "/readyz").starts_with("HTTP/1.1 200 "));
  // Nothing of it on the bridge's own port.
  EXPECT_TRUE(get(port, "/metrics").starts_with("HTTP/1.1 404 "));

  {  // A hello for a port no rule allows: refused, and the session ends.
    WsClient refused(loopback(port));
    ASSERT_FALSE(refused.upgrade("/secret"));
    const WsMessage reply =
        refused.hello(hello_json("127.0.0.1", login + 2, -1));
    ASSERT_NE(reply.text().find(R"("ok":false)"), std::string::npos)
        << reply.text();
    EXPECT_EQ(refused.read().kind, WsKind::close);
  }

  // An accepted session: a datagram each way, and one from a stranger.
  WsClient client(loopback(port));
  ASSERT_FALSE(client.upgrade("/secret"));
  ASSERT_NE(client.hello(hello_json("127.0.0.1", login, -1)).text().find(
                R"("ok":true)"),
            std::string::npos);
  ASSERT_FALSE(client.send_binary(make_frame(login, "up")));
  const auto up = game.receive(5s);
  ASSERT_TRUE(up);
  UdpPeer stranger;
  stranger.send_to("not from the game", up->source);
  game.send_to("down!", up->source);
  const WsMessage down = client.read();
  ASSERT_EQ(down.kind, WsKind::binary);
  EXPECT_EQ(down.bytes, make_frame(login, "down!"));

  // The stranger's datagram came before the game's; the refused session
  // ends once its connection is gone, and a datagram sent is counted once
  // its write returns, which may be after the client read it: the counts
  // are awaited (bounded), then each is checked.
  const std::vector<std::string> lines = {
           "velmora_bridge_sessions_open 1",
           R"(velmora_bridge_sessions_ended_total{how="refused"} 1)",
           R"(velmora_bridge_sessions_ended_total{how="closed_by_shim"} 0)",
           R"(velmora_bridge_hellos_refused_total{code="port_not_allowed"} 1)",
           R"(velmora_bridge_hellos_refused_total{code="host_not_allowed"} 0)",
           R"(velmora_bridge_connections_refused_total{answer="404"} 1)",
           R"(velmora_bridge_connections_refused_total{answer="426"} 0)",
           R"(velmora_bridge_datagrams_total{direction="to_game"} 1)",
           R"(velmora_bridge_datagrams_total{direction="to_shim"} 1)",
           R"(velmora_bridge_bytes_total{direction="to_game"} 2)",
           R"(velmora_bridge_bytes_total{direction="to_shim"} 5)",
           R"(velmora_bridge_datagrams_dropped_total{reason="foreign_source"} 1)",
           R"(velmora_bridge_datagrams_dropped_total{reason="queue_full"} 0)",
           "velmora_bridge_lookups_in_flight 0",
           "velmora_bridge_hello_duration_seconds_count 2",
           R"(velmora_bridge_hello_duration_seconds_bucket{le="+Inf"} 2)",
           "velmora_bridge_close_duration_seconds_count 1",
           R"(velmora_bridge_build_info{version="0.1.0"} 1)",
  };
  std::string scrape;
  const auto all_there = [&] {
    return std::all_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return has_line(scrape, l);
    });
  };
  for (int i = 0; i < 250; ++i) {
    scrape = get(metrics, "/metrics");
    if (all_there()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(scrape.starts_with("HTTP/1.1 200 ")) << scrape;
  EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4"),
            std::string::npos)
      << scrape;
  for (const std::string& line : lines) {
    EXPECT_TRUE(has_line(scrape, line)) << line << "\n" << scrape;
  }

  // Draining: /readyz turns 503 at once while the open session goes on,
  // and its own close then ends the server.
  server.send_signal(SIGTERM);
  bool draining = false;
  for (int i = 0; i < 100 && !draining; ++i) {
    draining = get(metrics, "/readyz").starts_with("HTTP/1.1 503 ");
    if (!draining) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(draining);
  EXPECT_TRUE(get(metrics, "/healthz").starts_with("HTTP/1.1 200 "));
  EXPECT_FALSE(client.close(1000));
  EXPECT_EQ(server.wait(10s).status, 0);
}

// Every family a scrape shows, every label and every value a label takes
// (but the version and the bucket bounds) is in docs/metrics.md; the
// families and labels are in the man page too.
TEST(ServerMetrics, EveryFamilyAndLabelIsDocumented) {
  Process server(SERVER_BINARY,
                 {"--listen", "127.0.0.1:0", "--allow", "127.0.0.1",
                  "--metrics-listen", "127.0.0.1:0", "--threads", "1",
                  "--drain-seconds", "0"},
                 {.env = {{"VELMORA_LOG", "info"}}, .open_files_limit = {}});
  const std::uint16_t metrics = metrics_port(server);
  ASSERT_NE(metrics, 0) << server.err_so_far();
  const std::string scrape = get(metrics, "/metrics");
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait(10s).status, 0);

  std::set<std::string> families;
  std::set<std::string> labels;
  std::set<std::string> values;
  std::istringstream lines(scrape.substr(scrape.find("\r\n\r\n") + 4));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ")) {
      families.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    const auto open = line.find('{');
    if (line.empty() || line[0] == '#' || open == std::string::npos) continue;
    const std::string_view pairs(line.data() + open + 1,
                                 line.find('}') - open - 1);
    for (std::size_t at = 0; at < pairs.size();) {
      const auto eq = pairs.find('=', at);
      const auto end = pairs.find('"', eq + 2);
      const std::string name(pairs.substr(at, eq - at));
      labels.insert(name);
      if (name != "version" && name != "le") {
        values.insert(std::string(pairs.substr(eq + 2, end - eq - 2)));
      }
      at = end + 2;  // past the quote and the comma
    }
  }
  ASSERT_GE(families.size(), 12u) << scrape;

  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
  };
  const std::string docs = read(source_dir() + "/docs/metrics.md");
  const std::string man = read(source_dir() + "/cmake/man/velmora-wsbridge-server.h2m");
  ASSERT_FALSE(docs.empty());
  ASSERT_FALSE(man.empty());
  // groff writes a name's underscores as they are, and '-' as "\-".
  for (const std::string& family : families) {
    EXPECT_NE(docs.find("`" + family + "`"), std::string::npos) << family;
    EXPECT_NE(man.find(family), std::string::npos) << family;
  }
  for (const std::string& label : labels) {
    EXPECT_NE(docs.find("| `" + label + "` |"), std::string::npos) << label;
    EXPECT_NE(man.find(label), std::string::npos) << label;
  }
  for (const std::string& value : values) {
    EXPECT_NE(docs.find("`" + value + "`"), std::string::npos) << value;
  }
}

}  // namespace
