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
// Writing: data frames are queued as views into the caller's storage, which
// must stay put until `write_pending` is false; control frames (pongs, the
// close) are copied and go out ahead of every data frame not yet begun.
// At most one pong waits at a time: a newer one replaces it (the answer to
// the latest ping), so the queue stays bounded whatever the bridge sends.
// `flush` writes as much of the queue as the socket takes, in one gathered
// write, and never waits; `write_all` waits until the whole queue is out.
// When a control frame cannot go out at once while no data is queued, the
// `on_write_stalled` hook is called, so that the writer can wait for the
// socket.
//
// Closing: `answer_close` queues the answer to a received close (its code,
// 1000 when it had none), `fail` a close for a protocol error (1009 for a
// message too big, 1007 for text that is not UTF-8, else 1002); either drops
// the data frames not yet begun and allows no more. `finish_closing` sends
// what is queued, waits at most CLOSING_HANDSHAKE_WAIT for the bridge to
// close TCP, then closes the socket.
#pragma once

#include "error.hpp"
#include "ws/framing.hpp"
#include "ws/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace velmora_wsbridge::ws {

// How much one read takes off the socket at most.
inline constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

class Client {
 public:
  using tcp_socket = boost::asio::ip::tcp::socket;

  // `socket` is connected and upgraded; `leftover` are the bytes that came
  // behind the answer to the opening request.
  Client(tcp_socket socket, std::span<const std::uint8_t> leftover);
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
  void queue_data(std::span<const std::uint8_t> frame);
  void queue_control(const ControlFrame& frame);
  [[nodiscard]] boost::system::error_code flush();
  [[nodiscard]] bool write_pending() const { return !entries_.empty(); }
  // Frames queued and not yet wholly written.
  [[nodiscard]] std::size_t queued_frames() const { return entries_.size(); }
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_all();
  void on_write_stalled(std::function<void()> hook) {
    on_write_stalled_ = std::move(hook);
  }

  // Closing.
  void answer_close(std::optional<std::uint16_t> code);
  void fail(boost::system::error_code ec);
  [[nodiscard]] bool closing() const { return closing_; }
  [[nodiscard]] boost::asio::awaitable<void> finish_closing();

 private:
  struct Entry {
    const std::uint8_t* data;
    std::size_t size;
    bool control;
  };
  void queue_close(std::uint16_t code);

  tcp_socket socket_;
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

  std::deque<Entry> entries_;
  std::size_t head_sent_ = 0;  // bytes of the first entry already written
  std::deque<ControlFrame> controls_;  // the control entries' storage
  std::function<void()> on_write_stalled_;
};

}  // namespace velmora_wsbridge::ws
