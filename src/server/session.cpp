#include "server/session.hpp"

#include "endpoint_text.hpp"
#include "handshake/hello.hpp"
#include "log.hpp"
#include "server/allow.hpp"
#include "server/log_target.hpp"
#include "text.hpp"
#include "ws/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace velmora_wsbridge::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using token = net::as_tuple_t<net::use_awaitable_t<>>;
using handshake::RefusalCode;
using log::Level;
using ws::ws_client_error;

namespace {

// Datagrams taken off the UDP socket per wake-up before the session lets
// the others run.
constexpr int RECEIVE_BATCH = 64;

// A close frame's reason holds at most 123 bytes (RFC 6455 §5.5.1).
constexpr std::size_t MAX_CLOSE_REASON_BYTES = 123;

// "12.345 s"
std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  const auto fraction = ms % 1000;
  return text::cat(ms / 1000, '.', fraction < 100 ? "0" : "",
                   fraction < 10 ? "0" : "", fraction, " s");
}

// An error chain on one line, for a log line: "outer: inner".
std::string one_line(const Error& error) {
  std::string out;
  for (const std::string& entry : error.chain()) {
    if (!out.empty()) out.append(": ");
    out.append(entry);
  }
  return out;
}

net::ip::address to_asio(const IpAddress& address) {
  const auto bytes = address.bytes();
  if (address.is_v4()) {
    net::ip::address_v4::bytes_type v4{};
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return net::ip::address_v4(v4);
  }
  net::ip::address_v6::bytes_type v6{};
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return net::ip::address_v6(v6);
}

// An IPv4-mapped IPv6 address becomes its IPv4 address, as in the rules.
IpAddress from_asio(const net::ip::address& address) {
  if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
  return IpAddress::v6(address.to_v6().to_bytes());
}

// The hello's host as an IP literal: IPv4 dotted decimal, IPv6 text, or
// IPv6 text in brackets as a URL writes it.
std::optional<IpAddress> ip_literal(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.find(':') == std::string_view::npos) return std::nullopt;
    return IpAddress::parse(inside);
  }
  return IpAddress::parse(host);
}

struct Refusal {
  RefusalCode code = RefusalCode::invalid_hello;
  std::string reason;
};

// What a hello asks for, as far as it can be read and checked without a
// lookup.
struct Target {
  std::string shown;  // the host, escaped for reasons and log lines
  std::string host;   // the host as the hello gave it
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
  std::optional<IpAddress> literal;  // the host as an IP literal
  std::string lookup;                // else the name to look up
};

std::variant<Target, Refusal> read_hello(std::string_view text,
                                         std::span<const AllowRule> rules) {
  auto hello = handshake::parse_client_hello(text);
  if (!hello) {
    return Refusal{RefusalCode::invalid_hello,
                   "invalid hello: " + hello.error().message()};
  }
  if (hello->v != 1) {
    return Refusal{RefusalCode::unsupported_version,
                   text::cat("unsupported protocol version ", hello->v)};
  }
  Target target;
  target.host = std::move(hello->host);
  target.shown = text::escape_controls(target.host);
  target.login_port = hello->login_port;
  // Without a world port the convention is the login port plus one.
  if (hello->world_port) {
    target.world_port = *hello->world_port;
  } else if (hello->login_port == 65535) {
    return Refusal{
        RefusalCode::invalid_hello,
        "invalid hello: login_port 65535 leaves no port for world_port"};
  } else {
    target.world_port = static_cast<std::uint16_t>(hello->login_port + 1);
  }

  target.literal = ip_literal(target.host);
  if (target.literal) return target;
  if (!is_host_name(target.host)) {
    return Refusal{RefusalCode::unresolvable,
                   text::cat("cannot resolve ", target.shown,
                             ": not a host name")};
  }
  // No lookup unless its answer could be allowed: clients do not get to
  // make the bridge look up names of their choosing.
  if (!may_cover(rules, target.host)) {
    return Refusal{RefusalCode::host_not_allowed,
                   text::cat("host ", target.shown, " is not allowed")};
  }
  // The name as the rules read it, without a trailing dot: looked up the
  // same way as the name an operator allowed (a trailing dot would take it
  // past the hosts file).
  target.lookup = target.host;
  if (target.lookup.ends_with('.')) target.lookup.pop_back();
  return target;
}

// The address to relay to, the first of `addresses` that the rules allow
// for the hello's host and ports.
std::variant<IpAddress, Refusal> decide(const Target& target,
                                        std::span<const IpAddress> addresses,
                                        std::span<const AllowRule> rules) {
  const Decision decision = check(rules, target.host, addresses,
                                  target.login_port, target.world_port);
  switch (decision.verdict) {
    case Verdict::allowed:
      break;
    case Verdict::host_not_allowed:
      return Refusal{RefusalCode::host_not_allowed,
                     text::cat("host ", target.shown, " is not allowed")};
    case Verdict::port_not_allowed:
      return Refusal{RefusalCode::port_not_allowed,
                     text::cat("port ", decision.port, " is not allowed for ",
                               target.shown)};
  }
  return addresses[decision.address];
}

// How the relay ended, from the error that ended the read of the next
// frame.
std::string read_end(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) return "closed by shim";
  if (ec == beast::error::timeout) return "no answer to pings";
  if (ec == websocket::error::message_too_big) {
    return text::cat("protocol error: message over ", frame::MAX_FRAME_BYTES,
                     " bytes");
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed)
                           .category()) {
    return "protocol error: " + ec.message();
  }
  if (ec == net::error::eof) return "shim gone";
  return "shim gone: " + ec.message();
}

}  // namespace

Session::Session(std::shared_ptr<Server> server, tcp::socket socket,
                 bool admitted)
    : server_(std::move(server)),
      config_(server_->config()),
      ws_(std::move(socket)),
      admitted_(admitted),
      started_(std::chrono::steady_clock::now()),
      deadline_(ws_.get_executor()),
      resolver_(ws_.get_executor()),
      udp_(ws_.get_executor()),
      writer_wake_(ws_.get_executor()),
      closer_wake_(ws_.get_executor()) {
  boost::system::error_code ec;
  const tcp::endpoint remote = ws_.next_layer().remote_endpoint(ec);
  peer_ = ec ? std::string("(unknown peer)") : endpoint_text(remote);
  server_->enter(*this);
  // A shutdown that came before the session was served.
  if (server_->stopping_) stop();
}

Session::~Session() { server_->leave(*this); }

void Session::log_debug(std::string_view what) const {
  if (log::enabled(Level::debug)) {
    log::write(Level::debug, LOG_TARGET,
               text::cat("connection ", peer_, ": ", what));
  }
}

net::awaitable<void> Session::run() {
  using namespace net::experimental::awaitable_operators;
  // Upgrade, hello, lookup and reply share one deadline.
  auto greeting = greet();
  auto watching = watch_deadline();
  const auto first = co_await (std::move(greeting) || std::move(watching));
  if (first.index() == 1) {
    log_debug(timed_out_ ? text::cat("no hello within ",
                                     config_.hello_timeout.count(),
                                     " s; dropped")
                         : std::string("dropped before the hello: shutting down"));
    co_return;
  }
  switch (std::get<0>(first)) {
    case Greeting::done:
      co_return;
    case Greeting::refused: {
      // The refusal record went out; the close tells the shim to hang up.
      co_await close_bounded();
      co_return;
    }
    case Greeting::accepted:
      break;
  }

  co_await relay();

  if (log::enabled(Level::info)) {
    const RelayCounters& c = counters_;
    log::write(
        Level::info, LOG_TARGET,
        text::cat("session ", peer_, " ended after ",
                  duration_text(std::chrono::steady_clock::now() - started_),
                  ": ", end_.value_or("ended"), "; to game ",
                  c.to_game_datagrams, " datagrams (", c.to_game_bytes,
                  " bytes), to shim ", c.to_shim_datagrams, " datagrams (",
                  c.to_shim_bytes, " bytes); dropped ", c.foreign,
                  " foreign, ", c.oversized, " oversized, ", c.queue_full,
                  " queue full, ", c.send_failed, " send failed"));
  }
}

net::awaitable<void> Session::watch_deadline() {
  if (!stopping_) {
    deadline_.expires_after(config_.hello_timeout);
    auto [ec] = co_await deadline_.async_wait(token{});
    // Cancelled because the greeting ended first: nothing to do.
    if (ec && !stopping_) co_return;
    timed_out_ = !ec;
  }
  // The greeting may wait on the socket or the lookup: both end now.
  drop();
}

net::awaitable<Session::Greeting> Session::greet() {
  tcp::socket& socket = ws_.next_layer();
  auto request = co_await ws::read_request(socket, buffer_);
  if (!request) {
    log_debug("ended before the upgrade: " + one_line(request.error()));
    co_return Greeting::done;
  }

  http::status refusal = http::status::ok;
  if (!admitted_) {
    refusal = http::status::service_unavailable;
  } else {
    switch (ws::route(*request, config_.path)) {
      case ws::Route::not_found:
        refusal = http::status::not_found;
        break;
      case ws::Route::upgrade_required:
        refusal = http::status::upgrade_required;
        break;
      case ws::Route::upgrade:
        break;
    }
  }
  if (refusal != http::status::ok) {
    auto answered = co_await ws::answer(socket, refusal);
    if (!answered) {
      log_debug("ended before the upgrade: " + one_line(answered.error()));
    } else if (refusal == http::status::service_unavailable) {
      log_debug(text::cat("answered 503: over the limit of ",
                          config_.max_connections, " connections"));
    } else if (refusal == http::status::not_found) {
      log_debug("answered 404: not the bridge path");
    } else {
      log_debug("answered 426: not a websocket upgrade");
    }
    co_return Greeting::done;
  }

  ws::configure(ws_, CLOSE_TIMEOUT, MAX_HELLO_BYTES);
  auto accepting = ws::accept(ws_, std::move(*request));
  auto upgraded = co_await std::move(accepting);
  if (!upgraded) {
    log_debug("ended before the upgrade: " + one_line(upgraded.error()));
    co_return Greeting::done;
  }

  buffer_.clear();
  auto [ec, n] = co_await ws_.async_read(buffer_, token{});
  if (ec == websocket::error::message_too_big) {
    // Beast has closed the connection with 1009 already.
    if (log::enabled(Level::info)) {
      log::write(Level::info, LOG_TARGET,
                 text::cat("session ", peer_, " refused: hello over ",
                           MAX_HELLO_BYTES, " bytes"));
    }
    co_return Greeting::done;
  }
  if (ec) {
    log_debug("ended before the hello: " +
              one_line(ws_client_error(ec).context("read hello")));
    co_return Greeting::done;
  }
  if (!ws_.got_text()) {
    auto refusing = refuse(RefusalCode::invalid_hello,
                           "invalid hello: expected a text message");
    co_return co_await std::move(refusing);
  }
  const std::string hello = beast::buffers_to_string(buffer_.data());
  buffer_.clear();
  co_return co_await answer_hello(hello);
}

net::awaitable<Session::Greeting> Session::answer_hello(std::string_view text) {
  auto read = read_hello(text, config_.allow);
  std::optional<Refusal> refusal;
  std::optional<IpAddress> chosen;
  if (auto* refused_early = std::get_if<Refusal>(&read)) {
    refusal = std::move(*refused_early);
  } else {
    const Target& target = std::get<Target>(read);
    host_ = target.shown;
    login_port_ = target.login_port;
    world_port_ = target.world_port;
    std::vector<IpAddress> addresses;
    if (target.literal) {
      addresses.push_back(*target.literal);
    } else {
      // On the resolver's own thread, so the event loop goes on meanwhile;
      // the deadline still holds.
      auto [ec, results] = co_await resolver_.async_resolve(
          target.lookup, "", udp::resolver::flags(), token{});
      if (ec) {
        refusal = Refusal{RefusalCode::unresolvable,
                          text::cat("cannot resolve ", host_, ": ",
                                    ec.message())};
      }
      for (const auto& entry : results) {
        addresses.push_back(from_asio(entry.endpoint().address()));
      }
    }
    if (!refusal) {
      auto decided = decide(target, addresses, config_.allow);
      if (auto* refused_late = std::get_if<Refusal>(&decided)) {
        refusal = std::move(*refused_late);
      } else {
        chosen = std::get<IpAddress>(decided);
      }
    }
  }
  if (refusal) {
    // (A coroutine call with by-value arguments stands in a statement of its
    // own: g++ 12 destroys such temporaries twice next to a co_await.)
    auto refusing = refuse(refusal->code, std::move(refusal->reason));
    co_return co_await std::move(refusing);
  }

  const net::ip::address address = to_asio(*chosen);
  game_ = udp::endpoint(address, login_port_);

  // One socket per session, any free port, never blocking the loop.
  boost::system::error_code ec;
  const udp::endpoint local(address.is_v4()
                                ? net::ip::address(net::ip::address_v4::any())
                                : net::ip::address(net::ip::address_v6::any()),
                            0);
  udp_.open(local.protocol(), ec);
  if (!ec) udp_.bind(local, ec);
  if (!ec) udp_.non_blocking(true, ec);
  if (ec) {
    if (log::enabled(Level::warn)) {
      log::write(Level::warn, LOG_TARGET,
                 text::cat("session ", peer_, ": cannot open a udp socket: ",
                           ec.message()));
    }
    close_reason_ = websocket::close_reason(websocket::close_code::internal_error,
                                            "internal error");
    co_return Greeting::refused;
  }

  handshake::ServerHello reply;
  reply.v = 1;
  reply.ok = true;
  reply.ip = address.to_string();
  reply.login_port = login_port_;
  reply.world_port = world_port_;
  auto json = handshake::to_json(reply);
  if (!json) co_return Greeting::done;  // an address is always valid UTF-8
  ws_.text(true);
  auto [write_ec, written] = co_await ws_.async_write(net::buffer(*json), token{});
  if (write_ec) {
    log_debug("ended before the hello: " +
              one_line(ws_client_error(write_ec).context("send hello reply")));
    co_return Greeting::done;
  }
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET,
               text::cat("session ", peer_, " accepted: ", host_, " → ",
                         *reply.ip, " (login=", login_port_, ", world=",
                         world_port_, ")"));
  }
  co_return Greeting::accepted;
}

net::awaitable<Session::Greeting> Session::refuse(RefusalCode code,
                                                 std::string reason) {
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET,
               text::cat("session ", peer_, " refused: ", reason));
  }
  handshake::ServerHello reply;
  reply.v = 1;
  reply.ok = false;
  reply.error = std::move(reason);
  auto json = handshake::to_json(reply, code);
  if (json) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(*json), token{});
    if (ec) co_return Greeting::done;
  }
  // The code's token is short and stable: a fine close reason.
  close_reason_ = websocket::close_reason(websocket::close_code::policy_error,
                                          handshake::code_token(code));
  co_return Greeting::refused;
}

net::awaitable<void> Session::close_bounded() {
  using namespace net::experimental::awaitable_operators;
  // A shim that stopped reading can hold Beast's close behind a write that
  // never ends; the timer drops it then.
  closer_wake_.expires_after(CLOSE_TIMEOUT);
  auto closing = ws_.async_close(close_reason_, token{});
  auto waiting = closer_wake_.async_wait(token{});
  co_await (std::move(closing) || std::move(waiting));
}

net::awaitable<void> Session::relay() {
  using namespace net::experimental::awaitable_operators;
  queue_.emplace(QUEUE_BYTES);
  ws_.read_message_max(frame::MAX_FRAME_BYTES);
  ws_.binary(true);
  ws::set_keep_alive(ws_, config_.ping_interval, CLOSE_TIMEOUT);

  // The read loop ends the relay when the connection ends, the closer when
  // a closing handshake it started is over; the other two only ever stop
  // with them.
  auto reading = read_frames();
  auto receiving = receive_datagrams();
  auto writing = write_frames();
  auto closing = close_when_asked();
  co_await (std::move(reading) || std::move(receiving) || std::move(writing) ||
            std::move(closing));
}

net::awaitable<void> Session::read_frames() {
  for (;;) {
    buffer_.clear();
    // Beast answers pings, sends the keep-alive pings and completes the
    // closing handshake inside the read.
    auto [ec, n] = co_await ws_.async_read(buffer_, token{});
    if (ec) {
      note_end(read_end(ec));
      co_return;
    }
    // Once closing, nothing more goes to the game server.
    if (close_requested_) continue;
    if (!ws_.got_binary()) {
      request_close(websocket::close_code::unknown_data,
                    "text messages are not part of the protocol",
                    "protocol error: text message");
      continue;
    }
    const auto bytes = std::span<const std::uint8_t>(
        static_cast<const std::uint8_t*>(buffer_.data().data()),
        buffer_.size());
    auto decoded = frame::decode_frame(bytes);
    if (!decoded) {
      // (error() gives a copy: keep the text, not a reference into it.)
      const std::string message = decoded.error().message();
      request_close(websocket::close_code::policy_error, message,
                    "protocol error: " + message);
      continue;
    }
    send_to_game(*decoded);
  }
}

void Session::send_to_game(const frame::DecodedFrame& frame) {
  const std::uint16_t port = frame.port;
  if (port != login_port_ && port != world_port_) {
    const std::string message = text::cat("frame port ", port, " not in hello");
    request_close(websocket::close_code::policy_error, message,
                  "protocol error: " + message);
    return;
  }
  const udp::endpoint destination(game_.address(), port);
  // Never waits: a datagram the socket cannot take now is lost, as it could
  // be on the way.
  boost::system::error_code ec;
  const std::size_t sent = udp_.send_to(
      net::buffer(frame.payload.data(), frame.payload.size()), destination, 0,
      ec);
  if (ec || sent != frame.payload.size()) {
    ++counters_.send_failed;
    if (log::enabled(Level::trace)) {
      log::write(Level::trace, LOG_TARGET,
                 text::cat(peer_, ": udp send of ", frame.payload.size(),
                           " bytes to ", endpoint_text(destination),
                           " failed: ", ec ? ec.message() : "short write"));
    }
    return;
  }
  ++counters_.to_game_datagrams;
  counters_.to_game_bytes += sent;
  if (log::enabled(Level::trace)) {
    log::write(Level::trace, LOG_TARGET,
               text::cat(peer_, ": ws→udp ", sent, " bytes → ",
                         endpoint_text(destination)));
  }
}

net::awaitable<void> Session::receive_datagrams() {
  const auto payload = net::buffer(datagram_.data() + frame::PORT_PREFIX_BYTES,
                                   datagram_.size() - frame::PORT_PREFIX_BYTES);
  for (;;) {
    auto [ec] = co_await udp_.async_wait(udp::socket::wait_read, token{});
    if (ec == net::error::operation_aborted) co_return;  // the relay ended
    if (ec) {
      request_close(websocket::close_code::internal_error, "internal error",
                    "udp receive failed: " + ec.message());
      co_await park();
    }
    // Take what is there, up to a batch, then let the other sessions run.
    for (int i = 0; i < RECEIVE_BATCH; ++i) {
      udp::endpoint source;
      boost::system::error_code receive_ec;
      const std::size_t n = udp_.receive_from(payload, source, 0, receive_ec);
      if (receive_ec == net::error::would_block ||
          receive_ec == net::error::try_again) {
        break;
      }
      // The system's report that an earlier send found no one listening.
      if (receive_ec == net::error::connection_refused) continue;
      if (receive_ec) {
        request_close(websocket::close_code::internal_error, "internal error",
                      "udp receive failed: " + receive_ec.message());
        co_await park();
      }
      take_datagram(source, n);
    }
  }
}

void Session::take_datagram(const udp::endpoint& source, std::size_t size) {
  const char* dropped = nullptr;
  if (source.address() != game_.address() ||
      (source.port() != login_port_ && source.port() != world_port_)) {
    ++counters_.foreign;
    dropped = "foreign source";
  } else if (size > frame::MAX_PACKET_BYTES) {
    ++counters_.oversized;
    dropped = "over 4096 bytes";
  } else {
    frame::put_port(std::span(datagram_).first<frame::PORT_PREFIX_BYTES>(),
                    source.port());
    if (queue_->push(std::span<const std::uint8_t>(
            datagram_.data(), frame::PORT_PREFIX_BYTES + size))) {
      if (writer_waiting_) writer_wake_.cancel();
      return;
    }
    ++counters_.queue_full;
    dropped = "queue full";
  }
  if (log::enabled(Level::trace)) {
    log::write(Level::trace, LOG_TARGET,
               text::cat(peer_, ": dropped a datagram of ", size,
                         size > frame::MAX_PACKET_BYTES ? " or more" : "",
                         " bytes from ", endpoint_text(source), ": ", dropped));
  }
}

net::awaitable<void> Session::write_frames() {
  for (;;) {
    if (queue_->empty()) {
      writer_waiting_ = true;
      writer_wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await writer_wake_.async_wait(token{});
      writer_waiting_ = false;
      continue;
    }
    // The frame stays where it is in the queue until it has been written.
    const std::span<const std::uint8_t> frame = queue_->front();
    auto [ec, n] =
        co_await ws_.async_write(net::buffer(frame.data(), frame.size()), token{});
    // A failed write means a connection that is closing or gone: the read
    // loop sees its end and ends the session.
    if (ec) co_await park();
    const std::size_t payload = frame.size() - frame::PORT_PREFIX_BYTES;
    ++counters_.to_shim_datagrams;
    counters_.to_shim_bytes += payload;
    if (log::enabled(Level::trace)) {
      const auto port =
          static_cast<std::uint16_t>((frame[0] << 8) | frame[1]);
      log::write(Level::trace, LOG_TARGET,
                 text::cat(peer_, ": udp→ws ", payload, " bytes ← ",
                           endpoint_text(udp::endpoint(game_.address(), port))));
    }
    queue_->pop();
  }
}

net::awaitable<void> Session::close_when_asked() {
  while (!close_requested_) {
    closer_wake_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await closer_wake_.async_wait(token{});
  }
  co_await close_bounded();
}

net::awaitable<void> Session::park() {
  // Waits until the relay ends and cancels it.
  net::steady_timer never(ws_.get_executor());
  for (;;) {
    never.expires_at(std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(token{});
  }
}

void Session::request_close(websocket::close_code code, std::string_view reason,
                            std::string how) {
  note_end(std::move(how));
  if (close_requested_) return;
  close_requested_ = true;
  close_reason_ = websocket::close_reason(
      code, reason.substr(0, MAX_CLOSE_REASON_BYTES));
  closer_wake_.cancel();
}

void Session::note_end(std::string how) {
  if (!end_) end_ = std::move(how);
}

void Session::stop() {
  stopping_ = true;
  // Before the relay: the deadline's watcher drops the connection.
  deadline_.cancel();
  request_close(websocket::close_code::going_away, "going away", "shut down");
}

void Session::force_close() {
  note_end("shut down");
  drop();
}

void Session::drop() {
  boost::system::error_code ignored;
  ws_.next_layer().close(ignored);
  resolver_.cancel();
  deadline_.cancel();
}

}  // namespace velmora_wsbridge::server
