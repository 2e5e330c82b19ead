// libFuzzer target: the bridge's hello policy on a rule set, a hello and the
// addresses a lookup gave, all from the input (see
// velmora_fuzz::check_hello_policy for the input's layout and the
// invariants).
#include "fuzz_entry.hpp"
#include "hello_policy_checks.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return velmora_fuzz::verdict(
      "hello policy",
      velmora_fuzz::check_hello_policy(velmora_fuzz::as_text(data, size)));
}
