// One end of a WebSocket connection, framed on the TCP socket itself: the
// shim's (Role::client) and each of the bridge's sessions (Role::server).
// It never waits: its owner waits for the socket's readiness, then calls it
// again (as with Outgoing, whose calls never wait either).
//
// Owned here: the socket, the transport its bytes move through (plain TCP,
// TLS, a test's faulty one), the bytes read and not yet taken, the frame
// reader, the write side (Outgoing), the mask keys (client role), and the
// state of the closing handshake. The client role masks every frame it
// writes; the server role refuses unmasked frames (Reader).
//
// Reading: `next` gives the next event of the bytes held (or of the bytes
// given, for an owner that reads into a buffer of its own); a message's view
// lasts until the next call. A ping is answered by `next` itself, unless our
// close is queued: the pong is queued (a newer pong replaces one not begun,
// so it answers the latest ping), and goes out with the owner's next flush.
// A close frame is noted (`close_received`); answering it is the owner's
// (`answer_close`). `fill` reads what the socket holds into the buffer held
// (client role), never waiting.
//
// Writing: `queue_datagram` builds a relay frame in the write queue itself
// (header, port, payload, masked while copied in the client role) and tags
// it with its port and size, which the flush's callbacks are given; other
// data frames are copied in whole (`queue_message`). `flush` writes what the
// socket takes, in one gathered write.
//
// Closing: `close` queues our close (once); `answer_close` answers the
// peer's with its code (1000 when it had none); `fail` closes for a read
// error with its code (`close_code_for`). Nothing is queued after our close.
// The client's close drops the data frames not begun (the bridge would get
// a close behind stale datagrams); the server's goes behind what it queued
// before (the refusal record), unless it answers the client's close, when
// the client reads no more.
#pragma once

#include "frame/frame.hpp"
#include "net/tcp_options.hpp"
#include "ws/frame_queue.hpp"
#include "ws/framing.hpp"
#include "ws/outgoing.hpp"
#include "ws/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora_wsbridge::ws {

// The close codes both programs send (RFC 6455 section 7.4.1).
enum class CloseCode : std::uint16_t {
  normal = 1000,
  going_away = 1001,
  protocol_error = 1002,
  unknown_data = 1003,
  bad_payload = 1007,
  policy = 1008,
  too_big = 1009,
  internal_error = 1011,
};

// The close for a read error the reader gave: 1009 for a message too big,
// 1007 for text that is not UTF-8, else 1002.
[[nodiscard]] CloseCode close_code_for(const boost::system::error_code& ec);

// How much one read into the buffer held takes off the socket at most.
inline constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
// The shim's data frames waiting to go out, in bytes: a whole batch of the
// relay's (64 of the longest) fits, with room to spare.
inline constexpr std::size_t CLIENT_QUEUE_BYTES = 512 * 1024;

template <Role R, class Socket = boost::asio::ip::tcp::socket>
class Connection {
 public:
  using socket_type = Socket;
  static constexpr Role role = R;

  // The shim's: `socket` connected and upgraded, `leftover` the bytes that
  // came behind the answer to the opening request; its own write queue of
  // CLIENT_QUEUE_BYTES, messages read up to `max_message_bytes`.
  Connection(Socket socket, std::span<const std::uint8_t> leftover,
             Transport& transport,
             std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES)
    requires(R == Role::client)
      : own_(),
        socket_(std::move(socket)),
        transport_(&transport),
        reader_(max_message_bytes, R),
        out_(own_.pool, CLIENT_QUEUE_BYTES) {
    hold(leftover, READ_CHUNK_BYTES);
    start();
    // The kernel holds little unsent, so that a slow path's backlog waits
    // in the write queue, where the delay budget sees it.
    (void)net::bound_send_queue(socket_.native_handle());
  }
  Connection(Socket socket, std::span<const std::uint8_t> leftover,
             std::unique_ptr<Transport> transport,
             std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES)
    requires(R == Role::client)
      : Connection(std::move(socket), leftover, *transport,
                   max_message_bytes) {
    own_transport_ = std::move(transport);
  }
  // A session's: its write queue takes from the loop's `pool`, up to
  // `max_queue_bytes`; nothing is held until `hold` (an idle session holds
  // no buffer).
  Connection(Socket socket, Transport& transport, ChunkPool& pool,
             std::size_t max_queue_bytes, std::size_t max_message_bytes)
    requires(R == Role::server)
      : socket_(std::move(socket)),
        transport_(&transport),
        reader_(max_message_bytes, R),
        out_(pool, max_queue_bytes) {
    start();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] Socket& socket() { return socket_; }
  [[nodiscard]] Transport& transport() { return *transport_; }
  // A transport of this connection's own from now on (TLS, once its
  // handshake is done); the bytes already moved stay as they are.
  void own_transport(std::unique_ptr<Transport> transport) {
    own_transport_ = std::move(transport);
    transport_ = own_transport_.get();
  }

  // ---- Reading

  // The next event of the bytes held. The views of every event into them
  // last until `let_go_of_input` or the next `hold` or `fill`: an owner may
  // take several events before it uses their payloads (a batch of
  // datagrams).
  [[nodiscard]] Event next() {
    std::span<std::uint8_t> held(input_.get() + begin_, end_ - begin_);
    const Event event = next(held);
    begin_ = end_ - static_cast<std::uint32_t>(held.size());
    return event;
  }
  // The next event of `input`, whose bytes it takes off the front (the
  // server role unmasks them where they lie).
  [[nodiscard]] Event next(std::span<std::uint8_t>& input) {
    Event event = reader_.next(input);
    if (event.kind == EventKind::ping && !close_queued_) {
      (void)out_.push_control(pong(event.payload));
    } else if (event.kind == EventKind::close) {
      close_received_ = true;
    }
    return event;
  }
  // Keeps `bytes` as the bytes held, ahead of anything read later, in a
  // buffer of at least `room` bytes.
  void hold(std::span<const std::uint8_t> bytes, std::size_t room = 0) {
    room = std::max(room, bytes.size());
    if (room != input_size_) {
      input_ = room == 0 ? nullptr
                         : std::make_unique_for_overwrite<std::uint8_t[]>(room);
      input_size_ = static_cast<std::uint32_t>(room);
    }
    if (!bytes.empty()) std::memcpy(input_.get(), bytes.data(), bytes.size());
    begin_ = 0;
    end_ = static_cast<std::uint32_t>(bytes.size());
  }
  [[nodiscard]] bool holds_input() const { return begin_ != end_; }
  // Once every byte held is taken and the views into them are used: lets
  // the buffer go, so that an idle session holds none.
  void let_go_of_input() {
    if (begin_ == end_ && input_size_ != 0) hold({});
  }
  // Once every byte held is taken: reads what the socket holds into the
  // buffer held, at most READ_CHUNK_BYTES; would_block when there is
  // nothing, eof at the end of the stream. (The shim's way of reading; a
  // session reads into its loop's buffer instead.)
  [[nodiscard]] IoResult fill() {
    begin_ = 0;
    end_ = 0;
    if (input_size_ < READ_CHUNK_BYTES) hold({}, READ_CHUNK_BYTES);
    const std::size_t room = READ_CHUNK_BYTES;
    const IoResult got = transport_->read(socket_.native_handle(),
                                          std::span(input_.get(), room));
    if (!got.error) {
      end_ = static_cast<std::uint32_t>(got.bytes);
      last_fill_full_ = got.bytes == room;
    }
    return got;
  }
  // The last fill took all it could, or nothing has been read yet: more may
  // be there already, so a fill may come before any wait.
  [[nodiscard]] bool maybe_more() const { return last_fill_full_; }
  // Reads what the socket holds into `into` (for an owner with a buffer of
  // its own), never waiting.
  [[nodiscard]] IoResult read(std::span<std::uint8_t> into) {
    return transport_->read(socket_.native_handle(), into);
  }
  // Takes every event of the bytes held and of those the socket holds now,
  // data included, until a close or an error; gives whether a close frame
  // has been received. For a connection whose write failed: a peer that
  // closed first closed normally.
  [[nodiscard]] bool drain_for_close() {
    for (;;) {
      if (close_received_ || reader_.finished()) return close_received_;
      if (next().kind != EventKind::need_more) continue;
      if (fill().error) return close_received_;
    }
  }
  [[nodiscard]] bool mid_message() const { return reader_.mid_message(); }
  [[nodiscard]] bool close_received() const { return close_received_; }

  // ---- Writing

  // The next mask key, for a frame the shim builds itself.
  [[nodiscard]] MaskKey next_key()
    requires(R == Role::client)
  {
    return own_.keys.next();
  }
  // A relay frame for `datagram` from or to `port`, received at `received`,
  // built in the write queue; false, queueing nothing, when the queue has
  // no room for it or our close is queued.
  [[nodiscard]] bool queue_datagram(std::uint16_t port,
                                    std::span<const std::uint8_t> datagram,
                                    Stamp received) {
    if (close_queued_) return false;
    const std::size_t payload = frame::PORT_PREFIX_BYTES + datagram.size();
    const std::size_t head = header_bytes(payload);
    const std::span<std::uint8_t> room =
        out_.emplace(head + payload, received, relay_tag(port, datagram.size()));
    if (room.empty()) return false;
    std::array<std::uint8_t, frame::PORT_PREFIX_BYTES> prefix{};
    frame::put_port(prefix, port);
    if constexpr (R == Role::client) {
      const MaskKey key = own_.keys.next();
      (void)write_header(room, Opcode::binary, true, payload, key);
      mask_copy(prefix, room.subspan(head), key);
      mask_copy(datagram, room.subspan(head + prefix.size()), key,
                prefix.size());
    } else {
      (void)write_unmasked_header(room, Opcode::binary, true, payload);
      std::memcpy(room.data() + head, prefix.data(), prefix.size());
      if (!datagram.empty()) {
        std::memcpy(room.data() + head + prefix.size(), datagram.data(),
                    datagram.size());
      }
    }
    return true;
  }
  // A whole message of one frame (the hello's answer, the refusal record),
  // copied in, untagged and never late; false as for queue_datagram, or
  // when it is over MAX_FRAME_IN_QUEUE bytes framed.
  [[nodiscard]] bool queue_message(Opcode opcode,
                                   std::span<const std::uint8_t> payload) {
    if (close_queued_) return false;
    const std::size_t head = header_bytes(payload.size());
    const std::span<std::uint8_t> room =
        out_.emplace(head + payload.size(), NEVER_LATE, FrameTag{});
    if (room.empty()) return false;
    write_frame_into(room, opcode, payload);
    return true;
  }
  // The same message as a frame of its own, of any size, for a writer that
  // sends it itself once the queue is out.
  [[nodiscard]] std::vector<std::uint8_t> message_frame(
      Opcode opcode, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame(header_bytes(payload.size()) +
                                    payload.size());
    write_frame_into(frame, opcode, payload);
    return frame;
  }
  // A ping without a payload (the bridge's keep-alive); nothing once our
  // close is queued.
  void queue_ping()
    requires(R == Role::server)
  {
    if (!close_queued_) (void)out_.push_control(make_ping());
  }

  // Drops the frames at the front that are late at `now` under `budget`;
  // then, for a queue with no room left, the oldest not begun (Outgoing).
  std::size_t drop_late(Stamp now, void* context,
                        const Outgoing::Budget& budget) {
    return out_.drop_late(now, context, budget);
  }
  bool drop_oldest(Stamp now, void* context, Outgoing::OnData on_late) {
    return out_.drop_oldest(now, context, on_late);
  }

  // Writes what the socket takes; `on_data` hears of each data frame
  // written whole, by its tag.
  [[nodiscard]] Outgoing::Flushed flush(Outgoing::OnData on_data,
                                        void* context,
                                        const Outgoing::Budget& budget) {
    return out_.flush(*transport_, socket_.native_handle(), on_data, context,
                      budget);
  }
  // With a delay budget, whose reports get `context`.
  [[nodiscard]] Outgoing::Flushed flush(void* context,
                                        const Outgoing::Budget& budget) {
    return flush(&ignore_written, context, budget);
  }
  [[nodiscard]] Outgoing::Flushed flush() {
    return flush(&ignore_written, nullptr, Outgoing::Budget{});
  }
  // Something waits to be written (in the queue or held by the transport).
  [[nodiscard]] bool write_pending() const {
    return out_.pending() || transport_->write_pending();
  }
  [[nodiscard]] bool data_pending() const { return out_.data_pending(); }
  [[nodiscard]] std::size_t controls_waiting() const {
    return out_.controls_waiting();
  }

  // ---- Closing

  // Our close with `code` and as much of `reason` as fits (once).
  void close(CloseCode code, std::string_view reason = {}) {
    close_with(static_cast<std::uint16_t>(code), reason);
  }
  // Answers the peer's close with its code, 1000 when it had none.
  void answer_close(std::optional<std::uint16_t> code) {
    close_with(code.value_or(static_cast<std::uint16_t>(CloseCode::normal)),
               {});
  }
  // Closes for a read error the reader gave.
  void fail(const boost::system::error_code& ec) { close(close_code_for(ec)); }
  // Our close is queued: nothing more is.
  [[nodiscard]] bool close_queued() const { return close_queued_; }
  // Our close is out, whole (also what the transport held back of it).
  [[nodiscard]] bool close_written() const { return out_.close_written(); }

 private:
  // What only the client role holds: its mask keys and the memory of its
  // write queue; the server role holds neither.
  struct ClientOwn {
    MaskKeySource keys;
    ChunkPool pool{2 * CLIENT_QUEUE_BYTES};
  };
  struct ServerOwn {};

  static void ignore_written(void*, FrameTag, Outgoing::Waited) {}

  static constexpr std::size_t header_bytes(std::size_t payload) {
    return R == Role::client ? header_size(payload)
                             : unmasked_header_size(payload);
  }

  void start() {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  void write_frame_into(std::span<std::uint8_t> out, Opcode opcode,
                        std::span<const std::uint8_t> payload) {
    if constexpr (R == Role::client) {
      (void)write_frame(out, opcode, true, payload, own_.keys.next());
    } else {
      const std::size_t head =
          write_unmasked_header(out, opcode, true, payload.size());
      if (!payload.empty()) {
        std::memcpy(out.data() + head, payload.data(), payload.size());
      }
    }
  }

  ControlFrame pong(std::span<const std::uint8_t> payload) {
    if constexpr (R == Role::client) {
      return make_pong(payload, own_.keys.next());
    } else {
      return make_pong(payload);
    }
  }

  void close_with(std::uint16_t code, std::string_view reason) {
    if (close_queued_) return;
    close_queued_ = true;
    if constexpr (R == Role::client) {
      out_.push_close(make_close(code, reason, own_.keys.next()), true);
    } else {
      out_.push_close(make_close(code, reason), close_received_);
    }
  }

  [[no_unique_address]] std::conditional_t<R == Role::client, ClientOwn,
                                           ServerOwn>
      own_;
  Socket socket_;
  Transport* transport_;
  std::unique_ptr<Transport> own_transport_;
  // The bytes held: [begin_, end_) of input_size_. (Not a vector: an idle
  // session pays for a pointer and three sizes, and a buffer read into is
  // not zeroed first.)
  std::unique_ptr<std::uint8_t[]> input_;
  std::uint32_t input_size_ = 0;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  // The last fill filled the buffer: more may be waiting already. True at
  // first, when the bytes held may be followed by more.
  bool last_fill_full_ = true;
  bool close_received_ = false;
  bool close_queued_ = false;
  Reader reader_;
  Outgoing out_;
};

}  // namespace velmora_wsbridge::ws
