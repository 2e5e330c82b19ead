#include "ws/secure.hpp"

#if VELMORA_TLS
#include "ws/tls.hpp"
#endif

#include <utility>

namespace velmora_wsbridge::ws {

namespace asio = boost::asio;

#if VELMORA_TLS

Result<ServerContext> server_context(const std::string& cert_path,
                                     const std::string& key_path) {
  return tls_server_context(cert_path, key_path);
}

std::string server_certificate_validity(const ServerContext& context) {
  return certificate_validity(context);
}

asio::awaitable<Result<std::unique_ptr<Transport>>> secure_accepted(
    ServerContext context, Transport& inner, AcceptedSocket& socket,
    asio::thread_pool* work) {
  if (!context) co_return std::unique_ptr<Transport>();
  auto made = TlsTransport::server(context, inner);
  if (!made) co_return std::move(made).error();
  std::unique_ptr<TlsTransport> tls = std::move(*made);
  if (co_await tls_handshake(*tls, socket, work->get_executor())) {
    co_return tls->handshake_error().context("ended in the TLS handshake");
  }
  co_return std::unique_ptr<Transport>(std::move(tls));
}

#else

Result<ServerContext> server_context(const std::string& /*cert_path*/,
                                     const std::string& /*key_path*/) {
  return Error("TLS support not compiled in");
}

std::string server_certificate_validity(const ServerContext& /*context*/) {
  return {};
}

asio::awaitable<Result<std::unique_ptr<Transport>>> secure_accepted(
    ServerContext /*context*/, Transport& /*inner*/, AcceptedSocket& /*socket*/,
    asio::thread_pool* /*work*/) {
  co_return std::unique_ptr<Transport>();
}

#endif

}  // namespace velmora_wsbridge::ws
