// Runs the connection driver `shim::run` in-process on a thread of its own,
// for end-to-end tests with a scripted bridge and UDP peers.
#pragma once

#include "base/error.hpp"
#include "shim/config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {

using namespace std::chrono_literals;

// A UDP port that was free a moment ago on `address` (bound, read, released).
std::uint16_t free_udp_port(const std::string& address = "127.0.0.1");
// A TCP port on 127.0.0.1 where nothing listens (bound, read, released).
std::uint16_t free_tcp_port();

// Two different UDP ports on 127.0.0.1 that were free a moment ago, for
// the shim's login and world sockets.
struct FreeUdpPorts {
  FreeUdpPorts();
  std::uint16_t login;
  std::uint16_t world;
};

// A configuration like the one the command line gives, on free local ports:
// ACE ports 9000 and 9001 unless told otherwise, and no delay budget (a
// loaded machine would make it drop datagrams that the tests wait for).
velmora_wsbridge::shim::Config test_config(std::string bridge,
                                           std::string listen_ip = "127.0.0.1");

// A relay frame: the port big-endian, then the payload.
std::vector<std::uint8_t> make_frame(std::uint16_t port, std::string_view payload);

// A relay that ended with an error: its report is `expected` (with
// `prefix_only`, begins with it), and `log` holds the debug line of the
// bridge-to-UDP half that ended with it.
void expect_relay_failed(const velmora_wsbridge::Result<void>& outcome,
                         const std::string& expected, bool prefix_only,
                         const std::vector<std::string>& log);

class ShimRun {
 public:
  explicit ShimRun(velmora_wsbridge::shim::Config config);
  ~ShimRun();  // stops the driver wherever it is and joins
  ShimRun(const ShimRun&) = delete;
  ShimRun& operator=(const ShimRun&) = delete;

  // The driver's outcome, or nullopt when it has not ended within `timeout`.
  std::optional<velmora_wsbridge::Result<void>> wait(
      std::chrono::milliseconds timeout = 10s);

  boost::asio::ip::udp::endpoint login() const { return login_; }
  boost::asio::ip::udp::endpoint world() const { return world_; }

 private:
  boost::asio::ip::udp::endpoint login_;
  boost::asio::ip::udp::endpoint world_;
  boost::asio::io_context io_{1};
  std::promise<velmora_wsbridge::Result<void>> promise_;
  std::future<velmora_wsbridge::Result<void>> future_;
  std::optional<velmora_wsbridge::Result<void>> outcome_;
  std::thread thread_;
};

}  // namespace velmora_test
