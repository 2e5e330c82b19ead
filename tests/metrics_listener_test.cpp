// The metrics listener over real sockets on loopback: its three paths with
// GET and HEAD, 404 and 405, keep-alive and its bound, refused heads, the
// request timeout, peers holding many connections, the connection cap, bind
// errors and stop.
#include "metrics/exposition.hpp"
#include "metrics/listener.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace velmora_wsbridge::metrics;
using velmora_test::RawClient;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const std::string METRICS_TEXT =
    "# HELP velmora_up Whether it runs.\n# TYPE velmora_up gauge\nvelmora_up "
    "1\n";

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string content_length;
  std::string connection;
  std::string allow;
  std::string body;
};

// The replies in `bytes`, in order; `heads[i]` when the i-th answers a HEAD
// request (a head that announces a body it does not carry). Every byte
// must belong to a reply.
std::vector<Reply> parse_replies(std::string_view bytes,
                                 const std::vector<bool>& heads = {}) {
  std::vector<Reply> replies;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    if (replies.size() < heads.size() && heads[replies.size()]) {
      parser.skip(true);
    }
    boost::beast::error_code ec;
    const std::size_t used =
        parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_done()) {
      ADD_FAILURE() << "not a whole reply (" << ec.message() << "): " << bytes;
      break;
    }
    bytes.remove_prefix(used);
    const auto& m = parser.get();
    replies.push_back({m.result_int(),
                       std::string(m[http::field::content_type]),
                       std::string(m[http::field::content_length]),
                       std::string(m[http::field::connection]),
                       std::string(m[http::field::allow]), m.body()});
  }
  return replies;
}

std::string request(std::string_view method, std::string_view target,
                    std::string_view fields = {}) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: metrics\r\n" + std::string(fields) + "\r\n";
}

class MetricsListener : public ::testing::Test {
 protected:
  void start(std::chrono::steady_clock::duration timeout = REQUEST_TIMEOUT) {
    auto bound =
        Listener::bind(io_.get_executor(),
                       tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                       {.render =
                            [this] {
                              if (render_throws_)
                                throw std::runtime_error("render failed");
                              return METRICS_TEXT;
                            },
                        .ready = [this] { return ready_.load(); }},
                       timeout);
    ASSERT_TRUE(bound) << bound.error().render();
    listener_ = *bound;
    listener_->start();
    // Bounded: the loop runs out of work once the listener stops.
    thread_ = std::thread([this] { io_.run_for(30s); });
  }

  void TearDown() override {
    if (listener_) listener_->stop();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] tcp::endpoint endpoint() const {
    return listener_->local_endpoint();
  }

  // Sends `bytes` on a new connection and reads until the listener ends it.
  std::vector<Reply> exchange(std::string_view bytes,
                              const std::vector<bool>& heads = {},
                              RawClient::End* end = nullptr) {
    RawClient client(endpoint());
    EXPECT_TRUE(client.send(bytes));
    const RawClient::End how = client.read_to_end();
    if (end) *end = how;
    EXPECT_NE(how, RawClient::End::timeout) << "still open: " << bytes;
    const auto& got = client.received();
    return parse_replies(
        std::string_view(reinterpret_cast<const char*>(got.data()), got.size()),
        heads);
  }

  // Waits (bounded) until the listener counts `n` connections.
  bool wait_for_connections(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (listener_->connections() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  asio::io_context io_{1};
  std::shared_ptr<Listener> listener_;
  std::thread thread_;
  std::atomic<bool> ready_{true};
  std::atomic<bool> render_throws_{false};
};

TEST_F(MetricsListener, AnswersItsPathsAndRefusesOthers) {
  start();
  const std::string plain = "text/plain; charset=utf-8";
  struct Case {
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::string content_type;
    std::string body;
    bool ready = true;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200, std::string(CONTENT_TYPE), METRICS_TEXT},
      {"GET", "/metrics?name[]=x", 200, std::string(CONTENT_TYPE),
       METRICS_TEXT},
      {"GET", "/healthz", 200, plain, "ok\n"},
      {"GET", "/readyz", 200, plain, "ready\n"},
      {"GET", "/readyz", 503, plain, "draining\n", false},
      {"GET", "/healthz", 200, plain, "ok\n", false},
      {"GET", "/", 404, plain, "not found\n"},
      {"GET", "/metrics/", 404, plain, "not found\n"},
      {"POST", "/nowhere", 404, plain, "not found\n"},
      {"POST", "/metrics", 405, plain, "method not allowed\n"},
      {"DELETE", "/healthz", 405, plain, "method not allowed\n"},
      {"OPTIONS", "/readyz", 405, plain, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    ready_ = c.ready;
    for (const bool head : {false, true}) {
      const std::string_view method = head ? "HEAD" : c.method;
      if (head && c.method != "GET") continue;
      const auto replies =
          exchange(request(method, c.target, "Connection: close\r\n"), {head});
      ASSERT_EQ(replies.size(), 1u) << method << ' ' << c.target;
      const Reply& r = replies[0];
      EXPECT_EQ(r.status, c.status) << method << ' ' << c.target;
      EXPECT_EQ(r.content_type, c.content_type);
      // HEAD: the length of the body a GET gets, and no body.
      EXPECT_EQ(r.content_length, std::to_string(c.body.size()));
      EXPECT_EQ(r.body, head ? "" : c.body);
      EXPECT_EQ(r.connection, "close");
      EXPECT_EQ(r.allow, c.status == 405 ? "GET, HEAD" : "");
    }
  }
}

TEST_F(MetricsListener, KeepsConnectionsAliveForABoundedNumberOfRequests) {
  start();
  // Pipelined on one connection, answered in order; the client's
  // "Connection: close" ends it.
  const auto replies =
      exchange(request("GET", "/healthz") + request("HEAD", "/metrics") +
                   request("GET", "/readyz", "Connection: close\r\n"),
               {false, true, false});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].body, "ok\n");
  EXPECT_EQ(replies[0].connection, "");
  EXPECT_EQ(replies[1].content_length, std::to_string(METRICS_TEXT.size()));
  EXPECT_EQ(replies[1].connection, "");
  EXPECT_EQ(replies[2].body, "ready\n");
  EXPECT_EQ(replies[2].connection, "close");

  // HTTP/1.0 closes unless asked to keep alive.
  const auto old = exchange("GET /healthz HTTP/1.0\r\n\r\n");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].body, "ok\n");

  // One more request than a connection serves: the last answer that comes
  // says close, and nothing answers the one over.
  std::string many;
  for (std::size_t i = 0; i <= MAX_REQUESTS_PER_CONNECTION; ++i) {
    many += request("GET", "/healthz");
  }
  const auto bounded = exchange(many);
  ASSERT_EQ(bounded.size(), MAX_REQUESTS_PER_CONNECTION);
  EXPECT_EQ(bounded.front().connection, "");
  EXPECT_EQ(bounded.back().connection, "close");
}

TEST_F(MetricsListener, RefusesHeadsOverTheLimitOrMalformedAndEnds) {
  start();
  // A GET whose head is `size` bytes in all.
  const auto head_of_size = [](std::size_t size) {
    const std::string fields = "Connection: close\r\nX-Pad: ";
    const std::string base = request("GET", "/healthz", fields + "\r\n");
    return request("GET", "/healthz",
                   fields + std::string(size - base.size(), 'a') + "\r\n");
  };
  struct Case {
    std::string bytes;
    unsigned status;
  };
  const Case cases[] = {
      {head_of_size(4000), 200},
      {head_of_size(MAX_REQUEST_HEAD_BYTES), 200},
      {head_of_size(MAX_REQUEST_HEAD_BYTES + 1), 431},
      {head_of_size(MAX_REQUEST_HEAD_BYTES + 1000), 431},
      {head_of_size(64 * 1024), 431},
      {"NOT HTTP\r\n\r\n", 400},
      {request("GET", "/healthz", "Content-Length: x\r\n"), 400},
      {"GET /healthz HTTP/1.1\r\nHost: metrics\r\nbad field\r\n\r\n", 400},
      // A body is not read: answered, then the connection ends.
      {request("GET", "/healthz", "Content-Length: 5\r\n") + "hello", 200},
  };
  for (const Case& c : cases) {
    RawClient::End end{};
    // Whatever the client sent past the head is read and dropped: the
    // answer arrives whole, then the end (not a reset).
    const auto replies = exchange(c.bytes, {}, &end);
    ASSERT_EQ(replies.size(), 1u) << c.bytes.substr(0, 40);
    EXPECT_EQ(replies[0].status, c.status) << c.bytes.substr(0, 40);
    EXPECT_EQ(replies[0].connection, "close");
    EXPECT_EQ(end, RawClient::End::eof) << c.bytes.substr(0, 40);
  }
}

TEST_F(MetricsListener, EndsConnectionsThatTakeTooLong) {
  start(300ms);
  // Half a head, then silence; and a kept-alive connection left idle.
  RawClient slow(endpoint());
  ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\nHost:"));
  RawClient idle(endpoint());
  ASSERT_TRUE(idle.send(request("GET", "/healthz")));
  EXPECT_TRUE(idle.read_head().starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(slow.read_to_end(), RawClient::End::eof);
  EXPECT_TRUE(slow.received().empty());
  EXPECT_EQ(idle.read_to_end(), RawClient::End::eof);
  EXPECT_TRUE(wait_for_connections(0));
}

// What one misbehaving peer does with each of its connections.
enum class Hold { idle, slowloris, keep_alive };

TEST_F(MetricsListener, OnePeerHoldingManyConnectionsCannotStarveHealthChecks) {
  const auto peer = asio::ip::make_address("127.0.0.2");
  const auto checker = asio::ip::make_address("127.0.0.1");
  for (const Hold hold : {Hold::idle, Hold::slowloris, Hold::keep_alive}) {
    SCOPED_TRACE(static_cast<int>(hold));
    start(60s);  // nothing ends by its timeout while the test runs
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 20; ++i) {
      held.push_back(std::make_unique<RawClient>(endpoint(), peer));
      if (hold == Hold::slowloris) {
        held.back()->send("GET /metrics HTTP/1.1\r\nX-Slow: ");
      } else if (hold == Hold::keep_alive) {
        held.back()->send(request("GET", "/healthz"));
        (void)held.back()->read_head(2s);
      }
    }
    // Health checks, each on a new connection, between the peer's bytes.
    for (int check = 0; check < 20; ++check) {
      if (hold == Hold::slowloris) {
        for (auto& c : held) c->send("a");
      }
      RawClient client(endpoint(), checker);
      ASSERT_TRUE(client.send(request("GET", "/readyz", "Connection: close\r\n")));
      EXPECT_TRUE(client.read_head(2s).starts_with("HTTP/1.1 200 ")) << check;
    }
    EXPECT_LE(listener_->connections(), MAX_CONNECTIONS_PER_SOURCE + 1);
    held.clear();
    TearDown();
    listener_.reset();
    io_.restart();
  }
}

TEST_F(MetricsListener, AtTheCapTheOldestIdleKeepAliveMakesRoom) {
  start(60s);
  // MAX_CONNECTIONS kept alive, from as many sources as that takes; the
  // first one then waits longest.
  std::vector<std::unique_ptr<RawClient>> open;
  for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
    const auto source = asio::ip::make_address(
        "127.0.1." + std::to_string(1 + i / MAX_CONNECTIONS_PER_SOURCE));
    open.push_back(std::make_unique<RawClient>(endpoint(), source));
    ASSERT_TRUE(open.back()->send(request("GET", "/healthz")));
    ASSERT_TRUE(open.back()->read_head().starts_with("HTTP/1.1 200 ")) << i;
  }
  // One more source still sending its head: not idle, so not the first
  // to go.
  RawClient partial(endpoint(), asio::ip::make_address("127.0.2.1"));
  ASSERT_TRUE(partial.send("GET /healthz HTTP/1.1\r\n"));
  EXPECT_EQ(open.front()->read_to_end(2s), RawClient::End::eof);
  ASSERT_TRUE(wait_for_connections(MAX_CONNECTIONS));

  const auto replies =
      exchange(request("GET", "/readyz", "Connection: close\r\n"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200u);
  EXPECT_EQ(open[1]->read_to_end(2s), RawClient::End::eof);
  // The partial head goes on, and is answered once it is whole.
  ASSERT_TRUE(partial.send("Host: metrics\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(partial.read_head(2s).starts_with("HTTP/1.1 200 "));
}

TEST_F(MetricsListener, ACallbackThatThrowsEndsOnlyItsConnection) {
  start();
  render_throws_ = true;
  EXPECT_TRUE(exchange(request("GET", "/metrics")).empty());
  render_throws_ = false;
  const auto replies =
      exchange(request("GET", "/metrics", "Connection: close\r\n"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, METRICS_TEXT);
}

TEST_F(MetricsListener, StopClosesTheListenerAndEveryConnection) {
  // No connection ends by its timeout while the test waits.
  start(60s);
  RawClient idle(endpoint());
  RawClient partial(endpoint());
  ASSERT_TRUE(partial.send("GET /metrics HTTP/1.1\r\n"));
  RawClient kept(endpoint());
  ASSERT_TRUE(kept.send(request("GET", "/healthz")));
  ASSERT_TRUE(kept.read_head().starts_with("HTTP/1.1 200 "));
  ASSERT_TRUE(wait_for_connections(3));

  listener_->stop();
  for (RawClient* client : {&idle, &partial, &kept}) {
    EXPECT_NE(client->read_to_end(), RawClient::End::timeout);
  }
  EXPECT_THROW(RawClient late(endpoint()), std::runtime_error);
  // Nothing of the listener is left on the loop: it ran out of work.
  thread_.join();
  EXPECT_TRUE(io_.stopped());
  EXPECT_EQ(listener_->connections(), 0u);
}

TEST(MetricsListenerBind, GivesTheReasonItCannotListen) {
  asio::io_context io;
  auto first =
      Listener::bind(io.get_executor(),
                     tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(first);
  const tcp::endpoint taken = (*first)->local_endpoint();
  const tcp::endpoint not_local(asio::ip::make_address("192.0.2.1"), 9100);
  for (const tcp::endpoint& at : {taken, not_local}) {
    auto second = Listener::bind(io.get_executor(), at, {});
    ASSERT_FALSE(second);
    const std::string address =
        at.address().to_string() + ":" + std::to_string(at.port());
    EXPECT_EQ(second.error().message(), "listen for metrics on " + address);
    ASSERT_EQ(second.error().causes().size(), 1u);
    EXPECT_FALSE(second.error().causes()[0].empty());
  }
}

}  // namespace
