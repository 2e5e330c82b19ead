// A transport that fails one call of its choosing, for the fail-the-n-th
// loops: each run arms it to fail the n-th read or write (counted together,
// from 1) with one kind of failure, and runs until a run ends before its
// n-th call. Thread-safe: armed from the test, called on the program's
// loops.
//
// Kinds: would_block, short_io (a read or write of one byte) and
// interrupted (EINTR) must cost the program nothing; reset, broken_pipe
// and eof end the connection the n-th call was made on, that call and
// every later one on its socket. With `one_byte_reads`, every read takes
// at most one byte, so that eof lands on every byte of the stream in turn.
#pragma once

#include "ws/transport.hpp"

#include <cstddef>
#include <mutex>
#include <string_view>

namespace velmora_test {

enum class Fault { would_block, short_io, interrupted, reset, broken_pipe, eof };

[[nodiscard]] std::string_view fault_name(Fault fault);
// The fault ends the connection (the run may fail, cleanly).
[[nodiscard]] bool fault_is_fatal(Fault fault);

class FaultyTransport final : public velmora_wsbridge::ws::Transport {
 public:
  void arm(std::size_t n, Fault fault, bool one_byte_reads = false);
  // Whether the armed call came (the fault was made).
  [[nodiscard]] bool fired();
  [[nodiscard]] std::size_t calls();

 protected:
  velmora_wsbridge::ws::IoResult read_once(
      int fd, std::span<std::uint8_t> into) override;
  velmora_wsbridge::ws::IoResult write_once(
      int fd, std::span<const iovec> from) override;

 private:
  // The fault for this call, if any; counts it.
  [[nodiscard]] bool take(int fd, Fault& fault);

  std::mutex mutex_;
  std::size_t n_ = 0;
  Fault fault_ = Fault::would_block;
  bool one_byte_reads_ = false;
  std::size_t calls_ = 0;
  bool fired_ = false;
  int dead_fd_ = -1;  // the socket a fatal fault ended
};

}  // namespace velmora_test
