// One event loop's share of the bridge: what the sessions of the loop share
// (the queues' pool, the buffers a session reads into between two waits,
// the lines of their deadlines) and its share of the metrics. Touched only
// on its own loop, but for `open`.
#pragma once

#include "datagram/udp.hpp"
#include "frame/frame.hpp"
#include "net/deadline_line.hpp"
#include "server/metrics.hpp"
#include "ws/frame_queue.hpp"

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace velmora_wsbridge::server {

class Session;

// The most a session reads off its socket at once.
inline constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
// Datagrams taken off one UDP socket per wake-up.
inline constexpr std::size_t RECEIVE_BATCH = 32;
// Datagrams for the game server sent with one system call at most.
inline constexpr std::size_t SEND_BATCH = 64;

struct Loop {
  // The loop's own executor type: a session's TCP socket and the waits on
  // it carry 8 bytes of it instead of a polymorphic executor's 56.
  using Executor = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

  // `on_due`: a session's deadline on one of the loop's lines has passed.
  Loop(Executor loop_executor, ws::ChunkBudget& budget,
       net::DeadlineLine::OnDue on_due)
      : executor(loop_executor),
        pool(budget),
        read_buffer(READ_BUFFER_BYTES),
        intake(RECEIVE_BATCH, frame::MAX_PACKET_BYTES),
        outbox(SEND_BATCH),
        pings(executor, on_due),
        closes(executor, on_due) {}

  Executor executor;
  ws::ChunkPool pool;
  // What a session reads into between two waits: the TCP stream, and
  // datagrams (framed as they are queued, so with no room in front).
  std::vector<std::uint8_t> read_buffer;
  datagram::Intake intake;
  // Datagrams for the game server taken from one read, sent together.
  datagram::Outbox outbox;
  // The sessions' next keep-alive ticks, and the limits of their closes.
  net::DeadlineLine pings;
  net::DeadlineLine closes;
  std::unordered_set<Session*> sessions;
  // This loop's share of the metrics, on cache lines of its own.
  alignas(128) LoopCounters counters;
  // sessions.size(), readable from any thread.
  std::atomic<std::size_t> open{0};
};

}  // namespace velmora_wsbridge::server
