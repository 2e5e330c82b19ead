// The frame queue toward a shim: order, the byte bound, and frames that stay
// put while others arrive.
#include "server/frame_queue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

using velmora_wsbridge::server::FrameQueue;
using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(std::size_t size, std::uint8_t fill) {
  return Bytes(size, fill);
}

Bytes copy(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(FrameQueue, KeepsOrderAcrossWrapsAndRefusesWhatDoesNotFit) {
  // Each frame costs its size plus 2 bytes of length.
  FrameQueue queue(100);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.front().empty());

  ASSERT_TRUE(queue.push(frame_of(38, 1)));  // [0, 40)
  ASSERT_TRUE(queue.push(frame_of(38, 2)));  // [40, 80)
  EXPECT_FALSE(queue.push(frame_of(19, 3)));  // 21 bytes: only 20 left
  ASSERT_TRUE(queue.push(frame_of(18, 3)));  // [80, 100): full
  EXPECT_FALSE(queue.push(Bytes{}));
  EXPECT_EQ(queue.frames(), 3u);

  EXPECT_EQ(copy(queue.front()), frame_of(38, 1));
  queue.pop();  // [0, 40) free: the next frame goes in front
  ASSERT_TRUE(queue.push(frame_of(28, 4)));  // [0, 30)
  EXPECT_FALSE(queue.push(frame_of(9, 5)));  // 11 bytes: only 10 before 40
  ASSERT_TRUE(queue.push(frame_of(8, 5)));   // [30, 40)

  for (int fill : {2, 3, 4, 5}) {
    ASSERT_FALSE(queue.empty());
    EXPECT_EQ(queue.front().front(), fill);
    queue.pop();
  }
  EXPECT_TRUE(queue.empty());
  // Empty again: the whole ring is free.
  EXPECT_TRUE(queue.push(frame_of(98, 6)));
  EXPECT_EQ(queue.capacity(), 100u);
}

TEST(FrameQueue, MatchesAFifoUnderAnyMixOfSizes) {
  // A model run: random sizes up to a whole relay frame, pushes and pops in
  // random order; the queue must give back exactly what a FIFO would, and a
  // refused push must be one that did not fit.
  FrameQueue queue(64 * 1024);
  std::deque<Bytes> model;
  std::size_t held = 0;
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::uint8_t tag = 0;
  for (int step = 0; step < 100000; ++step) {
    if (next() % 3 != 0) {
      Bytes frame = frame_of(2 + next() % 4097, ++tag);
      frame[0] = static_cast<std::uint8_t>(step);
      const std::span<const std::uint8_t> before = queue.front();
      const Bytes front_before = copy(before);
      if (queue.push(frame)) {
        held += frame.size() + 2;
        model.push_back(std::move(frame));
      } else {
        // Refused only when the bytes held leave no room for it.
        EXPECT_GT(held + frame.size() + 2 + 4100, queue.capacity()) << step;
      }
      // The oldest frame has not moved.
      if (!front_before.empty()) {
        EXPECT_EQ(queue.front().data(), before.data());
        EXPECT_EQ(copy(queue.front()), front_before);
      }
    } else if (!model.empty()) {
      ASSERT_EQ(copy(queue.front()), model.front()) << step;
      held -= model.front().size() + 2;
      model.pop_front();
      queue.pop();
    }
    ASSERT_EQ(queue.frames(), model.size());
  }
}

}  // namespace
