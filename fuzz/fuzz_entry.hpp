// What every fuzz target's entry point does with its check's verdict: a
// problem is written with the target's name and stops the run (abort, so
// libFuzzer keeps the input that found it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velmora_fuzz {

[[nodiscard]] inline std::string_view as_text(const std::uint8_t* data,
                                              std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline int verdict(const char* target, const std::string& problem) {
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", target, problem.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace velmora_fuzz
