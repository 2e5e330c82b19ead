// libFuzzer target: the WebSocket reader, in the client or the server role,
// on any bytes from the peer, read whole and in fuzzer-chosen pieces (see
// velmora_fuzz::check_ws_reader for the input's layout and the invariants).
#include "fuzz_entry.hpp"
#include "ws_reader_checks.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return velmora_fuzz::verdict(
      "ws reader", velmora_fuzz::check_ws_reader({data, size}));
}
