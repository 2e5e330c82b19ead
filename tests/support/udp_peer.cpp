/*
 * Gives a test one UDP socket on the loopback address, with receives that give up at a deadline.
 * The constructor opens and binds the socket, and endpoint() then tells which port it got, so that
 * a test can hand the address to the other side. Waiting is done with poll on the native handle;
 * io_ is needed to construct the socket but is not run here.
 */
#include "support/udp_peer.hpp"

#include <boost/asio/buffer.hpp>

#include <poll.h>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace velmora_test {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// The largest UDP payload there is.
constexpr std::size_t MAX_DATAGRAM_BYTES = 65535;

}  // namespace

UdpPeer::UdpPeer(bool ipv6) : socket_(io_) {
  const udp::endpoint local(
      ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
           : asio::ip::address(asio::ip::address_v4::loopback()),
      0);
  socket_.open(local.protocol());
  socket_.bind(local);
}

udp::endpoint UdpPeer::endpoint() const { return socket_.local_endpoint(); }

void UdpPeer::send_to(std::span<const std::uint8_t> bytes,
                      const udp::endpoint& destination) {
  const std::size_t sent =
      socket_.send_to(asio::buffer(bytes.data(), bytes.size()), destination);
  if (sent != bytes.size()) {
    throw std::runtime_error("udp peer: short send of " + std::to_string(sent) +
                             "/" + std::to_string(bytes.size()) + " bytes");
  }
}

void UdpPeer::send_to(std::string_view bytes,
                      const udp::endpoint& destination) {
  send_to(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                    bytes.size()),
          destination);
}

std::optional<Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a wait restarted after a signal gets the time that is left and
  // not the full timeout again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    // A negative value would make poll wait without end, so a passed deadline becomes 0, which
    // still picks up a datagram already queued.
    const int ready =
        ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::runtime_error("udp peer: poll failed");
    if (ready == 0) return std::nullopt;
    // A datagram is waiting: this receive does not block.
    Datagram d;
    d.bytes.resize(MAX_DATAGRAM_BYTES);
    const std::size_t n = socket_.receive_from(asio::buffer(d.bytes), d.source);
    // An empty datagram gives n = 0 and so a Datagram without bytes, which is not the same as
    // nullopt.
    d.bytes.resize(n);
    return d;
  }
}

}  // namespace velmora_test
