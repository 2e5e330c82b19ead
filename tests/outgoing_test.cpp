// The write side of a connection over a real socket pair: frames leave in
// their order (a frame begun is finished first, control frames go ahead of
// data not yet begun, our close last, or at once when it answers), a pong
// waiting is replaced by a newer one, and every data frame is reported
// whole once written, also one finished across several writes.
#include "ws/outgoing.hpp"

#include "support/faulty_transport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora_wsbridge::ws::ChunkPool;
using velmora_wsbridge::ws::ControlFrame;
using velmora_wsbridge::ws::FrameTag;
using velmora_wsbridge::ws::NEVER_LATE;
using velmora_wsbridge::ws::relay_tag;
using velmora_wsbridge::ws::make_close;
using velmora_wsbridge::ws::make_pong;
using velmora_wsbridge::ws::Opcode;
using velmora_wsbridge::ws::Outgoing;
using velmora_wsbridge::ws::unmasked_header_size;
using velmora_wsbridge::ws::write_unmasked_header;
using Bytes = std::vector<std::uint8_t>;

Bytes data_frame(std::size_t size, std::uint8_t fill) {
  Bytes frame(unmasked_header_size(size) + size, fill);
  (void)write_unmasked_header(frame, Opcode::binary, true, size);
  return frame;
}

Bytes as_bytes(const ControlFrame& frame) {
  const auto bytes = frame.bytes();
  return Bytes(bytes.begin(), bytes.end());
}

Bytes ping_payload(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

struct Pair {
  int ours = -1;
  int peer = -1;
  explicit Pair(int send_buffer = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
    if (send_buffer > 0) {
      ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &send_buffer,
                   sizeof send_buffer);
    }
  }
  ~Pair() {
    ::close(ours);
    ::close(peer);
  }
  // Everything the peer can read now.
  Bytes drain() const {
    Bytes all;
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      all.insert(all.end(), buffer, buffer + n);
    }
    return all;
  }
};

// Data frames are told apart by their tags' ports.
FrameTag tagged(std::uint16_t port) { return relay_tag(port, 0); }

struct Written {
  std::vector<std::uint16_t> ports;
  static void add(void* context, FrameTag tag, Outgoing::Waited) {
    static_cast<Written*>(context)->ports.push_back(tag.port);
  }
};

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(Outgoing, ControlsGoAheadOfDataNotBegunAndTheCloseGoesLast) {
  ChunkPool pool(1 << 20);
  Outgoing out(pool, 256 * 1024);
  Pair pair;
  Written written;
  const Bytes a = data_frame(100, 0xA1);
  const Bytes b = data_frame(300, 0xB2);
  ASSERT_TRUE(out.push(a, NEVER_LATE, tagged(1)));
  ASSERT_TRUE(out.push(b, NEVER_LATE, tagged(2)));
  ASSERT_TRUE(out.push_control(make_pong(ping_payload("old"))));
  // The newer pong replaces the one waiting.
  ASSERT_TRUE(out.push_control(make_pong(ping_payload("new"))));
  out.push_close(make_close(1001, "going away"), /*answering=*/false);
  const auto flushed = out.flush(velmora_wsbridge::ws::plain_transport(), pair.ours, &Written::add, &written);
  EXPECT_FALSE(flushed.blocked);
  EXPECT_FALSE(flushed.error);
  EXPECT_TRUE(out.close_written());
  EXPECT_EQ(pair.drain(),
            cat({as_bytes(make_pong(ping_payload("new"))), a, b,
                 as_bytes(make_close(1001, "going away"))}));
  EXPECT_EQ(written.ports, (std::vector<std::uint16_t>{1, 2}));
}

TEST(Outgoing, AnAnswerToACloseDropsTheDataNotBegun) {
  ChunkPool pool(1 << 20);
  Outgoing out(pool, 256 * 1024);
  Pair pair;
  Written written;
  ASSERT_TRUE(out.push(data_frame(100, 0xA1)));
  out.push_close(make_close(1000, ""), /*answering=*/true);
  ASSERT_FALSE(out.flush(velmora_wsbridge::ws::plain_transport(), pair.ours, &Written::add, &written).blocked);
  EXPECT_EQ(pair.drain(), as_bytes(make_close(1000, "")));
  EXPECT_TRUE(written.ports.empty());
}

TEST(Outgoing, AFrameBegunIsFinishedFirstAndReportedWhole) {
  ChunkPool pool(1 << 20);
  Outgoing out(pool, 256 * 1024);
  Pair pair(4096);  // the socket takes little at a time
  Written written;
  std::vector<Bytes> frames;
  std::vector<std::uint16_t> ports;
  for (std::uint8_t i = 0; i < 40; ++i) {
    frames.push_back(data_frame(1000 + i, i));
    ports.push_back(i);
    ASSERT_TRUE(out.push(frames.back(), NEVER_LATE, tagged(i)));
  }
  Bytes received;
  bool pong_queued = false;
  for (int round = 0; round < 1000; ++round) {
    const auto flushed = out.flush(velmora_wsbridge::ws::plain_transport(), pair.ours, &Written::add, &written);
    ASSERT_FALSE(flushed.error);
    if (!flushed.blocked) break;
    // A pong that comes while a frame is half written waits for its end.
    if (!pong_queued) {
      ASSERT_TRUE(out.push_control(make_pong(ping_payload("p"))));
      pong_queued = true;
    }
    const Bytes more = pair.drain();
    received.insert(received.end(), more.begin(), more.end());
  }
  const Bytes rest = pair.drain();
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(written.ports, ports) << "every frame, whole, in order";
  // The pong sits between two whole frames.
  const Bytes pong = as_bytes(make_pong(ping_payload("p")));
  std::size_t at = 0;
  bool found = false;
  for (const Bytes& frame : frames) {
    if (!found && received.size() >= at + pong.size() &&
        Bytes(received.begin() + static_cast<long>(at),
              received.begin() + static_cast<long>(at + pong.size())) == pong) {
      at += pong.size();
      found = true;
    }
    ASSERT_GE(received.size(), at + frame.size());
    EXPECT_EQ(Bytes(received.begin() + static_cast<long>(at),
                    received.begin() + static_cast<long>(at + frame.size())),
              frame);
    at += frame.size();
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(at, received.size());
}

TEST(Outgoing, AGoneSocketIsAnErrorNotABlock) {
  ChunkPool pool(1 << 20);
  Outgoing out(pool, 256 * 1024);
  Written written;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  ::close(fds[1]);
  ASSERT_TRUE(out.push(data_frame(10, 1)));
  const auto flushed = out.flush(velmora_wsbridge::ws::plain_transport(), fds[0], &Written::add, &written);
  EXPECT_TRUE(flushed.error);
  EXPECT_FALSE(flushed.blocked);
  ::close(fds[0]);
}


// The delay budget: frames named by their tags' ports.
struct Budgeted {
  std::vector<std::uint16_t> written;
  std::vector<std::uint16_t> late;
  static void on_written(void* context, FrameTag tag, Outgoing::Waited) {
    static_cast<Budgeted*>(context)->written.push_back(tag.port);
  }
  static void on_late(void* context, FrameTag tag, Outgoing::Waited waited) {
    EXPECT_TRUE(waited.has_value());
    static_cast<Budgeted*>(context)->late.push_back(tag.port);
  }
};

TEST(Outgoing, LateFramesGoOldestFirstButNotABegunOneNorAControlOrAnUnstamped) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  ChunkPool pool(1 << 20);
  Outgoing out(pool, 256 * 1024);
  Budgeted seen;
  const Outgoing::Budget budget{100ms, &Budgeted::on_late};
  Pair pair;
  // The first write takes one byte: frame 1, in time then, is begun.
  velmora_test::FaultyTransport transport;
  transport.arm(1, velmora_test::Fault::short_io);
  const Bytes begun = data_frame(3000, 1);
  ASSERT_TRUE(out.push(begun, Clock::now() - 90ms, tagged(1)));
  ASSERT_TRUE(
      out.flush(transport, pair.ours, &Budgeted::on_written, &seen, budget).blocked);
  ASSERT_TRUE(transport.fired());
  std::this_thread::sleep_for(20ms);  // now frame 1 is late too
  // Behind it: two late ones, one without a stamp (never late), a late one
  // behind that, one in time; and a pong.
  const Clock::time_point now = Clock::now();
  ASSERT_TRUE(out.push(data_frame(100, 2), now - 300ms, tagged(2)));
  ASSERT_TRUE(out.push(data_frame(100, 3), now - 200ms, tagged(3)));
  ASSERT_TRUE(out.push(data_frame(100, 4), NEVER_LATE, tagged(4)));
  ASSERT_TRUE(out.push(data_frame(100, 5), now - 150ms, tagged(5)));
  ASSERT_TRUE(out.push(data_frame(100, 6), now, tagged(6)));
  ASSERT_TRUE(out.push_control(make_pong(ping_payload("p"))));
  // Those behind a begun frame can go while it waits.
  EXPECT_EQ(out.drop_late(now, &seen, budget), 2u);
  ASSERT_FALSE(
      out.flush(transport, pair.ours, &Budgeted::on_written, &seen, budget).blocked);
  EXPECT_FALSE(out.pending());

  // The begun frame whole, though late; the late ones in front of the one
  // without a stamp gone, the one behind it kept (only the front is swept);
  // the pong right behind the begun frame.
  EXPECT_EQ(seen.late, (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(seen.written, (std::vector<std::uint16_t>{1, 4, 5, 6}));
  EXPECT_EQ(pair.drain(),
            cat({begun, as_bytes(make_pong(ping_payload("p"))),
                 data_frame(100, 4), data_frame(100, 5), data_frame(100, 6)}));
}

}  // namespace
