// libFuzzer target: decode_frame on any bytes, and encode_frame on what it
// decodes (see velmora_fuzz::check_decode_frame).
#include "fuzz_checks.hpp"
#include "fuzz_entry.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return velmora_fuzz::verdict(
      "decode_frame", velmora_fuzz::check_decode_frame({data, size}));
}
