// libFuzzer target: parse_client_hello on any bytes, with the invariants of
// what it accepts and refuses (see velmora_fuzz::check_parse_client_hello).
#include "fuzz_checks.hpp"
#include "fuzz_entry.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return velmora_fuzz::verdict(
      "parse_client_hello",
      velmora_fuzz::check_parse_client_hello(
          velmora_fuzz::as_text(data, size)));
}
