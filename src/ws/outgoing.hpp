// What one side of a WebSocket connection has yet to write, in the order it
// must go, and the gathered write that sends it.
//
// Order: the data frame begun (a frame is never cut; a write that cuts one
// takes it out of the queue, whole, until it is finished), then the control
// frames (the first maybe begun), then the data frames not yet begun, then
// our close once nothing is queued before it. A close that answers the
// peer's goes at once instead: the data not yet begun is dropped, since the
// peer reads no more. A pong not yet begun is brought up to date instead of
// joined by another (RFC 6455 §5.5.3 allows answering only the latest
// ping), so a peer that pings without reading cannot make the queue grow.
// Data frames are copied in whole (FrameQueue, bounded by its own bound and
// its pool), control frames and the close are held apart, ahead of them.
//
// Delay budget: with a max delay set, a data frame whose datagram was
// received longer ago than that is dropped before it is begun, oldest first,
// before anything newer is written (flush, drop_late): a frame begun is
// finished, control frames and frames without a stamp are never dropped.
//
// flush writes what the socket takes, in rounds of one gathered write
// through the connection's transport (at most MAX_GATHER data frames each),
// never waiting: it ends when all is written, when the socket took less than
// was there (blocked: wait for it to take more, then flush again), or at an
// error.
// `on_data` is called with the tag of each data frame written whole, in
// order, and how long its datagram waited until it began to go out (none
// for a frame without a stamp); the budget's `on_late` with the tag of each
// frame dropped late, and its wait.
#pragma once

#include "ws/frame_queue.hpp"
#include "ws/framing.hpp"
#include "ws/transport.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora_wsbridge::ws {

class Outgoing {
 public:
  // Data frames per gathered write, besides the control frames; and, once
  // a write came back short (the connection is backed up) until the queue
  // is empty again, their bytes per write (but at least one frame): what
  // the kernel may take beyond its low-water mark of unsent bytes (see
  // ws/stream.hpp). A connection that keeps up writes whole batches.
  static constexpr std::size_t MAX_GATHER = 64;
  static constexpr std::size_t MAX_WRITE_BYTES = 4 * 1024;
  // Control frames waiting at once: a ping, a pong begun and the one that
  // answers the latest ping are all a connection ever has.
  static constexpr std::size_t MAX_CONTROLS = 3;

  // How long a frame's datagram waited: none for a frame without a stamp.
  using Waited = std::optional<std::chrono::nanoseconds>;
  using OnData = void (*)(void* context, FrameTag tag, Waited waited);

  Outgoing(ChunkPool& pool, std::size_t max_bytes);

  // The delay budget, given with each call (the connection's owner keeps
  // it, so that an idle connection pays nothing for it): zero for none.
  struct Budget {
    std::chrono::nanoseconds max_delay{0};
    OnData on_late = nullptr;
  };

  // A data frame, whole, its datagram received at `received`; false,
  // queueing nothing, when there is no room.
  [[nodiscard]] bool push(std::span<const std::uint8_t> frame,
                          Stamp received = NEVER_LATE, FrameTag tag = {}) {
    return queue_.push(frame, received, tag);
  }
  // Room for a data frame of `size` bytes, written there by the caller at
  // once (FrameQueue::emplace); empty when there is none.
  [[nodiscard]] std::span<std::uint8_t> emplace(std::size_t size,
                                                Stamp received, FrameTag tag) {
    return queue_.emplace(size, received, tag);
  }
  // Drops the frames not begun at the front whose datagrams have waited
  // longer than the budget at `now`; gives how many.
  std::size_t drop_late(Stamp now, void* context, const Budget& budget);
  // Drops the oldest data frame not begun, reporting it as on_late; false
  // when there is none such.
  bool drop_oldest(Stamp now, void* context, OnData on_late);
  // False, queueing nothing, when MAX_CONTROLS wait already or our close
  // is out (nothing follows it).
  bool push_control(const ControlFrame& frame);
  // Our close (once): after what is queued, or at once when `answering`.
  void push_close(const ControlFrame& frame, bool answering);

  struct Flushed {
    bool blocked = false;  // the socket took less than was there
    boost::system::error_code error;
  };
  [[nodiscard]] Flushed flush(Transport& transport, int fd, OnData on_data,
                              void* context, const Budget& budget);
  // Without a delay budget.
  [[nodiscard]] Flushed flush(Transport& transport, int fd, OnData on_data,
                              void* context) {
    return flush(transport, fd, on_data, context, Budget{});
  }

  // Something waits to be written: nothing does once our close is out.
  [[nodiscard]] bool pending() const {
    return !close_written_ && (!queue_.empty() || begun_ != nullptr ||
                               !controls_.empty() || close_ != nullptr);
  }
  [[nodiscard]] bool data_pending() const {
    return !close_written_ && (!queue_.empty() || begun_ != nullptr);
  }
  [[nodiscard]] std::size_t controls_waiting() const {
    return controls_.size();
  }
  [[nodiscard]] bool close_queued() const { return close_ != nullptr; }
  [[nodiscard]] bool close_written() const { return close_written_; }

 private:
  struct Control {
    ControlFrame frame;
    std::size_t sent = 0;
  };

  // A data frame a write cut short, taken out of the queue whole (so that
  // the queue's front can still be dropped), until the rest is written.
  // (Held by pointer: an idle connection pays 8 bytes for it.)
  struct Begun {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    Waited waited;  // until it began to go out
    FrameTag tag;
  };

  FrameQueue queue_;
  std::unique_ptr<Begun> begun_;
  std::vector<Control> controls_;
  std::unique_ptr<Control> close_;  // ours, until written
  bool answering_close_ = false;
  bool close_written_ = false;
  bool backed_up_ = false;  // writes are held to MAX_WRITE_BYTES
};

}  // namespace velmora_wsbridge::ws
