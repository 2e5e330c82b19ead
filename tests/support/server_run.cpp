#include "support/server_run.hpp"

#include "handshake/hello.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace velmora_test {

namespace asio = boost::asio;
namespace policy = velmora_wsbridge::policy;
namespace server = velmora_wsbridge::server;

server::Config server_config(const std::vector<std::string>& rules) {
  server::Config config;
  config.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  for (const std::string& text : rules) {
    auto rule = policy::parse_allow_rule(text);
    if (!rule) throw std::runtime_error("bad rule " + text);
    config.allow.push_back(*rule);
  }
  config.hello_timeout = std::chrono::seconds(5);
  // A shutdown closes every session at once.
  config.drain_seconds = std::chrono::seconds(0);
  // Every client here comes from 127.0.0.1.
  config.max_sessions_per_client = 0;
  config.max_queue_delay = std::chrono::milliseconds(0);
  return config;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string hello_json(std::string_view host, int login, int world) {
  velmora_wsbridge::handshake::ClientHello hello;
  hello.host = std::string(host);
  hello.login_port = static_cast<std::uint16_t>(login);
  if (world >= 0) hello.world_port = static_cast<std::uint16_t>(world);
  return velmora_wsbridge::handshake::to_json(hello).value();
}

ServerRun::ServerRun(server::Config config)
    : stopped_future_(stopped_.get_future()) {
  auto bound = server::Server::bind(io_, std::move(config));
  if (!bound) throw std::runtime_error(bound.error().render());
  server_ = std::move(*bound);
  endpoint_ = server_->local_endpoint();
  asio::co_spawn(io_, server_->run(), [this](std::exception_ptr) {
    stopped_.set_value();
  });
  thread_ = std::thread([this] { io_.run(); });
}

ServerRun::~ServerRun() {
  shutdown();
  if (!wait_stopped(10s)) io_.stop();
  thread_.join();
}

void ServerRun::shutdown() {
  asio::post(io_, [server = server_] { server->shutdown(); });
}

bool ServerRun::wait_stopped(std::chrono::milliseconds timeout) {
  return stopped_future_.wait_for(timeout) == std::future_status::ready;
}

// The server counts across its loops: readable from any thread, and after
// it has stopped.
std::size_t ServerRun::connections() { return server_->connections(); }

std::size_t ServerRun::queue_memory() { return server_->queue_memory(); }

bool wait_connections(ServerRun& server, std::size_t count,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (server.connections() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

namespace {

int bind_udp(bool ipv6, std::uint16_t& port) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("udp echo: socket failed");
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    std::memcpy(&storage, &a, sizeof a);
    length = sizeof a;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&storage, &a, sizeof a);
    length = sizeof a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("udp echo: bind failed");
  }
  in_port_t net_port = 0;
  if (ipv6) {
    sockaddr_in6 a{};
    std::memcpy(&a, &storage, sizeof a);
    net_port = a.sin6_port;
  } else {
    sockaddr_in a{};
    std::memcpy(&a, &storage, sizeof a);
    net_port = a.sin_port;
  }
  port = ntohs(net_port);
  return fd;
}

}  // namespace

UdpEcho::UdpEcho(bool ipv6) {
  login_fd_ = bind_udp(ipv6, login_port_);
  world_fd_ = bind_udp(ipv6, world_port_);
  thread_ = std::thread([this] {
    std::array<char, 65536> buffer{};
    while (!stop_.load()) {
      std::array<pollfd, 2> fds{{{login_fd_, POLLIN, 0}, {world_fd_, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (const pollfd& p : fds) {
        if ((p.revents & POLLIN) == 0) continue;
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        const ssize_t n =
            ::recvfrom(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&source), &length);
        if (n < 0) continue;
        ::sendto(p.fd, buffer.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&source), length);
        ++echoed_;
      }
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_.store(true);
  thread_.join();
  ::close(login_fd_);
  ::close(world_fd_);
}

}  // namespace velmora_test
