/*
 * Keeps frames in arrival order, packed back to back in fixed-size chunks. A queue appends at its
 * tail chunk, shows unread bytes from its head, and gives a chunk back once every frame in it is
 * consumed. Chunks come from a pool, which counts each one in use against a budget that several
 * pools can share. Only the budget is synchronised, by an atomic count and a mutex over its
 * spares; a pool and its queues take no lock, so they must not be used from two threads at once. A
 * pool must outlive its queues, and a shared budget its pools.
 */
#include "ws/frame_queue.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <type_traits>

namespace velmora_wsbridge::ws {

namespace {

// Each frame sits behind its length, its stamp and its tag, in the
// machine's byte order.
constexpr std::size_t LENGTH_BYTES = sizeof(std::uint16_t);
constexpr std::size_t STAMP_BYTES = sizeof(Stamp::rep);
constexpr std::size_t TAG_BYTES = sizeof(FrameTag);
constexpr std::size_t PREFIX_BYTES = LENGTH_BYTES + STAMP_BYTES + TAG_BYTES;
constexpr std::size_t HEADER_BYTES = 2 * sizeof(std::size_t);
constexpr std::size_t DATA_BYTES = ChunkPool::CHUNK_BYTES - HEADER_BYTES;

// The length prefix has 16 bits; a larger frame would be stored with a truncated length and shift
// every record after it.
static_assert(MAX_FRAME_IN_QUEUE <= 0xFFFF);
static_assert(std::is_trivially_copyable_v<FrameTag>);
// A chunk that had no room for the next frame is more than half full, which
// bounds what a queue holds against its bytes.
static_assert(DATA_BYTES - (PREFIX_BYTES + MAX_FRAME_IN_QUEUE) >=
              ChunkPool::CHUNK_BYTES / 2);

// Records follow each other without padding, so a prefix can lie at any address: memcpy reads it
// where a cast pointer could be misaligned.
std::size_t length_at(const std::uint8_t* at) {
  std::uint16_t length;
  std::memcpy(&length, at, LENGTH_BYTES);
  return length;
}

Stamp stamp_at(const std::uint8_t* at) {
  Stamp::rep ticks;
  std::memcpy(&ticks, at + LENGTH_BYTES, STAMP_BYTES);
  return Stamp(Stamp::duration(ticks));
}

FrameTag tag_at(const std::uint8_t* at) {
  FrameTag tag;
  std::memcpy(&tag, at + LENGTH_BYTES + STAMP_BYTES, TAG_BYTES);
  return tag;
}

}  // namespace

struct ChunkPool::Chunk {
  Chunk* next;
  // Bytes of records written into data.
  std::size_t end;
  // Left uninitialised: its pages become resident only as frames fill them.
  std::uint8_t data[DATA_BYTES];
};

// The division rounds down, but a limit smaller than one chunk still allows one; with zero no
// frame could ever be queued.
ChunkBudget::ChunkBudget(std::size_t max_bytes)
    : max_chunks_(std::max<std::size_t>(1, max_bytes / ChunkPool::CHUNK_BYTES)) {}

bool ChunkBudget::take() noexcept {
  std::size_t in_use = in_use_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `in_use`, so the limit is checked again on each attempt and racing
    // pools cannot exceed it together.
    if (in_use >= max_chunks_) return false;
  } while (!in_use_.compare_exchange_weak(in_use, in_use + 1,
                                          std::memory_order_relaxed));
  return true;
}

void ChunkBudget::give_back() noexcept {
  in_use_.fetch_sub(1, std::memory_order_relaxed);
}

ChunkBudget::~ChunkBudget() {
  for (void* chunk : spare_) delete static_cast<ChunkPool::Chunk*>(chunk);
}

void* ChunkBudget::take_spare() noexcept {
  const std::lock_guard lock(spare_mutex_);
  if (spare_.empty()) return nullptr;
  void* chunk = spare_.back();
  spare_.pop_back();
  return chunk;
}

void ChunkBudget::keep_spare(void* chunk) noexcept {
  const std::lock_guard lock(spare_mutex_);
  try {
    spare_.push_back(chunk);
  } catch (...) {
    delete static_cast<ChunkPool::Chunk*>(chunk);  // no memory to keep it
  }
}

ChunkPool::ChunkPool(std::size_t max_bytes)
    : own_budget_(std::make_unique<ChunkBudget>(max_bytes)),
      budget_(*own_budget_) {
  static_assert(sizeof(Chunk) == CHUNK_BYTES);
}

ChunkPool::ChunkPool(ChunkBudget& budget) : budget_(budget) {}

ChunkPool::~ChunkPool() {
  assert(in_use_ == 0 && "a queue outlived its chunk pool");
  while (free_ != nullptr) {
    Chunk* next = free_->next;
    delete free_;
    free_ = next;
  }
}

ChunkPool::Chunk* ChunkPool::acquire() noexcept {
  // The budget comes first, then the pool's own free list, the shared spares and last the heap.
  // `allocated_` counts what this pool holds, in use or kept, so reusing a kept chunk leaves it
  // alone.
  if (!budget_.take()) return nullptr;
  Chunk* chunk = free_;
  if (chunk != nullptr) {
    free_ = chunk->next;
    --kept_;
  } else if ((chunk = static_cast<Chunk*>(budget_.take_spare())) != nullptr) {
    ++allocated_;
  } else {
    chunk = new (std::nothrow) Chunk;
    if (chunk == nullptr) {
      budget_.give_back();
      return nullptr;
    }
    ++allocated_;
  }
  ++in_use_;
  return chunk;
}

void ChunkPool::release(Chunk* chunk) noexcept {
  --in_use_;
  // The budget counts chunks in use only: one kept here or among the spares still occupies memory
  // but no longer counts.
  budget_.give_back();
  if (kept_ == KEEP_CHUNKS) {
    // For any loop's pool, before it allocates.
    --allocated_;
    budget_.keep_spare(chunk);
    return;
  }
  chunk->next = free_;
  free_ = chunk;
  ++kept_;
}

FrameQueue::FrameQueue(ChunkPool& pool, std::size_t max_bytes)
    : pool_(pool), max_bytes_(max_bytes) {}

FrameQueue::~FrameQueue() {
  while (head_ != nullptr) {
    Chunk* next = head_->next;
    pool_.release(head_);
    head_ = next;
  }
}

bool FrameQueue::push(std::span<const std::uint8_t> frame, Stamp received,
                      FrameTag tag) {
  const std::span<std::uint8_t> room = emplace(frame.size(), received, tag);
  if (room.empty()) return false;
  std::memcpy(room.data(), frame.data(), frame.size());
  return true;
}

// The frame is counted as queued before its bytes exist: the caller must fill the whole returned
// span before anything reads it. An empty span means refusal, with the queue unchanged.
std::span<std::uint8_t> FrameQueue::emplace(std::size_t size, Stamp received,
                                            FrameTag tag) {
  if (size == 0 || size > MAX_FRAME_IN_QUEUE) return {};
  // `bytes_` never exceeds `max_bytes_`, so this subtraction cannot wrap, whereas adding `size` to
  // `bytes_` could.
  if (size > max_bytes_ - bytes_) return {};
  const std::size_t record = PREFIX_BYTES + size;
  if (tail_ == nullptr || DATA_BYTES - tail_->end < record) {
    // A frame never spans chunks: it starts the next one.
    Chunk* chunk = pool_.acquire();
    if (chunk == nullptr) return {};
    chunk->next = nullptr;
    chunk->end = 0;
    if (tail_ == nullptr) {
      head_ = chunk;
      read_ = 0;
    } else {
      tail_->next = chunk;
    }
    tail_ = chunk;
    ++chunks_;
  }
  std::uint8_t* at = tail_->data + tail_->end;
  const auto length = static_cast<std::uint16_t>(size);
  const Stamp::rep ticks = received.time_since_epoch().count();
  std::memcpy(at, &length, LENGTH_BYTES);
  std::memcpy(at + LENGTH_BYTES, &ticks, STAMP_BYTES);
  std::memcpy(at + LENGTH_BYTES + STAMP_BYTES, &tag, TAG_BYTES);
  tail_->end += record;
  ++frames_;
  bytes_ += size;
  return {at + PREFIX_BYTES, size};
}

// The spans point into the chunks and hold only until their frames are consumed or dropped. The
// first leaves out what `consume` already took of the front frame.
std::size_t FrameQueue::gather(
    std::span<std::span<const std::uint8_t>> out) const {
  const std::size_t count = std::min(out.size(), frames_);
  const Chunk* chunk = head_;
  std::size_t at = read_;
  std::size_t skip = front_consumed_;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = length_at(chunk->data + at);
    out[i] = std::span<const std::uint8_t>(
        chunk->data + at + PREFIX_BYTES + skip, length - skip);
    skip = 0;
    at += PREFIX_BYTES + length;
    if (at == chunk->end) {
      chunk = chunk->next;
      at = 0;
    }
  }
  return count;
}

// Counts frame bytes without prefixes, and may stop inside a frame. With frames of 10 and 20
// bytes, consume(15) removes the first and sets `front_consumed_` to 5, so `gather` then shows the
// last 15 bytes of the second.
void FrameQueue::consume(std::size_t bytes) {
  assert(bytes <= bytes_);
  bytes = std::min(bytes, bytes_);
  bytes_ -= bytes;
  while (bytes > 0) {
    const std::size_t length = length_at(head_->data + read_);
    const std::size_t rest = length - front_consumed_;
    if (bytes < rest) {
      front_consumed_ += bytes;
      return;
    }
    bytes -= rest;
    front_consumed_ = 0;
    read_ += PREFIX_BYTES + length;
    --frames_;
    release_consumed_head();
  }
}

void FrameQueue::release_consumed_head() {
  if (read_ != head_->end) return;
  // Every frame in it is gone: back to the pool at once.
  Chunk* next = head_->next;
  pool_.release(head_);
  head_ = next;
  read_ = 0;
  --chunks_;
  // The last chunk is gone, so `tail_` must not keep pointing at it; null makes the next `emplace`
  // acquire a new one.
  if (head_ == nullptr) tail_ = nullptr;
}

Stamp FrameQueue::front_stamp() const {
  assert(!empty());
  return stamp_at(head_->data + read_);
}

FrameTag FrameQueue::front_tag() const {
  assert(!empty());
  return tag_at(head_->data + read_);
}

void FrameQueue::drop_front() {
  // A partly consumed front must not be dropped: `consume` has already taken those bytes off
  // `bytes_`, and subtracting the whole length would count them twice.
  assert(!empty() && front_consumed_ == 0);
  const std::size_t length = length_at(head_->data + read_);
  bytes_ -= length;
  read_ += PREFIX_BYTES + length;
  --frames_;
  release_consumed_head();
}

}  // namespace velmora_wsbridge::ws
