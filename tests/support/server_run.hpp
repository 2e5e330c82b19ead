// The bridge server in-process on a thread of its own, and a UDP echo that
// plays the game server, for the server's tests.
//
//   UdpEcho game;                                  // login and world sockets
//   ServerRun server(server_config({"127.0.0.1"}));
//   WsClient client(server.endpoint());
//   ... hello naming game.login_port() and game.world_port() ...
#pragma once

#include "server/config.hpp"
#include "server/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {

using namespace std::chrono_literals;

// A configuration on 127.0.0.1, any free port, with these rules; a 5 s
// hello timeout, no drain time, no limit of sessions per client, no delay
// budget (a loaded machine would make it drop datagrams that the tests
// wait for), the other values their defaults.
velmora_wsbridge::server::Config server_config(
    const std::vector<std::string>& rules);

// This process's resident memory, in KiB (-1 when unknown).
long resident_kib();

// {"v":1,"host":HOST,"login_port":LOGIN,"world_port":WORLD} (no world port
// when WORLD is negative).
std::string hello_json(std::string_view host, int login, int world);

class ServerRun;

// Waits up to `timeout` for the server to hold `count` connections.
bool wait_connections(ServerRun& server, std::size_t count,
                      std::chrono::milliseconds timeout);

class ServerRun {
 public:
  // Binds (throws on failure) and serves until destroyed.
  explicit ServerRun(velmora_wsbridge::server::Config config);
  ~ServerRun();  // shuts down, waits (bounded), joins
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const {
    return endpoint_;
  }
  // Starts the shutdown (as a signal would; again, as a second one).
  void shutdown();
  // Whether the server still takes new connections.
  bool accepting() const { return server_->accepting(); }
  // Upgrades answered 429 so far.
  std::uint64_t over_client_limit() const {
    return server_->over_client_limit();
  }
  // Whether `run` has returned within `timeout`.
  bool wait_stopped(std::chrono::milliseconds timeout);
  // Open connections, and the bytes all queues to the shims hold.
  std::size_t connections();
  std::size_t queue_memory();
  // Handshakes in flight, and the sources they are counted under.
  velmora_wsbridge::server::HandshakeCounts handshakes() const {
    return server_->handshakes();
  }
  // The metrics page, as a scrape gives it.
  [[nodiscard]] std::string metrics() const { return server_->render_metrics(); }
  // The sessions on each of the server's event loops.
  std::vector<std::size_t> sessions_per_loop() const {
    return server_->sessions_per_loop();
  }

 private:
  boost::asio::io_context io_{1};
  std::shared_ptr<velmora_wsbridge::server::Server> server_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::promise<void> stopped_;
  std::future<void> stopped_future_;
  std::thread thread_;
};

// Two UDP sockets on loopback (the game server's login and world ports)
// that send every datagram back to where it came from, on a thread of
// their own, until destroyed.
class UdpEcho {
 public:
  explicit UdpEcho(bool ipv6 = false);
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  [[nodiscard]] std::uint16_t login_port() const { return login_port_; }
  [[nodiscard]] std::uint16_t world_port() const { return world_port_; }
  [[nodiscard]] std::uint64_t echoed() const { return echoed_.load(); }

 private:
  int login_fd_ = -1;
  int world_fd_ = -1;
  std::uint16_t login_port_ = 0;
  std::uint16_t world_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> echoed_{0};
  std::thread thread_;
};

}  // namespace velmora_test
