// The frame queues toward the shims and their shared chunk pool: order and
// wholeness through partial consumes, each queue's bound, the pool's bound,
// views that stay put while frames arrive, and resident memory that the pool
// caps however many queues fill up.
#include "ws/frame_queue.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace {

using velmora_wsbridge::ws::ChunkPool;
using velmora_wsbridge::ws::FrameQueue;
using velmora_wsbridge::ws::MAX_FRAME_IN_QUEUE;
using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

constexpr std::size_t CHUNK = ChunkPool::CHUNK_BYTES;

Bytes copy(View s) { return Bytes(s.begin(), s.end()); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The queue's views, copied out.
std::vector<Bytes> contents(const FrameQueue& queue, std::size_t at_most) {
  std::vector<View> views(at_most);
  views.resize(queue.gather(views));
  std::vector<Bytes> out;
  for (View v : views) out.push_back(copy(v));
  return out;
}

// Consumes the oldest frame, whatever is left of it.
void consume_front(FrameQueue& queue) {
  std::array<View, 1> front;
  ASSERT_EQ(queue.gather(front), 1u);
  queue.consume(front[0].size());
}

TEST(ChunkPool, RoundsItsBoundDownToWholeChunksAndKeepsAtLeastOne) {
  const struct {
    std::size_t max_bytes;
    std::size_t chunks;
  } cases[] = {
      {0, 1},         {1, 1},
      {CHUNK - 1, 1}, {CHUNK, 1},
      {CHUNK + 1, 1}, {2 * CHUNK - 1, 1},
      {2 * CHUNK, 2}, {16 * 1024 * 1024, 1024},
  };
  for (const auto& c : cases) {
    ChunkPool pool(c.max_bytes);
    EXPECT_EQ(pool.max_chunks(), c.chunks) << c.max_bytes;
    EXPECT_EQ(pool.chunks_in_use(), 0u);
    EXPECT_EQ(pool.chunks_allocated(), 0u) << "allocated before use";
  }
}

TEST(FrameQueue, TakesFramesOfOneToMaxBytesOnly) {
  const struct {
    std::size_t size;
    bool taken;
  } cases[] = {
      {0, false},
      {1, true},
      {MAX_FRAME_IN_QUEUE, true},
      {MAX_FRAME_IN_QUEUE + 1, false},
      {0x10000 + 5, false},  // its length would wrap in 16 bits
  };
  ChunkPool pool(CHUNK);
  for (const auto& c : cases) {
    FrameQueue queue(pool, 256 * 1024);
    ASSERT_TRUE(queue.push(text("x")));
    const Bytes frame(c.size, 0x5A);
    EXPECT_EQ(queue.push(frame), c.taken) << c.size;
    EXPECT_EQ(queue.frames(), c.taken ? 2u : 1u) << c.size;
    EXPECT_EQ(queue.bytes(), 1 + (c.taken ? c.size : 0)) << c.size;
    consume_front(queue);
    if (c.taken) {
      EXPECT_EQ(contents(queue, 4), std::vector<Bytes>{frame});
    }
  }
  EXPECT_EQ(pool.chunks_in_use(), 0u);
}

TEST(FrameQueue, EmplaceHandsOutTheFramesRoomAndKeepsItsStampAndTag) {
  using velmora_wsbridge::ws::FrameTag;
  using velmora_wsbridge::ws::relay_tag;
  using velmora_wsbridge::ws::Stamp;
  ChunkPool pool(CHUNK);
  FrameQueue queue(pool, 256 * 1024);
  // Refused where push refuses: no room handed out, nothing changed.
  EXPECT_TRUE(queue.emplace(0).empty());
  EXPECT_TRUE(queue.emplace(MAX_FRAME_IN_QUEUE + 1).empty());
  EXPECT_TRUE(queue.empty());

  const Stamp stamp = std::chrono::steady_clock::now();
  const FrameTag tag = relay_tag(9001, 3);
  const std::span<std::uint8_t> room = queue.emplace(7, stamp, tag);
  ASSERT_EQ(room.size(), 7u);
  std::copy_n("emplace", 7, room.begin());
  ASSERT_TRUE(queue.push(text("pushed")));
  EXPECT_EQ(queue.bytes(), 13u);
  EXPECT_EQ(contents(queue, 4), (std::vector<Bytes>{text("emplace"), text("pushed")}));
  EXPECT_EQ(queue.front_stamp(), stamp);
  EXPECT_EQ(queue.front_tag(), tag);
  queue.drop_front();
  EXPECT_EQ(queue.front_tag(), FrameTag{});  // push's default: no relay frame
}

TEST(FrameQueue, ConsumesAcrossFrameBoundariesAndGivesTheRestFirst) {
  ChunkPool pool(CHUNK);
  FrameQueue queue(pool, 1000);
  EXPECT_EQ(queue.gather({}), 0u);
  for (const char* f : {"abc", "defg", "h", "ij"}) {
    ASSERT_TRUE(queue.push(text(f)));
  }

  // Each row: bytes consumed, then what gather gives (at most 3 views).
  const struct {
    std::size_t consume;
    std::vector<Bytes> left;
  } steps[] = {
      {0, {text("abc"), text("defg"), text("h")}},
      {1, {text("bc"), text("defg"), text("h")}},
      {2, {text("defg"), text("h"), text("ij")}},
      {5, {text("ij")}},
      {1, {text("j")}},
      {1, {}},
  };
  for (const auto& s : steps) {
    queue.consume(s.consume);
    EXPECT_EQ(contents(queue, 3), s.left) << "after consuming " << s.consume;
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_EQ(queue.chunks(), 0u);
  EXPECT_EQ(pool.chunks_in_use(), 0u);
}

TEST(FrameQueue, HoldsNoMoreFrameBytesThanItsBound) {
  ChunkPool pool(16 * CHUNK);
  FrameQueue queue(pool, 10000);
  const Bytes full(MAX_FRAME_IN_QUEUE, 1);
  ASSERT_TRUE(queue.push(full));
  ASSERT_TRUE(queue.push(full));
  const std::size_t room = 10000 - 2 * MAX_FRAME_IN_QUEUE;
  EXPECT_FALSE(queue.push(Bytes(room + 1, 2)));
  EXPECT_TRUE(queue.push(Bytes(room, 2)));
  EXPECT_FALSE(queue.push(text("y")));
  EXPECT_EQ(queue.bytes(), 10000u);
  EXPECT_EQ(queue.frames(), 3u);
  // One byte consumed, even mid-frame, makes room for one byte.
  queue.consume(1);
  EXPECT_TRUE(queue.push(text("y")));
  EXPECT_FALSE(queue.push(text("z")));
}

TEST(FrameQueue, AFullPoolRefusesUntilAChunkComesBack) {
  ChunkPool pool(2 * CHUNK);
  FrameQueue first(pool, 1024 * 1024);
  FrameQueue second(pool, 1024 * 1024);
  const Bytes full(MAX_FRAME_IN_QUEUE, 7);
  while (first.push(full)) {
    ASSERT_LT(first.frames(), 100u) << "the pool's bound is not kept";
  }
  EXPECT_EQ(pool.chunks_in_use(), 2u);
  EXPECT_EQ(first.chunks(), 2u);
  // A queue with no chunk of its own gets none from a full pool.
  EXPECT_FALSE(second.push(text("a")));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(second.chunks(), 0u);

  // Consuming the frames of the oldest chunk gives it back at once.
  for (int i = 0; first.chunks() == 2 && i < 100; ++i) {
    ASSERT_NO_FATAL_FAILURE(consume_front(first));
  }
  EXPECT_EQ(pool.chunks_in_use(), 1u);
  EXPECT_TRUE(second.push(text("a")));
  EXPECT_EQ(pool.chunks_in_use(), 2u);
  EXPECT_EQ(contents(second, 2), std::vector<Bytes>{text("a")});

  // The same chunk serves again: nothing more was allocated.
  EXPECT_EQ(pool.chunks_allocated(), 2u);
}

TEST(FrameQueue, GivesItsChunksBackWhenItEnds) {
  ChunkPool pool(4 * CHUNK);
  for (int round = 0; round < 50; ++round) {
    FrameQueue queue(pool, 1024 * 1024);
    while (queue.push(Bytes(1000 + static_cast<std::size_t>(round), 3))) {
    }
    ASSERT_EQ(pool.chunks_in_use(), 4u) << round;
  }
  EXPECT_EQ(pool.chunks_in_use(), 0u);
  EXPECT_EQ(pool.chunks_allocated(), 4u);
}

// A model run: several queues on one small pool, random pushes of any size,
// gathers, consumes that end anywhere (mid-frame too) and queues that end
// and start again, checked step by step against a FIFO of frames per queue.
TEST(FrameQueue, MatchesAFifoPerQueueOnASharedPool) {
  constexpr std::size_t QUEUES = 4;
  constexpr std::size_t BOUND = 64 * 1024;
  ChunkPool pool(10 * CHUNK);  // less than the queues' bounds together

  struct Model {
    std::deque<Bytes> frames;
    std::size_t consumed = 0;  // of the front frame
    std::size_t bytes = 0;
    // The last gather's views and what they showed; good until a consume.
    std::vector<View> views;
    std::vector<Bytes> seen;
    // A shim that stopped reading for a while: its queue fills up.
    bool stalled = false;
  };
  std::array<std::optional<FrameQueue>, QUEUES> queues;
  std::array<Model, QUEUES> models;
  for (auto& q : queues) q.emplace(pool, BOUND);

  std::mt19937 rng(20240611);
  const auto below = [&rng](std::size_t n) {
    return static_cast<std::size_t>(rng() % n);
  };
  const auto frame_size = [&] {
    switch (below(4)) {
      case 0:
        return 1 + below(64);
      case 1:
        return 1 + below(1500);
      case 2:
        return MAX_FRAME_IN_QUEUE - below(64);
      default:
        return 1 + below(MAX_FRAME_IN_QUEUE);
    }
  };
  // Views still show what they showed: pushes and other queues' work never
  // move or overwrite a gathered frame.
  const auto check_views = [](const Model& m, int step) {
    for (std::size_t i = 0; i < m.views.size(); ++i) {
      ASSERT_EQ(copy(m.views[i]), m.seen[i])
          << "step " << step << " view " << i;
    }
  };

  std::size_t refused_by_bound = 0;
  std::size_t refused_by_pool = 0;
  std::size_t emptied = 0;
  std::uint32_t serial = 0;
  for (int step = 0; step < 100000; ++step) {
    const std::size_t which = below(QUEUES);
    FrameQueue& queue = *queues[which];
    Model& m = models[which];
    if (below(100) == 0) m.stalled = !m.stalled;
    // A stalled queue only takes frames and hands out views.
    const std::size_t op = below(m.stalled ? 13 : 20);

    if (op < 10) {
      // Each frame's first and last bytes say which it is, so a frame cut,
      // shifted or given twice shows.
      Bytes frame(frame_size(), static_cast<std::uint8_t>(serial));
      ++serial;
      frame.front() = static_cast<std::uint8_t>(serial >> 8);
      frame.back() = static_cast<std::uint8_t>(serial >> 16);
      const std::size_t in_use = pool.chunks_in_use();
      const std::size_t chunks = queue.chunks();
      if (queue.push(frame)) {
        ASSERT_LE(m.bytes + frame.size(), BOUND) << step;
        m.bytes += frame.size();
        m.frames.push_back(std::move(frame));
      } else {
        // Refused only for a reason, and then nothing changed.
        if (m.bytes + frame.size() > BOUND) {
          ++refused_by_bound;
        } else {
          ASSERT_EQ(in_use, pool.max_chunks())
              << "refused with room, step " << step;
          ++refused_by_pool;
        }
        ASSERT_EQ(pool.chunks_in_use(), in_use) << step;
        ASSERT_EQ(queue.chunks(), chunks) << step;
      }
      ASSERT_NO_FATAL_FAILURE(check_views(m, step));
    } else if (op < 13) {
      const std::size_t wanted = 1 + below(6);
      std::vector<View> views(wanted);
      views.resize(queue.gather(views));
      ASSERT_EQ(views.size(), std::min(wanted, m.frames.size())) << step;
      for (std::size_t i = 0; i < views.size(); ++i) {
        const Bytes& whole = m.frames[i];
        const std::size_t skip = i == 0 ? m.consumed : 0;
        ASSERT_EQ(copy(views[i]),
                  Bytes(whole.begin() + static_cast<std::ptrdiff_t>(skip),
                        whole.end()))
            << "step " << step << " frame " << i;
        // A frame gathered before sits where it sat.
        if (i < m.views.size()) {
          ASSERT_EQ(views[i].data(), m.views[i].data()) << step;
        }
      }
      m.views = views;
      m.seen.clear();
      for (View v : views) m.seen.push_back(copy(v));
    } else if (op < 19) {
      // All of it, whole frames, or any byte count at all.
      const bool had_frames = !m.frames.empty();
      std::size_t n = 0;
      switch (below(3)) {
        case 0:
          n = m.bytes;
          break;
        case 1: {
          const std::size_t k = below(m.frames.size() + 1);
          for (std::size_t i = 0; i < k; ++i) n += m.frames[i].size();
          n -= k > 0 ? m.consumed : 0;
          break;
        }
        default:
          n = below(m.bytes + 1);
      }
      queue.consume(n);
      m.bytes -= n;
      while (n > 0) {
        const std::size_t rest = m.frames.front().size() - m.consumed;
        if (n < rest) {
          m.consumed += n;
          break;
        }
        n -= rest;
        m.consumed = 0;
        m.frames.pop_front();
      }
      if (had_frames && m.frames.empty()) ++emptied;
      m.views.clear();
      m.seen.clear();
    } else if (below(4) == 0) {
      // The session ends; a new one takes its place.
      const std::size_t in_use = pool.chunks_in_use();
      const std::size_t chunks = queue.chunks();
      queues[which].emplace(pool, BOUND);
      ASSERT_EQ(pool.chunks_in_use(), in_use - chunks) << step;
      m = Model{};
    }

    std::size_t held = 0;
    for (std::size_t i = 0; i < QUEUES; ++i) {
      const FrameQueue& q = *queues[i];
      const Model& mi = models[i];
      ASSERT_EQ(q.frames(), mi.frames.size()) << step;
      ASSERT_EQ(q.bytes(), mi.bytes) << step;
      ASSERT_EQ(q.empty(), mi.frames.empty()) << step;
      if (q.empty()) {
        ASSERT_EQ(q.chunks(), 0u)
            << "an empty queue holds a chunk, step " << step;
      }
      // What a queue holds tracks its frames: chunks at least half full,
      // but for its first and last.
      ASSERT_LE(q.chunks(), 2 + (q.bytes() + 2 * q.frames()) / (CHUNK / 2))
          << step;
      held += q.chunks();
    }
    ASSERT_EQ(pool.chunks_in_use(), held) << step;
    ASSERT_LE(pool.chunks_in_use(), pool.max_chunks()) << step;
    ASSERT_LE(pool.chunks_allocated(), pool.max_chunks()) << step;
  }
  // The run reached every limit, often.
  EXPECT_GT(refused_by_bound, 1000u);
  EXPECT_GT(refused_by_pool, 1000u);
  EXPECT_GT(emptied, 1000u);

  for (auto& q : queues) q.reset();
  EXPECT_EQ(pool.chunks_in_use(), 0u);
}

// Resident memory of this process, from the kernel's own count.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(FrameQueue, ResidentMemoryOfManyFullQueuesStaysWithinThePool) {
  constexpr std::size_t POOL_BYTES = 16 * 1024 * 1024;
  constexpr std::size_t SESSIONS = 250;
  // Headers, allocator bookkeeping, the odd page of the test itself; under
  // AddressSanitizer also its shadow (an eighth of what is touched) and the
  // red zones around each chunk.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t MARGIN = 2 * 1024 * 1024 + POOL_BYTES / 4;
#else
  constexpr std::size_t MARGIN = 2 * 1024 * 1024;
#endif

  const Bytes frame(MAX_FRAME_IN_QUEUE, 0xA5);
  std::vector<std::unique_ptr<FrameQueue>> queues;
  auto pool = std::make_unique<ChunkPool>(POOL_BYTES);
  for (std::size_t i = 0; i < SESSIONS; ++i) {
    queues.push_back(std::make_unique<FrameQueue>(*pool, 256 * 1024));
  }
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u);

  // Every client stops reading: each queue is pushed full, one after the
  // other, until refused.
  for (auto& q : queues) {
    while (q->push(frame)) {
    }
  }
  EXPECT_EQ(pool->chunks_in_use(), pool->max_chunks());
  const std::size_t filled = resident_bytes();
  EXPECT_LT(filled, before + POOL_BYTES + MARGIN)
      << "grew by " << (filled - before) / 1024 << " KiB";

  // They all drain, then fill again in turn, one frame each round, so that
  // the chunks land on other queues than before.
  for (auto& q : queues) q->consume(q->bytes());
  EXPECT_EQ(pool->chunks_in_use(), 0u);
  for (bool any = true; any;) {
    any = false;
    for (auto& q : queues) any = q->push(frame) || any;
  }
  EXPECT_EQ(pool->chunks_in_use(), pool->max_chunks());
  EXPECT_GT(queues.back()->frames(), 0u);
  EXPECT_LE(pool->chunks_allocated(), pool->max_chunks());
  const std::size_t refilled = resident_bytes();
  EXPECT_LT(refilled, before + POOL_BYTES + MARGIN)
      << "grew by " << (refilled - before) / 1024 << " KiB";

  queues.clear();
  EXPECT_EQ(pool->chunks_in_use(), 0u);
}

}  // namespace
