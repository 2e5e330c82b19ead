// TLS for the bridge connection, in both programs (built with VELMORA_TLS):
// a transport that runs OpenSSL over the connection's inner transport (the
// socket's plain reads and writes, or a test's faulty ones), through memory
// buffers, so that OpenSSL never touches the socket itself.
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

#include "error.hpp"
#include "ws/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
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

}  // namespace velmora_wsbridge::ws
