/*
 * Tokens are credited lazily, from the time elapsed between calls, so no timer is needed.
 */
#include "server/log_budget.hpp"

#include <algorithm>
#include <utility>

namespace velmora_wsbridge::server {

LogBudget::LogBudget(double lines_per_second, std::size_t burst)
    : rate_(lines_per_second),
      burst_(static_cast<double>(burst)),
      tokens_(burst_) {}

std::optional<std::uint64_t> LogBudget::admit(
    std::chrono::steady_clock::time_point now) {
  if (last_ && now > *last_) {
    const std::chrono::duration<double> elapsed = now - *last_;
    // Fractions are kept: at 2 lines per second, 0.25 s adds 0.5.
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
  }
  // Moving this back would credit the same interval twice.
  if (!last_ || now > *last_) last_ = now;
  if (tokens_ < 1.0) {
    ++suppressed_;
    return std::nullopt;
  }
  tokens_ -= 1.0;
  return std::exchange(suppressed_, 0);
}

}  // namespace velmora_wsbridge::server
