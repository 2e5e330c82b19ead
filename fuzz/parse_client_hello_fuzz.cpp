// libFuzzer target: parse_client_hello on any bytes, with the invariants of
// what it accepts and refuses (see velmora_fuzz::check_parse_client_hello).
#include "fuzz_checks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string problem = velmora_fuzz::check_parse_client_hello(text);
  if (!problem.empty()) {
    std::fprintf(stderr, "parse_client_hello: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
