/*
 * Runs the shim's driver coroutine in an io_context on a thread of its own, and supplies the free
 * ports, configuration, frames and failed-relay check that tests around it need. The constructor
 * spawns the coroutine, starts the thread, then watches the kernel's socket tables until both UDP
 * ports are bound, so that a test can send at once. The outcome goes from the completion handler
 * through a promise to wait(), which keeps it for later calls. The destructor stops the context
 * before it joins.
 */
#include "support/shim_run.hpp"

#include "frame/frame.hpp"
#include "shim/driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>

namespace velmora_test {

namespace asio = boost::asio;
using velmora_wsbridge::Error;
using velmora_wsbridge::Result;

// Binding port 0 lets the system choose. The socket closes on return, so the port is not reserved
// and another process can take it before the caller binds.
std::uint16_t free_udp_port(const std::string& address) {
  asio::io_context io;
  asio::ip::udp::socket socket(
      io, asio::ip::udp::endpoint(asio::ip::make_address(address), 0));
  return socket.local_endpoint().port();
}

// The first socket is closed before the second is opened, so the system may give the same port
// twice; the loop draws again until they differ.
FreeUdpPorts::FreeUdpPorts() : login(free_udp_port()), world(free_udp_port()) {
  while (world == login) world = free_udp_port();
}

std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

void expect_relay_failed(const velmora_wsbridge::Result<void>& outcome,
                         const std::string& expected, bool prefix_only,
                         const std::vector<std::string>& log) {
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_FALSE(outcome);
  const std::string render = outcome.error().render();
  if (prefix_only) {
    EXPECT_EQ(render.substr(0, expected.size()), expected) << render;
  } else {
    EXPECT_EQ(render, expected);
  }
  // The log line must hold the whole report, even when only its prefix was compared above.
  EXPECT_THAT(log, ::testing::Contains("ws→udp half exited: Err(" + render + ")"));
}

velmora_wsbridge::shim::Config test_config(std::string bridge,
                                           std::string listen_ip) {
  velmora_wsbridge::shim::Config config;
  config.bridge = std::move(bridge);
  config.upstream_host = "127.0.0.1";
  config.listen_ip = asio::ip::make_address(listen_ip);
  config.listen_login_port = free_udp_port(listen_ip);
  do {
    config.listen_world_port = free_udp_port(listen_ip);
  } while (config.listen_world_port == config.listen_login_port);
  config.ace_login_port = 9000;
  config.ace_world_port = 9001;
  config.max_queue_delay = {};
  return config;
}

std::vector<std::uint8_t> make_frame(std::uint16_t port,
                                     std::string_view payload) {
  // Any length, so that tests can also build frames the codec refuses.
  std::vector<std::uint8_t> out(velmora_wsbridge::frame::PORT_PREFIX_BYTES);
  velmora_wsbridge::frame::put_port(
      std::span(out).first<velmora_wsbridge::frame::PORT_PREFIX_BYTES>(), port);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace {

// Whether a UDP socket is bound to `port` on this machine: read from the
// kernel's socket tables, without binding anything that could get in the
// way of the shim's own bind.
bool udp_port_bound(std::uint16_t port) {
  // Upper-case hex as the kernel prints it: port 9000 gives ":2328 ", six characters and the
  // terminator.
  char needle[8];
  std::snprintf(needle, sizeof needle, ":%04X ", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address ...": the local address comes first.
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Skips the colon after the slot number and the space behind it. For "0100007F:2328 " the
      // next space is `end`, so the six characters from end - 5 are ":2328 ". The address itself
      // is not compared: the port bound on another address counts too.
      const auto local = colon + 2;
      const auto end = line.find(' ', local);
      if (end != std::string::npos && end >= local + 5 &&
          line.compare(end - 5, 6, needle) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The endpoints are copied out of `config` here, before the body moves it into the driver.
ShimRun::ShimRun(velmora_wsbridge::shim::Config config)
    : login_(config.listen_ip, config.listen_login_port),
      world_(config.listen_ip, config.listen_world_port),
      future_(promise_.get_future()) {
  asio::co_spawn(io_, velmora_wsbridge::shim::run(std::move(config)),
                [this](std::exception_ptr ep, Result<void> outcome) {
                  if (ep) {
                    try {
                      std::rethrow_exception(ep);
                    } catch (const std::exception& e) {
                      outcome = Error(std::string("exception: ") + e.what());
                    }
                  }
                  promise_.set_value(std::move(outcome));
                });
  // Started after co_spawn, so that the context already has work and does not return at once. The
  // 60 s bound ends the thread even if the driver hangs; the promise then stays unset and wait()
  // gives nullopt.
  thread_ = std::thread([this] { io_.run_for(60s); });

  // A datagram sent before the sockets are bound would be lost: wait until
  // both are (or the driver has ended, e.g. because a bind failed).
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline &&
         future_.wait_for(0s) != std::future_status::ready &&
         !(udp_port_bound(login_.port()) && udp_port_bound(world_.port()))) {
    std::this_thread::sleep_for(1ms);
  }
}

// The thread uses io_ and promise_, so it has to be joined before the members are destroyed.
ShimRun::~ShimRun() {
  io_.stop();
  thread_.join();
}

std::optional<Result<void>> ShimRun::wait(std::chrono::milliseconds timeout) {
  // A future can be read only once, so the outcome is kept for repeated calls. A timeout is not
  // kept: a later call waits again.
  if (outcome_) return outcome_;
  if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  outcome_ = future_.get();
  return outcome_;
}

}  // namespace velmora_test
