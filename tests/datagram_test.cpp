// The UDP layer on loopback, IPv4 and IPv6 alike: a batch taken with one
// call, the room in front of each datagram left as it was, sources and
// truncation told right, an empty socket giving 0 at once, a batched send to
// two destinations arriving whole and in order, the system's errors
// surfaced, the readiness wait, and the readiness set of a relay's sending
// half: either socket or a nudge wakes it, and a teardown with its waits
// pending frees the waiter.
#include "datagram/readiness.hpp"
#include "datagram/udp.hpp"

#include "support/udp_peer.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora_test {
namespace {

namespace asio = boost::asio;
namespace datagram = velmora_wsbridge::datagram;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

constexpr bool FAMILIES[] = {false, true};  // IPv4, IPv6

asio::ip::address loopback(bool ipv6) {
  return ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
              : asio::ip::address(asio::ip::address_v4::loopback());
}

// A socket set up by the layer on loopback, any free port.
datagram::Socket open_socket(asio::io_context& io, bool ipv6,
                        std::optional<datagram::Endpoint> peer = std::nullopt) {
  datagram::Socket socket(io);
  auto opened = datagram::open(socket, datagram::Setup{datagram::Endpoint(loopback(ipv6), 0),
                                             peer, 256 * 1024, 256 * 1024});
  if (!opened) throw std::runtime_error(opened.error().message());
  // Asked for, so at least that much (Linux gives double).
  EXPECT_GE(opened->receive_buffer, 256u * 1024);
  EXPECT_GE(opened->send_buffer, 256u * 1024);
  return socket;
}

// Bounded: whether `socket` has a datagram queued within 2 s.
bool readable(datagram::Socket& socket) {
  pollfd pfd{socket.native_handle(), POLLIN, 0};
  return ::poll(&pfd, 1, 2000) == 1;
}

Bytes sample(std::size_t k, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t j = 0; j < size; ++j) {
    bytes[j] = static_cast<std::uint8_t>(k * 31 + j);
  }
  return bytes;
}

Bytes to_bytes(std::span<const std::uint8_t> span) {
  return Bytes(span.begin(), span.end());
}

TEST(Udp, TakesABatchInOneCallIntoTheSlotsAskedForWithTheSources) {
  for (const bool ipv6 : FAMILIES) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    asio::io_context io;
    datagram::Socket socket = open_socket(io, ipv6);
    const datagram::Endpoint local = socket.local_endpoint();
    UdpPeer a(ipv6), b(ipv6);

    constexpr std::size_t CAPACITY = 200, SENT = 6;
    datagram::Intake intake(8, CAPACITY);
    for (std::size_t k = 0; k < SENT; ++k) {
      (k % 2 == 0 ? a : b).send_to(sample(k, k * 37), local);
    }
    ASSERT_TRUE(readable(socket));
    // Slots 2.. only: slots 0 and 1 are left alone.
    auto got = intake.receive(socket, 2, 6);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, SENT);
    for (std::size_t k = 0; k < SENT; ++k) {
      const std::size_t i = 2 + k;
      EXPECT_EQ(to_bytes(intake.datagram(i)), sample(k, k * 37)) << k;
      EXPECT_EQ(intake.size(i), k * 37);
      EXPECT_FALSE(intake.truncated(i));
      EXPECT_EQ(intake.source(i), (k % 2 == 0 ? a : b).endpoint());
    }
    EXPECT_EQ(intake.size(0), 0u);
  }
}

TEST(Udp, TellsAnOversizedDatagramFromOneOfExactlyTheCapacity) {
  for (const bool ipv6 : FAMILIES) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    asio::io_context io;
    datagram::Socket socket = open_socket(io, ipv6);
    UdpPeer peer(ipv6);
    constexpr std::size_t CAPACITY = 4096;
    datagram::Intake intake(4, CAPACITY);

    const struct {
      std::size_t size;
      bool truncated;
    } cases[] = {{CAPACITY, false}, {CAPACITY + 1, true}, {9000, true}, {0, false}};
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      peer.send_to(sample(k, cases[k].size), socket.local_endpoint());
    }
    ASSERT_TRUE(readable(socket));
    auto got = intake.receive(socket);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      SCOPED_TRACE(cases[k].size);
      EXPECT_EQ(intake.truncated(k), cases[k].truncated);
      const std::size_t landed = std::min(cases[k].size, CAPACITY);
      EXPECT_EQ(intake.size(k), landed);
      Bytes expected = sample(k, cases[k].size);
      expected.resize(landed);
      EXPECT_EQ(to_bytes(intake.datagram(k)), expected);
    }
  }
}

TEST(Udp, NothingQueuedGivesZeroWithoutWaiting) {
  for (const bool ipv6 : FAMILIES) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    asio::io_context io;
    datagram::Socket socket = open_socket(io, ipv6);
    datagram::Intake intake(4, 100);
    const auto before = std::chrono::steady_clock::now();
    auto got = intake.receive(socket);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, 0u);
    // Also true of a socket Asio left blocking: the receive never waits.
    datagram::Socket blocking(io, datagram::Endpoint(loopback(ipv6), 0));
    got = intake.receive(blocking);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
}

TEST(Udp, SendsABatchToTwoDestinationsWholeAndInOrder) {
  for (const bool ipv6 : FAMILIES) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    asio::io_context io;
    datagram::Socket socket = open_socket(io, ipv6);
    UdpPeer a(ipv6), b(ipv6);

    constexpr std::size_t COUNT = 48;
    std::vector<Bytes> payloads;
    for (std::size_t k = 0; k < COUNT; ++k) {
      payloads.push_back(sample(k, (k * 97) % 1500));
    }
    datagram::Outbox out(64);
    for (std::size_t k = 0; k < COUNT; ++k) {
      out.add(payloads[k], (k % 2 == 0 ? a : b).endpoint());
    }
    const datagram::Outbox::Sent sent = out.send(socket);
    EXPECT_FALSE(sent.error) << sent.error.message();
    EXPECT_EQ(sent.count, COUNT);
    EXPECT_EQ(out.first_unsent(), COUNT);
    for (std::size_t k = 0; k < COUNT; ++k) {
      EXPECT_EQ(out.sent_size(k), payloads[k].size());
    }
    // Sending again sends nothing more.
    EXPECT_EQ(out.send(socket).count, 0u);

    for (std::size_t k = 0; k < COUNT; ++k) {
      auto got = (k % 2 == 0 ? a : b).receive(2s);
      ASSERT_TRUE(got) << k;
      EXPECT_EQ(got->bytes, payloads[k]) << k;
      EXPECT_EQ(got->source, socket.local_endpoint());
    }
    EXPECT_FALSE(a.receive(0ms));
    EXPECT_FALSE(b.receive(0ms));
  }
}

TEST(Udp, AConnectedSocketSurfacesTheRefusalOfAClosedPort) {
  for (const bool ipv6 : FAMILIES) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    asio::io_context io;
    datagram::Endpoint closed;
    {
      datagram::Socket gone(io, datagram::Endpoint(loopback(ipv6), 0));
      closed = gone.local_endpoint();
    }
    datagram::Socket socket = open_socket(io, ipv6, closed);
    const Bytes payload = sample(1, 20);

    // The first send goes; the refusal it draws comes with a later call,
    // to a send or to a receive alike.
    datagram::Outbox out(1);
    datagram::Outbox::Sent sent;
    for (int attempt = 0; attempt < 20 && !sent.error; ++attempt) {
      out.clear();
      out.add(payload);
      sent = out.send(socket);
    }
    EXPECT_EQ(sent.error, datagram::error_code(ECONNREFUSED,
                                          boost::system::system_category()));
    EXPECT_EQ(sent.count, 0u);
    EXPECT_EQ(out.first_unsent(), 0u);

    datagram::Intake intake(2, 100);
    boost::system::result<std::size_t> got = std::size_t{0};
    for (int attempt = 0; attempt < 20 && got && *got == 0; ++attempt) {
      out.clear();
      out.add(payload);
      (void)out.send(socket);
      got = intake.receive(socket);
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), datagram::error_code(ECONNREFUSED,
                                           boost::system::system_category()));
  }
}

TEST(Udp, OpenReportsTheSystemsErrorAndLeavesTheSocketClosed) {
  asio::io_context io;
  datagram::Socket taken(io, datagram::Endpoint(loopback(false), 0));
  datagram::Socket socket(io);
  auto opened = datagram::open(socket, datagram::Setup{taken.local_endpoint()});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), datagram::error_code(EADDRINUSE,
                                            boost::system::system_category()));
  EXPECT_FALSE(socket.is_open());
}

TEST(Udp, WaitsForReadabilityWithoutTakingTheDatagram) {
  for (const bool ipv6 : FAMILIES) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    asio::io_context io;
    datagram::Socket socket = open_socket(io, ipv6);
    UdpPeer peer(ipv6);
    std::optional<datagram::error_code> waited;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          waited = co_await datagram::wait_readable(socket);
        },
        asio::detached);
    io.run_for(50ms);
    EXPECT_FALSE(waited);  // nothing there yet
    peer.send_to("hello", socket.local_endpoint());
    io.run_for(2s);
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
    datagram::Intake intake(1, 16);
    auto got = intake.receive(socket);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 1u);
  }
}

TEST(Readiness, EitherSocketOrANudgeWakesTheWaiterAndNothingIsTaken) {
  asio::io_context io;
  datagram::Socket login = open_socket(io, false);
  datagram::Socket world = open_socket(io, false);
  datagram::Readiness ready(io.get_executor());
  ready.arm(0, login, datagram::Socket::wait_read);
  ready.arm(1, world, datagram::Socket::wait_read);
  ready.arm(1, world, datagram::Socket::wait_read);  // one wait at a time
  std::size_t woken = 0;
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          co_await ready.wait();
          ++woken;
          if (ready.take_nudge()) seen.push_back("nudge");
          for (const std::size_t i : {0u, 1u}) {
            if (!ready.ready(i)) continue;
            seen.push_back(std::to_string(i));
            ready.clear(i);
          }
        }
      },
      asio::detached);
  const auto run_until = [&io, &woken](std::size_t n) {
    for (int i = 0; i < 200 && woken < n; ++i) io.run_for(10ms);
  };
  io.run_for(50ms);
  EXPECT_EQ(woken, 0u);  // nothing there yet

  UdpPeer peer;
  peer.send_to("w", world.local_endpoint());
  run_until(1);
  EXPECT_EQ(seen, (std::vector<std::string>{"1"}));
  EXPECT_TRUE(ready.armed(0));
  EXPECT_FALSE(ready.armed(1));
  EXPECT_FALSE(ready.error(1));

  ready.nudge();
  run_until(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "nudge"}));

  // The wait took nothing: the datagram is still queued.
  datagram::Intake intake(4, 16);
  auto got = intake.receive(world);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);

  // A wait that fails is ready too, with its error.
  login.close();
  run_until(3);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "nudge", "0"}));
  EXPECT_EQ(ready.error(0), asio::error::operation_aborted);
}

TEST(Readiness, ATeardownWithItsWaitsPendingFreesTheWaiter) {
  // What the waiting coroutine holds goes with it: nothing the set's waits
  // keep alive may keep the coroutine alive in turn.
  std::weak_ptr<int> held_by_waiter;
  {
    asio::io_context io;
    datagram::Socket login = open_socket(io, false);
    datagram::Socket world = open_socket(io, false);
    auto ready = std::make_unique<datagram::Readiness>(io.get_executor());
    ready->arm(0, login, datagram::Socket::wait_read);
    ready->arm(1, world, datagram::Socket::wait_read);
    auto sentinel = std::make_shared<int>(1);
    held_by_waiter = sentinel;
    asio::co_spawn(
        io,
        [&ready, sentinel]() -> asio::awaitable<void> {
          const std::shared_ptr<int> mine = sentinel;
          for (;;) co_await ready->wait();
        },
        asio::detached);
    sentinel.reset();
    io.run_for(50ms);
    ASSERT_FALSE(held_by_waiter.expired());  // the waiter waits
  }  // the loop goes with both waits and the waiter pending
  EXPECT_TRUE(held_by_waiter.expired());
}

}  // namespace
}  // namespace velmora_test
