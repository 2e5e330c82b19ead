// The relay frames waiting to go to the shims, kept in fixed-size chunks
// from pools that share one budget, so that the memory all queues hold
// together is bounded, whatever the number of sessions and event loops, and
// each queue holds only as much as its frames need.
//
// ChunkBudget: at most max_chunks() chunks of CHUNK_BYTES in use at once
// (max_bytes rounded down to whole chunks, at least one), counted across
// every pool that shares it, and the spare chunks the pools hand over.
// Thread-safe: one budget for all event loops.
//
// ChunkPool: one event loop's chunks. A chunk given back is kept for the
// next taker, up to KEEP_CHUNKS; beyond that it goes to the budget's
// spares, where any pool takes it before it allocates a new one. A chunk is
// allocated only when neither has one, so however queues come and go, and
// on whichever loops, the chunks allocated never exceed max_chunks() by
// more than KEEP_CHUNKS per pool, and none is freed before its budget goes.
// Not thread-safe: one pool per event loop, outliving every queue that
// takes from it, and outlived by its budget. A pool made with `max_bytes`
// has a budget of its own.
//
// FrameQueue: the frames for one shim, whole and in arrival order. Each
// frame (1 to MAX_FRAME_IN_QUEUE bytes) lies in one chunk behind a 2-byte
// length, the time it was received (`Stamp`: NEVER_LATE for a frame that
// is not a datagram, which no delay budget drops) and its tag (what the
// frame carries, so that nobody reads a frame back to learn it); a chunk is
// taken from the pool when the newest one has no room
// and given back as soon as its frames are consumed, so an empty queue holds
// no chunk. `push` copies a frame in; `emplace` makes room for one and
// hands it out, so that the caller writes the frame where it will wait.
// Either refuses a frame, changing nothing, when this queue's own bound (on
// the frame bytes it holds) or the pool would be exceeded, or when the
// frame's size is out of range. `gather` hands out the oldest
// frames as views, in place: they stay valid, whatever is pushed, until
// `consume` takes them or the queue ends. `consume` takes bytes off the
// front after a write, possibly ending inside a frame, whose rest comes
// first next time. `drop_front` takes the oldest frame off whole, one not
// begun only. Nothing allocates per frame; push, gather, consume and
// drop_front cost O(1) per frame.
#pragma once

#include "frame/frame.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velmora_wsbridge::ws {

// A relay frame as it goes on the wire: the WebSocket header (for a 126 to
// 65535-byte payload 4 bytes, and 4 more for a client's mask key) in front
// of the port and the datagram.
inline constexpr std::size_t MAX_FRAME_IN_QUEUE = 8 + frame::MAX_FRAME_BYTES;

// When a queued frame's datagram was received, on the steady clock.
using Stamp = std::chrono::steady_clock::time_point;
// A frame that is not a datagram (the hello's answer): never late.
inline constexpr Stamp NEVER_LATE = Stamp::max();

// What a queued frame carries, kept beside its bytes: for a relay frame its
// ACE port and the size of its datagram; nothing for any other message (the
// hello's answer, say).
struct FrameTag {
  std::uint16_t port = 0;
  std::uint16_t datagram_bytes = 0;
  bool relay = false;

  friend bool operator==(const FrameTag&, const FrameTag&) = default;
};

// The tag of a relay frame.
[[nodiscard]] constexpr FrameTag relay_tag(std::uint16_t port,
                                           std::size_t datagram_bytes) {
  return {port, static_cast<std::uint16_t>(datagram_bytes), true};
}

class FrameQueue;

class ChunkBudget {
 public:
  explicit ChunkBudget(std::size_t max_bytes);
  ChunkBudget(const ChunkBudget&) = delete;
  ChunkBudget& operator=(const ChunkBudget&) = delete;

  [[nodiscard]] std::size_t max_chunks() const { return max_chunks_; }
  [[nodiscard]] std::size_t chunks_in_use() const {
    return in_use_.load(std::memory_order_relaxed);
  }

  // One chunk more in use; false, counting nothing, when max_chunks() are.
  [[nodiscard]] bool take() noexcept;
  void give_back() noexcept;

  ~ChunkBudget();  // frees the spares

 private:
  friend class ChunkPool;
  // A spare chunk, or nullptr when there is none.
  [[nodiscard]] void* take_spare() noexcept;
  void keep_spare(void* chunk) noexcept;

  std::size_t max_chunks_;
  std::atomic<std::size_t> in_use_{0};
  std::mutex spare_mutex_;
  std::vector<void*> spare_;
};

class ChunkPool {
 public:
  static constexpr std::size_t CHUNK_BYTES = 16 * 1024;
  // Chunks given back that a pool keeps for itself; more go to the budget.
  static constexpr std::size_t KEEP_CHUNKS = 16;

  explicit ChunkPool(std::size_t max_bytes);
  explicit ChunkPool(ChunkBudget& budget);
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // This pool's chunks in use.
  [[nodiscard]] std::size_t chunks_in_use() const { return in_use_; }
  // The budget's bound, shared with the other pools on it.
  [[nodiscard]] std::size_t max_chunks() const { return budget_.max_chunks(); }
  // Chunks this pool allocated that have not gone to the budget's spares:
  // with a budget of its own, at most max_chunks().
  [[nodiscard]] std::size_t chunks_allocated() const { return allocated_; }
  [[nodiscard]] std::size_t bytes_in_use() const {
    return chunks_in_use() * CHUNK_BYTES;
  }

 private:
  friend class FrameQueue;
  friend class ChunkBudget;
  struct Chunk;

  // A chunk for a queue, or nullptr when the budget's max_chunks() are in
  // use (or the system has no memory left).
  [[nodiscard]] Chunk* acquire() noexcept;
  void release(Chunk* chunk) noexcept;

  std::unique_ptr<ChunkBudget> own_budget_;
  ChunkBudget& budget_;
  std::size_t in_use_ = 0;
  std::size_t allocated_ = 0;
  std::size_t kept_ = 0;
  // Chunks given back, linked through their own headers; the last one given
  // back is taken first, while it is likely still in cache.
  Chunk* free_ = nullptr;
};

class FrameQueue {
 public:
  // `max_bytes`: the most frame bytes this queue holds at once.
  FrameQueue(ChunkPool& pool, std::size_t max_bytes);
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Copies `frame` in as the newest frame; false, changing nothing, when it
  // is empty or over MAX_FRAME_IN_QUEUE bytes, when bytes() would exceed
  // this queue's bound, or when it needs a chunk and the pool has none left.
  [[nodiscard]] bool push(std::span<const std::uint8_t> frame,
                          Stamp received = NEVER_LATE, FrameTag tag = {});
  // Makes room for a frame of `size` bytes as the newest and gives it, for
  // the caller to write the whole frame into before anything else is done
  // with the queue; an empty span, changing nothing, where push would
  // refuse a frame of that size.
  [[nodiscard]] std::span<std::uint8_t> emplace(std::size_t size,
                                                Stamp received = NEVER_LATE,
                                                FrameTag tag = {});

  // Fills `out` with up to out.size() of the oldest frames, in order, the
  // first without the bytes already consumed; gives how many it filled.
  [[nodiscard]] std::size_t gather(
      std::span<std::span<const std::uint8_t>> out) const;

  // Takes `bytes` (at most bytes()) off the front, whole frames and possibly
  // the start of the next one.
  void consume(std::size_t bytes);

  // The oldest frame's stamp (not empty()).
  [[nodiscard]] Stamp front_stamp() const;
  // The oldest frame's tag (not empty()).
  [[nodiscard]] FrameTag front_tag() const;
  // Takes the oldest frame off whole: only one none of which is consumed
  // (not empty()).
  void drop_front();

  [[nodiscard]] bool empty() const { return frames_ == 0; }
  // Bytes of the oldest frame already consumed: they lie right in front of
  // what `gather` gives for it.
  [[nodiscard]] std::size_t front_consumed() const { return front_consumed_; }
  [[nodiscard]] std::size_t frames() const { return frames_; }
  // Frame bytes held and not yet consumed.
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  // Chunks this queue holds: none when empty, and at most two more than
  // its frames and their lengths need at half a chunk each.
  [[nodiscard]] std::size_t chunks() const { return chunks_; }
  [[nodiscard]] std::size_t max_bytes() const { return max_bytes_; }

 private:
  using Chunk = ChunkPool::Chunk;

  // Gives the head chunk back once every frame in it is read.
  void release_consumed_head();

  ChunkPool& pool_;
  std::size_t max_bytes_;
  // The chunks in order, linked through their headers: frames are read from
  // head_ at read_ and written to tail_ at its end.
  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  std::size_t read_ = 0;
  // Bytes of the oldest frame already consumed.
  std::size_t front_consumed_ = 0;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
  std::size_t chunks_ = 0;
};

}  // namespace velmora_wsbridge::ws
