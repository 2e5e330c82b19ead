// A DNS server on loopback for lookup tests, and a way to run a program
// whose /etc/resolv.conf names it.
//
// StubDns answers A and AAAA questions over UDP from a table the test
// fills: per name (case-insensitive, no trailing dot) a list of addresses,
// an answer delay, or NXDOMAIN, SERVFAIL, REFUSED, or no answer at all.
// A name not in the table gets NXDOMAIN; a question of another type gets an
// empty answer; a truncated or malformed datagram is ignored. It runs on its
// own thread from construction to destruction and counts what it saw.
//
//   StubDns dns;
//   dns.answer("ace.test", {address_v4::from_string("192.0.2.1")}, 50ms);
//   dns.set("gone.test", {StubDns::Kind::nxdomain});
//   ... ResolverOptions{.servers = {dns.endpoint()}} ...
//   EXPECT_LE(dns.max_outstanding_names(), 64u);
//
// PrivateResolvConf: programs that read /etc/resolv.conf ask port 53 (the
// file has no way to name a port), so for them the stub is made with
// Port::dns, on port 53 of a loopback address of its own (127.x.y.z, never
// 127.0.0.1, so that two tests at once do not collide). wrap() gives the
// command line that runs a program in a private mount namespace where
// /etc/resolv.conf names only that address; unavailable() says why that
// cannot work here (no unshare, no permission), for a test to skip with.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora_test {

class StubDns {
 public:
  enum class Kind { answer, nxdomain, servfail, refused, silent };

  struct Entry {
    Kind kind = Kind::answer;
    // For answer: IPv4 ones answer A questions, IPv6 ones AAAA questions
    // (a few: the reply stays within 512 bytes, extra ones are left out).
    // None at all: the name exists with no address.
    std::vector<boost::asio::ip::address> addresses;
    // Before the reply, whatever its kind.
    std::chrono::milliseconds delay{0};
  };

  enum class Port {
    any,  // 127.0.0.1, a free port the system picks
    dns,  // port 53 of a loopback address of its own (needs privilege)
  };

  // Throws std::runtime_error when the socket cannot be had.
  explicit StubDns(Port port = Port::any);
  ~StubDns();  // stops the thread (within one poll wake-up)
  StubDns(const StubDns&) = delete;
  StubDns& operator=(const StubDns&) = delete;

  [[nodiscard]] boost::asio::ip::udp::endpoint endpoint() const {
    return endpoint_;
  }

  void set(std::string_view name, Entry entry);
  void answer(std::string_view name,
              std::vector<boost::asio::ip::address> addresses,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Well-formed questions received, in all and for one name.
  [[nodiscard]] std::size_t queries() const;
  [[nodiscard]] std::size_t queries_for(std::string_view name) const;
  // The names asked, in the order of their first question.
  [[nodiscard]] std::vector<std::string> names_in_order() const;
  // Malformed datagrams ignored.
  [[nodiscard]] std::size_t ignored() const;
  // The most questions received and not yet answered at once (unanswered
  // ones stay outstanding for good).
  [[nodiscard]] std::size_t max_outstanding() const;
  // The same counted in names: a name is outstanding while some question
  // for it is (a lookup asks A and AAAA at once: one name, two questions).
  [[nodiscard]] std::size_t max_outstanding_names() const;

  // Waits until `count` questions have come in; false on timeout.
  bool wait_for_queries(std::size_t count, std::chrono::milliseconds timeout);

 private:
  struct Pending {
    std::vector<std::uint8_t> reply;
    boost::asio::ip::udp::endpoint to;
    std::string name;
  };

  void run();
  void receive_all();
  void handle(const std::uint8_t* data, std::size_t size,
              const boost::asio::ip::udp::endpoint& from);
  void note_answered(const std::string& name);

  int socket_ = -1;
  int wake_fd_ = -1;  // eventfd: the destructor's stop signal
  boost::asio::ip::udp::endpoint endpoint_;

  mutable std::mutex mutex_;
  std::condition_variable received_;
  std::map<std::string, Entry, std::less<>> table_;
  std::multimap<std::chrono::steady_clock::time_point, Pending> due_;
  std::map<std::string, std::size_t, std::less<>> asked_;
  std::vector<std::string> order_;
  std::map<std::string, std::size_t, std::less<>> outstanding_by_name_;
  std::size_t queries_ = 0;
  std::size_t ignored_ = 0;
  std::size_t outstanding_ = 0;
  std::size_t max_outstanding_ = 0;
  std::size_t max_outstanding_names_ = 0;

  std::thread thread_;
};

// A program and its arguments, as Process takes them.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

class PrivateResolvConf {
 public:
  // A resolv.conf naming `nameserver` alone, in a temporary file.
  explicit PrivateResolvConf(const boost::asio::ip::address& nameserver);
  ~PrivateResolvConf();  // removes the file
  PrivateResolvConf(const PrivateResolvConf&) = delete;
  PrivateResolvConf& operator=(const PrivateResolvConf&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& contents() const { return contents_; }

  // The words before the program: unshare --mount --propagation private
  // [--map-root-user when not root] sh -c 'mount --bind FILE
  // /etc/resolv.conf && exec "$@"' sh
  [[nodiscard]] std::vector<std::string> prefix() const;
  // The program run behind that prefix.
  [[nodiscard]] Command wrap(std::string program,
                             std::vector<std::string> args) const;

  // Why a program cannot be run so on this machine, or nullopt when it can
  // (tried once per process with a program that reads the file back).
  [[nodiscard]] static std::optional<std::string> unavailable();

 private:
  std::string path_;
  std::string contents_;
};

}  // namespace velmora_test
