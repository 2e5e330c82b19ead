// Counters that event loops keep without locks, summed when a scrape reads
// them.
//
// Each `Counter`, `Gauge` and `Histogram` has one writer: the event loop
// that owns it changes it with a relaxed load and a relaxed store (plain
// moves, no locked instruction), and any thread reads it with a relaxed
// load. A reader sees each value whole, never torn; values read one after
// another may come from slightly different moments.
//
// `PerLoop<T>` holds one T per event loop, each on cache lines of its own,
// so that loops never write to a line another loop writes to. T is a plain
// struct of such counters; `total` sums one of them over every loop:
//
//   struct LoopCounters {
//     metrics::Counter sessions_opened;
//     metrics::Gauge sessions_open;
//     std::array<metrics::Counter, 3> refused;  // by code
//     metrics::Histogram<HELLO_SECONDS> hello_seconds;
//   };
//   metrics::PerLoop<LoopCounters> counters(loops);
//   counters[loop].sessions_opened.add();          // on that loop only
//   std::uint64_t opened = counters.total(&LoopCounters::sessions_opened);
//   auto forbidden = counters.total([](const LoopCounters& c) -> auto& {
//     return c.refused[0];
//   });
//
// A gauge's copies may each go below zero as long as their sum does not:
// a session counted in on one loop may be counted out on another, each by
// that loop.
#pragma once

#include "metrics/exposition.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

namespace velmora_wsbridge::metrics {

// A count that only grows.
class Counter {
 public:
  using Total = std::uint64_t;

  // By the owning loop only.
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n,
                 std::memory_order_relaxed);
  }

  [[nodiscard]] std::uint64_t load() const {
    return value_.load(std::memory_order_relaxed);
  }
  void add_to(Total& total) const { total += load(); }

 private:
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down.
class Gauge {
 public:
  using Total = std::int64_t;

  // By the owning loop only.
  void add(std::int64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n,
                 std::memory_order_relaxed);
  }
  void sub(std::int64_t n = 1) { add(-n); }
  void set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }

  [[nodiscard]] std::int64_t load() const {
    return value_.load(std::memory_order_relaxed);
  }
  void add_to(Total& total) const { total += load(); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Whether `bounds` can be a histogram's upper bounds: finite, strictly
// increasing, at least one.
template <std::size_t N>
[[nodiscard]] constexpr bool valid_bounds(const std::array<double, N>& bounds) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < N; ++i) {
    const double b = bounds[i];
    if (!(b > -inf && b < inf)) return false;  // NaN fails both
    if (i > 0 && !(bounds[i - 1] < b)) return false;
  }
  return N > 0;
}

// A histogram's counts summed over loops, ready for the writer.
template <const auto& Bounds>
struct HistogramTotals {
  static constexpr std::size_t BUCKETS = Bounds.size() + 1;

  std::array<std::uint64_t, BUCKETS> counts{};
  double sum = 0;

  [[nodiscard]] std::uint64_t count() const {
    std::uint64_t n = 0;
    for (const std::uint64_t c : counts) n += c;
    return n;
  }
  [[nodiscard]] HistogramView view() const {
    return {.bounds = std::span<const double>(Bounds),
            .counts = std::span<const std::uint64_t>(counts),
            .sum = sum};
  }
};

// Values (durations in seconds, say) counted in fixed buckets whose upper
// bounds are the constant array `Bounds` (a std::array<double, N>, checked
// when compiled); a value over every bound counts in the last bucket, a
// NaN too. The count is the sum of the buckets, so a reader's "+Inf" bucket
// always equals its count.
template <const auto& Bounds>
class Histogram {
 public:
  static_assert(valid_bounds(Bounds),
                "histogram bounds must be finite and strictly increasing");
  using Total = HistogramTotals<Bounds>;
  static constexpr std::size_t BUCKETS = Total::BUCKETS;

  // By the owning loop only.
  void observe(double value) {
    std::size_t i = 0;
    while (i < Bounds.size() && !(value <= Bounds[i])) ++i;
    buckets_[i].store(buckets_[i].load(std::memory_order_relaxed) + 1,
                      std::memory_order_relaxed);
    sum_.store(sum_.load(std::memory_order_relaxed) + value,
               std::memory_order_relaxed);
  }
  template <class Rep, class Period>
  void observe(std::chrono::duration<Rep, Period> d) {
    observe(std::chrono::duration<double>(d).count());
  }

  void add_to(Total& total) const {
    for (std::size_t i = 0; i < BUCKETS; ++i) {
      total.counts[i] += buckets_[i].load(std::memory_order_relaxed);
    }
    total.sum += sum_.load(std::memory_order_relaxed);
  }

 private:
  static_assert(std::atomic<double>::is_always_lock_free);
  std::array<std::atomic<std::uint64_t>, BUCKETS> buckets_{};
  std::atomic<double> sum_{0};
};

// One T per event loop, each on cache lines of its own (two lines: x86
// fetches lines in pairs), made once and never moved.
template <class T>
class PerLoop {
 public:
  explicit PerLoop(std::size_t loops)
      : slots_(std::make_unique<Slot[]>(loops)), size_(loops) {}

  // Loop `loop`'s own T: only that loop writes to it.
  [[nodiscard]] T& operator[](std::size_t loop) { return slots_[loop].value; }
  [[nodiscard]] const T& operator[](std::size_t loop) const {
    return slots_[loop].value;
  }
  [[nodiscard]] std::size_t size() const { return size_; }

  // The sum over every loop of the Counter, Gauge or Histogram that `field`
  // (a member pointer, or a function from a const T& to a reference) picks.
  template <class Field>
  [[nodiscard]] auto total(Field&& field) const {
    using Metric = std::remove_cvref_t<std::invoke_result_t<Field&, const T&>>;
    typename Metric::Total sum{};
    for (std::size_t i = 0; i < size_; ++i) {
      std::invoke(field, slots_[i].value).add_to(sum);
    }
    return sum;
  }

 private:
  struct alignas(128) Slot {
    T value;
  };

  std::unique_ptr<Slot[]> slots_;
  std::size_t size_;
};

}  // namespace velmora_wsbridge::metrics
