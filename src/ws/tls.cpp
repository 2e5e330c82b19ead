#include "ws/tls.hpp"

#include "base/text.hpp"

#include <boost/asio/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

namespace velmora_wsbridge::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Ciphertext read off the socket per call: a little more than one whole
// record.
constexpr std::size_t CIPHER_READ_BYTES = 17 * 1024;
// Plaintext encrypted per write at most: many frames, in records of 16 KiB.
constexpr std::size_t MAX_WRITE_BYTES = 64 * 1024;
// Ciphertext kept between writes beyond this is given back once sent.
constexpr std::size_t KEEP_SENDING_BYTES = 32 * 1024;

// One buffer per thread (per event loop) for the plaintext gathered and the
// ciphertext read: no connection holds one while idle.
std::vector<std::uint8_t>& scratch() {
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}

// One queued error in words: the system's text for an OS error (a file
// OpenSSL could not open), OpenSSL's reason otherwise, and OpenSSL's whole
// description for an error without a reason string.
std::string error_words(unsigned long e) {
  if (ERR_SYSTEM_ERROR(e)) return std::strerror(ERR_GET_REASON(e));
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  std::array<char, 256> described{};
  ERR_error_string_n(e, described.data(), described.size());
  return described.data();
}

// The reasons OpenSSL queued for this thread, joined, and the queue
// cleared. "system lib", which only says that the OS error before it
// failed the call, is left out.
std::string take_openssl_errors() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    if (!ERR_SYSTEM_ERROR(e) && ERR_GET_REASON(e) == ERR_R_SYS_LIB) continue;
    if (!out.empty()) out += "; ";
    out += error_words(e);
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

// The name of the user this process runs as, for a refused read.
std::string effective_user() {
  std::array<char, 1024> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  const uid_t uid = ::geteuid();
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return text::cat("'", found->pw_name, "'");
  }
  return text::cat(uid);
}

// Why `option`'s file cannot be read, before OpenSSL tries: the system's
// reason ("cannot read --tls-key '/etc/…/privkey.pem'" over "Permission
// denied (reading as user 'velmora-wsbridge')"), or nothing when it can be
// opened. Every file the server context loads is looked at here.
std::optional<Error> unreadable(std::string_view option, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
    ::close(fd);
  }
  if (error == 0) return std::nullopt;
  std::string reason = std::strerror(error);
  if (error == EACCES || error == EPERM) {
    reason += text::cat(" (reading as user ", effective_user(), ")");
  }
  return Error::with_causes(
      text::cat("cannot read ", option, " '", text::escape_controls(path), "'"),
      {std::move(reason)});
}

TlsContext wrap(SSL_CTX* context) { return TlsContext(context, SSL_CTX_free); }

// What both roles set: TLS 1.2 at least, no renegotiation, and writes that
// may move between retries (the transport keeps its own copy anyway).
bool common_settings(SSL_CTX* context) {
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF |
                                   SSL_OP_NO_COMPRESSION);
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
}

}  // namespace

Result<TlsContext> tls_client_context() {
  ERR_clear_error();
  TlsContext context = wrap(SSL_CTX_new(TLS_client_method()));
  if (!context || !common_settings(context.get())) {
    return Error("TLS setup failed: " + take_openssl_errors());
  }
  // The system's trust store, or what SSL_CERT_FILE / SSL_CERT_DIR name.
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
    return Error("TLS setup failed: cannot read the trusted certificates: " +
                 take_openssl_errors());
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

Result<TlsContext> tls_server_context(const std::string& cert_path,
                               const std::string& key_path) {
  ERR_clear_error();
  TlsContext context = wrap(SSL_CTX_new(TLS_server_method()));
  if (!context || !common_settings(context.get())) {
    return Error("TLS setup failed: " + take_openssl_errors());
  }
  const std::string shown_cert = text::escape_controls(cert_path);
  const std::string shown_key = text::escape_controls(key_path);
  if (auto refused = unreadable("--tls-cert", cert_path)) return *refused;
  if (auto refused = unreadable("--tls-key", key_path)) return *refused;
  if (SSL_CTX_use_certificate_chain_file(context.get(), cert_path.c_str()) !=
      1) {
    return Error::with_causes(
        text::cat("cannot use --tls-cert '", shown_cert, "'"),
        {take_openssl_errors()});
  }
  const bool key_read = SSL_CTX_use_PrivateKey_file(
                            context.get(), key_path.c_str(), SSL_FILETYPE_PEM) == 1;
  const bool mismatch =
      ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
  if (!key_read && !mismatch) {
    return Error::with_causes(
        text::cat("cannot use --tls-key '", shown_key, "'"),
        {take_openssl_errors()});
  }
  if (mismatch || SSL_CTX_check_private_key(context.get()) != 1) {
    return Error::with_causes(
        text::cat("--tls-key '", shown_key,
                  "' does not match the certificate in --tls-cert '",
                  shown_cert, "'"),
        {take_openssl_errors()});
  }
  return context;
}

namespace {

// "2020-12-31 23:59:59 UTC", or the time as OpenSSL prints it.
std::string utc_text(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
  std::array<char, 32> text{};
  const std::size_t n =
      std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S UTC", &parts);
  return std::string(text.data(), n);
}

}  // namespace

std::string certificate_validity(const TlsContext& context) {
  const X509* certificate = SSL_CTX_get0_certificate(context.get());
  if (certificate == nullptr) return {};
  const ASN1_TIME* not_before = X509_get0_notBefore(certificate);
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  if (X509_cmp_current_time(not_after) < 0) {
    return "expired on " + utc_text(not_after);
  }
  if (X509_cmp_current_time(not_before) > 0) {
    return "not valid before " + utc_text(not_before);
  }
  return {};
}

TlsTransport::TlsTransport(SSL* ssl, Transport& inner)
    : ssl_(ssl), in_(BIO_new(BIO_s_mem())), out_(BIO_new(BIO_s_mem())),
      inner_(inner) {
  // An empty input asks for more instead of ending the stream.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  SSL_set_bio(ssl_, in_, out_);
}

TlsTransport::~TlsTransport() { SSL_free(ssl_); }

void TlsTransport::shed(bio_st*& bio, bool input) {
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio, &memory);
  if (memory == nullptr || memory->max == 0 || BIO_ctrl_pending(bio) != 0) {
    return;
  }
  BIO* fresh = BIO_new(BIO_s_mem());
  if (fresh == nullptr) return;
  BIO_set_mem_eof_return(fresh, -1);
  // The SSL frees the one it replaces.
  if (input) {
    SSL_set0_rbio(ssl_, fresh);
  } else {
    SSL_set0_wbio(ssl_, fresh);
  }
  bio = fresh;
}

Result<std::unique_ptr<TlsTransport>> TlsTransport::client(
    const TlsContext& context, const std::string& host, bool host_is_ip,
    Transport& inner) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context.get());
  if (ssl == nullptr) return Error("TLS setup failed: " + take_openssl_errors());
  std::unique_ptr<TlsTransport> transport(new TlsTransport(ssl, inner));
  transport->host_ = host;
  SSL_set_connect_state(ssl);
  bool named = false;
  if (host_is_ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set1_host(ssl, host.c_str()) == 1 &&
            // SSL_set_tlsext_host_name, without its cast.
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME,
                     TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(host.c_str())) == 1;
  }
  if (!named) return Error("TLS setup failed: " + take_openssl_errors());
  if (transport->in_ == nullptr || transport->out_ == nullptr) {
    return Error("TLS setup failed: out of memory");
  }
  return transport;
}

Result<std::unique_ptr<TlsTransport>> TlsTransport::server(
    const TlsContext& context, Transport& inner) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context.get());
  if (ssl == nullptr) return Error("TLS setup failed: " + take_openssl_errors());
  std::unique_ptr<TlsTransport> transport(new TlsTransport(ssl, inner));
  SSL_set_accept_state(ssl);
  // An idle session holds no record buffers.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (transport->in_ == nullptr || transport->out_ == nullptr) {
    return Error("TLS setup failed: out of memory");
  }
  return transport;
}

bool TlsTransport::drain(int fd) {
  for (;;) {
    if (sent_ == sending_.size()) {
      if (sending_.capacity() > KEEP_SENDING_BYTES) {
        std::vector<std::uint8_t>().swap(sending_);
      }
      sending_.clear();
      sent_ = 0;
      const int pending = static_cast<int>(BIO_ctrl_pending(out_));
      if (pending <= 0) {
        shed(out_, false);
        return true;
      }
      sending_.resize(static_cast<std::size_t>(pending));
      const int n = BIO_read(out_, sending_.data(), pending);
      sending_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (sending_.empty()) return true;
    }
    const iovec piece{sending_.data() + sent_, sending_.size() - sent_};
    const IoResult put = inner_.write(fd, std::span(&piece, 1));
    if (put.error) {
      if (!would_block(put.error)) io_error_ = put.error;
      return false;
    }
    sent_ += put.bytes;
    if (put.bytes < piece.iov_len) return false;
  }
}

IoResult TlsTransport::feed(int fd) {
  std::vector<std::uint8_t>& buffer = scratch();
  buffer.resize(std::max(buffer.size(), CIPHER_READ_BYTES));
  const IoResult got =
      inner_.read(fd, std::span(buffer).first(CIPHER_READ_BYTES));
  if (got.error) return got;
  BIO_write(in_, buffer.data(), static_cast<int>(got.bytes));
  return got;
}

TlsTransport::Step TlsTransport::handshake_step(int fd) {
  for (;;) {
    const Step computed = handshake_compute();
    if (computed == Step::failed) {
      (void)handshake_send(fd);  // the alert, if the socket takes it
      return Step::failed;
    }
    if (const Step sent = handshake_send(fd); sent != Step::done) return sent;
    if (computed != Step::want_read) {
      if (computed == Step::done) return Step::done;
      continue;
    }
    if (const Step got = handshake_receive(fd); got != Step::done) return got;
  }
}

TlsTransport::Step TlsTransport::handshake_compute() {
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) return Step::done;
  const int error = SSL_get_error(ssl_, rc);
  if (error == SSL_ERROR_WANT_READ) return Step::want_read;
  if (error == SSL_ERROR_WANT_WRITE) return Step::want_write;
  verify_result_ = SSL_get_verify_result(ssl_);
  failure_ = take_openssl_errors();
  return Step::failed;
}

TlsTransport::Step TlsTransport::handshake_send(int fd) {
  if (drain(fd)) return Step::done;
  return io_error_ ? Step::failed : Step::want_write;
}

TlsTransport::Step TlsTransport::handshake_receive(int fd) {
  const IoResult got = feed(fd);
  if (would_block(got.error)) return Step::want_read;
  if (got.error) {
    io_error_ = got.error;
    return Step::failed;
  }
  return Step::done;
}

Error TlsTransport::handshake_error() const {
  if (io_error_) {
    if (io_error_ == asio::error::eof) {
      return Error::with_causes("TLS handshake failed",
                                {"the connection ended during the handshake"});
    }
    return Error::with_causes("TLS handshake failed",
                              {"IO error: " + io_error_.message()});
  }
  const auto result = static_cast<int>(verify_result_);
  if (result == X509_V_OK) {
    return Error::with_causes("TLS handshake failed", {failure_});
  }
  const std::string what = X509_verify_cert_error_string(verify_result_);
  std::string advice;
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      advice = "the bridge's certificate has expired: its operator must renew it";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      advice =
          "the bridge's certificate is not valid yet: check this computer's "
          "clock";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      advice = text::cat("the bridge's certificate is not for ",
                         text::escape_controls(host_),
                         ": check the host in the bridge URL");
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      advice =
          "the bridge's certificate is not signed by an authority this "
          "computer trusts: install that authority, or point SSL_CERT_FILE "
          "at it";
      break;
    default:
      advice = "the bridge's certificate was refused";
      break;
  }
  return Error::with_causes(
      "TLS handshake failed: certificate verify failed",
      {text::cat(advice, " (", what, ")")});
}

bool TlsTransport::write_pending() const {
  return sent_ < sending_.size() || BIO_ctrl_pending(out_) > 0;
}

IoResult TlsTransport::read_once(int fd, std::span<std::uint8_t> into) {
  std::size_t total = 0;
  while (total < into.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc =
        SSL_read_ex(ssl_, into.data() + total, into.size() - total, &n);
    if (rc == 1) {
      total += n;
      continue;
    }
    const int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ) {
      // Answers OpenSSL wrote while reading (a key update) go along.
      (void)drain(fd);
      const IoResult got = feed(fd);
      if (!got.error) continue;
      if (total > 0) break;
      return got;
    }
    if (total > 0) break;
    if (error == SSL_ERROR_ZERO_RETURN) return {0, asio::error::eof};
    if (error == SSL_ERROR_WANT_WRITE) return {0, asio::error::would_block};
    failure_ = take_openssl_errors();
    return {0, boost::system::errc::make_error_code(
                   boost::system::errc::protocol_error)};
  }
  shed(in_, true);
  return {total, {}};
}

IoResult TlsTransport::write_once(int fd, std::span<const iovec> from) {
  // What an earlier write left goes first; nothing new is taken until it
  // is out.
  if (!drain(fd)) {
    if (io_error_) return {0, io_error_};
    return {0, asio::error::would_block};
  }
  std::vector<std::uint8_t>& plain = scratch();
  plain.clear();
  for (const iovec& piece : from) {
    const std::size_t n = std::min(MAX_WRITE_BYTES - plain.size(), piece.iov_len);
    const auto* bytes = static_cast<const std::uint8_t*>(piece.iov_base);
    plain.insert(plain.end(), bytes, bytes + n);
    if (plain.size() == MAX_WRITE_BYTES) break;
  }
  if (plain.empty()) return {0, {}};
  ERR_clear_error();
  std::size_t written = 0;
  if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1) {
    failure_ = take_openssl_errors();
    return {0, boost::system::errc::make_error_code(
                   boost::system::errc::protocol_error)};
  }
  // The plaintext is taken whatever the socket takes now; the rest of the
  // ciphertext waits here.
  if (!drain(fd) && io_error_) return {0, io_error_};
  return {written, {}};
}

}  // namespace velmora_wsbridge::ws
