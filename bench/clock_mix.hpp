// What the load tools share: the monotonic clock in nanoseconds (send times
// ride in the datagrams), and the mixer that turns a session and sequence
// number into unrelated offsets and sizes for the fill bytes.
#pragma once

#include <time.h>

#include <cstdint>

inline std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// splitmix64's finaliser: neighbouring inputs get unrelated outputs.
inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}
