// velmora-bench-framing: what the WebSocket framing code costs per frame on
// the relay's batch shape, 30 messages per write, for small datagrams and
// for mixed sizes of 2 to 4098 bytes. Not part of bench/run: a quick check
// of the framing on its own, printed as a table.
//
//   write   header, fresh key and payload masked while copied (write_frame)
//   mask    masking alone, in place
//   bytes   masking byte by byte, for contrast
//   read    the reader splitting a stream of the same messages (unmasked, as
//           a server sends them), whole frames as views
#include "args.hpp"

#include "ws/framing.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

namespace ws = velmora_wsbridge::ws;
using Clock = std::chrono::steady_clock;

constexpr std::string_view usage =
    "Usage: velmora-bench-framing [--millis N]\n"
    "\n"
    "Times the WebSocket framing (masked writes, masking, reading) for\n"
    "batches of 30 messages, N ms per figure (default 300).\n";

constexpr std::size_t BATCH = 30;

volatile std::uint8_t sink = 0;

// Runs `batch` until `millis` have passed; gives nanoseconds per frame.
template <class Batch>
double time_per_frame(std::uint64_t millis, Batch&& batch) {
  const auto limit = std::chrono::milliseconds(millis);
  const auto start = Clock::now();
  std::uint64_t frames = 0;
  auto now = start;
  do {
    for (int i = 0; i < 64; ++i) {
      batch();
      frames += BATCH;
    }
    now = Clock::now();
  } while (now - start < limit);
  return std::chrono::duration<double, std::nano>(now - start).count() /
         static_cast<double>(frames);
}

void run(const char* name, const std::vector<std::size_t>& sizes,
         std::uint64_t millis) {
  std::vector<std::vector<std::uint8_t>> messages;
  std::size_t payload_bytes = 0;
  for (std::size_t n : sizes) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 7);
    payload_bytes += n;
    messages.push_back(std::move(m));
  }
  std::vector<std::uint8_t> out(payload_bytes + BATCH * ws::MAX_HEADER_BYTES);
  ws::MaskKeySource keys;

  const double write = time_per_frame(millis, [&] {
    std::size_t at = 0;
    for (const auto& m : messages) {
      at += ws::write_frame(std::span(out).subspan(at), ws::Opcode::binary,
                            true, m, keys.next());
    }
    sink = static_cast<std::uint8_t>(sink ^ out[at - 1]);
  });

  const ws::MaskKey key = keys.next();
  const double mask = time_per_frame(millis, [&] {
    for (auto& m : messages) ws::mask(m, key);
    sink = static_cast<std::uint8_t>(sink ^ messages.back().back());
  });

  const double bytes = time_per_frame(millis, [&] {
    for (auto& m : messages) {
      for (std::size_t i = 0; i < m.size(); ++i) {
        m[i] = static_cast<std::uint8_t>(m[i] ^ key[i % 4]);
      }
    }
    sink = static_cast<std::uint8_t>(sink ^ messages.back().back());
  });

  // The same messages as a server sends them: no mask bit, no key.
  std::vector<std::uint8_t> stream;
  for (const auto& m : messages) {
    const std::size_t n = m.size();
    stream.push_back(0x82);
    if (n <= 125) {
      stream.push_back(static_cast<std::uint8_t>(n));
    } else {
      stream.push_back(126);
      stream.push_back(static_cast<std::uint8_t>(n >> 8));
      stream.push_back(static_cast<std::uint8_t>(n));
    }
    stream.insert(stream.end(), m.begin(), m.end());
  }
  ws::Reader reader(ws::DEFAULT_MAX_MESSAGE_BYTES, ws::Role::client);
  const double read = time_per_frame(millis, [&] {
    std::span<const std::uint8_t> input(stream);
    std::size_t seen = 0;
    for (;;) {
      const ws::Event e = reader.next(input);
      if (e.kind == ws::EventKind::need_more) break;
      seen += e.payload.size();
    }
    sink = static_cast<std::uint8_t>(sink ^ seen);
  });

  std::printf("%-22s %8.1f %8.1f %8.1f %8.1f %10.1f\n", name, write, mask,
              bytes, read, static_cast<double>(payload_bytes) / BATCH / mask);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, usage);
  std::uint64_t millis = 300;
  while (auto option = args.next()) {
    if (*option == "--millis") {
      millis = args.number(1, 60000);
    } else {
      args.unknown();
    }
  }

  std::vector<std::size_t> small(BATCH, 66);
  // Fixed pseudo-random sizes of 2 to 4098 bytes.
  std::vector<std::size_t> mixed;
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < BATCH; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    mixed.push_back(2 + state % 4097);
  }

  std::printf("%-22s %8s %8s %8s %8s %10s\n", "ns per frame", "write", "mask",
              "bytes", "read", "mask GB/s");
  run("30 x 66 B", small, millis);
  run("30 x 2..4098 B, mixed", mixed, millis);
  return 0;
}
