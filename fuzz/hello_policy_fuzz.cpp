// libFuzzer target: the bridge's hello policy on a rule set, a hello and the
// addresses a lookup gave, all from the input (see
// velmora_fuzz::check_hello_policy for the input's layout and the
// invariants).
#include "hello_policy_checks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string problem = velmora_fuzz::check_hello_policy(input);
  if (!problem.empty()) {
    std::fprintf(stderr, "hello policy: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
