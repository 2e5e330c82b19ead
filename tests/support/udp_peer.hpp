// A UDP peer on loopback playing the game client (or the ACE server): sends
// datagrams and receives them with their source, every wait bounded.
//
//   UdpPeer client;
//   client.send_to(to_bytes("hi"), shim_login);
//   auto got = client.receive(2s);   // nullopt when nothing came in time
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmora_test {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint source;
};

class UdpPeer {
 public:
  // Binds 127.0.0.1 (or ::1) on a port the system picks.
  explicit UdpPeer(bool ipv6 = false);

  [[nodiscard]] boost::asio::ip::udp::endpoint endpoint() const;

  // Sends one datagram; throws when the system refuses it.
  void send_to(std::span<const std::uint8_t> bytes,
               const boost::asio::ip::udp::endpoint& destination);
  void send_to(std::string_view bytes,
               const boost::asio::ip::udp::endpoint& destination);

  // The next datagram, whole (the buffer holds the largest possible one), or
  // nullopt when none arrives within `timeout`.
  [[nodiscard]] std::optional<Datagram> receive(
      std::chrono::milliseconds timeout);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

}  // namespace velmora_test
