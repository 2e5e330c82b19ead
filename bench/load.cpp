// velmora-bench-load: the benchmark's load generator. It plays the game
// client with one plain UDP socket, sending to a login and a world port
// (alternately, even sequence numbers to login) and timing each datagram's
// way back.
//
// Modes:
//   ping    one datagram outstanding at a time (a window of 1);
//   window  W datagrams outstanding, for a bounded time and count;
//   burst   B datagrams back to back, then wait for all of them, N times;
//           besides each datagram's round trip it times each burst, from
//           its first send to its last echo (bursts with a loss left out).
//
// Order is checked per port: a datagram that comes back after a later one
// sent to the same port counts as reordered.
//
// Every datagram carries a magic, a run id, its sequence number and its send
// time, and is filled with bytes chosen by its sequence number; its size too
// may follow from the sequence number (--size MIN-MAX). Every datagram that
// comes back is checked byte for byte and for the port it came from, so
// loss, duplicates, reordering, corruption and misrouting are counted, not
// assumed. A datagram not back within --timeout-ms is counted lost (and
// "late" if it shows up after all).
//
// With --watch PID (repeatable) it reads each process's CPU time (utime +
// stime from /proc/PID/stat) at the start and the end of the measured phase,
// and its peak RSS (VmHWM) after --hwm-at datagrams and at the end.
//
// Results go to standard output, as JSON with --json.
#include "address.hpp"
#include "args.hpp"
#include "common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view usage =
    "Usage: velmora-bench-load --login-port N [options]\n"
    "\n"
    "Target:\n"
    "  --host IP            address of the echo path (default 127.0.0.1)\n"
    "  --login-port N       the login port (required)\n"
    "  --world-port N       the world port (default login + 1)\n"
    "  --login-only         send everything to the login port\n"
    "Load:\n"
    "  --mode M             ping, window or burst (default window)\n"
    "  --size N|MIN-MAX     datagram size in bytes, 24 to 4096 (default 64)\n"
    "  --window W           datagrams outstanding in window mode (default 32)\n"
    "  --count N            at most N datagrams, warm-up included\n"
    "                       (default 10000 for ping, 2000000 for window)\n"
    "  --duration S         window and ping: stop sending S seconds after\n"
    "                       the warm-up (default: only --count bounds it)\n"
    "  --warmup N           round trips (bursts in burst mode) before the\n"
    "                       measured phase (default 0)\n"
    "  --burst B            datagrams per burst (default 4); each burst is\n"
    "                       also timed from its first send to its last echo\n"
    "  --bursts N           measured bursts (default 100)\n"
    "  --gap-us N           pause after each burst (default 5000)\n"
    "  --timeout-ms N       a datagram not back by then is lost (default 500)\n"
    "Measure:\n"
    "  --watch PID          read this process's CPU time and peak RSS\n"
    "  --hwm-at N           also read peak RSS once N datagrams are back\n"
    "  --json               print the results as one JSON object\n"
    "  --strict             exit with status 3 on any loss, duplicate,\n"
    "                       reordering, corruption or misrouting\n";

enum class Mode { ping, window, burst };

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
  bool world_port_given = false;
  bool login_only = false;
  Mode mode = Mode::window;
  std::size_t size_min = 64;
  std::size_t size_max = 64;
  std::uint64_t window = 32;
  std::uint64_t count = 0;
  std::uint64_t duration_us = 0;
  std::uint64_t warmup = 0;
  std::uint64_t burst = 4;
  std::uint64_t bursts = 100;
  std::uint64_t gap_us = 5000;
  std::uint64_t timeout_ms = 500;
  std::vector<int> watch;
  std::uint64_t hwm_at = 0;
  bool json = false;
  bool strict = false;
};

constexpr std::size_t HEADER_BYTES = 24;
constexpr std::size_t MAX_DATAGRAM = 4096;
constexpr std::array<unsigned char, 4> MAGIC{'V', 'B', 'N', '1'};

// The fill bytes: datagram `seq` carries the slice chosen by `seq`.
class Pattern {
 public:
  [[nodiscard]] const unsigned char* fill(std::uint64_t seq) const {
    return pool_.at(seq ^ 0xF111);
  }

 private:
  FillPattern pool_{0x5EED, MAX_DATAGRAM};
};



bool same_address(const sockaddr_storage& a, const Address& b) {
  if (a.ss_family != b.storage.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_port == y->sin_port &&
           x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
  return x->sin6_port == y->sin6_port &&
         std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}


struct Counts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;  // distinct datagrams back, intact
  std::uint64_t lost = 0;      // never came back
  std::uint64_t late = 0;      // came back after being counted lost
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;  // came back after a later one (same port)
  std::uint64_t corrupt = 0;    // wrong size, header or content
  std::uint64_t truncated = 0;  // longer than the receive buffer
  std::uint64_t misrouted = 0;  // came back from the wrong port
  std::uint64_t stale = 0;      // another run's datagram
  // Per flow (0: login port, 1: world port): sent, and back intact.
  std::array<std::uint64_t, 2> sent_to{};
  std::array<std::uint64_t, 2> received_from{};
};

class Load {
 public:
  explicit Load(Options options) : opt_(std::move(options)) {
    run_id_ = static_cast<std::uint32_t>(mix(now_ns() ^
                                             static_cast<unsigned>(getpid())));
    if (!make_address(opt_.host, opt_.login_port, login_) ||
        !make_address(opt_.host, opt_.world_port, world_)) {
      throw std::runtime_error("not an IP address: " + opt_.host);
    }
    fd_ = socket(login_.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail_errno("udp socket");
    // Room for a whole window of the largest datagrams, both ways.
    const int buffer_bytes = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    send_ns_.resize(opt_.count);
    rtt_ns_.reserve(std::min<std::uint64_t>(opt_.count, 4'000'000));
    if (opt_.mode == Mode::burst) burst_ns_.reserve(opt_.bursts);
    state_.resize(opt_.count, State::unsent);
    rx_.resize(65536);
    tx_.resize(MAX_DATAGRAM);
  }

  ~Load() {
    if (fd_ >= 0) close(fd_);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void run() {
    cpu_start_.assign(opt_.watch.size(), 0);
    cpu_end_.assign(opt_.watch.size(), 0);
    hwm_at_.assign(opt_.watch.size(), -1);
    hwm_start_.assign(opt_.watch.size(), -1);
    for (std::size_t i = 0; i < opt_.watch.size(); ++i) {
      hwm_start_[i] = status_kib(opt_.watch[i], "VmHWM:");
    }
    if (opt_.mode == Mode::burst) {
      run_bursts();
    } else {
      run_window(opt_.mode == Mode::ping ? 1 : opt_.window);
    }
    hwm_end_.assign(opt_.watch.size(), -1);
    for (std::size_t i = 0; i < opt_.watch.size(); ++i) {
      hwm_end_[i] = status_kib(opt_.watch[i], "VmHWM:");
    }
  }

  [[nodiscard]] const Counts& counts() const { return c_; }

  [[nodiscard]] bool clean() const {
    return c_.lost == 0 && c_.duplicates == 0 && c_.reordered == 0 &&
           c_.corrupt == 0 && c_.truncated == 0 && c_.misrouted == 0;
  }

  void print(bool json) {
    std::sort(rtt_ns_.begin(), rtt_ns_.end());
    std::sort(burst_ns_.begin(), burst_ns_.end());
    const double elapsed_s = static_cast<double>(measure_ns_) / 1e9;
    const double rate =
        elapsed_s > 0 ? static_cast<double>(measured_) / elapsed_s : 0.0;
    const double tick_s = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const char* mode = opt_.mode == Mode::ping     ? "ping"
                       : opt_.mode == Mode::window ? "window"
                                                   : "burst";
    if (json) {
      std::printf("{\"mode\":\"%s\",\"size_min\":%zu,\"size_max\":%zu,", mode,
                  opt_.size_min, opt_.size_max);
      std::printf("\"window\":%llu,\"burst\":%llu,", ull(opt_.window),
                  ull(opt_.burst));
      std::printf(
          "\"sent\":%llu,\"received\":%llu,\"lost\":%llu,\"late\":%llu,"
          "\"duplicates\":%llu,\"reordered\":%llu,\"corrupt\":%llu,"
          "\"truncated\":%llu,\"misrouted\":%llu,\"stale\":%llu,",
          ull(c_.sent), ull(c_.received), ull(c_.lost), ull(c_.late),
          ull(c_.duplicates), ull(c_.reordered), ull(c_.corrupt),
          ull(c_.truncated), ull(c_.misrouted), ull(c_.stale));
      std::printf("\"clean\":%s,", clean() ? "true" : "false");
      std::printf("\"ports\":[{\"port\":%u,\"sent\":%llu,\"received\":%llu},"
                  "{\"port\":%u,\"sent\":%llu,\"received\":%llu}],",
                  unsigned{opt_.login_port}, ull(c_.sent_to[0]),
                  ull(c_.received_from[0]), unsigned{opt_.world_port},
                  ull(c_.sent_to[1]), ull(c_.received_from[1]));
      std::printf("\"measured\":%llu,\"elapsed_s\":%.6f,\"per_s\":%.1f,",
                  ull(measured_), elapsed_s, rate);
      std::printf(
          "\"rtt_us\":{\"n\":%zu,\"p50\":%.1f,\"p90\":%.1f,\"p99\":%.1f,"
          "\"max\":%.1f,\"mean\":%.1f},",
          rtt_ns_.size(), pct_us(rtt_ns_, 50), pct_us(rtt_ns_, 90),
          pct_us(rtt_ns_, 99), pct_us(rtt_ns_, 100), mean_us());
      // Burst mode: from each burst's first send to its last echo.
      std::printf(
          "\"burst_us\":{\"n\":%zu,\"p50\":%.1f,\"p90\":%.1f,\"p99\":%.1f,"
          "\"max\":%.1f},",
          burst_ns_.size(), pct_us(burst_ns_, 50), pct_us(burst_ns_, 90),
          pct_us(burst_ns_, 99), pct_us(burst_ns_, 100));
      std::printf("\"procs\":[");
      for (std::size_t i = 0; i < opt_.watch.size(); ++i) {
        const double cpu_s =
            static_cast<double>(cpu_end_[i] - cpu_start_[i]) * tick_s;
        std::printf(
            "%s{\"pid\":%d,\"cpu_s\":%.3f,\"hwm_kib_start\":%lld,"
            "\"hwm_kib_at\":%lld,\"hwm_kib_end\":%lld}",
            i ? "," : "", opt_.watch[i], cpu_s, hwm_start_[i], hwm_at_[i],
            hwm_end_[i]);
      }
      std::printf("]}\n");
      return;
    }
    std::printf("%s: %llu sent, %llu back, %llu lost (%llu late), %llu dup, "
                "%llu reordered, %llu corrupt, %llu truncated, %llu "
                "misrouted, %llu stale\n",
                mode, ull(c_.sent), ull(c_.received), ull(c_.lost),
                ull(c_.late), ull(c_.duplicates), ull(c_.reordered),
                ull(c_.corrupt), ull(c_.truncated), ull(c_.misrouted),
                ull(c_.stale));
    std::printf("measured: %llu round trips in %.3f s = %.0f datagrams/s\n",
                ull(measured_), elapsed_s, rate);
    std::printf("rtt us: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f  mean %.1f\n",
                pct_us(rtt_ns_, 50), pct_us(rtt_ns_, 90), pct_us(rtt_ns_, 99),
                pct_us(rtt_ns_, 100), mean_us());
    if (opt_.mode == Mode::burst) {
      std::printf("until the last echo of a burst, us (%zu bursts): p50 %.1f  "
                  "p90 %.1f  p99 %.1f  max %.1f\n",
                  burst_ns_.size(), pct_us(burst_ns_, 50),
                  pct_us(burst_ns_, 90), pct_us(burst_ns_, 99),
                  pct_us(burst_ns_, 100));
    }
    for (std::size_t i = 0; i < opt_.watch.size(); ++i) {
      const double cpu_s =
          static_cast<double>(cpu_end_[i] - cpu_start_[i]) * tick_s;
      std::printf("pid %d: cpu %.3f s (%.1f ms per 100k round trips), "
                  "VmHWM %lld KiB at start, %lld KiB at --hwm-at, %lld KiB "
                  "at end\n",
                  opt_.watch[i], cpu_s,
                  measured_ ? cpu_s * 1e3 * 1e5 /
                                  static_cast<double>(measured_)
                            : 0.0,
                  hwm_start_[i], hwm_at_[i], hwm_end_[i]);
    }
  }

 private:
  enum class State : std::uint8_t { unsent, in_flight, back, lost, late };

  static unsigned long long ull(std::uint64_t v) { return v; }

  [[noreturn]] static void fail_errno(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  [[nodiscard]] std::size_t size_for(std::uint64_t seq) const {
    if (opt_.size_min == opt_.size_max) return opt_.size_min;
    return opt_.size_min + static_cast<std::size_t>(
                               mix(seq) % (opt_.size_max - opt_.size_min + 1));
  }

  // 0 for the login port, 1 for the world port.
  [[nodiscard]] std::size_t flow_for(std::uint64_t seq) const {
    return opt_.login_only ? 0 : static_cast<std::size_t>(seq % 2);
  }

  [[nodiscard]] const Address& address_for(std::uint64_t seq) const {
    return flow_for(seq) == 0 ? login_ : world_;
  }

  [[nodiscard]] bool can_send() const { return c_.sent < opt_.count; }

  void send_one() {
    const std::uint64_t seq = c_.sent;
    const std::size_t size = size_for(seq);
    const std::uint64_t t = now_ns();
    unsigned char* p = tx_.data();
    std::memcpy(p, MAGIC.data(), MAGIC.size());
    put(p + 4, run_id_);
    put(p + 8, seq);
    put(p + 16, t);
    std::memcpy(p + HEADER_BYTES, pattern_.fill(seq), size - HEADER_BYTES);
    const Address& to = address_for(seq);
    for (;;) {
      const ssize_t n =
          sendto(fd_, p, size, 0,
                 reinterpret_cast<const sockaddr*>(&to.storage), to.length);
      if (n >= 0) break;
      // A full send queue on loopback: wait for room.
      if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
        pollfd pfd{fd_, POLLOUT, 0};
        poll(&pfd, 1, 10);
        continue;
      }
      fail_errno("udp send");
    }
    send_ns_[seq] = t;
    state_[seq] = State::in_flight;
    ++c_.sent;
    ++c_.sent_to[flow_for(seq)];
    ++outstanding_;
  }

  // Checks one datagram that came back; true when it settles a datagram in
  // flight (and so frees a place in the window).
  bool take(const unsigned char* p, std::size_t n, bool truncated,
            const sockaddr_storage& from, std::uint64_t t) {
    if (truncated) {
      ++c_.truncated;
      return false;
    }
    if (n < HEADER_BYTES || std::memcmp(p, MAGIC.data(), MAGIC.size()) != 0) {
      ++c_.corrupt;
      return false;
    }
    if (get<std::uint32_t>(p + 4) != run_id_) {
      ++c_.stale;
      return false;
    }
    const auto seq = get<std::uint64_t>(p + 8);
    if (seq >= c_.sent || n != size_for(seq) ||
        get<std::uint64_t>(p + 16) != send_ns_[seq] ||
        std::memcmp(p + HEADER_BYTES, pattern_.fill(seq), n - HEADER_BYTES) !=
            0) {
      ++c_.corrupt;
      return false;
    }
    if (!same_address(from, address_for(seq))) ++c_.misrouted;
    State& state = state_[seq];
    if (state == State::back || state == State::late) {
      ++c_.duplicates;
      return false;
    }
    // Order is kept per port: the two ports are separate flows, and an echo
    // path may serve either first.
    std::uint64_t& highest = highest_back_[flow_for(seq)];
    if (seq < highest) {
      ++c_.reordered;
    } else {
      highest = seq;
    }
    const bool was_in_flight = state == State::in_flight;
    if (was_in_flight) {
      state = State::back;
      --outstanding_;
    } else {
      state = State::late;
      ++c_.late;
      --c_.lost;
    }
    ++c_.received;
    ++c_.received_from[flow_for(seq)];
    last_back_ns_ = t;
    if (was_in_flight) last_settled_ns_ = t;
    if (measuring_) {
      ++measured_;
      rtt_ns_.push_back(t - send_ns_[seq]);
    }
    if (opt_.hwm_at != 0 && c_.received == opt_.hwm_at) {
      for (std::size_t i = 0; i < opt_.watch.size(); ++i) {
        hwm_at_[i] = status_kib(opt_.watch[i], "VmHWM:");
      }
    }
    return was_in_flight;
  }

  // Receives everything queued (waiting up to `wait_ns` for the first);
  // returns how many datagrams in flight were settled.
  std::uint64_t receive(std::uint64_t wait_ns, bool refill) {
    pollfd pfd{fd_, POLLIN, 0};
    const timespec ts{static_cast<time_t>(wait_ns / 1'000'000'000u),
                      static_cast<long>(wait_ns % 1'000'000'000u)};
    const int ready = ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0 && errno != EINTR) fail_errno("poll");
    std::uint64_t settled = 0;
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd_, rx_.data(), rx_.size(),
                                 MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        fail_errno("udp receive");
      }
      const auto len = static_cast<std::size_t>(n);
      if (take(rx_.data(), std::min(len, rx_.size()), len > rx_.size(), from,
               now_ns())) {
        ++settled;
        // Keep the window full: the replacement goes out at once.
        if (refill && can_send()) send_one();
      }
    }
    return settled;
  }

  // Counts as lost every datagram in flight sent before `before`.
  void expire(std::uint64_t before) {
    while (oldest_ < c_.sent) {
      State& state = state_[oldest_];
      if (state == State::in_flight) {
        if (send_ns_[oldest_] >= before) break;
        state = State::lost;
        ++c_.lost;
        --outstanding_;
      }
      ++oldest_;
    }
  }

  void start_measuring() {
    measuring_ = true;
    measure_start_ns_ = now_ns();
    last_back_ns_ = measure_start_ns_;
    read_all_cpu(cpu_start_);
  }

  void stop_measuring() {
    measuring_ = false;
    measure_ns_ = last_back_ns_ - measure_start_ns_;
    read_all_cpu(cpu_end_);
  }

  void read_all_cpu(std::vector<std::uint64_t>& into) {
    into.assign(opt_.watch.size(), 0);
    for (std::size_t i = 0; i < opt_.watch.size(); ++i) {
      into[i] = cpu_ticks(std::to_string(opt_.watch[i]));
    }
  }

  void run_window(std::uint64_t window) {
    const std::uint64_t timeout_ns = opt_.timeout_ms * 1'000'000u;
    if (opt_.warmup == 0) start_measuring();
    std::uint64_t send_until = 0;
    bool sending = true;
    for (;;) {
      const std::uint64_t t = now_ns();
      if (!measuring_ && sending && c_.received >= opt_.warmup) {
        start_measuring();
      }
      if (measuring_ && send_until == 0) {
        send_until = opt_.duration_us == 0
                         ? UINT64_MAX
                         : measure_start_ns_ + opt_.duration_us * 1000u;
      }
      if (sending && (!can_send() || (send_until != 0 && t >= send_until))) {
        sending = false;
      }
      if (sending) {
        while (outstanding_ < window && can_send()) send_one();
      }
      if (!sending && outstanding_ == 0) break;
      // Wake for the oldest datagram's deadline at the latest.
      expire(t > timeout_ns ? t - timeout_ns : 0);
      if (c_.received == 0 && c_.lost >= window) {
        throw std::runtime_error("nothing came back within " +
                                 std::to_string(opt_.timeout_ms) + " ms");
      }
      if (!sending && outstanding_ == 0) break;
      std::uint64_t wait_ns = timeout_ns;
      if (oldest_ < c_.sent) {
        const std::uint64_t due = send_ns_[oldest_] + timeout_ns;
        wait_ns = due > t ? due - t : 0;
      }
      if (sending && send_until != UINT64_MAX && send_until != 0) {
        wait_ns = std::min(wait_ns, send_until > t ? send_until - t : 0);
      }
      receive(wait_ns, sending);
    }
    // A last look for stragglers and duplicates.
    receive(1'000'000, false);
    if (measuring_) stop_measuring();
  }

  void run_bursts() {
    const std::uint64_t timeout_ns = opt_.timeout_ms * 1'000'000u;
    std::uint64_t busy_ns = 0;
    for (std::uint64_t b = 0; b < opt_.warmup + opt_.bursts; ++b) {
      if (b == opt_.warmup) start_measuring();
      const std::uint64_t first = now_ns();
      const std::uint64_t first_seq = c_.sent;
      bool whole = true;
      for (std::uint64_t i = 0; i < opt_.burst && can_send(); ++i) send_one();
      // Wait for the whole burst, or its deadline.
      while (outstanding_ > 0) {
        const std::uint64_t t = now_ns();
        const std::uint64_t due = first + timeout_ns;
        if (t >= due) {
          expire(due);
          whole = false;
          break;
        }
        receive(due - t, false);
      }
      if (c_.received == 0 && c_.lost > 0) {
        throw std::runtime_error("nothing came back within " +
                                 std::to_string(opt_.timeout_ms) + " ms");
      }
      if (measuring_) busy_ns += last_back_ns_ > first ? last_back_ns_ - first : 0;
      // The burst's own time: its first datagram's send to its last echo.
      if (measuring_ && whole && c_.sent > first_seq) {
        burst_ns_.push_back(last_settled_ns_ - send_ns_[first_seq]);
      }
      // The pause lets the connection go idle between bursts; anything
      // arriving meanwhile is still checked.
      const std::uint64_t pause_end = now_ns() + opt_.gap_us * 1000u;
      for (std::uint64_t t = now_ns(); t < pause_end; t = now_ns()) {
        receive(pause_end - t, false);
      }
    }
    if (measuring_) stop_measuring();
    // In burst mode the rate is over the bursts' own time, not the pauses.
    measure_ns_ = busy_ns;
  }

  Options opt_;
  Address login_;
  Address world_;
  int fd_ = -1;
  std::uint32_t run_id_ = 0;
  Pattern pattern_;
  std::vector<unsigned char> rx_;
  std::vector<unsigned char> tx_;
  std::vector<std::uint64_t> send_ns_;
  std::vector<State> state_;
  Counts c_;
  std::uint64_t outstanding_ = 0;
  std::uint64_t oldest_ = 0;
  std::array<std::uint64_t, 2> highest_back_{};
  bool measuring_ = false;
  std::uint64_t measure_start_ns_ = 0;
  std::uint64_t last_back_ns_ = 0;
  std::uint64_t last_settled_ns_ = 0;  // the last echo of a datagram in flight
  std::uint64_t measure_ns_ = 0;
  std::uint64_t measured_ = 0;
  std::vector<std::uint64_t> rtt_ns_;
  std::vector<std::uint64_t> burst_ns_;
  std::vector<std::uint64_t> cpu_start_;
  std::vector<std::uint64_t> cpu_end_;
  std::vector<long long> hwm_start_;
  std::vector<long long> hwm_at_;
  std::vector<long long> hwm_end_;

  // The p-th percentile of sorted nanoseconds, in microseconds.
  [[nodiscard]] static double pct_us(const std::vector<std::uint64_t>& sorted,
                                     int p) {
    if (sorted.empty()) return 0.0;
    // Nearest rank.
    const std::size_t n = sorted.size();
    std::size_t rank = (static_cast<std::size_t>(p) * n + 99) / 100;
    rank = std::clamp<std::size_t>(rank, 1, n);
    return static_cast<double>(sorted[rank - 1]) / 1e3;
  }
  [[nodiscard]] double mean_us() const {
    if (rtt_ns_.empty()) return 0.0;
    long double sum = 0;
    for (auto v : rtt_ns_) sum += static_cast<long double>(v);
    return static_cast<double>(sum / static_cast<long double>(rtt_ns_.size())) /
           1e3;
  }
};

Options parse(int argc, char** argv) {
  Options o;
  bench::Args args(argc, argv, usage);
  bool login_given = false;
  while (auto name = args.next()) {
    const std::string_view n = *name;
    if (n == "--host") {
      o.host = std::string(args.value());
    } else if (n == "--login-port") {
      o.login_port = static_cast<std::uint16_t>(args.number(1, 65535));
      login_given = true;
    } else if (n == "--world-port") {
      o.world_port = static_cast<std::uint16_t>(args.number(1, 65535));
      o.world_port_given = true;
    } else if (n == "--login-only") {
      o.login_only = true;
    } else if (n == "--mode") {
      const std::string_view m = args.value();
      if (m == "ping") {
        o.mode = Mode::ping;
      } else if (m == "window") {
        o.mode = Mode::window;
      } else if (m == "burst") {
        o.mode = Mode::burst;
      } else {
        args.fail("unknown mode", m);
      }
    } else if (n == "--size") {
      const std::string_view v = args.value();
      const auto dash = v.find('-');
      auto number = [&](std::string_view s) {
        std::size_t x = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
        if (ec != std::errc() || end != s.data() + s.size() ||
            x < HEADER_BYTES || x > MAX_DATAGRAM) {
          args.fail("--size takes 24 to 4096 or MIN-MAX, not", v);
        }
        return x;
      };
      o.size_min = number(v.substr(0, dash));
      o.size_max = dash == std::string_view::npos ? o.size_min
                                                  : number(v.substr(dash + 1));
      if (o.size_max < o.size_min) args.fail("--size MIN-MAX backwards", v);
    } else if (n == "--window") {
      o.window = args.number(1, 65536);
    } else if (n == "--count") {
      o.count = args.number(1, 100'000'000);
    } else if (n == "--duration") {
      o.duration_us = args.seconds_as_us();
    } else if (n == "--warmup") {
      o.warmup = args.number(0, 10'000'000);
    } else if (n == "--burst") {
      o.burst = args.number(1, 65536);
    } else if (n == "--bursts") {
      o.bursts = args.number(1, 10'000'000);
    } else if (n == "--gap-us") {
      o.gap_us = args.number(0, 10'000'000);
    } else if (n == "--timeout-ms") {
      o.timeout_ms = args.number(1, 60'000);
    } else if (n == "--watch") {
      o.watch.push_back(static_cast<int>(args.number(1, 1u << 30)));
    } else if (n == "--hwm-at") {
      o.hwm_at = args.number(1, 100'000'000);
    } else if (n == "--json") {
      o.json = true;
    } else if (n == "--strict") {
      o.strict = true;
    } else {
      args.unknown();
    }
  }
  if (!login_given) args.fail("missing", "--login-port");
  if (!o.world_port_given) {
    if (o.login_port == 65535) args.fail("no world port after", "65535");
    o.world_port = static_cast<std::uint16_t>(o.login_port + 1);
  }
  if (o.count == 0) {
    o.count = o.mode == Mode::burst
                  ? (o.warmup + o.bursts) * o.burst
                  : (o.mode == Mode::ping ? 10'000 : 2'000'000);
  }
  if (o.mode != Mode::burst && o.warmup >= o.count) {
    args.fail("--warmup must stay below --count", "--warmup");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    Load load(options);
    load.run();
    load.print(options.json);
    if (!load.clean()) {
      const Counts& c = load.counts();
      std::fprintf(stderr,
                   "warning: %llu lost, %llu duplicates, %llu reordered, "
                   "%llu corrupt, %llu truncated, %llu misrouted\n",
                   static_cast<unsigned long long>(c.lost),
                   static_cast<unsigned long long>(c.duplicates),
                   static_cast<unsigned long long>(c.reordered),
                   static_cast<unsigned long long>(c.corrupt),
                   static_cast<unsigned long long>(c.truncated),
                   static_cast<unsigned long long>(c.misrouted));
      if (options.strict) return 3;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
