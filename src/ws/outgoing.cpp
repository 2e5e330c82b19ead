#include "ws/outgoing.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>

namespace velmora_wsbridge::ws {

namespace {

// The first byte of a pong frame: FIN and its opcode.
constexpr std::uint8_t PONG_FINAL = 0x8A;

}  // namespace

Outgoing::Outgoing(ChunkPool& pool, std::size_t max_bytes)
    : queue_(pool, max_bytes) {}

bool Outgoing::push_control(const ControlFrame& frame) {
  if (close_written_) return false;
  const bool pong = frame.size > 0 && frame.storage[0] == PONG_FINAL;
  if (pong) {
    for (Control& waiting : controls_) {
      if (waiting.sent == 0 && waiting.frame.size > 0 &&
          waiting.frame.storage[0] == PONG_FINAL) {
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

Outgoing::Flushed Outgoing::flush(Transport& transport, int fd, OnData on_data,
                                  void* context) {
  while (!close_written_) {
    std::array<std::span<const std::uint8_t>, MAX_GATHER> frames;
    std::size_t data = queue_.gather(frames);
    if (answering_close_) {
      data = data_begun_ ? std::min<std::size_t>(data, 1) : 0;
    }
    const bool with_close =
        close_ && (answering_close_ || data == queue_.frames());
    // The data frames (the one begun among them), the controls, the close.
    std::array<iovec, MAX_GATHER + MAX_CONTROLS + 1> iov{};
    std::size_t count = 0;
    std::size_t total = 0;
    const auto add = [&](std::span<const std::uint8_t> bytes) {
      iov[count].iov_base = const_cast<std::uint8_t*>(bytes.data());
      iov[count].iov_len = bytes.size();
      total += bytes.size();
      ++count;
    };
    std::size_t next_data = 0;
    if (data_begun_ && data > 0) add(frames[next_data++]);
    for (const Control& control : controls_) {
      add(std::span<const std::uint8_t>(control.frame.bytes())
              .subspan(control.sent));
    }
    for (std::size_t i = next_data; i < data; ++i) add(frames[i]);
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
      if (would_block(put.error)) return {.blocked = true, .error = {}};
      return {.blocked = false, .error = put.error};
    }

    // Take what went out off the front, in the order it was gathered.
    std::size_t left = put.bytes;
    const auto take_data = [&](std::span<const std::uint8_t> rest) {
      const std::size_t n = std::min(left, rest.size());
      left -= n;
      data_begun_ = n < rest.size();
      if (!data_begun_) {
        // The whole frame, while its chunk is still the queue's: a frame
        // begun in an earlier write has its first bytes right in front.
        const std::size_t done = queue_.front_consumed();
        on_data(context, std::span<const std::uint8_t>(rest.data() - done,
                                                       rest.size() + done));
      }
      queue_.consume(n);
    };
    std::size_t i = 0;
    if (data_begun_ && data > 0) take_data(frames[i++]);
    while (left > 0 && !controls_.empty() && !data_begun_) {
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
    for (; left > 0 && i < data; ++i) take_data(frames[i]);
    if (with_close && left > 0) {
      close_->sent += left;
      if (close_->sent == close_->frame.size) {
        close_.reset();
        close_written_ = true;
      }
    }
    if (put.bytes < total) {
      return {.blocked = true, .error = {}};
    }
  }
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
