#include "metrics/listener.hpp"

#include "net/endpoint_text.hpp"
#include "net/limit_source.hpp"
#include "net/listen.hpp"
#include "base/log.hpp"
#include "metrics/exposition.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace velmora_wsbridge::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using token = asio::as_tuple_t<asio::use_awaitable_t<>>;

namespace {

constexpr std::string_view LOG_TARGET = "velmora_wsbridge::metrics";
constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";
// How long the listener rests after a failed accept (out of descriptors,
// say) before it tries again.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};
// What a connection the listener ends may still send, read and dropped so
// that the answer is not lost to a reset; at most this long and this much.
constexpr std::chrono::seconds LINGER_TIME{1};
constexpr std::size_t LINGER_BYTES = 64 * 1024;

struct Answer {
  http::status status;
  std::string body;
  std::string_view content_type = PLAIN_TEXT;
};

Answer plain(http::status status, std::string_view body) {
  return {status, std::string(body)};
}

Answer answer(const http::request<http::empty_body>& request,
              const Endpoints& endpoints) {
  const std::string_view target(request.target().data(),
                                request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  const bool known =
      path == "/metrics" || path == "/healthz" || path == "/readyz";
  if (!known) return plain(http::status::not_found, "not found\n");
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::head) {
    return plain(http::status::method_not_allowed, "method not allowed\n");
  }
  if (path == "/healthz") return plain(http::status::ok, "ok\n");
  if (path == "/readyz") {
    return endpoints.ready()
               ? plain(http::status::ok, "ready\n")
               : plain(http::status::service_unavailable, "draining\n");
  }
  return {http::status::ok, endpoints.render(), CONTENT_TYPE};
}

// Whether reading a head failed on what the client sent, not on the
// connection (its end, a reset, the timeout, stop).
bool malformed(const boost::system::error_code& ec) {
  static const boost::system::error_category& parsing =
      http::make_error_code(http::error::bad_method).category();
  return ec.category() == parsing && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Shuts the sending side and reads what the client still sends for a
// while, so that closing does not reset the connection under an answer the
// client has not read yet.
template <class Stream>
asio::awaitable<void> linger(Stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(LINGER_TIME);
  std::array<char, 4096> sink;
  std::size_t dropped = 0;
  while (dropped < LINGER_BYTES) {
    const auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(sink), token{});
    if (ec) break;
    dropped += n;
  }
}

}  // namespace

Listener::Listener(Executor executor, Endpoints endpoints,
                   std::chrono::steady_clock::duration request_timeout)
    : executor_(executor),
      endpoints_(std::move(endpoints)),
      request_timeout_(request_timeout),
      acceptor_(executor),
      retry_(executor) {}

Result<std::shared_ptr<Listener>> Listener::bind(
    Executor executor, const tcp::endpoint& at, Endpoints endpoints,
    std::chrono::steady_clock::duration request_timeout) {
  std::shared_ptr<Listener> listener(
      new Listener(executor, std::move(endpoints), request_timeout));
  if (const auto ec = net::listen(listener->acceptor_, at); ec) {
    return system_error(ec).context("listen for metrics on " +
                                    net::endpoint_text(at));
  }
  return listener;
}

tcp::endpoint Listener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void Listener::start() {
  asio::co_spawn(executor_, accept(shared_from_this()),
                [](const std::exception_ptr&) {});
}

void Listener::stop() {
  asio::dispatch(executor_, [self = shared_from_this()] { self->close_all(); });
}

void Listener::close_all() {
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  // Each connection's coroutine sees its wait fail and ends.
  // One whose coroutine has not run yet sees stopped_ as it starts.
  for (Connection& connection : connections_) {
    if (connection.stream != nullptr) connection.stream->close();
  }
}

template <class Filter>
Listener::Connections::iterator Listener::victim(const Filter& from) {
  auto oldest_idle = connections_.end();
  auto oldest_waiting = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->evicted || !it->waiting || !from(*it)) continue;
    auto& oldest = it->idle ? oldest_idle : oldest_waiting;
    if (oldest == connections_.end() || it->since < oldest->since) oldest = it;
  }
  return oldest_idle != connections_.end() ? oldest_idle : oldest_waiting;
}

bool Listener::make_room(const asio::ip::address& source) {
  std::size_t open = 0;
  std::size_t from_source = 0;
  for (const Connection& connection : connections_) {
    if (connection.evicted) continue;
    ++open;
    if (connection.source == source) ++from_source;
  }
  const auto evict = [](Connection& connection) {
    connection.evicted = true;
    // One whose coroutine has not run yet sees `evicted` as it starts.
    if (connection.stream != nullptr) connection.stream->close();
  };
  if (from_source >= MAX_CONNECTIONS_PER_SOURCE) {
    // Over its own bound a source makes room among its own connections.
    const auto it = victim(
        [&](const Connection& connection) { return connection.source == source; });
    if (it == connections_.end()) return false;
    evict(*it);
    --open;
  }
  if (open >= MAX_CONNECTIONS) {
    const auto it = victim([](const Connection&) { return true; });
    if (it == connections_.end()) return false;
    evict(*it);
  }
  return true;
}

asio::awaitable<void> Listener::accept(std::shared_ptr<Listener> self) {
  while (!self->stopped_) {
    auto [ec, socket] = co_await self->acceptor_.async_accept(token{});
    if (self->stopped_) break;
    if (ec) {
      self->retry_.expires_after(ACCEPT_RETRY);
      co_await self->retry_.async_wait(token{});
      continue;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone already
    const asio::ip::address source = net::limit_source(peer.address());
    // No room: closed as it goes out of scope, without an answer.
    if (!self->make_room(source)) continue;
    self->open_.fetch_add(1, std::memory_order_relaxed);
    const auto at = self->connections_.insert(
        self->connections_.end(),
        Connection{.source = source, .since = std::chrono::steady_clock::now()});
    asio::co_spawn(self->executor_, serve(self, Stream(std::move(socket)), at),
                  [](const std::exception_ptr& failure) {
                    if (!failure) return;
                    try {
                      std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                      log::write(
                          log::Level::warn, LOG_TARGET,
                          text::cat("metrics connection failed: ", e.what()));
                    } catch (...) {
                      log::write(log::Level::warn, LOG_TARGET,
                                 "metrics connection failed");
                    }
                  });
  }
}

asio::awaitable<void> Listener::serve(std::shared_ptr<Listener> self,
                                     Stream stream, Connections::iterator at) {
  Connection& connection = *at;
  connection.stream = &stream;
  // Stopped or evicted before this ran: its first wait fails at once.
  if (self->stopped_ || connection.evicted) stream.close();
  struct Leave {
    Listener& listener;
    Connections::iterator at;
    ~Leave() {
      listener.connections_.erase(at);
      listener.open_.fetch_sub(1, std::memory_order_relaxed);
    }
  } leave{*self, at};

  // Holds what came past one request (a pipelined next one) for the next.
  beast::flat_buffer buffer(MAX_REQUEST_HEAD_BYTES);
  for (std::size_t served = 0; !self->stopped_;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_BYTES));
    stream.expires_after(self->request_timeout_);
    connection.waiting = true;
    connection.idle = served > 0 && buffer.size() == 0;
    connection.since = std::chrono::steady_clock::now();
    const auto [ec, n] =
        co_await http::async_read_header(stream, buffer, parser, token{});
    connection.waiting = false;

    std::optional<Answer> refusal;
    // The parser takes the request line off the buffer before the fields,
    // which the buffer's own bound then holds: the whole head's bound is
    // checked here, on what the head took.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
        (!ec && n > MAX_REQUEST_HEAD_BYTES)) {
      refusal = plain(http::status::request_header_fields_too_large,
                      "request header fields too large\n");
    } else if (malformed(ec)) {
      refusal = plain(http::status::bad_request, "bad request\n");
    } else if (ec) {
      break;  // gone, timed out or stopped: nothing to answer
    }

    const http::request<http::empty_body>& request = parser.get();
    const bool head = !refusal && request.method() == http::verb::head;
    // A body that follows is not read: the connection ends after the
    // answer.
    const bool keep = !refusal && request.keep_alive() && parser.is_done() &&
                      ++served < MAX_REQUESTS_PER_CONNECTION && !self->stopped_;
    Answer a =
        refusal ? std::move(*refusal) : answer(request, self->endpoints_);

    http::response<http::string_body> response(
        a.status, refusal ? 11 : request.version());
    response.set(http::field::content_type, a.content_type);
    if (a.status == http::status::method_not_allowed) {
      response.set(http::field::allow, "GET, HEAD");
    }
    response.keep_alive(keep);
    response.body() = std::move(a.body);
    response.prepare_payload();
    http::response_serializer<http::string_body> serializer(response);
    stream.expires_after(self->request_timeout_);
    boost::system::error_code write_ec;
    if (head) {
      std::tie(write_ec, std::ignore) =
          co_await http::async_write_header(stream, serializer, token{});
    } else {
      std::tie(write_ec, std::ignore) =
          co_await http::async_write(stream, serializer, token{});
    }
    if (write_ec) break;
    if (!keep) {
      if (!self->stopped_) co_await linger(stream);
      break;
    }
  }
}

}  // namespace velmora_wsbridge::metrics
