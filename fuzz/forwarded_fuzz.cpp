// libFuzzer target: the bridge's X-Forwarded-For walk against a model (see
// velmora_fuzz::check_forwarded for the input's layout and the model).
#include "forwarded_checks.hpp"
#include "fuzz_entry.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return velmora_fuzz::verdict(
      "forwarded",
      velmora_fuzz::check_forwarded(velmora_fuzz::as_text(data, size)));
}
