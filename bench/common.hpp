// What the load tools share: the monotonic clock in nanoseconds (send times
// ride in the datagrams), the mixer that turns a session and sequence number
// into unrelated offsets and sizes for the fill bytes, unaligned reads and
// writes of the datagrams' fields, and what /proc tells of a process.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// The fill bytes: a fixed pseudo-random pool of twice the largest datagram;
// a datagram carries the slice at an offset chosen by its key.
class FillPattern {
 public:
  FillPattern(std::uint64_t seed, std::size_t max_datagram)
      : max_(max_datagram), pool_(2 * max_datagram) {
    for (auto& b : pool_) {
      seed = mix(seed);
      b = static_cast<unsigned char>(seed);
    }
  }
  [[nodiscard]] const unsigned char* at(std::uint64_t key) const {
    return pool_.data() + mix(key) % max_;
  }

 private:
  std::size_t max_;
  std::vector<unsigned char> pool_;
};

template <class T>
void put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T>
T get(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// utime + stime of every thread of `pid` ("self" for this process), in
// clock ticks; 0 when the process is gone.
inline std::uint64_t cpu_ticks(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold blanks and parentheses: fields count from
  // the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  if (!(rest >> utime >> stime)) return 0;
  return utime + stime;
}

// A line of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), or -1 when the
// process is gone.
inline long long status_kib(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return -1;
}
