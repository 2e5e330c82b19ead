// TLS for the bridge connection, in both programs (built with VELMORA_TLS):
// a transport that runs OpenSSL over the connection's inner transport (the
// socket's plain reads and writes, or a test's faulty ones), through memory
// buffers, so that OpenSSL never touches the socket itself.
//
// A server's connections let OpenSSL give its record buffers back while
// they are idle (SSL_MODE_RELEASE_BUFFERS), and hold no ciphertext buffer
// of their own between reads: an idle wss session costs little more than
// its OpenSSL state.
//
// Contexts: `tls_client_context` verifies the bridge against the system's trust
// store (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR
// override), TLS 1.2 at least; `tls_server_context` serves one certificate
// chain and its key, read from PEM files, and refuses a key that does not
// match. Neither allows renegotiation.
//
// TlsTransport: one connection's TLS. `handshake_step` moves the handshake
// on as far as it goes without waiting and says what it waits for; the
// `tls_handshake` coroutine drives it on a socket. After the handshake, reads
// and writes work as the plain transport's: a read decrypts every record
// the socket holds, up to the buffer's size; a write encrypts every
// gathered buffer at once (the frames ready together go out in one TLS
// write) and sends what the socket takes of the result; what it does not
// take waits in the transport (`write_pending`) until the next write. The
// end of the stream, with or without the peer's close_notify, reads as eof:
// the WebSocket close and framing tell a whole stream from a cut one.
#pragma once

#include "base/error.hpp"
#include "ws/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace velmora_wsbridge::ws {

using TlsContext = std::shared_ptr<ssl_ctx_st>;

[[nodiscard]] Result<TlsContext> tls_client_context();
// Errors name the option, the file and what is wrong with it, in words: the
// system's reason for a file that cannot be read ("cannot read --tls-key
// '…'" over "Permission denied (reading as user 'x')", "No such file or
// directory"), OpenSSL's reasons for one it cannot use.
[[nodiscard]] Result<TlsContext> tls_server_context(const std::string& cert_path,
                                             const std::string& key_path);
// Why the certificate a server context serves is not valid now: "expired
// on 2020-12-31 00:00:00 UTC", "not valid before 2031-01-01 00:00:00 UTC";
// empty while it is.
[[nodiscard]] std::string certificate_validity(const TlsContext& context);

class TlsTransport final : public Transport {
 public:
  // A client that checks the bridge's certificate for `host` (an IP
  // literal is checked as an address; a name is also sent as SNI).
  static Result<std::unique_ptr<TlsTransport>> client(
      const TlsContext& context, const std::string& host, bool host_is_ip,
      Transport& inner);
  static Result<std::unique_ptr<TlsTransport>> server(const TlsContext& context,
                                                      Transport& inner);
  ~TlsTransport() override;

  enum class Step { done, want_read, want_write, failed };
  [[nodiscard]] Step handshake_step(int fd);
  // The same in three parts, for a handshake whose computing runs on
  // another thread than its socket's: `handshake_compute` moves it on over
  // what has been received, without the socket (the key exchange and the
  // signature: the costly part); `handshake_send` sends what it wrote (done
  // once all of it is out); `handshake_receive` reads what the socket
  // holds for it (done when it got some).
  [[nodiscard]] Step handshake_compute();
  [[nodiscard]] Step handshake_send(int fd);
  [[nodiscard]] Step handshake_receive(int fd);
  // After a failed step: what went wrong, in words a user can act on.
  [[nodiscard]] Error handshake_error() const;

  [[nodiscard]] bool write_pending() const override;

 protected:
  IoResult read_once(int fd, std::span<std::uint8_t> into) override;
  IoResult write_once(int fd, std::span<const iovec> from) override;

 private:
  TlsTransport(ssl_st* ssl, Transport& inner);
  // Sends what OpenSSL has encrypted: true once all of it is out; false
  // when the socket took less (or failed: `io_error_`).
  bool drain(int fd);
  // Reads ciphertext off the socket into OpenSSL's input.
  IoResult feed(int fd);
  // A memory BIO keeps the largest buffer it ever held: once it holds
  // nothing, `bio` (in_ or out_) is replaced with one that has none.
  void shed(bio_st*& bio, bool input);

  ssl_st* ssl_;
  bio_st* in_;   // ciphertext read, for OpenSSL (owned by ssl_)
  bio_st* out_;  // ciphertext OpenSSL wrote, to send (owned by ssl_)
  Transport& inner_;
  std::vector<std::uint8_t> sending_;  // ciphertext taken from out_
  std::size_t sent_ = 0;               // bytes of sending_ already out
  boost::system::error_code io_error_;
  std::string failure_;  // the handshake's failure, as OpenSSL named it
  long verify_result_ = 0;
  std::string host_;
};

// Runs the handshake on `socket` (non-blocking), waiting for it as needed:
// empty on success; else the error (the socket's, or a TLS failure, whose
// words transport.handshake_error() gives).
template <class Socket>
boost::asio::awaitable<boost::system::error_code> tls_handshake(
    TlsTransport& transport, Socket& socket) {
  using token = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  for (;;) {
    switch (transport.handshake_step(socket.native_handle())) {
      case TlsTransport::Step::done:
        co_return boost::system::error_code();
      case TlsTransport::Step::failed:
        co_return boost::system::errc::make_error_code(
            boost::system::errc::protocol_error);
      case TlsTransport::Step::want_read: {
        auto [ec] = co_await socket.async_wait(
            boost::asio::socket_base::wait_read, token{});
        if (ec) co_return ec;
        break;
      }
      case TlsTransport::Step::want_write: {
        auto [ec] = co_await socket.async_wait(
            boost::asio::socket_base::wait_write, token{});
        if (ec) co_return ec;
        break;
      }
    }
  }
}

namespace detail {

// Repeats `io` (a handshake's send or receive) until it is done, waiting
// for the socket to be ready for `wait` in between.
template <class Socket, class Io>
boost::asio::awaitable<boost::system::error_code> handshake_io(
    Socket& socket, boost::asio::socket_base::wait_type wait, Io io) {
  using token = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  for (TlsTransport::Step step = io(); step != TlsTransport::Step::done;
       step = io()) {
    if (step == TlsTransport::Step::failed) {
      co_return boost::system::errc::make_error_code(
          boost::system::errc::protocol_error);
    }
    auto [ec] = co_await socket.async_wait(wait, token{});
    if (ec) co_return ec;
  }
  co_return boost::system::error_code();
}

}  // namespace detail

// The same, with the handshake's computing on `work` (a pool of threads
// of its own, whose size bounds how much of it runs at once), and only the
// socket's reads and writes on the caller's loop: a flood of handshakes
// does not hold up the sessions that share the loop.
template <class Socket, class WorkExecutor>
boost::asio::awaitable<boost::system::error_code> tls_handshake(
    TlsTransport& transport, Socket& socket, WorkExecutor work) {
  using Step = TlsTransport::Step;
  const int fd = socket.native_handle();
  for (;;) {
    const Step computed = co_await boost::asio::co_spawn(
        work,
        [&transport]() -> boost::asio::awaitable<Step> {
          co_return transport.handshake_compute();
        },
        boost::asio::use_awaitable);
    if (computed == Step::failed) {
      (void)transport.handshake_send(fd);  // the alert, if the socket takes it
      co_return boost::system::errc::make_error_code(
          boost::system::errc::protocol_error);
    }
    // What the step wrote goes out first, whatever comes next.
    const boost::system::error_code sent = co_await detail::handshake_io(
        socket, boost::asio::socket_base::wait_write,
        [&transport, fd] { return transport.handshake_send(fd); });
    if (sent) co_return sent;
    if (computed == Step::done) co_return boost::system::error_code();
    if (computed == Step::want_write) continue;
    const boost::system::error_code got = co_await detail::handshake_io(
        socket, boost::asio::socket_base::wait_read,
        [&transport, fd] { return transport.handshake_receive(fd); });
    if (got) co_return got;
  }
}

}  // namespace velmora_wsbridge::ws
