// A budget for log lines that strangers can cause (refused connections,
// broken requests): a token bucket, so that a flood of them costs a few
// lines a second, not the disk.
//
// The bucket starts full with `burst` lines and refills at
// `lines_per_second`, never beyond `burst`. admit takes one line out of it:
// nothing when the bucket is empty (the line is suppressed and counted),
// else how many lines were suppressed since the last admitted one, so that
// the caller can append "; N similar lines suppressed". Pure: the caller
// gives the time; a time earlier than one seen before refills nothing. A
// burst of 0 admits nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora_wsbridge::server {

class LogBudget {
 public:
  LogBudget(double lines_per_second, std::size_t burst);

  [[nodiscard]] std::optional<std::uint64_t> admit(
      std::chrono::steady_clock::time_point now);

 private:
  double rate_;
  double burst_;
  double tokens_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace velmora_wsbridge::server
