#include "server/session.hpp"

#include "net/endpoint_text.hpp"
#include "net/tcp_options.hpp"
#include "handshake/hello.hpp"
#include "base/log.hpp"
#include "policy/forwarded.hpp"
#include "policy/hello_policy.hpp"
#include "server/log_target.hpp"
#include "base/text.hpp"
#include "datagram/udp.hpp"
#include "ws/accept.hpp"
#include "ws/errors.hpp"
#include "ws/transport_io.hpp"
#if VELMORA_TLS
#include "ws/tls.hpp"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

namespace velmora_wsbridge::server {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using token = asio::as_tuple_t<asio::use_awaitable_t<>>;
using boost::system::error_code;
using handshake::RefusalCode;
using log::Level;
using policy::IpAddress;
using policy::Refusal;
using policy::Target;
using policy::check_hello;
using policy::decide;

namespace {

// Close codes (RFC 6455 §7.4.1).
constexpr std::uint16_t CLOSE_NORMAL = 1000;
constexpr std::uint16_t CLOSE_GOING_AWAY = 1001;
constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr std::uint16_t CLOSE_UNKNOWN_DATA = 1003;
constexpr std::uint16_t CLOSE_BAD_PAYLOAD = 1007;
constexpr std::uint16_t CLOSE_POLICY = 1008;
constexpr std::uint16_t CLOSE_TOO_BIG = 1009;
constexpr std::uint16_t CLOSE_INTERNAL_ERROR = 1011;


// "12.345 s"
std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  const auto fraction = ms % 1000;
  return text::cat(ms / 1000, '.', fraction < 100 ? "0" : "",
                   fraction < 10 ? "0" : "", fraction, " s");
}

IpAddress from_asio(const asio::ip::address& address) {
  if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
  return IpAddress::v6(address.to_v6().to_bytes());
}

asio::ip::address to_asio(const IpAddress& address) {
  const auto bytes = address.bytes();
  if (address.is_v4()) {
    asio::ip::address_v4::bytes_type v4{};
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return asio::ip::address_v4(v4);
  }
  asio::ip::address_v6::bytes_type v6{};
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return asio::ip::address_v6(v6);
}

// The address a connection from `peer` stands for, by its request.
asio::ip::address client_of(const ws::Request& request,
                           const asio::ip::address& peer,
                           std::span<const policy::Network> trusted) {
  if (trusted.empty()) return peer;
  std::vector<std::string_view> fields;
  for (auto [field, end] = request.equal_range("X-Forwarded-For"); field != end;
       ++field) {
    fields.emplace_back(field->value().data(), field->value().size());
  }
  return to_asio(policy::client_address(from_asio(peer), trusted, fields));
}

// A whole frame from the server: its unmasked header, then `payload`.
std::vector<std::uint8_t> server_frame(ws::Opcode opcode,
                                       std::string_view payload) {
  std::vector<std::uint8_t> frame(ws::unmasked_header_size(payload.size()) +
                                  payload.size());
  const std::size_t head =
      ws::write_unmasked_header(frame, opcode, true, payload.size());
  std::memcpy(frame.data() + head, payload.data(), payload.size());
  return frame;
}

}  // namespace

Session::Session(std::shared_ptr<Server> server, Loop& loop,
                 Loop::Socket socket, const tcp::endpoint& peer,
                 HandshakeLease handshake)
    : server_(std::move(server)),
      loop_(loop),
      config_(server_->config()),
      transport_(config_.transport != nullptr ? config_.transport
                                              : &ws::plain_transport()),
      socket_(std::move(socket)),
      handshake_(std::move(handshake)),
      address_(handshake_.address()),
      peer_(net::endpoint_text(peer)),
      started_(std::chrono::steady_clock::now()),
      reader_(frame::MAX_FRAME_BYTES, ws::Role::server),
      udp_(socket_.get_executor()),
      out_(loop_.pool, QUEUE_BYTES) {
  // The peer is the one the accept saw: once the peer has reset the
  // connection, the socket no longer knows it.
  error_code ec;
  socket_.non_blocking(true, ec);
  server_->enter(loop_, *this);
  // A shutdown that came before the session was served.
  if (server_->stopping_) stop();
}

Session::~Session() {
  net::DeadlineLine::leave(deadline_);
  if (!handshaking_) {
    LoopCounters& counters = loop_.counters;
    counters.sessions_open.sub();
    counters.sessions_ended[index(session_end_kind(end_.value_or("")))].add();
    if (close_started_ != std::chrono::steady_clock::time_point{}) {
      counters.close_seconds.observe(std::chrono::steady_clock::now() -
                                     close_started_);
    }
  }
  if (relaying_ && with_game_) log_end();
  handshake_.release();
  server_->leave(loop_, *this);
}

void Session::log_debug(std::string_view what) const {
  if (log::enabled(Level::debug)) {
    server_->log_limited(Level::debug,
                         text::cat("connection ", peer_, ": ", what));
  }
}

asio::awaitable<void> Session::run() {
  using namespace asio::experimental::awaitable_operators;
  // Request, upgrade, hello, lookup and reply, under the deadlines.
  auto greeting = greet();
  auto watching = watch_deadline();
  const auto first = co_await (std::move(greeting) || std::move(watching));
  if (first.index() == 1) {
    if (timed_out_) {
      log_debug(text::cat("no ", handshaking_ ? "request" : "hello", " within ",
                          handshaking_ ? std::min(config_.request_timeout,
                                                  config_.hello_timeout)
                                             .count()
                                       : config_.hello_timeout.count(),
                          " s; dropped"));
    } else {
      log_debug("dropped before the hello: shutting down");
    }
    co_return;
  }
  const Greeting greeting_end = std::get<0>(first);
  if (greeting_end == Greeting::done) co_return;
  // A refused hello: the refusal went out with a close; the closing
  // handshake runs as in the relay.
  start_relay(greeting_end == Greeting::accepted);
}

asio::awaitable<void> Session::watch_deadline() {
  // Only while the greeting lasts: the relay has the loop's lines.
  asio::steady_timer timer(socket_.get_executor());
  greeting_timer_ = &timer;
  struct Forget {
    Session& session;
    ~Forget() { session.greeting_timer_ = nullptr; }
  } forget{*this};
  for (;;) {
    // A shutdown drops a connection that has had no answer yet; one whose
    // answer (or close) is out goes on to the relay, which closes it.
    if (stopping_ && !answered_) break;
    if (hello_read_) {
      // The client has done its part; the lookup has its own limit.
      timer.expires_at(std::chrono::steady_clock::time_point::max());
    } else {
      const auto limit = handshaking_ ? std::min(config_.request_timeout,
                                                 config_.hello_timeout)
                                      : config_.hello_timeout;
      timer.expires_at(started_ + limit);
    }
    auto [ec] = co_await timer.async_wait(token{});
    // Cancelled: the phase changed or a shutdown came; look again.
    if (!ec && !hello_read_) {
      timed_out_ = true;
      break;
    }
  }
  // The greeting may wait on the socket: it ends now.
  drop();
}

asio::awaitable<Session::Greeting> Session::greet() {
  const bool upgraded = co_await upgrade();
  if (!upgraded) co_return Greeting::done;
  // The hello deadline replaces the request's.
  wake_deadline_watch();
  auto hello = co_await read_hello();
  if (!hello) co_return close_sent_ ? Greeting::refused : Greeting::done;
  hello_read_ = true;
  wake_deadline_watch();
  co_return co_await answer_hello(std::move(*hello));
}

asio::awaitable<bool> Session::upgrade() {
#if VELMORA_TLS
  // A TLS server speaks TLS first; whoever does not is dropped.
  if (server_->tls()) {
    auto made = ws::TlsTransport::server(server_->tls_context(), *transport_);
    if (!made) {
      log_debug(made.error().one_line());
      co_return false;
    }
    tls_ = std::move(*made);
    if (co_await ws::tls_handshake(*tls_, socket_,
                                   server_->handshake_work_->get_executor())) {
      log_debug("ended in the TLS handshake: " +
                tls_->handshake_error().one_line());
      co_return false;
    }
    transport_ = tls_.get();
  }
#endif
  ws::RequestReader reader;
  ws::RequestReader::Status status = ws::RequestReader::Status::need_more;
  while (status == ws::RequestReader::Status::need_more) {
    std::span<std::uint8_t> room = reader.room();
    const error_code ec = co_await read_some(room);
    const std::size_t n = room.size();
    if (ec) {
      log_debug("ended before the upgrade: " +
                (ec == asio::error::eof ? std::string("end of stream")
                                       : ec.message()));
      co_return false;
    }
    status = reader.commit(n);
  }

  http::status refusal = http::status::ok;
  std::string why;
  asio::ip::address client;
  switch (status) {
    case ws::RequestReader::Status::too_large:
      refusal = http::status::request_header_fields_too_large;
      why = text::cat("request head over ", ws::MAX_REQUEST_HEAD_BYTES,
                      " bytes");
      break;
    case ws::RequestReader::Status::bad:
      refusal = http::status::bad_request;
      why = "malformed request";
      break;
    default:
      switch (ws::route(reader.request(), config_.path)) {
        case ws::Route::not_found:
          refusal = http::status::not_found;
          why = "not the bridge path";
          break;
        case ws::Route::upgrade_required:
          refusal = http::status::upgrade_required;
          why = "not a websocket upgrade";
          break;
        case ws::Route::bad_version:
          refusal = http::status::upgrade_required;
          why = "websocket version other than 13";
          break;
        case ws::Route::bad_request:
          refusal = http::status::bad_request;
          why = "websocket upgrade without a host or a valid key";
          break;
        case ws::Route::upgrade:
          client =
              client_of(reader.request(), address_, config_.trusted_proxies);
          switch (server_->upgrade(handshake_, client)) {
            case Server::Upgrade::done:
              break;
            case Server::Upgrade::over_connections:
              refusal = http::status::service_unavailable;
              why = text::cat("over the limit of ", config_.max_connections,
                              " connections");
              break;
            case Server::Upgrade::over_client:
              refusal = http::status::too_many_requests;
              why = text::cat("over the limit of ",
                              config_.max_sessions_per_client, " sessions for ",
                              client.to_string());
              break;
          }
          break;
      }
  }

  if (refusal != http::status::ok) {
    if (const HttpRefusal answer = http_refusal(static_cast<unsigned>(refusal));
        answer != HttpRefusal::count) {
      loop_.counters.connections_refused[index(answer)].add();
    }
    const bool head_request = status == ws::RequestReader::Status::done &&
                              reader.request().method() == http::verb::head;
    const std::string answer = ws::answer_text(refusal, head_request);
    if (const error_code ec = co_await ws::write_all(*transport_, socket_, answer); ec) {
      log_debug("ended before the upgrade: " + ec.message());
      co_return false;
    }
    log_debug(
        text::cat("answered ", static_cast<unsigned>(refusal), ": ", why));
    co_await linger();
    co_return false;
  }

  handshaking_ = false;
  loop_.counters.sessions_open.add();
  if (from_asio(client) != from_asio(address_)) {
    peer_ = text::cat(client.to_string(), " via ", peer_);
  }
  address_ = client;
  const std::string answer = ws::switching_protocols(reader.request());
  if (const error_code ec = co_await ws::write_all(*transport_, socket_, answer); ec) {
    log_debug("ended in the upgrade: " + ec.message());
    co_return false;
  }
  // What came behind the head is the WebSocket stream's.
  const auto leftover = reader.leftover();
  pending_input_.assign(leftover.begin(), leftover.end());
  co_return true;
}

asio::awaitable<void> Session::linger() {
  using namespace asio::experimental::awaitable_operators;
  // The answer is out and the sending side shut: the peer reads it and
  // closes. What it still sends is read and dropped meanwhile, since a
  // socket closed with unread bytes resets the connection, which can cut
  // the answer short.
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer limit(socket_.get_executor(), LINGER_TIMEOUT);
  for (;;) {
    auto woken = co_await (socket_.async_wait(tcp::socket::wait_read, token{}) ||
                           limit.async_wait(token{}));
    if (woken.index() == 1 || std::get<0>(std::get<0>(woken))) break;
    const ws::IoResult got =
        transport_->read(socket_.native_handle(), loop_.read_buffer);
    if (got.error && !ws::would_block(got.error)) {
      break;  // the end of the stream, or the connection gone
    }
  }
  drop();
}

asio::awaitable<error_code> Session::read_some(std::span<std::uint8_t>& got) {
  const ws::IoResult read = co_await ws::read_some(*transport_, socket_, got);
  got = got.first(read.bytes);
  co_return read.error;
}

asio::awaitable<std::optional<std::string>> Session::read_hello() {
  // First what came behind the request head, then the socket.
  std::vector<std::uint8_t> held = std::move(pending_input_);
  pending_input_ = {};
  std::span<std::uint8_t> input(held);
  for (;;) {
    ws::Event event = reader_.next(input);
    switch (event.kind) {
      case ws::EventKind::need_more: {
        held = {};
        input = loop_.read_buffer;
        const error_code ec = co_await read_some(input);
        if (ec) {
          log_debug("ended before the hello: " +
                    (ec == asio::error::eof ? std::string("end of stream")
                                           : ec.message()));
          co_return std::nullopt;
        }
        continue;
      }
      case ws::EventKind::ping:
        queue_control(ws::make_pong(event.payload));
        continue;
      case ws::EventKind::pong:
        continue;
      case ws::EventKind::close:
        close_received_ = true;
        start_close(event.close_code.value_or(CLOSE_NORMAL), {},
                    "closed by shim");
        log_debug("closed before the hello");
        co_return std::nullopt;
      case ws::EventKind::error:
        fail(event.error);
        log_debug("ended before the hello: " + *end_);
        co_return std::nullopt;
      case ws::EventKind::binary:
      case ws::EventKind::text:
        break;
    }
    // Frames behind the hello wait for the relay.
    pending_input_.assign(input.begin(), input.end());
    if (event.kind == ws::EventKind::binary) {
      refuse(RefusalCode::invalid_hello,
             "invalid hello: expected a text message");
      co_return std::nullopt;
    }
    if (event.payload.size() > MAX_HELLO_BYTES) {
      server_->log_limited(Level::info,
                           text::cat("session ", peer_, " refused: hello over ",
                                     MAX_HELLO_BYTES, " bytes"));
      start_close(CLOSE_TOO_BIG, {}, "hello too big");
      co_return std::nullopt;
    }
    co_return std::string(event.payload_text());
  }
}

asio::awaitable<Session::Greeting> Session::answer_hello(std::string text) {
  auto read = check_hello(text, config_.allow);
  if (auto* refused_early = std::get_if<Refusal>(&read)) {
    co_return refuse(refused_early->code, std::move(refused_early->reason));
  }
  const Target& target = std::get<Target>(read);
  const std::string& host = target.shown;  // escaped, cut short
  login_port_ = target.login_port;
  world_port_ = target.world_port;
  std::vector<IpAddress> addresses;
  if (target.literal) {
    addresses.push_back(*target.literal);
  } else {
    // Concurrent with every other session's, within what is left of the
    // hello deadline.
    const auto left =
        started_ + config_.hello_timeout - std::chrono::steady_clock::now();
    const auto limit =
        std::min<std::chrono::steady_clock::duration>(LOOKUP_TIMEOUT, left);
    loop_.counters.lookups_in_flight.add();
    auto looked_up = co_await server_->lookup(target.lookup, limit);
    loop_.counters.lookups_in_flight.sub();
    loop_.counters.lookups[index(looked_up ? LookupOutcome::resolved
                                           : LookupOutcome::failed)]
        .add();
    if (!looked_up) {
      co_return refuse(RefusalCode::unresolvable,
                       text::cat("cannot resolve ", host, ": ",
                                 looked_up.error().message()));
    }
    addresses = std::move(*looked_up);
  }
  auto decided = decide(target, addresses, config_.allow);
  if (auto* refused_late = std::get_if<Refusal>(&decided)) {
    co_return refuse(refused_late->code, std::move(refused_late->reason));
  }

  const asio::ip::address address = to_asio(std::get<IpAddress>(decided));
  game_ = udp::endpoint(address, login_port_);

  // One socket per session, any free port, never blocking the loop.
  error_code ec;
  const udp::endpoint local(address.is_v4()
                                ? asio::ip::address(asio::ip::address_v4::any())
                                : asio::ip::address(asio::ip::address_v6::any()),
                            0);
  if (auto opened = datagram::open(udp_, datagram::Setup{.local = local}); !opened) {
    ec = opened.error();
  } else {
    // A datagram's wait is counted from its arrival, also in the buffer.
    (void)datagram::stamp_arrivals(udp_);
  }
  if (ec) {
    if (log::enabled(Level::warn)) {
      log::write(Level::warn, LOG_TARGET,
                 text::cat("session ", peer_, ": cannot open a udp socket: ",
                           ec.message()));
    }
    start_close(CLOSE_INTERNAL_ERROR, "internal error", "internal error");
    co_return Greeting::refused;
  }

  handshake::ServerHello reply;
  reply.v = 1;
  reply.ok = true;
  reply.ip = address.to_string();
  reply.login_port = login_port_;
  reply.world_port = world_port_;
  auto json = handshake::to_json(reply);
  if (!json || !out_.push(server_frame(ws::Opcode::text, *json))) {
    // No memory for the reply: the queues to the shims are full.
    start_close(CLOSE_INTERNAL_ERROR, "internal error", "internal error");
    co_return Greeting::refused;
  }
  flush();
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET,
               text::cat("session ", peer_, " accepted: ", host, " → ",
                         *reply.ip, " (login=", login_port_, ", world=",
                         world_port_, ")"));
  }
  answered_ = true;
  loop_.counters.hello_seconds.observe(std::chrono::steady_clock::now() -
                                       started_);
  co_return Greeting::accepted;
}

Session::Greeting Session::refuse(RefusalCode code, std::string reason) {
  loop_.counters.refused_hello(code);
  loop_.counters.hello_seconds.observe(std::chrono::steady_clock::now() -
                                       started_);
  server_->log_limited(Level::info,
                       text::cat("session ", peer_, " refused: ", reason));
  handshake::ServerHello reply;
  reply.v = 1;
  reply.ok = false;
  reply.error = std::move(reason);
  auto json = handshake::to_json(reply, code);
  if (json) {
    // Without room for it, the close alone tells the shim.
    (void)out_.push(server_frame(ws::Opcode::text, *json));
  }
  // The code's token is short and stable: a fine close reason.
  start_close(CLOSE_POLICY, handshake::code_token(code), "refused");
  return Greeting::refused;
}

void Session::start_relay(bool with_game) {
  relaying_ = true;
  with_game_ = with_game;
  // The kernel keeps little of what the shim has not taken, so that the
  // queue (bounded per session and by --queue-memory, and in time by the
  // delay budget) is where the backlog waits.
  (void)net::bound_send_queue(socket_.native_handle(), SESSION_SEND_BUFFER);
  if (stopping_) start_close(CLOSE_GOING_AWAY, "going away", "shut down");
  if (!pending_input_.empty()) {
    std::vector<std::uint8_t> held = std::move(pending_input_);
    pending_input_ = {};
    take_frames(held);
  }
  if (closed_) return;
  wait_readable();
  if (with_game) wait_datagrams();
  arm_timer();
}

void Session::wait_readable() {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) {
                       self->on_readable(ec);
                     });
}

void Session::on_readable(const error_code& wait_ec) {
  if (closed_) return;
  if (wait_ec) {
    note_end("shim gone: " + wait_ec.message());
    drop();
    return;
  }
  // What the socket holds, in reads of the loop's buffer; a read that does
  // not fill it took everything, and the next bytes wake the wait again.
  std::vector<std::uint8_t>& buffer = loop_.read_buffer;
  for (;;) {
    const ws::IoResult got = transport_->read(socket_.native_handle(), buffer);
    const std::size_t n = got.bytes;
    const error_code ec = got.error;
    if (ws::would_block(ec)) break;
    if (ec) {
      note_end(ec == asio::error::eof ? std::string("shim gone")
                                     : "shim gone: " + ec.message());
      drop();
      return;
    }
    take_frames(std::span<std::uint8_t>(buffer).first(n));
    if (closed_) return;
    if (n < buffer.size()) break;
  }
  wait_readable();
}

void Session::take_frames(std::span<std::uint8_t> input) {
  heard_ = true;
  // The datagrams of this input go out together, before the bytes they lie
  // in are read over.
  take_events(input);
  send_batch();
}

void Session::take_events(std::span<std::uint8_t>& input) {
  for (;;) {
    const ws::Event event = reader_.next(input);
    switch (event.kind) {
      case ws::EventKind::need_more:
        return;
      case ws::EventKind::ping:
        if (!close_sent_) queue_control(ws::make_pong(event.payload));
        break;
      case ws::EventKind::pong:
        break;
      case ws::EventKind::close:
        close_received_ = true;
        // Answered with its own code; once our close is out as well, the
        // sending side is shut (flush) and the client closes TCP.
        start_close(event.close_code.value_or(CLOSE_NORMAL), {},
                    "closed by shim");
        flush();
        return;
      case ws::EventKind::error:
        fail(event.error);
        return;
      case ws::EventKind::text:
      case ws::EventKind::binary:
        take_message(event);
        break;
    }
  }
}

void Session::take_message(const ws::Event& event) {
  // Once closing, nothing more goes to the game server.
  if (close_sent_) return;
  if (event.kind == ws::EventKind::text) {
    start_close(CLOSE_UNKNOWN_DATA, "text messages are not part of the protocol",
                "protocol error: text message");
    return;
  }
  auto decoded = frame::decode_frame(event.payload);
  if (!decoded) {
    // (error() gives a copy: keep the text, not a reference into it.)
    const std::string message = decoded.error().message();
    start_close(CLOSE_POLICY, message, "protocol error: " + message);
    return;
  }
  send_to_game(*decoded, event.assembled);
}

void Session::send_to_game(const frame::DecodedFrame& frame, bool assembled) {
  const std::uint16_t port = frame.port;
  if (port != login_port_ && port != world_port_) {
    const std::string message = text::cat("frame port ", port, " not in hello");
    start_close(CLOSE_POLICY, message, "protocol error: " + message);
    return;
  }
  datagram::Outbox& outbox = loop_.outbox;
  if (outbox.full()) send_batch();
  outbox.add(frame.payload, datagram::Endpoint(game_.address(), port));
  // A message assembled from fragments lies in the reader, where the next
  // one goes: it leaves now.
  if (assembled) send_batch();
}

void Session::send_batch() {
  datagram::Outbox& outbox = loop_.outbox;
  if (outbox.empty()) return;
  // Never waits: datagrams the socket cannot take now are lost, as they
  // could be on the way.
  const datagram::Outbox::Sent sent = outbox.send(udp_);
  const std::size_t done = outbox.first_unsent();
  for (std::size_t i = 0; i < outbox.size(); ++i) {
    const std::size_t size = outbox.payload(i).size();
    const bool went = i < done && outbox.sent_size(i) == size;
    if (went) {
      ++counters_.to_game_datagrams;
      counters_.to_game_bytes += size;
      loop_.counters.datagrams[index(Direction::to_game)].add();
      loop_.counters.bytes[index(Direction::to_game)].add(size);
    } else {
      ++counters_.send_failed;
      loop_.counters.dropped[index(Drop::send_failed)].add();
    }
    if (log::enabled(Level::trace)) {
      const std::string to = net::endpoint_text(outbox.destination(i));
      log::write(Level::trace, LOG_TARGET,
                 went ? text::cat(peer_, ": ws→udp ", size, " bytes → ", to)
                      : text::cat(peer_, ": udp send of ", size, " bytes to ",
                                  to, " failed: ",
                                  i < done ? std::string("short write")
                                           : sent.error.message()));
    }
  }
  outbox.clear();
}

void Session::wait_datagrams() {
  udp_.async_wait(udp::socket::wait_read,
                  [self = shared_from_this()](const error_code& ec) {
                    self->on_datagrams(ec);
                  });
}

void Session::on_datagrams(const error_code& ec) {
  if (closed_ || ec) return;  // the session is ending
  // Take what is there, a batch or two, then let the other sessions run.
  if (!take_datagrams()) return;
  flush();
  if (!closed_) wait_datagrams();
}

bool Session::take_datagrams() {
  datagram::Intake& intake = loop_.intake;
  for (int round = 0; round < 2; ++round) {
    const auto received = intake.receive(udp_);
    if (!received) {
      // The system's report that an earlier send found no one listening:
      // nothing to take this time.
      if (received.error() == asio::error::connection_refused) continue;
      start_close(CLOSE_INTERNAL_ERROR, "internal error",
                  "udp receive failed: " + received.error().message());
      return false;
    }
    const std::size_t n = *received;
    for (std::size_t i = 0; i < n; ++i) {
      take_datagram(intake.source(i), intake.slot(i),
                    intake.truncated(i) ? frame::MAX_PACKET_BYTES + 1
                                        : intake.size(i),
                    intake.received(i));
    }
    // Fewer than a batch: the socket is empty.
    if (n < intake.slots()) return true;
  }
  return true;
}

void Session::take_datagram(const udp::endpoint& source,
                            std::span<std::uint8_t> slot, std::size_t size,
                            ws::Stamp received) {
  const char* dropped = nullptr;
  if (source.address() != game_.address() ||
      (source.port() != login_port_ && source.port() != world_port_)) {
    ++counters_.foreign;
    loop_.counters.dropped[index(Drop::foreign_source)].add();
    dropped = "foreign source";
  } else if (size > frame::MAX_PACKET_BYTES) {
    ++counters_.oversized;
    loop_.counters.dropped[index(Drop::oversized)].add();
    dropped = "over 4096 bytes";
  } else if (close_sent_) {
    return;  // closing: nothing more goes to the shim
  } else {
    // The frame's header goes right in front of the port and the payload.
    const std::size_t payload = frame::PORT_PREFIX_BYTES + size;
    const std::size_t head = ws::unmasked_header_size(payload);
    const std::size_t begin = FRAME_ROOM - frame::PORT_PREFIX_BYTES - head;
    (void)ws::write_unmasked_header(slot.subspan(begin), ws::Opcode::binary,
                                    true, payload);
    frame::put_port(slot.subspan(FRAME_ROOM - frame::PORT_PREFIX_BYTES)
                        .first<frame::PORT_PREFIX_BYTES>(),
                    source.port());
    if (out_.push(slot.subspan(begin, head + payload), received,
                  ws::relay_tag(source.port(), size))) {
      return;
    }
    ++counters_.queue_full;
    loop_.counters.dropped[index(Drop::queue_full)].add();
    dropped = "queue full";
  }
  if (log::enabled(Level::trace)) {
    log::write(Level::trace, LOG_TARGET,
               text::cat(peer_, ": dropped a datagram of ", size,
                         size > frame::MAX_PACKET_BYTES ? " or more" : "",
                         " bytes from ", net::endpoint_text(source), ": ", dropped));
  }
}

void Session::queue_control(const ws::ControlFrame& frame) {
  if (closed_) return;
  (void)out_.push_control(frame);
  if (!write_blocked_) flush();
}

void Session::flush() {
  if (closed_ || write_blocked_) return;
  const ws::Outgoing::Flushed flushed =
      out_.flush(*transport_, socket_.native_handle(), &Session::frame_written,
                 this, {config_.max_queue_delay, &Session::frame_late});
  if (flushed.error) {
    // The connection is gone; the read side ends the session.
    note_end("shim gone: " + flushed.error.message());
    drop();
    return;
  }
  if (flushed.blocked) {
    write_blocked_ = true;
    wait_writable();
    return;
  }
  // Both closes have crossed and ours is out: the sending side is shut, and
  // the client closes TCP (the closing limit drops it otherwise).
  if (out_.close_written() && close_received_ && !send_shut_) {
    send_shut_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

void Session::frame_written(void* context, ws::FrameTag tag,
                            ws::Outgoing::Waited waited) {
  auto& self = *static_cast<Session*>(context);
  if (!tag.relay) return;
  if (waited) self.loop_.counters.queue_wait_seconds.observe(*waited);
  // A relay frame written whole: one datagram delivered.
  const std::size_t payload = tag.datagram_bytes;
  ++self.counters_.to_shim_datagrams;
  self.counters_.to_shim_bytes += payload;
  self.loop_.counters.datagrams[index(Direction::to_shim)].add();
  self.loop_.counters.bytes[index(Direction::to_shim)].add(payload);
  if (log::enabled(Level::trace)) {
    log::write(Level::trace, LOG_TARGET,
               text::cat(self.peer_, ": udp→ws ", payload, " bytes ← ",
                         net::endpoint_text(udp::endpoint(self.game_.address(),
                                                          tag.port))));
  }
}

void Session::frame_late(void* context, ws::FrameTag tag,
                         ws::Outgoing::Waited waited) {
  auto& self = *static_cast<Session*>(context);
  ++self.counters_.late;
  self.loop_.counters.dropped[index(Drop::late)].add();
  if (log::enabled(Level::trace)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            waited.value_or(std::chrono::nanoseconds::zero()))
            .count();
    log::write(Level::trace, LOG_TARGET,
               text::cat(self.peer_, ": dropped a datagram of ",
                         tag.datagram_bytes, " bytes for the shim: late (waited ",
                         ms, " ms)"));
  }
}

void Session::wait_writable() {
  if (write_waiting_) return;
  write_waiting_ = true;
  socket_.async_wait(tcp::socket::wait_write,
                     [self = shared_from_this()](const error_code& ec) {
                       self->on_writable(ec);
                     });
}

void Session::on_writable(const error_code& ec) {
  write_waiting_ = false;
  // A failed wait means a connection that is gone: the read side sees its
  // end and ends the session.
  if (closed_ || ec) return;
  write_blocked_ = false;
  flush();
}

void Session::arm_timer() {
  if (closed_) return;
  if (close_sent_) {
    // The closing handshake, either side's, is bounded.
    loop_.closes.join(deadline_, close_started_ + CLOSE_TIMEOUT);
  } else if (config_.ping_interval.count() == 0) {
    net::DeadlineLine::leave(deadline_);
  } else {
    // Half-interval ticks: see deadline_passed.
    loop_.pings.join(deadline_,
                     std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(config_.ping_interval) / 2);
  }
}

void Session::on_deadline(net::DeadlineLine::Hook& hook) {
  static_cast<Session*>(hook.owner)->deadline_passed();
}

void Session::deadline_passed() {
  if (closed_) return;
  if (close_sent_) {
    log_debug(text::cat("closing handshake not over within ",
                        CLOSE_TIMEOUT.count(), " s; dropped"));
    drop();
    return;
  }
  // A tick every half interval: the first silent one pings (after half an
  // interval to a whole one of silence), the third drops a shim that has not
  // answered in the whole interval since, within two intervals of the last
  // thing heard. An idle shim that answers is pinged once an interval.
  if (heard_) {
    heard_ = false;
    silent_ticks_ = 0;
  } else if (++silent_ticks_ == 1) {
    queue_control(ws::make_ping());
  } else if (silent_ticks_ >= 3) {
    note_end("no answer to pings");
    drop();
    return;
  }
  arm_timer();
}

void Session::start_close(std::uint16_t code, std::string_view reason,
                          std::string how) {
  note_end(std::move(how));
  if (close_sent_ || closed_) return;
  close_sent_ = true;
  answered_ = true;
  close_started_ = std::chrono::steady_clock::now();
  out_.push_close(ws::make_close(code, reason), close_received_);
  // The keep-alive turns to bounding the close.
  if (relaying_) arm_timer();
  if (!write_blocked_) flush();
}

void Session::fail(const error_code& ec) {
  if (ec == websocket::error::message_too_big) {
    start_close(CLOSE_TOO_BIG, {},
                text::cat("protocol error: message over ", frame::MAX_FRAME_BYTES,
                          " bytes"));
  } else if (ec == websocket::error::bad_frame_payload) {
    start_close(CLOSE_BAD_PAYLOAD, {}, "protocol error: " + ec.message());
  } else {
    start_close(CLOSE_PROTOCOL_ERROR, {}, "protocol error: " + ec.message());
  }
}

void Session::note_end(std::string how) {
  if (!end_) end_ = std::move(how);
}

void Session::log_end() const {
  if (!log::enabled(Level::info)) return;
  const RelayCounters& c = counters_;
  log::write(
      Level::info, LOG_TARGET,
      text::cat("session ", peer_, " ended after ",
                duration_text(std::chrono::steady_clock::now() - started_),
                ": ", end_.value_or("ended"), "; to game ",
                c.to_game_datagrams, " datagrams (", c.to_game_bytes,
                " bytes), to shim ", c.to_shim_datagrams, " datagrams (",
                c.to_shim_bytes, " bytes); dropped ", c.foreign, " foreign, ",
                c.oversized, " oversized, ", c.queue_full, " queue full, ",
                c.send_failed, " send failed, ", c.late, " late"));
}

void Session::stop() {
  stopping_ = true;
  if (relaying_) {
    start_close(CLOSE_GOING_AWAY, "going away", "shut down");
  } else {
    // Before the relay: the deadline's watcher drops the connection.
    wake_deadline_watch();
  }
}

void Session::drain() {
  // Once the hello's acceptance is out, the client is in its relay, even
  // if the session has yet to start it.
  if (!answered_) stop();
}

void Session::force_close() {
  note_end("shut down");
  drop();
}

void Session::evict() {
  if (!handshaking_) return;
  log_debug("dropped before the upgrade: its place went to a new connection");
  drop();
}

void Session::drop() {
  closed_ = true;
  // Every wait ends now, and the session with the last of them.
  error_code ignored;
  socket_.close(ignored);
  udp_.close(ignored);
  net::DeadlineLine::leave(deadline_);
}

void Session::wake_deadline_watch() {
  if (greeting_timer_ != nullptr) greeting_timer_->cancel();
}

}  // namespace velmora_wsbridge::server
