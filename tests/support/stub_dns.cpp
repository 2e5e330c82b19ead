/*
 * A scripted DNS server on one UDP socket and one thread, and a way to point other programs at it.
 * The thread parses each query, looks its name up in the table and queues a finished reply under
 * the time it is due; the poll loop sends replies as their times come. Tests fill the table and
 * read the counters from their own threads, under the same mutex, and an eventfd ends the loop.
 * PrivateResolvConf writes a temporary resolv.conf and builds the command line that mounts it over
 * the real one for a single program.
 */
#include "support/stub_dns.hpp"

#include "support/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace velmora_test {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Id, flags and four counts, two bytes each. The question's name starts right behind, so this is
// also the offset that the answers' name pointers carry.
constexpr std::size_t HEADER_BYTES = 12;
// Without EDNS a UDP reply holds at most 512 bytes (RFC 1035 §4.2.1).
constexpr std::size_t MAX_REPLY_BYTES = 512;
constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_AAAA = 28;
constexpr std::uint16_t CLASS_IN = 1;

// `answer` gives 0 even with no address to send, so the name exists but has no records. `silent`
// never gets as far as a reply.
std::uint8_t rcode_of(StubDns::Kind kind) {
  switch (kind) {
    case StubDns::Kind::nxdomain:
      return 3;
    case StubDns::Kind::servfail:
      return 2;
    case StubDns::Kind::refused:
      return 5;
    case StubDns::Kind::answer:
    case StubDns::Kind::silent:
      break;
  }
  return 0;
}

// Table keys, lookups and parsed names all pass through here, so "Ace.Test." and "ace.test" are
// one name. The cast to unsigned char matters: tolower is undefined for negative values.
std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Overwrites two bytes in network order, high byte first; `at + 1` must already be inside `out`.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value & 0xff);
}

void append16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// The first line of `text`, for a skip reason.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // The last directory has no colon behind it, so min() ends it at the end of the string;
    // `start` then becomes size + 1 and the loop stops.
    const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
    std::string candidate =
        dirs.substr(start, colon - start) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace

StubDns::StubDns(Port port) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The destructor does not run when a constructor throws, so the descriptors are closed here.
  // `why` is built before the call, so closing cannot change the errno it reports.
  const auto give_up = [this](const std::string& why) {
    if (socket_ >= 0) ::close(socket_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::runtime_error("stub dns: " + why);
  };
  if (socket_ < 0 || wake_fd_ < 0) give_up(std::strerror(errno));

  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (port == Port::any) {
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
      give_up(std::string("bind: ") + std::strerror(errno));
    }
  } else {
    // 127.53.x.y: loopback, and unlikely to be taken by another test.
    std::random_device seed;
    std::mt19937 pick(seed());
    // Fills the last two bytes, leaving out 0.0 and 255.255: a pick of 0x0102 gives 127.53.1.2.
    std::uniform_int_distribution<std::uint32_t> host(1, 0xfffe);
    address.sin_port = htons(53);
    // Starts as EADDRINUSE so that the loop is entered. Only that error is worth another address;
    // any other, such as a missing privilege, ends the tries at once.
    int error = EADDRINUSE;
    for (int attempt = 0; attempt < 32 && error == EADDRINUSE; ++attempt) {
      address.sin_addr.s_addr = htonl((127u << 24) | (53u << 16) | host(pick));
      error = ::bind(socket_, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == 0
                  ? 0
                  : errno;
    }
    if (error != 0) {
      give_up(std::string("cannot bind udp port 53 on loopback: ") +
              std::strerror(error));
    }
  }
  // With Port::any the system chose the port, so the endpoint is read back from the socket.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
  endpoint_ = udp::endpoint(asio::ip::address_v4(ntohl(bound.sin_addr.s_addr)),
                            ntohs(bound.sin_port));
  // Last, because run() uses both descriptors from its first step.
  thread_ = std::thread([this] { run(); });
}

// The write makes the eventfd readable, which ends even a poll without a timeout. The descriptors
// are closed only after the join, as the thread polls them until then. Replies not yet due are
// dropped.
StubDns::~StubDns() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(socket_);
  ::close(wake_fd_);
}

// Replaces any earlier entry for the name. Queries already received keep the reply built from the
// old one.
void StubDns::set(std::string_view name, Entry entry) {
  std::lock_guard lock(mutex_);
  table_.insert_or_assign(lower(name), std::move(entry));
}

void StubDns::answer(std::string_view name, std::vector<asio::ip::address> addresses,
                     std::chrono::milliseconds delay) {
  set(name, Entry{Kind::answer, std::move(addresses), delay});
}

std::size_t StubDns::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::size_t StubDns::queries_for(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto found = asked_.find(lower(name));
  return found == asked_.end() ? 0 : found->second;
}

std::vector<std::string> StubDns::names_in_order() const {
  std::lock_guard lock(mutex_);
  return order_;
}

std::size_t StubDns::ignored() const {
  std::lock_guard lock(mutex_);
  return ignored_;
}

std::size_t StubDns::max_outstanding() const {
  std::lock_guard lock(mutex_);
  return max_outstanding_;
}

std::size_t StubDns::max_outstanding_names() const {
  std::lock_guard lock(mutex_);
  return max_outstanding_names_;
}

bool StubDns::wait_for_queries(std::size_t count,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The count is checked before sleeping, so questions that came in earlier satisfy the call at
  // once.
  return received_.wait_for(lock, timeout, [&] { return queries_ >= count; });
}

// Each turn sleeps until the earliest reply is due or a datagram comes, takes in what has arrived,
// then sends what is due. The mutex is not held during the poll, so tests can use the table
// meanwhile. Only this thread adds to due_, so nobody has to wake it for a shorter timeout.
void StubDns::run() {
  for (;;) {
    int timeout_ms = -1;  // until a datagram or the stop signal
    {
      std::lock_guard lock(mutex_);
      if (!due_.empty()) {
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
        // reply is due. An overdue reply gives a negative value, raised to 0 because a negative
        // timeout means no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            due_.begin()->first - Clock::now());
        timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
    }
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // After EINTR both revents are still zero, so the turn goes on to the due replies.
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) receive_all();

    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      // A reference into the map, so the name must be used before the erase. The reply counts as
      // answered whether or not sendto succeeds.
      const Pending& pending = due_.begin()->second;
      (void)::sendto(socket_, pending.reply.data(), pending.reply.size(), 0,
                     pending.to.data(),
                     static_cast<socklen_t>(pending.to.size()));
      note_answered(pending.name);
      due_.erase(due_.begin());
    }
  }
}

void StubDns::receive_all() {
  std::uint8_t buffer[4096];
  for (;;) {
    udp::endpoint from;
    socklen_t from_size = static_cast<socklen_t>(from.capacity());
    // MSG_TRUNC returns the datagram's real length even when the buffer is smaller, which is how
    // one over 4096 bytes is noticed and ignored.
    const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_TRUNC,
                                 from.data(), &from_size);
    if (n < 0) return;  // EAGAIN: all taken
    from.resize(from_size);
    if (static_cast<std::size_t>(n) > sizeof buffer) {
      std::lock_guard lock(mutex_);
      ++ignored_;
      continue;
    }
    handle(buffer, static_cast<std::size_t>(n), from);
  }
}

// Parses without the lock, since that touches only the datagram, then counts the question and
// queues its reply under it.
void StubDns::handle(const std::uint8_t* data, std::size_t size,
                     const udp::endpoint& from) {
  // A query (QR 0, opcode 0) with one question; anything else is ignored.
  const auto well_formed = [&]() -> std::optional<std::pair<std::string, std::size_t>> {
    if (size < HEADER_BYTES) return std::nullopt;
    if ((data[2] & 0x80) != 0 || ((data[2] >> 3) & 0x0f) != 0) {
      return std::nullopt;
    }
    // Only the question count is checked. A query with additional records, such as EDNS, is
    // accepted, and those records are left out of the reply.
    if (data[4] != 0 || data[5] != 1) return std::nullopt;
    std::string name;
    std::size_t at = HEADER_BYTES;
    for (;;) {
      if (at >= size) return std::nullopt;
      // Each label is a length byte and its text, and a zero length ends the name. For "ace.test"
      // (3 ace 4 test 0) the loop ends with `at` at 12 + 10 = 22, and the question ends at 26,
      // after type and class.
      const std::size_t length = data[at++];
      if (length == 0) break;
      // Longer labels, or compression pointers, have no place in a query.
      if (length > 63 || at + length > size || name.size() + length > 254) {
        return std::nullopt;
      }
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(data + at), length);
      at += length;
    }
    if (at + 4 > size) return std::nullopt;
    return std::pair(lower(name), at + 4);
  }();

  std::lock_guard lock(mutex_);
  if (!well_formed) {
    ++ignored_;
    return;
  }
  const auto& [name, question_end] = *well_formed;
  const std::size_t type_at = question_end - 4;
  const std::uint16_t type =
      static_cast<std::uint16_t>((data[type_at] << 8) | data[type_at + 1]);
  const std::uint16_t klass =
      static_cast<std::uint16_t>((data[type_at + 2] << 8) | data[type_at + 3]);

  ++queries_;
  // A new key starts at 0, so a name enters the order with its first question only.
  if (asked_[name]++ == 0) order_.push_back(name);
  received_.notify_all();

  // What a name missing from the table gets, without delay.
  Entry entry{Kind::nxdomain, {}, std::chrono::milliseconds(0)};
  if (const auto found = table_.find(name); found != table_.end()) {
    entry = found->second;
  }
  // Counted before the return for `silent`, so those questions are never taken off again.
  ++outstanding_;
  ++outstanding_by_name_[name];
  max_outstanding_ = std::max(max_outstanding_, outstanding_);
  max_outstanding_names_ =
      std::max(max_outstanding_names_, outstanding_by_name_.size());
  if (entry.kind == Kind::silent) return;

  // The reply: the query's header and question, then the answers.
  std::vector<std::uint8_t> reply(data, data + question_end);
  // Echoes the query's RD bit: with it set this byte is 0x85, and the next is 0x83 for NXDOMAIN.
  reply[2] = static_cast<std::uint8_t>(0x80 | 0x04 | (data[2] & 0x01));  // QR AA RD
  reply[3] = static_cast<std::uint8_t>(0x80 | rcode_of(entry.kind));   // RA
  // The authority and additional counts came from the query, but none of its records were copied,
  // so they must be zero.
  put16(reply, 8, 0);
  put16(reply, 10, 0);
  std::size_t answers = 0;
  if (entry.kind == Kind::answer && klass == CLASS_IN) {
    for (const asio::ip::address& address : entry.addresses) {
      std::vector<std::uint8_t> rdata;
      if (type == TYPE_A && address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        rdata.assign(bytes.begin(), bytes.end());
      } else if (type == TYPE_AAAA && address.is_v6()) {
        const auto bytes = address.to_v6().to_bytes();
        rdata.assign(bytes.begin(), bytes.end());
      } else {
        // An address of the other family is passed over, so an IPv6 question for a name with only
        // IPv4 addresses gets an empty answer, not NXDOMAIN.
        continue;
      }
      // The 12 bytes are the record's pointer, type, class, TTL and length. Behind the 26 bytes
      // for "ace.test", 30 A records of 16 bytes fit (506 in all); a 31st would make 522.
      if (reply.size() + 12 + rdata.size() > MAX_REPLY_BYTES) break;
      reply.push_back(0xc0);  // the name: a pointer to the question's
      reply.push_back(HEADER_BYTES);
      append16(reply, type);
      append16(reply, CLASS_IN);
      append16(reply, 0);  // TTL 60 s
      append16(reply, 60);
      append16(reply, rdata.size());
      reply.insert(reply.end(), rdata.begin(), rdata.end());
      ++answers;
    }
  }
  // Known only now, since addresses may have been passed over or not have fitted.
  put16(reply, 6, answers);
  // Ordered by due time, so a quick reply can overtake a delayed one that was asked for earlier. A
  // reply without delay also goes this way and is sent in the same turn of run().
  due_.emplace(Clock::now() + entry.delay, Pending{std::move(reply), from, name});
}

// The caller holds mutex_. A name is erased when its last question is answered, because the map's
// size is the number of outstanding names.
void StubDns::note_answered(const std::string& name) {
  --outstanding_;
  const auto found = outstanding_by_name_.find(name);
  if (found != outstanding_by_name_.end() && --found->second == 0) {
    outstanding_by_name_.erase(found);
  }
}

PrivateResolvConf::PrivateResolvConf(const asio::ip::address& nameserver)
    : contents_("nameserver " + nameserver.to_string() + "\n") {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/velmora-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("cannot make a temporary resolv.conf");
  const bool written =
      ::write(fd, contents_.data(), contents_.size()) ==
      static_cast<ssize_t>(contents_.size());
  ::close(fd);
  path_ = path;
  // The destructor will not run after this throw, so the file is removed here.
  if (!written) {
    ::unlink(path_.c_str());
    throw std::runtime_error("cannot write a temporary resolv.conf");
  }
  // Readable by a program that runs under another user.
  ::chmod(path_.c_str(), 0644);
}

PrivateResolvConf::~PrivateResolvConf() { ::unlink(path_.c_str()); }

std::vector<std::string> PrivateResolvConf::prefix() const {
  std::vector<std::string> words = {
      find_program("unshare").value_or("/usr/bin/unshare"), "--mount",
      "--propagation", "private"};
  // Without root, a user namespace of its own lets it mount.
  if (::geteuid() != 0) words.emplace_back("--map-root-user");
  // The last "sh" becomes $0 of the script, so whatever is appended behind it is "$@". With exec
  // the program takes the shell's place, and its exit status is what the caller sees.
  words.insert(words.end(),
               {"sh", "-c",
                "mount --bind '" + path_ + "' /etc/resolv.conf && exec \"$@\"",
                "sh"});
  return words;
}

// The file must still exist when the command does its mount, so this object has to outlive the
// program's start.
Command PrivateResolvConf::wrap(std::string program,
                                std::vector<std::string> args) const {
  std::vector<std::string> words = prefix();
  Command command{words.front(), {}};
  command.args.assign(words.begin() + 1, words.end());
  command.args.push_back(std::move(program));
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

std::optional<std::string> PrivateResolvConf::unavailable() {
  // A static local: the trial runs on the first call, and later calls return the same answer.
  static const std::optional<std::string> why =
      []() -> std::optional<std::string> {
    if (!find_program("unshare")) return "unshare is not installed";
    try {
      // No DNS server is needed at this address: the trial only reads the file back and compares
      // the text.
      const PrivateResolvConf conf(asio::ip::make_address("127.53.0.1"));
      const Command command = conf.wrap("cat", {"/etc/resolv.conf"});
      Process cat(command.program, command.args);
      const ProcessResult result = cat.wait(10s);
      if (!result.exited || result.status != 0) {
        return "cannot run a program in a private mount namespace here: " +
               first_line(result.err);
      }
      if (result.out != conf.contents()) {
        return "a private mount namespace did not show its own resolv.conf";
      }
    } catch (const std::exception& e) {
      // A failure to make the file or start the program becomes a reason to skip instead of an
      // exception in the test.
      return std::string(e.what());
    }
    return std::nullopt;
  }();
  return why;
}

}  // namespace velmora_test
