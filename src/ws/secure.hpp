// The bridge's side of TLS, whether or not TLS is built: the context new
// connections are served with, and the transport of one accepted
// connection. Without TLS built, no context can be made ("TLS support not
// compiled in") and every connection is plain TCP.
//
// secure_accepted runs the TLS handshake of one connection on `socket`
// (non-blocking), its computing on `work` (with a context), and gives the transport the
// connection's bytes move through from then on, over `inner`; without a
// context, none (the caller goes on with `inner`). Errors: the TLS state
// that could not be made, or "ended in the TLS handshake" over why.
#pragma once

#include "base/error.hpp"
#include "ws/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace velmora_wsbridge::ws {

using ServerContext = std::shared_ptr<ssl_ctx_st>;
// A socket of one event loop, as the bridge accepts it.
using AcceptedSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                     boost::asio::io_context::executor_type>;

// The certificate chain and key in PEM files `cert_path` and `key_path`.
[[nodiscard]] Result<ServerContext> server_context(const std::string& cert_path,
                                                   const std::string& key_path);
// Why the certificate `context` serves is not valid now; empty while it is.
[[nodiscard]] std::string server_certificate_validity(
    const ServerContext& context);

[[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<Transport>>>
secure_accepted(ServerContext context, Transport& inner, AcceptedSocket& socket,
                boost::asio::thread_pool* work);

}  // namespace velmora_wsbridge::ws
