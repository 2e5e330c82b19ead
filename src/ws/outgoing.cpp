#include "ws/outgoing.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <memory>

namespace velmora_wsbridge::ws {

Outgoing::Outgoing(ChunkPool& pool, std::size_t max_bytes)
    : queue_(pool, max_bytes) {}

bool Outgoing::push_control(const ControlFrame& frame) {
  if (close_written_) return false;
  if (frame.kind == ControlKind::pong) {
    for (Control& waiting : controls_) {
      if (waiting.sent == 0 && waiting.frame.kind == ControlKind::pong) {
        waiting.frame = frame;
        return true;
      }
    }
  }
  if (controls_.size() == MAX_CONTROLS) return false;
  controls_.push_back(Control{frame, 0});
  return true;
}

void Outgoing::push_close(const ControlFrame& frame, bool answering) {
  if (close_ != nullptr || close_written_) return;
  answering_close_ = answering;
  close_ = std::make_unique<Control>(Control{frame, 0});
}

namespace {

Outgoing::Waited waited_at(Stamp stamp, Stamp now) {
  if (stamp == NEVER_LATE) return std::nullopt;
  return std::max(now - stamp, Stamp::duration::zero());
}

}  // namespace

std::size_t Outgoing::drop_late(Stamp now, void* context,
                                const Budget& budget) {
  if (budget.max_delay.count() <= 0 || close_written_) return 0;
  const Stamp cutoff = now - budget.max_delay;
  std::size_t dropped = 0;
  // The oldest first; a frame without a stamp stops the sweep (it is never
  // late), which the hello's answer at the very front alone can do.
  while (!queue_.empty()) {
    const Stamp stamp = queue_.front_stamp();
    if (stamp == NEVER_LATE || stamp >= cutoff) break;
    (void)drop_oldest(now, context, budget.on_late);
    ++dropped;
  }
  return dropped;
}

bool Outgoing::drop_oldest(Stamp now, void* context, OnData on_late) {
  if (queue_.empty() || close_written_) return false;
  const Stamp stamp = queue_.front_stamp();
  if (on_late != nullptr) {
    on_late(context, queue_.front_tag(), waited_at(stamp, now));
  }
  queue_.drop_front();
  return true;
}

Outgoing::Flushed Outgoing::flush(Transport& transport, int fd, OnData on_data,
                                  void* context, const Budget& budget) {
  // One reading of the clock serves the whole flush.
  const Stamp now = queue_.empty() ? Stamp{} : std::chrono::steady_clock::now();
  const bool late_drops = budget.max_delay.count() > 0;
  while (!close_written_) {
    // Late frames go before anything newer is written.
    if (late_drops && !answering_close_) drop_late(now, context, budget);
    std::array<std::span<const std::uint8_t>, MAX_GATHER> frames;
    // An answer to a close drops the data not begun.
    std::size_t data = answering_close_ ? 0 : queue_.gather(frames);
    for (std::size_t i = 0, bytes = 0; backed_up_ && i < data; ++i) {
      bytes += frames[i].size();
      if (i > 0 && bytes > MAX_WRITE_BYTES) data = i;
    }
    const bool with_close =
        close_ && (answering_close_ || data == queue_.frames());
    // The frame begun, the controls, the data frames, the close.
    std::array<iovec, 1 + MAX_CONTROLS + MAX_GATHER + 1> iov{};
    std::size_t count = 0;
    std::size_t total = 0;
    const auto add = [&](std::span<const std::uint8_t> bytes) {
      iov[count].iov_base = const_cast<std::uint8_t*>(bytes.data());
      iov[count].iov_len = bytes.size();
      total += bytes.size();
      ++count;
    };
    if (begun_) {
      add(std::span<const std::uint8_t>(begun_->bytes).subspan(begun_->sent));
    }
    for (const Control& control : controls_) {
      add(std::span<const std::uint8_t>(control.frame.bytes())
              .subspan(control.sent));
    }
    for (std::size_t i = 0; i < data; ++i) add(frames[i]);
    if (with_close) {
      add(std::span<const std::uint8_t>(close_->frame.bytes())
              .subspan(close_->sent));
    }
    if (count == 0) {
      // Everything is taken; what the transport holds back goes after it.
      if (!transport.write_pending()) break;
      const IoResult put = transport.write(fd, {});
      if (put.error && !would_block(put.error)) {
        return {.blocked = false, .error = put.error};
      }
      if (transport.write_pending()) return {.blocked = true, .error = {}};
      break;
    }

    const IoResult put =
        transport.write(fd, std::span<const iovec>(iov.data(), count));
    if (put.error) {
      if (!would_block(put.error)) return {.blocked = false, .error = put.error};
      backed_up_ = true;
      return {.blocked = true, .error = {}};
    }

    // Take what went out off the front, in the order it was gathered.
    std::size_t left = put.bytes;
    if (begun_) {
      const std::size_t n = std::min(left, begun_->bytes.size() - begun_->sent);
      left -= n;
      begun_->sent += n;
      if (begun_->sent == begun_->bytes.size()) {
        on_data(context, begun_->tag, begun_->waited);
        begun_.reset();
      }
    }
    while (left > 0 && !controls_.empty() && !begun_) {
      Control& control = controls_.front();
      const std::size_t rest = control.frame.size - control.sent;
      if (left < rest) {
        control.sent += left;
        left = 0;
        break;
      }
      left -= rest;
      controls_.erase(controls_.begin());
    }
    for (std::size_t i = 0; left > 0 && i < data; ++i) {
      const std::span<const std::uint8_t> frame = frames[i];
      const Waited waited = waited_at(queue_.front_stamp(), now);
      const FrameTag tag = queue_.front_tag();
      if (left >= frame.size()) {
        left -= frame.size();
        on_data(context, tag, waited);
      } else {
        // Cut: the rest is kept apart, so that the frames behind it can
        // still be dropped while it waits to be finished.
        begun_ = std::make_unique<Begun>(
            Begun{std::vector<std::uint8_t>(frame.begin(), frame.end()), left,
                  waited, tag});
        left = 0;
      }
      queue_.drop_front();
    }
    if (with_close && left > 0) {
      close_->sent += left;
      if (close_->sent == close_->frame.size) {
        close_.reset();
        close_written_ = true;
      }
    }
    if (put.bytes < total) {
      backed_up_ = true;
      return {.blocked = true, .error = {}};
    }
  }
  // Everything queued went out: the connection keeps up again.
  backed_up_ = false;
  // The close is taken; what the transport holds back of it (a TLS record
  // the socket took only part of) must still go out.
  if (close_written_ && transport.write_pending()) {
    const IoResult put = transport.write(fd, {});
    if (put.error && !would_block(put.error)) {
      return {.blocked = false, .error = put.error};
    }
    if (transport.write_pending()) return {.blocked = true, .error = {}};
  }
  if (controls_.empty()) controls_.shrink_to_fit();
  return {};
}

}  // namespace velmora_wsbridge::ws
