// libFuzzer target: parse_server_hello on any bytes, with the invariants of
// what it accepts and refuses, and to_json with the bytes as the host (see
// velmora_fuzz::check_parse_server_hello).
#include "fuzz_checks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string problem = velmora_fuzz::check_parse_server_hello(text);
  if (!problem.empty()) {
    std::fprintf(stderr, "parse_server_hello: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
