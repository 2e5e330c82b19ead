#include "server/resolver.hpp"

#include "base/text.hpp"

#include <ares.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

namespace velmora_wsbridge::server {

namespace asio = boost::asio;
using token = asio::as_tuple_t<asio::use_awaitable_t<>>;
using policy::IpAddress;
using Addresses = std::vector<IpAddress>;

namespace {

constexpr const char* SHUTTING_DOWN = "shutting down";
constexpr const char* TIMED_OUT = "timed out";

// c-ares's text for `status`, its first word lower-cased like the other
// reasons unless it is an acronym ("DNS server returned answer with no
// data").
std::string ares_text(int status) {
  std::string text = ares_strerror(status);
  const auto is_lower = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0;
  };
  if (text.size() > 1 && !is_lower(text[0]) && is_lower(text[1])) {
    text[0] = static_cast<char>(
        std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error start_error(int status) {
  return Error(text::cat("cannot start the name resolver: ", ares_text(status)));
}

struct FreeAddrinfo {
  void operator()(ares_addrinfo* info) const { ares_freeaddrinfo(info); }
};

Result<Addresses> outcome_of(int status, const ares_addrinfo* info) {
  switch (status) {
    case ARES_SUCCESS:
      break;
    case ARES_ETIMEOUT:
      return Error(TIMED_OUT);
    case ARES_ENOTFOUND:
      return Error("no such host");
    case ARES_ENODATA:
      return Error("no address");
    case ARES_ESERVFAIL:
      return Error("server failure");
    case ARES_EREFUSED:
      return Error("refused by the name server");
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return Error(SHUTTING_DOWN);
    default:
      return Error(ares_text(status));
  }
  Addresses addresses;
  for (const ares_addrinfo_node* node = info != nullptr ? info->nodes : nullptr;
       node != nullptr; node = node->ai_next) {
    if (node->ai_addr == nullptr) continue;
    std::optional<IpAddress> address;
    if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, node->ai_addr, sizeof in);
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      address = IpAddress::v4(bytes);
    } else if (node->ai_family == AF_INET6 &&
               node->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, node->ai_addr, sizeof in6);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      address = IpAddress::v6(bytes);
    }
    // An A record and an AAAA record of its IPv4-mapped form are one
    // address here.
    if (address && std::find(addresses.begin(), addresses.end(), *address) ==
                       addresses.end()) {
      addresses.push_back(*address);
    }
  }
  if (addresses.empty()) return Error("no address");
  return addresses;
}

}  // namespace

// A caller of resolve, in its coroutine frame: first in the waiting line,
// then waiting for its lookup.
struct Resolver::Waiter {
  Waiter(const asio::any_io_executor& executor, std::string name_,
         std::chrono::steady_clock::time_point deadline)
      : name(std::move(name_)), wake(executor, deadline) {}

  std::string name;
  // Expires at the caller's deadline; cancelled once `outcome` is set.
  asio::steady_timer wake;
  std::optional<Result<Addresses>> outcome;
  std::optional<std::list<Waiter*>::iterator> place;  // while in the line
  Lookup* lookup = nullptr;                           // while it runs
};

// One ares_getaddrinfo call, owned by its callback, which c-ares always
// calls once: with the answer, or at the latest when the channel goes.
struct Resolver::Lookup {
  Resolver* resolver = nullptr;
  Waiter* waiter = nullptr;  // null once the caller has gone
};

// A socket of c-ares's, watched for what c-ares asked for.
struct Resolver::Watch {
  Watch(const asio::any_io_executor& executor, int fd_, std::uint64_t serial_)
      : descriptor(executor), fd(fd_), serial(serial_) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // c-ares owns the socket and closes it: only stop watching it (pending
  // waits end with operation_aborted).
  ~Watch() {
    if (descriptor.is_open()) (void)descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  int fd;
  std::uint64_t serial;
  bool want_read = false;
  bool want_write = false;
  bool reading = false;  // a read wait is pending
  bool writing = false;  // a write wait is pending
};

Resolver::Resolver(asio::any_io_executor executor, std::size_t max_in_flight)
    : executor_(std::move(executor)),
      max_in_flight_(std::max<std::size_t>(max_in_flight, 1)),
      retry_(executor_) {}

Result<std::shared_ptr<Resolver>> Resolver::create(
    asio::any_io_executor executor, ResolverOptions options) {
  // Once per process; never cleaned up, as other channels may still live.
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) return start_error(library);

  std::shared_ptr<Resolver> resolver(
      new Resolver(std::move(executor), options.max_in_flight));

  ares_options settings{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS |
             ARES_OPT_TRIES;
  // SERVFAIL and REFUSED answers end the lookup with their own reason.
  // Without this flag c-ares 1.18 asks again, then reports them as "could
  // not contact DNS servers"; the price is that it does not turn to the
  // next name server on them. Answers to another question are still
  // dropped.
  settings.flags = ARES_FLAG_NOCHECKRESP;
  settings.sock_state_cb = &Resolver::on_socket_state;
  settings.sock_state_cb_data = resolver.get();
  settings.timeout = static_cast<int>(QUERY_TIMEOUT.count());
  settings.tries = QUERY_TRIES;
  char hosts_then_dns[] = "fb";
  if (!options.servers.empty()) {
    // Given servers replace the system's configuration: no search domains
    // from it either, so that a name means the same on every machine.
    mask |= ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
    settings.domains = nullptr;
    settings.ndomains = 0;
    settings.lookups = hosts_then_dns;
  }
  ares_channel channel = nullptr;
  int status = ares_init_options(&channel, &settings, mask);
  if (status != ARES_SUCCESS) return start_error(status);
  resolver->channel_ = channel;

  if (!options.servers.empty()) {
    std::vector<ares_addr_port_node> nodes(options.servers.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto& server = options.servers[i];
      ares_addr_port_node& node = nodes[i];
      node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      if (server.address().is_v4()) {
        const auto bytes = server.address().to_v4().to_bytes();
        node.family = AF_INET;
        std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
      } else {
        const auto bytes = server.address().to_v6().to_bytes();
        node.family = AF_INET6;
        std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
      }
      node.udp_port = server.port();
      node.tcp_port = server.port();
    }
    status = ares_set_servers_ports(channel, nodes.data());
    // The resolver's destructor destroys the channel.
    if (status != ARES_SUCCESS) return start_error(status);
  }
  return resolver;
}

Resolver::~Resolver() {
  // Every caller's coroutine holds the resolver: none is left to wake, and
  // the callbacks that ares_destroy runs only give back their slots.
  shut_down_ = true;
  close_channel();
}

asio::awaitable<Result<Addresses>> Resolver::resolve(
    std::string name, std::chrono::steady_clock::duration time_limit) {
  const std::shared_ptr<Resolver> self = shared_from_this();
  if (shut_down_) co_return Error(SHUTTING_DOWN);
  if (time_limit <= std::chrono::steady_clock::duration::zero()) {
    co_return Error(TIMED_OUT);
  }
  // c-ares takes the name as a C string.
  if (name.find('\0') != std::string::npos) {
    co_return Error(ares_text(ARES_EBADNAME));
  }

  Waiter waiter(executor_, std::move(name),
                std::chrono::steady_clock::now() + time_limit);
  // However the coroutine ends (its frame may also be destroyed unresumed
  // with the event loop), the waiter leaves the line and its lookup.
  struct Leaving {
    Resolver& resolver;
    Waiter& waiter;
    ~Leaving() { resolver.leave(waiter); }
  };
  const Leaving leaving{*this, waiter};

  line_.push_back(&waiter);
  waiter.place = std::prev(line_.end());
  start_waiting();

  if (!waiter.outcome) {
    auto [ec] = co_await waiter.wake.async_wait(token{});
    // Expired: the time limit; cancelled with no outcome: the caller's own
    // cancellation.
    if (!waiter.outcome) co_return Error(ec ? "cancelled" : TIMED_OUT);
  }
  co_return std::move(*waiter.outcome);
}

void Resolver::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (Waiter* waiter : line_) {
    waiter->place.reset();
    waiter->outcome = Error(SHUTTING_DOWN);
    waiter->wake.cancel();
  }
  line_.clear();
  // Running lookups end in ares_destroy, with "shutting down".
  close_channel();
}

void Resolver::close_channel() {
  if (channel_ != nullptr) {
    ares_channel channel = std::exchange(channel_, nullptr);
    ares_destroy(channel);
  }
  // ares_destroy has said of each socket that it goes; in case it did not.
  watches_.clear();
  retry_.cancel();
}

void Resolver::leave(Waiter& waiter) {
  if (waiter.place) {
    line_.erase(*waiter.place);
    waiter.place.reset();
  }
  if (waiter.lookup != nullptr) {
    // Its questions go on until c-ares ends them; the slot stays taken.
    waiter.lookup->waiter = nullptr;
    waiter.lookup = nullptr;
  }
}

void Resolver::start_waiting() {
  // Never called from c-ares's callbacks, so c-ares is never entered from
  // inside itself.
  while (channel_ != nullptr && !line_.empty() &&
         in_flight_ < max_in_flight_) {
    Waiter& waiter = *line_.front();
    line_.pop_front();
    waiter.place.reset();
    start(waiter);
  }
  schedule_retry();
}

void Resolver::start(Waiter& waiter) {
  auto lookup = std::make_unique<Lookup>(Lookup{this, &waiter});
  waiter.lookup = lookup.get();
  ++in_flight_;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // The callback may run before this returns (the hosts file, a bad name).
  ares_getaddrinfo(channel_, waiter.name.c_str(), nullptr, &hints,
                   &Resolver::on_done, lookup.release());
}

void Resolver::on_done(void* arg, int status, int /*timeouts*/,
                       ares_addrinfo* result) noexcept {
  const std::unique_ptr<ares_addrinfo, FreeAddrinfo> info(result);
  const std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(arg));
  Resolver& resolver = *lookup->resolver;
  --resolver.in_flight_;
  Waiter* waiter = lookup->waiter;
  if (waiter == nullptr) return;
  waiter->lookup = nullptr;
  waiter->outcome = outcome_of(status, info.get());
  waiter->wake.cancel();
}

void Resolver::on_socket_state(void* data, int fd, int readable,
                               int writable) noexcept {
  Resolver& resolver = *static_cast<Resolver*>(data);
  auto found = resolver.watches_.find(fd);
  if (readable == 0 && writable == 0) {
    // Called before c-ares closes the socket.
    if (found != resolver.watches_.end()) resolver.watches_.erase(found);
    return;
  }
  if (found == resolver.watches_.end()) {
    auto watch = std::make_unique<Watch>(resolver.executor_, fd,
                                         ++resolver.next_serial_);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    // Left unwatched, its questions end at c-ares's own time limit.
    if (ec) return;
    found = resolver.watches_.emplace(fd, std::move(watch)).first;
  }
  Watch& watch = *found->second;
  watch.want_read = readable != 0;
  watch.want_write = writable != 0;
  resolver.watch(watch);
}

void Resolver::watch(Watch& watch) {
  const auto wait = [&](bool readable) {
    watch.descriptor.async_wait(
        readable ? asio::posix::descriptor_base::wait_read
                 : asio::posix::descriptor_base::wait_write,
        [weak = weak_from_this(), fd = watch.fd, serial = watch.serial,
         readable](const boost::system::error_code& ec) {
          // The resolver may be gone, the socket closed or replaced.
          if (auto self = weak.lock()) self->on_ready(fd, serial, readable, ec);
        });
  };
  if (watch.want_read && !watch.reading) {
    watch.reading = true;
    wait(true);
  }
  if (watch.want_write && !watch.writing) {
    watch.writing = true;
    wait(false);
  }
}

Resolver::Watch* Resolver::find_watch(int fd, std::uint64_t serial) {
  const auto found = watches_.find(fd);
  if (found == watches_.end() || found->second->serial != serial) {
    return nullptr;
  }
  return found->second.get();
}

void Resolver::on_ready(int fd, std::uint64_t serial, bool readable,
                        const boost::system::error_code& ec) {
  Watch* watch = find_watch(fd, serial);
  if (watch == nullptr) return;
  (readable ? watch->reading : watch->writing) = false;
  // Not re-armed after an error, or it would fail again at once; c-ares's
  // own time limit ends the questions on it.
  if (ec) return;
  if (readable ? watch->want_read : watch->want_write) {
    // May run callbacks, close this socket and open others.
    ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD,
                    readable ? ARES_SOCKET_BAD : fd);
  }
  if (Watch* still = find_watch(fd, serial)) this->watch(*still);
  // Lookups that ended gave back their slots.
  start_waiting();
}

void Resolver::schedule_retry() {
  timeval next{};
  if (channel_ == nullptr || ares_timeout(channel_, nullptr, &next) == nullptr) {
    retry_.cancel();
    return;
  }
  // A millisecond late rather than early: early, c-ares has nothing to do
  // yet and the timer would spin.
  retry_.expires_after(std::chrono::seconds(next.tv_sec) +
                       std::chrono::microseconds(next.tv_usec) +
                       std::chrono::milliseconds(1));
  retry_.async_wait([weak = weak_from_this()](
                        const boost::system::error_code& ec) {
    if (ec) return;
    const auto self = weak.lock();
    if (!self || self->channel_ == nullptr) return;
    ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    self->start_waiting();
  });
}

}  // namespace velmora_wsbridge::server
