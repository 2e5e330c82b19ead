// libFuzzer target: parse_server_hello on any bytes, with the invariants of
// what it accepts and refuses, and to_json with the bytes as the host (see
// velmora_fuzz::check_parse_server_hello).
#include "fuzz_checks.hpp"
#include "fuzz_entry.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return velmora_fuzz::verdict(
      "parse_server_hello",
      velmora_fuzz::check_parse_server_hello(
          velmora_fuzz::as_text(data, size)));
}
