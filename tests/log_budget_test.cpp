// The log budget for lines strangers can cause: a burst, a steady rate, and
// the count of lines left out that the next admitted line reports.
#include "server/log_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora_wsbridge::server {
namespace {

using namespace std::chrono_literals;

constexpr int SUPPRESSED = -1;

struct Step {
  std::chrono::milliseconds at;
  int admitted;  // lines suppressed before this one, or SUPPRESSED
};

TEST(LogBudget, AdmitsABurstThenTheRateAndCountsWhatItLeavesOut) {
  const struct {
    std::string name;
    double rate;
    std::size_t burst;
    std::vector<Step> steps;
  } cases[] = {
      {"burst, then one a second",
       1.0,
       3,
       {{0ms, 0},
        {0ms, 0},
        {0ms, 0},
        {0ms, SUPPRESSED},
        {500ms, SUPPRESSED},
        {999ms, SUPPRESSED},
        {1001ms, 3},
        {1500ms, SUPPRESSED},
        {2002ms, 1},
        {3003ms, 0}}},
      {"the bucket never holds more than the burst",
       10.0,
       2,
       {{0ms, 0}, {0ms, 0}, {60s, 0}, {60s, 0}, {60s, SUPPRESSED}}},
      {"a slow rate",
       0.5,
       1,
       {{0ms, 0}, {1s, SUPPRESSED}, {1999ms, SUPPRESSED}, {2001ms, 2}}},
      // An earlier time refills nothing, and the later one refills from the
      // latest time seen.
      {"time going back",
       1.0,
       1,
       {{5s, 0}, {0s, SUPPRESSED}, {5500ms, SUPPRESSED}, {6001ms, 2}}},
      {"no burst", 1000.0, 0, {{0s, SUPPRESSED}, {10s, SUPPRESSED}}},
  };
  const auto start = std::chrono::steady_clock::time_point() + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogBudget budget(c.rate, c.burst);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const auto got = budget.admit(start + step.at);
      const int admitted = got ? static_cast<int>(*got) : SUPPRESSED;
      EXPECT_EQ(admitted, step.admitted)
          << "step " << i << " at " << step.at.count() << " ms";
    }
  }
}

TEST(LogBudget, AFloodCostsTheRate) {
  // 10,000 lines a second for ten seconds against 5 a second and a burst of
  // 10: the burst and one line per 200 ms get through, and the admitted
  // lines' counts add up to everything else.
  LogBudget budget(5.0, 10);
  const auto start = std::chrono::steady_clock::time_point();
  std::uint64_t admitted = 0;
  std::uint64_t reported = 0;
  const int lines = 100000;
  for (int i = 0; i < lines; ++i) {
    if (const auto got = budget.admit(start + i * 100us)) {
      ++admitted;
      reported += *got;
    }
  }
  EXPECT_GE(admitted, 59u);
  EXPECT_LE(admitted, 60u);
  // The lines suppressed after the last admitted one are not reported yet.
  EXPECT_GT(reported, static_cast<std::uint64_t>(lines) - admitted - 2000);
  EXPECT_LE(reported, static_cast<std::uint64_t>(lines) - admitted);
}

}  // namespace
}  // namespace velmora_wsbridge::server
