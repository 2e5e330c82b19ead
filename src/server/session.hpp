// One connection to the bridge, from its acceptance to its end.
//
// Upgrade and hello, under one deadline (the server's hello timeout): the
// HTTP request (404, 426 or 503 answers end the connection), the WebSocket
// upgrade, the client's hello, the host's lookup when it is a name, and the
// reply. A refused hello is answered with the refusal record, then closed
// with 1008. An accepted one gets a UDP socket of the game server's family
// and the acceptance record, then the relay:
//
// - frames from the shim go to the game server's address and the frame's
//   port, which must be one of the hello's two (else close 1008); a text
//   message closes with 1003, a message over 4098 bytes with 1009;
// - datagrams from the game server's address and either port go back as
//   frames tagged with that port; others are dropped and counted, as are
//   datagrams over 4096 bytes, datagrams that find the queue to the shim
//   full (FrameQueue of QUEUE_BYTES) and sends that fail;
// - pings after each ping interval of silence; no answer by the next one
//   drops the connection.
//
// The relay is four loops under one `||`: the read loop (frames to the game
// server; it sees the connection's end), the UDP loop (datagrams into the
// queue), the writer (the queue to the shim, one message at a time) and the
// closer. Beast runs one close at a time, and a close must start while the
// read stays pending (a cancelled read leaves the stream good for nothing),
// so every close the session starts itself goes through the closer, bounded
// by CLOSE_TIMEOUT. The relay ends when the read loop or the closer ends.
//
// Every session that passed its hello ends with one info line: how it ended,
// how long it lasted, what went each way and what was dropped. The request
// target (it may hold the secret path) is never logged; text from the peer
// is logged with its control characters escaped.
#pragma once

#include "frame/frame.hpp"
#include "handshake/hello.hpp"
#include "server/frame_queue.hpp"
#include "server/server.hpp"
#include "ws/accept.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora_wsbridge::server {

// The longest hello read; a longer one is refused by the WebSocket layer
// with 1009.
inline constexpr std::size_t MAX_HELLO_BYTES = 4096;
// The frames waiting for one shim, in bytes.
inline constexpr std::size_t QUEUE_BYTES = 256 * 1024;
// The longest closing handshake (and upgrade) before the socket is closed.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{3};

// The counters of one relay, as its end line shows them.
struct RelayCounters {
  std::uint64_t to_game_datagrams = 0;
  std::uint64_t to_game_bytes = 0;
  std::uint64_t to_shim_datagrams = 0;
  std::uint64_t to_shim_bytes = 0;
  std::uint64_t foreign = 0;      // datagrams from another source
  std::uint64_t oversized = 0;    // datagrams over MAX_PACKET_BYTES
  std::uint64_t queue_full = 0;   // datagrams the queue had no room for
  std::uint64_t send_failed = 0;  // UDP sends that failed
};

class Session {
 public:
  // `admitted`: within the connection limit; else the request gets a 503.
  Session(std::shared_ptr<Server> server, boost::asio::ip::tcp::socket socket,
          bool admitted);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection to its end.
  [[nodiscard]] boost::asio::awaitable<void> run();

  // Shutdown: before the relay, drop the connection; in it, close with
  // 1001 "going away".
  void stop();
  // Drops the connection now, wherever the session is.
  void force_close();

  [[nodiscard]] bool admitted() const { return admitted_; }

 private:
  enum class Greeting { done, refused, accepted };

  boost::asio::awaitable<Greeting> greet();
  boost::asio::awaitable<void> watch_deadline();
  boost::asio::awaitable<Greeting> refuse(handshake::RefusalCode code,
                                          std::string reason);
  boost::asio::awaitable<Greeting> answer_hello(std::string_view text);
  boost::asio::awaitable<void> relay();
  boost::asio::awaitable<void> read_frames();
  boost::asio::awaitable<void> receive_datagrams();
  boost::asio::awaitable<void> write_frames();
  boost::asio::awaitable<void> close_when_asked();
  // The closing handshake with close_reason_, the connection dropped when it
  // takes longer than CLOSE_TIMEOUT.
  boost::asio::awaitable<void> close_bounded();
  // Waits until cancelled: for a loop that has nothing more to do but must
  // not end the relay itself.
  boost::asio::awaitable<void> park();

  // Sends `frame`'s payload to the game server at the frame's port, which
  // must be one of the hello's (else the session closes with 1008).
  void send_to_game(const frame::DecodedFrame& frame);
  // Takes one received datagram of `size` bytes (in `datagram_`) from
  // `source`: queues it for the shim or drops it.
  void take_datagram(const boost::asio::ip::udp::endpoint& source,
                     std::size_t size);
  // Starts the closing handshake with `code` and `reason` (once), and keeps
  // `how` as the way the session ended unless one is known already.
  void request_close(boost::beast::websocket::close_code code,
                     std::string_view reason, std::string how);
  void note_end(std::string how);
  // Closes the TCP connection and cancels the lookup, so that whatever the
  // session waits for ends at once.
  void drop();
  void log_debug(std::string_view what) const;

  std::shared_ptr<Server> server_;
  const Config& config_;
  ws::ServerStream ws_;
  std::string peer_;  // "address:port", for log lines
  bool admitted_;
  std::chrono::steady_clock::time_point started_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer deadline_;  // the upgrade-and-hello deadline
  boost::asio::ip::udp::resolver resolver_;
  bool stopping_ = false;
  bool timed_out_ = false;

  // What the hello asked for, once accepted.
  std::string host_;  // escaped for log lines and reasons
  boost::asio::ip::udp::endpoint game_;  // the address used, login port
  std::uint16_t login_port_ = 0;
  std::uint16_t world_port_ = 0;
  boost::asio::ip::udp::socket udp_;

  // The relay; the queue is allocated once the hello is accepted.
  std::optional<FrameQueue> queue_;
  boost::asio::steady_timer writer_wake_;
  bool writer_waiting_ = false;
  boost::asio::steady_timer closer_wake_;
  bool close_requested_ = false;
  boost::beast::websocket::close_reason close_reason_;
  std::optional<std::string> end_;  // how the session ended
  RelayCounters counters_;
  // A datagram lands 2 bytes in, behind room for its port; one byte more
  // than the largest allowed tells an oversized datagram (the kernel cuts it
  // to the buffer) from one of exactly MAX_PACKET_BYTES.
  std::array<std::uint8_t, frame::PORT_PREFIX_BYTES + frame::MAX_PACKET_BYTES + 1>
      datagram_{};
};

}  // namespace velmora_wsbridge::server
