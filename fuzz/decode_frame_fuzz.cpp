// libFuzzer target: decode_frame on any bytes, and encode_frame on what it
// decodes (see velmora_fuzz::check_decode_frame).
#include "fuzz_checks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string problem = velmora_fuzz::check_decode_frame({data, size});
  if (!problem.empty()) {
    std::fprintf(stderr, "decode_frame: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
