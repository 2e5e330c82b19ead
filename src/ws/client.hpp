// The shim's WebSocket connection to the bridge, framed on the TCP socket
// itself so that many messages can go out in one write and many can be read
// from one read.
//
// `Client` holds the connected (non-blocking) socket, the frame reader and
// the bytes read but not yet taken, and the queue of frames not yet written.
//
// Reading: `next` gives the next event of the bytes held (ws::Reader's
// events; a message's view lasts until the next call of `next` or
// `read_some`); with need_more, `read_some` waits for the socket and reads
// whatever it holds, up to READ_CHUNK_BYTES.
//
// Writing: the connection's write side (ws::Outgoing): data frames are
// copied into its queue, control frames (pongs, the close) go out ahead of
// every data frame not yet begun, and a newer pong replaces one not yet
// begun (the answer to the latest ping), so the queue stays bounded
// whatever the bridge sends. `flush` writes as much as the socket takes, in
// one gathered write, and never waits; `write_all` waits until everything
// is out. With a delay budget (`set_max_delay`), data frames whose
// datagrams waited longer are dropped, oldest first, and counted
// (`dropped`); the kernel holds little unsent (net::bound_send_queue), so that
// the backlog of a slow path waits in this queue. When a control frame cannot go out at once while no data is
// queued, the `on_write_stalled` hook is called, so that the writer can
// wait for the socket.
//
// Closing: `answer_close` queues the answer to a received close (its code,
// 1000 when it had none), `fail` a close for a protocol error (1009 for a
// message too big, 1007 for text that is not UTF-8, else 1002); either drops
// the data frames not yet begun and allows no more. `finish_closing` sends
// what is queued, waits at most CLOSING_HANDSHAKE_WAIT for the bridge to
// close TCP, then closes the socket.
//
// Every byte moves through the connection's transport.
#pragma once

#include "base/error.hpp"
#include "ws/frame_queue.hpp"
#include "ws/framing.hpp"
#include "ws/outgoing.hpp"
#include "ws/errors.hpp"
#include "ws/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora_wsbridge::ws {

// How much one read takes off the socket at most.
inline constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
// The data frames waiting to go out, in bytes: a whole batch of the relay's
// (64 of the longest) fits, with room to spare.
inline constexpr std::size_t CLIENT_QUEUE_BYTES = 512 * 1024;

class Client {
 public:
  using tcp_socket = boost::asio::ip::tcp::socket;

  // `socket` is connected and upgraded; `leftover` are the bytes that came
  // behind the answer to the opening request.
  Client(tcp_socket socket, std::span<const std::uint8_t> leftover,
         Transport& transport = plain_transport());
  // The same over a transport of this connection's own (TLS).
  Client(tcp_socket socket, std::span<const std::uint8_t> leftover,
         std::unique_ptr<Transport> transport);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] tcp_socket& socket() { return socket_; }

  // Reading.
  [[nodiscard]] Event next();
  // Only once `next` gave need_more. Eof as boost::asio::error::eof.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> read_some();
  [[nodiscard]] bool mid_message() const { return reader_.mid_message(); }
  [[nodiscard]] bool close_received() const { return close_received_; }
  // Takes every event of the bytes held and of those the socket holds now
  // (without waiting), data included, until a close or an error; gives
  // whether a close frame has been received. For a run that is ending
  // because a write failed: a bridge that closed first closed normally.
  [[nodiscard]] bool drain_for_close();

  // Writing.
  [[nodiscard]] MaskKey next_key() { return keys_.next(); }
  // A whole masked data frame, copied, its datagram received at
  // `received`; false, queueing nothing, when the queue has no room for it
  // (or the connection is closing).
  [[nodiscard]] bool queue_data(std::span<const std::uint8_t> frame,
                                Stamp received = NEVER_LATE);
  // The delay budget (zero: none).
  void set_max_delay(std::chrono::nanoseconds max_delay);
  // Drops the frames at the front that are late at `now`; then, for a
  // queue with no room left, the oldest not begun (see Outgoing).
  void drop_late(Stamp now) { out_.drop_late(now, this, budget_); }
  bool drop_oldest(Stamp now) {
    return out_.drop_oldest(now, this, budget_.on_late);
  }
  // Data frames dropped unsent since the start.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }
  void queue_control(const ControlFrame& frame);
  [[nodiscard]] boost::system::error_code flush();
  [[nodiscard]] bool write_pending() const {
    return out_.pending() || transport_.write_pending();
  }
  // Control frames waiting (a pong begun and the latest at most).
  [[nodiscard]] std::size_t controls_waiting() const {
    return out_.controls_waiting();
  }
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_all();
  // Writes what is queued, then `frame` (of any size, the hello's say),
  // waiting for the socket as needed.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_whole(
      std::span<const std::uint8_t> frame);
  void on_write_stalled(std::function<void()> hook) {
    on_write_stalled_ = std::move(hook);
  }

  // Closing.
  void answer_close(std::optional<std::uint16_t> code);
  void fail(boost::system::error_code ec);
  [[nodiscard]] bool closing() const { return closing_; }
  [[nodiscard]] boost::asio::awaitable<void> finish_closing();

 private:
  void queue_close(std::uint16_t code);

  std::unique_ptr<Transport> own_transport_;
  tcp_socket socket_;
  Transport& transport_;
  Reader reader_{MAX_MESSAGE_BYTES};
  MaskKeySource keys_;
  std::vector<std::uint8_t> input_;
  std::size_t input_begin_ = 0;
  std::size_t input_end_ = 0;
  // The last read filled the buffer: more may be waiting already. True at
  // first, when the bytes behind the opening answer may be followed by more.
  bool last_read_full_ = true;
  bool close_received_ = false;
  bool closing_ = false;

  ChunkPool pool_{2 * CLIENT_QUEUE_BYTES};
  Outgoing out_{pool_, CLIENT_QUEUE_BYTES};
  Outgoing::Budget budget_;
  std::uint64_t dropped_ = 0;
  std::function<void()> on_write_stalled_;
};

}  // namespace velmora_wsbridge::ws
