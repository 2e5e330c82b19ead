// A session's greeting: the request head and its upgrade, the hello, its
// lookup and its answer, a coroutine under the deadlines of its watcher.
// What follows (the relay, or a refusal's closing handshake) runs on
// readiness handlers: server/session.cpp.
#include "server/session.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "datagram/udp.hpp"
#include "net/wake.hpp"
#include "policy/forwarded.hpp"
#include "policy/hello_policy.hpp"
#include "server/log_target.hpp"
#include "ws/accept.hpp"
#include "ws/errors.hpp"
#include "ws/secure.hpp"
#include "ws/transport_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

namespace velmora_wsbridge::server {

namespace http = boost::beast::http;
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

namespace {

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

// Why an upgrade the bridge's own limits met is refused.
ws::Refusal over_limit(Admission::Upgrade met, const Config& config,
                       const asio::ip::address& client) {
  if (met == Admission::Upgrade::over_client) {
    return {http::status::too_many_requests,
            text::cat("over the limit of ", config.max_sessions_per_client,
                      " sessions for ", client.to_string())};
  }
  return {http::status::service_unavailable,
          text::cat("over the limit of ", config.max_connections,
                    " connections")};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// How a read before the relay ended, for the log line.
std::string ended_text(const error_code& ec) {
  return ec == asio::error::eof ? std::string("end of stream") : ec.message();
}

}  // namespace

void Session::enter(Phase next) {
  phase_ = std::max(phase_, next);
  wake_watcher();
}

void Session::wake_watcher() {
  if (greeting_wake_ != nullptr) greeting_wake_->raise();
}

asio::awaitable<void> Session::run() {
  using namespace asio::experimental::awaitable_operators;
  // Request, upgrade, hello, lookup and reply, under the deadlines.
  auto greeting = greet();
  auto watching = watch_deadline();
  const auto first = co_await (std::move(greeting) || std::move(watching));
  if (first.index() == 1) {
    if (timed_out_in_) {
      const bool request = *timed_out_in_ == Phase::request;
      log_debug(text::cat(
          "no ", request ? "request" : "hello", " within ",
          request ? std::min(config_.request_timeout, config_.hello_timeout)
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
  start_relay();
}

asio::awaitable<void> Session::watch_deadline() {
  using namespace asio::experimental::awaitable_operators;
  // Only while the greeting lasts: the relay has the loop's lines. The
  // greeting wakes it at each phase, and a shutdown does.
  net::Wake changed(connection_.socket().get_executor());
  greeting_wake_ = &changed;
  struct Forget {
    Session& session;
    ~Forget() { session.greeting_wake_ = nullptr; }
  } forget{*this};
  asio::steady_timer limit(connection_.socket().get_executor());
  for (;;) {
    // A shutdown drops a connection that has had no answer yet; one whose
    // answer (or close) is out goes on to the relay, which closes it.
    if (stopping_ && phase_ < Phase::relay) break;
    if (phase_ >= Phase::lookup) {
      // The client has done its part; the lookup has its own limit.
      co_await changed.wait();
      continue;
    }
    const Phase waiting_in = phase_;
    limit.expires_at(started_ + (waiting_in == Phase::request
                                     ? std::min(config_.request_timeout,
                                                config_.hello_timeout)
                                     : config_.hello_timeout));
    auto woken = co_await (changed.wait() || limit.async_wait(token{}));
    if (woken.index() == 1 && phase_ == waiting_in) {
      timed_out_in_ = waiting_in;
      break;
    }
  }
  // The greeting may wait on the socket: it ends now.
  drop();
}

asio::awaitable<Session::Greeting> Session::greet() {
  const bool upgraded = co_await upgrade();
  if (!upgraded) co_return Greeting::done;
  auto hello = co_await read_hello();
  if (!hello) {
    co_return phase_ == Phase::closing ? Greeting::refused : Greeting::done;
  }
  enter(Phase::lookup);
  co_return co_await answer_hello(std::move(*hello));
}

asio::awaitable<bool> Session::upgrade() {
  // A TLS server speaks TLS first; whoever does not is dropped.
  auto secured = co_await ws::secure_accepted(
      services_->tls_context(), connection_.transport(), connection_.socket(),
      services_->handshake_work());
  if (!secured) {
    log_debug(secured.error().one_line());
    co_return false;
  }
  if (*secured) connection_.own_transport(std::move(*secured));

  ws::RequestReader reader;
  ws::RequestReader::Status status = ws::RequestReader::Status::need_more;
  while (status == ws::RequestReader::Status::need_more) {
    std::span<std::uint8_t> room = reader.room();
    const error_code ec = co_await read_some(room);
    if (ec) {
      log_debug(text::cat("ended before the upgrade: ", ended_text(ec)));
      co_return false;
    }
    status = reader.commit(room.size());
  }

  std::optional<ws::Refusal> refused =
      ws::refusal(reader, status, config_.path);
  const asio::ip::address peer = lease_.address();
  asio::ip::address client;
  if (!refused) {
    client = client_of(reader.request(), peer, config_.trusted_proxies);
    const Admission::Upgrade met =
        services_->admission().upgrade(lease_, client);
    if (met != Admission::Upgrade::done) {
      refused = over_limit(met, config_, client);
    }
  }

  if (refused) {
    const unsigned code = static_cast<unsigned>(refused->status);
    if (const HttpRefusal answer = http_refusal(code);
        answer != HttpRefusal::count) {
      loop_.counters.connections_refused[index(answer)].add();
    }
    const bool head_request = status == ws::RequestReader::Status::done &&
                              reader.request().method() == http::verb::head;
    const std::string answer = ws::answer_text(refused->status, head_request);
    if (const error_code ec =
            co_await ws::write_all(connection_.transport(), connection_.socket(),
                                  answer);
        ec) {
      log_debug("ended before the upgrade: " + ec.message());
      co_return false;
    }
    log_debug(text::cat("answered ", code, ": ", refused->why));
    co_await linger();
    co_return false;
  }

  // A session now: the hello deadline replaces the request's.
  loop_.counters.sessions_open.add();
  if (from_asio(client) != from_asio(peer)) {
    peer_ = text::cat(client.to_string(), " via ", peer_);
  }
  enter(Phase::hello);
  const std::string answer = ws::switching_protocols(reader.request());
  if (const error_code ec = co_await ws::write_all(connection_.transport(), connection_.socket(),
                                  answer);
      ec) {
    log_debug("ended in the upgrade: " + ec.message());
    co_return false;
  }
  // What came behind the head is the WebSocket stream's.
  connection_.hold(reader.leftover());
  co_return true;
}

asio::awaitable<void> Session::linger() {
  using namespace asio::experimental::awaitable_operators;
  // The answer is out and the sending side shut: the peer reads it and
  // closes. What it still sends is read and dropped meanwhile, since a
  // socket closed with unread bytes resets the connection, which can cut
  // the answer short.
  Loop::Socket& socket = connection_.socket();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer limit(socket.get_executor(), LINGER_TIMEOUT);
  for (;;) {
    auto woken =
        co_await (socket.async_wait(tcp::socket::wait_read, token{}) ||
                  limit.async_wait(token{}));
    if (woken.index() == 1 || std::get<0>(std::get<0>(woken))) break;
    const ws::IoResult got = connection_.read(loop_.read_buffer);
    if (got.error && !ws::would_block(got.error)) {
      break;  // the end of the stream, or the connection gone
    }
  }
  drop();
}

asio::awaitable<error_code> Session::read_some(std::span<std::uint8_t>& got) {
  const ws::IoResult read =
      co_await ws::read_some(connection_.transport(), connection_.socket(), got);
  got = got.first(read.bytes);
  co_return read.error;
}

asio::awaitable<std::optional<std::string>> Session::read_hello() {
  // First what came behind the request head, then the socket, read into
  // the loop's buffer.
  bool held = true;
  std::span<std::uint8_t> input;
  for (;;) {
    const ws::Event event = held ? connection_.next() : connection_.next(input);
    switch (event.kind) {
      case ws::EventKind::need_more: {
        held = false;
        input = loop_.read_buffer;
        const error_code ec = co_await read_some(input);
        if (ec) {
          log_debug(text::cat("ended before the hello: ", ended_text(ec)));
          co_return std::nullopt;
        }
        continue;
      }
      case ws::EventKind::ping:
        // The connection queued the answer.
        if (!write_blocked_) flush();
        continue;
      case ws::EventKind::pong:
        continue;
      case ws::EventKind::close:
        note_end(SessionEnd::closed_by_shim, "closed by shim");
        answer_close(event.close_code);
        log_debug("closed before the hello");
        co_return std::nullopt;
      case ws::EventKind::error:
        fail(event.error);
        log_debug("ended before the hello: " + end_->text);
        co_return std::nullopt;
      case ws::EventKind::binary:
      case ws::EventKind::text:
        break;
    }
    // Frames behind the hello wait for the relay.
    if (!held) connection_.hold(input);
    if (event.kind == ws::EventKind::binary) {
      refuse(RefusalCode::invalid_hello,
             "invalid hello: expected a text message");
      co_return std::nullopt;
    }
    if (event.payload.size() > MAX_HELLO_BYTES) {
      services_->log_limited(
          Level::info, text::cat("session ", peer_, " refused: hello over ",
                                 MAX_HELLO_BYTES, " bytes"));
      start_close(ws::CloseCode::too_big, {}, SessionEnd::protocol_error,
                  "hello too big");
      co_return std::nullopt;
    }
    co_return std::string(event.payload_text());
  }
}

asio::awaitable<Session::Greeting> Session::answer_hello(std::string text) {
  auto read = policy::check_hello(text, config_.allow);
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
    auto looked_up = co_await services_->lookup(target.lookup, limit);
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
  auto decided = policy::decide(target, addresses, config_.allow);
  if (auto* refused_late = std::get_if<Refusal>(&decided)) {
    co_return refuse(refused_late->code, std::move(refused_late->reason));
  }

  const IpAddress& picked = std::get<IpAddress>(decided);
  const asio::ip::address address = to_asio(picked);
  game_ = udp::endpoint(address, login_port_);

  // One socket per session, any free port, never blocking the loop.
  const udp::endpoint local(
      address.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                      : asio::ip::address(asio::ip::address_v6::any()),
      0);
  if (auto opened = datagram::open(udp_, datagram::Setup{.local = local});
      !opened) {
    if (log::enabled(Level::warn)) {
      log::write(Level::warn, LOG_TARGET,
                 text::cat("session ", peer_, ": cannot open a udp socket: ",
                           opened.error().message()));
    }
    start_close(ws::CloseCode::internal_error, "internal error",
                SessionEnd::internal_error, "internal error");
    co_return Greeting::refused;
  }
  // A datagram's wait is counted from its arrival, also in the buffer.
  (void)datagram::stamp_arrivals(udp_);

  const auto reply = policy::acceptance_record(picked, target);
  if (!reply ||
      !connection_.queue_message(ws::Opcode::text, bytes_of(*reply))) {
    // No memory for the reply: the queues to the shims are full.
    start_close(ws::CloseCode::internal_error, "internal error",
                SessionEnd::internal_error, "internal error");
    co_return Greeting::refused;
  }
  flush();
  if (log::enabled(Level::info)) {
    log::write(Level::info, LOG_TARGET,
               text::cat("session ", peer_, " accepted: ", host, " → ",
                         address.to_string(), " (login=", login_port_,
                         ", world=", world_port_, ")"));
  }
  accepted_ = true;
  enter(Phase::relay);
  loop_.counters.hello_seconds.observe(std::chrono::steady_clock::now() -
                                       started_);
  co_return Greeting::accepted;
}

Session::Greeting Session::refuse(RefusalCode code, std::string reason) {
  loop_.counters.refused_hello(code);
  loop_.counters.hello_seconds.observe(std::chrono::steady_clock::now() -
                                       started_);
  services_->log_limited(Level::info,
                         text::cat("session ", peer_, " refused: ", reason));
  const Refusal refusal{code, std::move(reason)};
  if (const auto reply = policy::refusal_record(refusal)) {
    // Without room for it, the close alone tells the shim.
    (void)connection_.queue_message(ws::Opcode::text, bytes_of(*reply));
  }
  // The code's token is short and stable: a fine close reason.
  start_close(ws::CloseCode::policy, handshake::code_token(code),
              SessionEnd::refused, "refused");
  return Greeting::refused;
}

}  // namespace velmora_wsbridge::server
