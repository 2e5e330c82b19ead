// The relay frames waiting to go to one shim: a byte ring of fixed size,
// allocated once, that never grows and allocates nothing per frame. Its
// memory is left unwritten until frames use it, so an idle queue costs
// address space, not resident memory.
//
// Frames are kept whole and contiguous, each behind a 2-byte length, in
// arrival order. A frame that does not fit in the free space is refused, so
// the ring's capacity bounds the bytes held (frames and their lengths
// together): a shim that reads slowly or not at all costs that much memory
// and no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace velmora_wsbridge::server {

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity);

  // Copies `frame` (at most 65535 bytes) in as the newest frame; false,
  // changing nothing, when it does not fit.
  [[nodiscard]] bool push(std::span<const std::uint8_t> frame);

  // The oldest frame; stays where it is until `pop`, whatever is pushed.
  [[nodiscard]] std::span<const std::uint8_t> front() const;
  void pop();

  [[nodiscard]] bool empty() const { return frames_ == 0; }
  [[nodiscard]] std::size_t frames() const { return frames_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t LENGTH_BYTES = 2;

  // Where a record of `size` bytes would go, or capacity() when nowhere.
  [[nodiscard]] std::size_t place(std::size_t size) const;

  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> storage_;
  // Records lie in [head_, end_), and, once the ring has wrapped, also in
  // [0, wrapped_end_), in front of head_.
  std::size_t head_ = 0;
  std::size_t end_ = 0;
  std::size_t wrapped_end_ = 0;
  bool wrapped_ = false;
  std::size_t frames_ = 0;
};

}  // namespace velmora_wsbridge::server
