// velmora-bench-echo-bridge: a stand-in bridge for the benchmark. A WebSocket
// server on loopback that answers the shim's hello with an acceptance and
// then sends every message back unchanged, so the shim's two relay halves
// carry each datagram out and in again.
//
// Single-threaded and asynchronous, one coroutine per connection; messages
// are read into one reused buffer and echoed from it, so the bridge costs a
// read and a write per message and never becomes the bottleneck. With
// --delay-us D it holds each message D microseconds from its arrival before
// echoing it, each on its own deadline (a queue behind one timer, not a
// sleep), as an upstream server that takes time to answer would.
//
// Prints "listening HOST:PORT" on standard output once bound and
// "greeted login_port=P" after each hello it answers; serves any number of
// connections until SIGINT or SIGTERM, then prints its counters on standard
// error.
#include "args.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr std::string_view usage =
    "Usage: velmora-bench-echo-bridge [--host IP] [--port N] [--delay-us D]\n"
    "                                 [--no-tcp-nodelay]\n"
    "\n"
    "A WebSocket echo bridge: accepts the hello text with\n"
    "{\"v\":1,\"ok\":true,\"ip\":\"127.0.0.1\",\"login_port\":P,"
    "\"world_port\":P+1}\n"
    "(P from the hello) and sends every later message back unchanged, D\n"
    "microseconds after it arrived (default 0). Port 0 (the default) lets\n"
    "the system pick; the bound address is printed as \"listening "
    "HOST:PORT\",\n"
    "and each hello answered as \"greeted login_port=P\".\n";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::chrono::microseconds delay{0};
  bool tcp_nodelay = true;
};

struct Counters {
  std::uint64_t connections = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::uint64_t non_binary = 0;
  std::uint64_t bad_hellos = 0;
};

Counters counters;

using Ws = websocket::stream<tcp::socket>;

// The "login_port" number of the hello, or 0 when it has none.
unsigned hello_login_port(std::string_view hello) {
  constexpr std::string_view key = "\"login_port\":";
  const auto at = hello.find(key);
  if (at == std::string_view::npos) return 0;
  unsigned port = 0;
  const char* first = hello.data() + at + key.size();
  std::from_chars(first, hello.data() + hello.size(), port);
  return port;
}

// Echoes each message as soon as it has been read.
asio::awaitable<void> echo_at_once(Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (read_ec) co_return;  // closed or broken: the session is over
    if (!ws.got_binary()) ++counters.non_binary;
    ws.binary(ws.got_binary());
    auto [write_ec, written] = co_await ws.async_write(buffer.data(), use_tuple);
    if (write_ec) co_return;
    ++counters.messages;
    counters.bytes += n;
    buffer.consume(buffer.size());
  }
}

// Echoes each message `delay` after it arrived. The reader queues a copy of
// each message with its deadline; the writer sends the queue's front when its
// deadline comes. One constant delay keeps the deadlines in arrival order, so
// a FIFO ring behind one timer serves them all; its slots keep their
// capacity, so after warm-up nothing is allocated per message.
class DelayedEcho {
 public:
  DelayedEcho(Ws& ws, std::chrono::microseconds delay)
      : ws_(ws), delay_(delay), timer_(ws.get_executor()), ring_(256) {}

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop() && write_loop());
  }

 private:
  struct Held {
    clock_type::time_point due;
    bool binary = true;
    std::vector<unsigned char> bytes;
  };

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) break;
      const bool was_empty = size_ == 0;
      Held& held = push();
      held.due = clock_type::now() + delay_;
      held.binary = ws_.got_binary();
      const auto data = buffer.data();
      const auto* first = static_cast<const unsigned char*>(data.data());
      held.bytes.assign(first, first + data.size());
      buffer.consume(buffer.size());
      if (!held.binary) ++counters.non_binary;
      // The writer sleeps without a deadline while the queue is empty.
      if (was_empty) timer_.cancel();
    }
    reading_done_ = true;
    timer_.cancel();
  }

  asio::awaitable<void> write_loop() {
    while (!reading_done_) {
      if (size_ == 0) {
        timer_.expires_at(clock_type::time_point::max());
        co_await timer_.async_wait(use_tuple);
        continue;
      }
      const Held& front = ring_[head_];
      if (front.due > clock_type::now()) {
        timer_.expires_at(front.due);
        co_await timer_.async_wait(use_tuple);
        continue;
      }
      ws_.binary(front.binary);
      // The ring may grow during the write; moving a slot keeps its bytes
      // where they are, so the buffer stays valid.
      auto [ec, n] =
          co_await ws_.async_write(asio::buffer(front.bytes), use_tuple);
      if (ec) {
        // Wake the reader too: the connection is no use any more.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        co_return;
      }
      ++counters.messages;
      counters.bytes += n;
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
  }

  Held& push() {
    if (size_ == ring_.size()) {
      std::vector<Held> bigger(ring_.size() * 2);
      for (std::size_t i = 0; i < size_; ++i) {
        bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      }
      ring_ = std::move(bigger);
      head_ = 0;
    }
    Held& slot = ring_[(head_ + size_) % ring_.size()];
    ++size_;
    return slot;
  }

  Ws& ws_;
  std::chrono::microseconds delay_;
  asio::steady_timer timer_;
  std::vector<Held> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool reading_done_ = false;
};

asio::awaitable<void> session(tcp::socket socket, Options options) {
  boost::system::error_code ignored;
  // Only the shim's side of the connection is under test: this side
  // answers without Nagle's delay unless told otherwise.
  socket.set_option(tcp::no_delay(options.tcp_nodelay), ignored);
  Ws ws(std::move(socket));
  ws.auto_fragment(false);
  ws.read_message_max(1 << 20);

  auto [accept_ec] = co_await ws.async_accept(use_tuple);
  if (accept_ec) co_return;
  ++counters.connections;

  // The hello: one text message naming the ACE host and ports.
  beast::flat_buffer buffer;
  auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
  if (read_ec) co_return;
  if (!ws.got_text()) {
    ++counters.bad_hellos;
    co_return;
  }
  const unsigned login_port = hello_login_port(beast::buffers_to_string(
      buffer.data()));
  const std::string reply =
      "{\"v\":1,\"ok\":true,\"ip\":\"127.0.0.1\",\"login_port\":" +
      std::to_string(login_port) +
      ",\"world_port\":" + std::to_string(login_port + 1) + "}";
  ws.text(true);
  auto [write_ec, written] = co_await ws.async_write(asio::buffer(reply), use_tuple);
  if (write_ec) co_return;
  // Tells whoever started the bridge that this peer is through its hello.
  std::printf("greeted login_port=%u\n", login_port);
  std::fflush(stdout);

  if (options.delay.count() == 0) {
    co_await echo_at_once(ws);
  } else {
    DelayedEcho echo(ws, options.delay);
    co_await echo.run();
  }
}

void report_exception(std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo bridge: session failed: %s\n", e.what());
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Options options) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(),
                  session(std::move(socket), options), report_exception);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::Args args(argc, argv, usage);
  while (auto name = args.next()) {
    if (*name == "--host") {
      options.host = std::string(args.value());
    } else if (*name == "--port") {
      options.port = args.port();
    } else if (*name == "--delay-us") {
      options.delay = std::chrono::microseconds(args.number(0, 60'000'000));
    } else if (*name == "--no-tcp-nodelay") {
      options.tcp_nodelay = false;
    } else {
      args.unknown();
    }
  }

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) args.fail("not an IP address:", options.host);

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "error: listen on %s port %u: %s\n",
                 options.host.c_str(), options.port, ec.message().c_str());
    return 1;
  }
  const auto bound = acceptor.local_endpoint();
  const bool v6 = bound.address().is_v6();
  std::printf("listening %s%s%s:%u\n", v6 ? "[" : "",
              bound.address().to_string().c_str(), v6 ? "]" : "",
              bound.port());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, options), report_exception);
  io.run();

  std::fprintf(stderr,
               "echo bridge: %llu connections, %llu messages (%llu bytes) "
               "echoed, %llu not binary, %llu bad hellos\n",
               static_cast<unsigned long long>(counters.connections),
               static_cast<unsigned long long>(counters.messages),
               static_cast<unsigned long long>(counters.bytes),
               static_cast<unsigned long long>(counters.non_binary),
               static_cast<unsigned long long>(counters.bad_hellos));
  return 0;
}
