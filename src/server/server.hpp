// The bridge server: one listening socket and one session per connection,
// all on the caller's event loop (one thread).
//
// bind opens the listening socket ("listen on <address>" over the system's
// reason when it cannot) and the name resolver, and logs "listening on
// <address>; allowing <rules>". run accepts connections until shutdown, then
// waits for every session to end and returns. shutdown stops accepting,
// ends every name lookup and closes every session with 1001 "going away";
// sessions still open after SHUTDOWN_GRACE are dropped. Sessions hold the
// server alive; it goes when the last of them and the caller's handle have
// gone.
//
// Limits: a connection that has not finished its upgrade is a handshake; at
// most `max_handshakes` of them at once, and `max_handshakes_per_ip` from
// one address (0: no such limit): a connection beyond either is closed at
// once, so that nobody without the path can crowd out the shims. Upgraded
// connections count against `max_connections`: an upgrade beyond it is
// answered 503. The queues to the shims take their memory from one pool of
// `queue_memory_bytes`.
//
// What the sessions share lives here: the resolver, the queues' memory, and
// the buffers a session reads into between two waits.
#pragma once

#include "error.hpp"
#include "log.hpp"
#include "server/config.hpp"
#include "server/frame_queue.hpp"
#include "server/log_budget.hpp"
#include "server/resolver.hpp"
#include "wake.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora_wsbridge::server {

class Session;

// How long sessions get to finish their closing handshake on shutdown.
inline constexpr std::chrono::seconds SHUTDOWN_GRACE{3};
// The most a session reads off its socket at once.
inline constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
// Datagrams taken off one UDP socket per wake-up, and the room in front of
// each for its frame's header (WebSocket header and port).
inline constexpr std::size_t RECEIVE_BATCH = 32;
inline constexpr std::size_t FRAME_ROOM = 4 + 2;
// A datagram's place: the frame's header, then one byte more than the
// largest datagram allowed, which tells an oversized one (the kernel cuts
// it to the buffer) from one of exactly 4096 bytes.
inline constexpr std::size_t DATAGRAM_SLOT_BYTES = FRAME_ROOM + 4096 + 1;
// Lines that strangers' connections cause (refusals), at most this many a
// second after a burst of as many again.
inline constexpr double REFUSAL_LINES_PER_SECOND = 10;
inline constexpr std::size_t REFUSAL_LINES_BURST = 50;

class Server : public std::enable_shared_from_this<Server> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Server>> bind(
      boost::asio::any_io_executor executor, Config config);

  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;
  [[nodiscard]] const Config& config() const { return config_; }

  [[nodiscard]] boost::asio::awaitable<void> run();
  void shutdown();

  // Connections open now, before their upgrade and after.
  [[nodiscard]] std::size_t connections() const { return sessions_.size(); }
  // Bytes the queues to the shims hold in memory now.
  [[nodiscard]] std::size_t queue_memory() const {
    return pool_.bytes_in_use();
  }

 private:
  friend class Session;

  Server(boost::asio::any_io_executor executor, Config config,
         std::shared_ptr<Resolver> resolver);

  boost::asio::awaitable<void> wait_drained();
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);
  // Whether a new connection from `address` may start its handshake.
  [[nodiscard]] bool admits(const boost::asio::ip::address& address) const;
  void serve(boost::asio::ip::tcp::socket socket);

  // Sessions enter at their start and leave at their end.
  void enter(Session& session);
  void leave(Session& session);
  // At the upgrade: the session stops counting as a handshake and counts
  // against the connection limit; false, leaving it a handshake, when the
  // limit is reached.
  [[nodiscard]] bool upgrade(Session& session);
  void end_handshake(Session& session);

  // Logs a line that strangers can cause (a refusal, a connection turned
  // away), within the budget for such lines: the volume they can make is
  // bounded whatever they send.
  void log_limited(log::Level level, std::string_view line);

  Config config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Wake drained_;  // wakes `run` when the last session ends
  std::unordered_set<Session*> sessions_;
  std::size_t handshakes_ = 0;
  std::unordered_map<boost::asio::ip::address, std::size_t> handshakes_by_ip_;
  std::size_t upgraded_ = 0;
  bool stopping_ = false;

  std::shared_ptr<Resolver> resolver_;
  ChunkPool pool_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> datagram_buffer_;  // RECEIVE_BATCH slots
  LogBudget refusal_lines_;
};

}  // namespace velmora_wsbridge::server
