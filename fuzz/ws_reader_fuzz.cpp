// libFuzzer target: the WebSocket reader, in the client or the server role,
// on any bytes from the peer, read whole and in fuzzer-chosen pieces (see
// velmora_fuzz::check_ws_reader for the input's layout and the invariants).
#include "ws_reader_checks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string problem = velmora_fuzz::check_ws_reader({data, size});
  if (!problem.empty()) {
    std::fprintf(stderr, "ws reader: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
