#include "server/frame_queue.hpp"

#include <algorithm>

namespace velmora_wsbridge::server {

FrameQueue::FrameQueue(std::size_t capacity)
    : capacity_(capacity),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}

std::size_t FrameQueue::place(std::size_t size) const {
  if (wrapped_) {
    return head_ - wrapped_end_ >= size ? wrapped_end_ : capacity();
  }
  if (capacity() - end_ >= size) return end_;
  // Not enough room after the records: start again in front of them.
  if (head_ >= size) return 0;
  return capacity();
}

bool FrameQueue::push(std::span<const std::uint8_t> frame) {
  if (frame.size() > 0xFFFF) return false;
  const std::size_t size = LENGTH_BYTES + frame.size();
  const std::size_t at = place(size);
  if (at == capacity()) return false;
  storage_[at] = static_cast<std::uint8_t>(frame.size() >> 8);
  storage_[at + 1] = static_cast<std::uint8_t>(frame.size() & 0xFF);
  std::copy(frame.begin(), frame.end(), storage_.get() + at + LENGTH_BYTES);
  if (wrapped_ || (at == 0 && frames_ > 0)) {
    wrapped_ = true;
    wrapped_end_ = at + size;
  } else {
    end_ = at + size;
  }
  ++frames_;
  return true;
}

std::span<const std::uint8_t> FrameQueue::front() const {
  if (frames_ == 0) return {};
  const std::size_t size =
      (std::size_t{storage_[head_]} << 8) | storage_[head_ + 1];
  return std::span<const std::uint8_t>(storage_.get() + head_ + LENGTH_BYTES,
                                       size);
}

void FrameQueue::pop() {
  if (frames_ == 0) return;
  head_ += LENGTH_BYTES + front().size();
  --frames_;
  if (head_ != end_) return;
  // The records after head_ are used up: those in front of it, if any, are
  // now the only ones.
  head_ = 0;
  end_ = wrapped_ ? wrapped_end_ : 0;
  wrapped_end_ = 0;
  wrapped_ = false;
}

}  // namespace velmora_wsbridge::server
