// velmora-bench-sessions: many sessions at once against a bridge, from one
// thread and one epoll loop, cheap enough to share a CPU with the game
// server's stand-in.
//
// Modes:
//   ws   one WebSocket client per session: the HTTP upgrade, then the hello
//        {"v":1,"host":H,"login_port":P} (the world port is P + 1), the
//        bridge's acceptance record, then relay frames: binary messages,
//        masked as a client's must be, each a 2-byte big-endian game port
//        followed by the datagram. Pings are answered.
//   udp  one UDP socket per session sending straight to the echo's login and
//        world ports: the floor, what the same load costs with no bridge.
//
// Phases: connect the sessions (paced, a bounded number of handshakes at
// once, a bounded time), hold them idle (--idle-seconds), then the load:
// every session sends --rate datagrams a second, to the login and the world
// port in turn; session p of N sends 1/N of a period after session p - 1, so
// the load is even. The first --warmup seconds are not measured. Then a
// drain: a datagram not back 500 ms after its send (--lost-after-ms) is lost.
//
// Sends go out on a tick (--tick-us): each tick sends whatever has come due,
// and a session's frames of one tick go out in one write. Each wake-up takes
// every ready event, and each readable socket is read whole (recvmmsg for
// UDP, 64 KiB reads for TCP).
//
// Every datagram carries a magic, the run's id, its session, its port, its
// sequence number and its send time, and is filled to --size with bytes
// chosen by its session and sequence number. What comes back is checked:
// byte for byte (corrupt), for the session and the port it came back on
// (mix-ups), against the datagrams in flight (late or duplicate).
//
// With --watch PID (repeatable) it reads the process's CPU time (utime +
// stime from /proc/PID/stat, every thread) over the measured load, and its
// resident memory (VmRSS) before connecting, after connecting and after the
// idle hold. Its own CPU time over the load is reported too: near 100% the
// tool, not the subject, is the limit.
//
// With --gate it stops twice and waits (60 s at most) for SIGUSR1: after the
// idle hold ("ready" on standard error) and after printing its results
// ("done"), so that a tracer can be attached around the load alone.
//
// One JSON object on standard output. Exit status 0 when the load ran (its
// losses are in the figures), 1 when it could not (no session connected, a
// system call failed), 2 for a usage error.
#include "address.hpp"
#include "args.hpp"
#include "common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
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
    "Usage: velmora-bench-sessions --mode ws|udp --login-port P [options]\n"
    "\n"
    "Target:\n"
    "  --mode M             ws: WebSocket sessions through a bridge;\n"
    "                       udp: UDP sockets straight to the echo (default ws)\n"
    "  --host IP            the bridge's (ws) or the echo's (udp) address\n"
    "                       (default 127.0.0.1)\n"
    "  --port N             ws: the bridge's TCP port (required in ws mode)\n"
    "  --path PATH          ws: the request path (default /)\n"
    "  --game-host HOST     ws: the host the hello names (default 127.0.0.1)\n"
    "  --login-port P       the game server's login port (required); its\n"
    "                       world port is P + 1\n"
    "Load:\n"
    "  --sessions N         sessions (default 100)\n"
    "  --rate R             datagrams a second per session, each way\n"
    "                       (default 50)\n"
    "  --size B             datagram size, 32 to 4096 (default 64)\n"
    "  --seconds S          measured load (default 5)\n"
    "  --count N            at most N measured datagrams in all\n"
    "  --warmup S           unmeasured load before it (default 0.5)\n"
    "  --idle-seconds S     hold the sessions idle before the load (default 0)\n"
    "  --tick-us N          send tick (default 1000)\n"
    "  --lost-after-ms N    a datagram not back by then is lost (default 500)\n"
    "Connecting:\n"
    "  --connect-rate N     new connections a second (default 2000)\n"
    "  --connect-window N   handshakes under way at once (default 64)\n"
    "  --connect-timeout S  time for the whole connect phase (default 60)\n"
    "Measure:\n"
    "  --watch PID          read this process's CPU time and RSS\n"
    "  --gate               wait for SIGUSR1 before the load and before\n"
    "                       exiting\n";

enum class Mode { ws, udp };

struct Options {
  Mode mode = Mode::ws;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/";
  std::string game_host = "127.0.0.1";
  std::uint16_t login_port = 0;
  std::uint64_t sessions = 100;
  std::uint64_t rate = 50;
  std::size_t size = 64;
  std::uint64_t seconds_us = 5'000'000;
  std::uint64_t count = 0;
  std::uint64_t warmup_us = 500'000;
  std::uint64_t idle_us = 0;
  std::uint64_t tick_us = 1000;
  std::uint64_t connect_rate = 2000;
  std::uint64_t connect_window = 64;
  std::uint64_t connect_timeout_us = 60'000'000;
  // Late is lost.
  std::uint64_t lost_after_ns = 500'000'000;
  std::vector<int> watch;
  bool gate = false;
};

// Datagram layout: magic, run id, session, port, (2 spare), sequence number,
// send time (ns), then the fill.
constexpr std::size_t HEADER_BYTES = 32;
constexpr std::size_t MAX_DATAGRAM = 4096;
constexpr std::array<unsigned char, 4> MAGIC{'V', 'B', 'S', '1'};
// What one session may have waiting for its socket before it skips sends
// (a stalled connection; skipped sends are counted, not sent).
constexpr std::size_t OUT_LIMIT = 256 * 1024;
// The longest HTTP answer head the upgrade accepts.
constexpr std::size_t MAX_HEAD = 16 * 1024;
// The longest message from the bridge (a port and a 4096-byte datagram is
// 4098; control frames and records are smaller).
constexpr std::size_t MAX_MESSAGE = 64 * 1024;
constexpr std::size_t READ_BYTES = 64 * 1024;
constexpr std::size_t UDP_BATCH = 16;
constexpr std::size_t MAX_EVENTS = 1024;
constexpr std::uint64_t TIMER_TAG = ~std::uint64_t{0};
constexpr std::uint64_t GATE_WAIT_NS = 60'000'000'000;

// The fill bytes: a datagram carries the slice chosen by its session and
// sequence number.
class Pattern {
 public:
  [[nodiscard]] const unsigned char* fill(std::uint32_t session,
                                          std::uint64_t seq) const {
    return pool_.at((std::uint64_t{session} << 40) ^ seq);
  }

 private:
  FillPattern pool_{0x5EED5, MAX_DATAGRAM};
};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      std::array<char, 8> hex{};
      std::snprintf(hex.data(), hex.size(), "\\u%04x", unsigned{c});
      out.append(hex.data());
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string base64(const unsigned char* p, std::size_t n) {
  static constexpr std::string_view digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(digits[(v >> 18) & 63]);
    out.push_back(digits[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? digits[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? digits[v & 63] : '=');
  }
  return out;
}

volatile std::sig_atomic_t go_signal = 0;
extern "C" void on_go(int) { go_signal = 1; }

enum class Stage : std::uint8_t {
  unstarted,
  connecting,  // TCP connect under way
  upgrading,   // request sent, reading the HTTP answer
  greeting,    // hello sent, waiting for the acceptance record
  ready,
  closed,
};

struct Session {
  int fd = -1;
  Stage stage = Stage::unstarted;
  bool write_armed = false;  // EPOLLOUT wanted: `out` waits for the socket
  bool dirty = false;        // frames queued this tick, not yet written
  std::uint32_t position = 0;  // in the send order
  std::vector<unsigned char> in;   // a message begun, not yet whole
  std::vector<unsigned char> out;  // bytes for the socket
  std::size_t out_done = 0;        // of `out`, already written
};

struct Counts {
  std::uint64_t sent = 0;      // measured datagrams sent
  std::uint64_t received = 0;  // of those, back intact on time
  std::uint64_t lost = 0;      // not back in time (500 ms by default)
  std::uint64_t late_or_duplicate = 0;
  std::uint64_t mixups = 0;   // back on another session or port
  std::uint64_t corrupt = 0;  // not a datagram we sent, as we sent it
  std::uint64_t not_sent = 0;  // skipped: a closed or stalled session, or
                               // a UDP send the system refused
};

class Run {
 public:
  explicit Run(Options options) : opt_(std::move(options)) {
    if (!make_address(opt_.host, opt_.port, bridge_) ||
        !make_address(opt_.host, opt_.login_port, game_login_) ||
        !make_address(opt_.host, static_cast<std::uint16_t>(opt_.login_port + 1),
                      game_world_)) {
      throw std::runtime_error("not an IP address: " + opt_.host);
    }
    run_id_ = static_cast<std::uint32_t>(
        mix(now_ns() ^ static_cast<std::uint64_t>(getpid())));
    rng_ = mix(run_id_) | 1;
    scratch_.resize(std::max(READ_BYTES, UDP_BATCH * (MAX_DATAGRAM + 64)));
    tx_.resize(2 + MAX_DATAGRAM);
    sessions_.resize(opt_.sessions);
  }

  ~Run() {
    for (auto& s : sessions_) {
      if (s.fd >= 0) close(s.fd);
    }
    if (timer_ >= 0) close(timer_);
    if (ep_ >= 0) close(ep_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void run() {
    raise_nofile();
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) fail_errno("epoll_create1");
    rss_start_ = read_rss();
    connect_all();
    rss_connected_ = read_rss();
    hold(now_ns() + opt_.idle_us * 1000u);
    rss_idle_ = read_rss();
    if (opt_.gate) wait_for_go("ready");
    load();
  }

  void finish() {
    if (opt_.gate) wait_for_go("done");
  }

  void print() {
    std::sort(rtt_ns_.begin(), rtt_ns_.end());
    const double tick_s = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double send_s = static_cast<double>(last_send_ns_ - first_send_ns_) / 1e9;
    const double load_s = static_cast<double>(load_end_ns_ - load_start_ns_) / 1e9;
    const auto per_s = [&](std::uint64_t n) {
      return send_s > 0 ? static_cast<double>(n) / send_s : 0.0;
    };
    const auto cpu_share = [&](double cpu_s) {
      return load_s > 0 ? cpu_s / load_s : 0.0;
    };
    std::printf("{\"mode\":\"%s\",\"sessions\":%llu,\"connected\":%zu,",
                opt_.mode == Mode::ws ? "ws" : "udp", ull(opt_.sessions),
                order_.size());
    std::printf("\"connect_failures\":%llu,\"first_refusal\":%s,"
                "\"connect_s\":%.3f,",
                ull(connect_failures_),
                first_refusal_.empty() ? "null"
                                       : json_string(first_refusal_).c_str(),
                static_cast<double>(connect_ns_) / 1e9);
    std::printf("\"closed_after_connect\":%llu,\"first_close\":%s,",
                ull(closed_after_connect_),
                first_close_.empty() ? "null"
                                     : json_string(first_close_).c_str());
    std::printf("\"rate\":%llu,\"size\":%zu,\"sent\":%llu,\"received\":%llu,"
                "\"lost\":%llu,\"late_or_duplicate\":%llu,\"mixups\":%llu,"
                "\"corrupt\":%llu,\"not_sent\":%llu,",
                ull(opt_.rate), opt_.size, ull(c_.sent), ull(c_.received),
                ull(c_.lost), ull(c_.late_or_duplicate), ull(c_.mixups),
                ull(c_.corrupt), ull(c_.not_sent));
    std::printf("\"rtt_us\":{\"n\":%zu,\"p50\":%.1f,\"p99\":%.1f,"
                "\"max\":%.1f},",
                rtt_ns_.size(), pct_us(50), pct_us(99), pct_us(100));
    std::printf("\"send_s\":%.3f,\"load_s\":%.3f,\"sent_per_s\":%.1f,"
                "\"received_per_s\":%.1f,\"target_per_s\":%llu,",
                send_s, load_s, per_s(c_.sent), per_s(c_.received),
                ull(opt_.rate * order_.size()));
    const double own_s =
        static_cast<double>(tool_cpu_end_ - tool_cpu_start_) * tick_s;
    std::printf("\"tool_cpu_s\":%.3f,\"tool_cpu_share\":%.3f,\"watch\":[",
                own_s, cpu_share(own_s));
    for (std::size_t i = 0; i < opt_.watch.size(); ++i) {
      const double cpu_s =
          static_cast<double>(cpu_end_[i] - cpu_start_[i]) * tick_s;
      std::printf("%s{\"pid\":%d,\"cpu_s\":%.3f,\"cpu_share\":%.3f,"
                  "\"cpu_us_per_round_trip\":%.3f,\"rss_kib_start\":%lld,"
                  "\"rss_kib_connected\":%lld,\"rss_kib_idle\":%lld}",
                  i ? "," : "", opt_.watch[i], cpu_s, cpu_share(cpu_s),
                  c_.received ? cpu_s * 1e6 / static_cast<double>(c_.received)
                              : 0.0,
                  rss_start_[i], rss_connected_[i], rss_idle_[i]);
    }
    std::printf("]}\n");
    std::fflush(stdout);
  }

  [[nodiscard]] std::size_t connected() const { return order_.size(); }
  [[nodiscard]] const std::string& first_refusal() const {
    return first_refusal_;
  }

 private:
  static unsigned long long ull(std::uint64_t v) { return v; }

  [[noreturn]] static void fail_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }

  void raise_nofile() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t need = static_cast<rlim_t>(opt_.sessions) + 64;
    if (limit.rlim_cur < need) {
      limit.rlim_cur = std::min(limit.rlim_max, std::max(need, limit.rlim_cur));
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < need) {
      throw std::runtime_error(
          "the limit on open files (" + std::to_string(limit.rlim_max) +
          ") is too low for " + std::to_string(opt_.sessions) + " sessions");
    }
  }

  std::vector<long long> read_rss() const {
    std::vector<long long> out;
    for (int pid : opt_.watch) out.push_back(status_kib(pid, "VmRSS:"));
    return out;
  }

  std::vector<std::uint64_t> read_cpu() const {
    std::vector<std::uint64_t> out;
    for (int pid : opt_.watch) out.push_back(cpu_ticks(std::to_string(pid)));
    return out;
  }

  std::uint32_t random32() {
    // xorshift64: mask keys need only be unpredictable to a proxy, and
    // this is a benchmark.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return static_cast<std::uint32_t>(rng_);
  }

  // ---------------------------------------------------------- the loop

  void set_interest(std::uint32_t id, bool out) {
    Session& s = sessions_[id];
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.u64 = id;
    epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
    s.write_armed = out;
  }

  // Waits up to `wait_ns` (rounded up to whole milliseconds) and handles
  // every ready event.
  void poll_once(std::uint64_t wait_ns) {
    const int ms = static_cast<int>(
        std::min<std::uint64_t>((wait_ns + 999'999) / 1'000'000, 1000));
    const int ready = epoll_wait(ep_, events_.data(),
                                 static_cast<int>(events_.size()), ms);
    if (ready < 0) {
      if (errno == EINTR) return;
      fail_errno("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      const epoll_event& ev = events_[static_cast<std::size_t>(i)];
      if (ev.data.u64 == TIMER_TAG) {
        std::uint64_t expirations = 0;
        (void)!read(timer_, &expirations, sizeof expirations);
        ticked_ = true;
        continue;
      }
      const auto id = static_cast<std::uint32_t>(ev.data.u64);
      Session& s = sessions_[id];
      if (s.stage == Stage::closed || s.stage == Stage::unstarted) continue;
      if (s.stage == Stage::connecting) {
        if ((ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
          on_connected(id);
        }
        continue;
      }
      if ((ev.events & EPOLLOUT) != 0 && s.write_armed) flush(id);
      if ((ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 &&
          sessions_[id].stage != Stage::closed) {
        if (opt_.mode == Mode::ws) {
          read_stream(id);
        } else {
          read_datagrams(id);
        }
      }
    }
  }

  void hold(std::uint64_t until) {
    for (std::uint64_t t = now_ns(); t < until; t = now_ns()) {
      poll_once(until - t);
    }
  }

  void wait_for_go(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    const std::uint64_t deadline = now_ns() + GATE_WAIT_NS;
    while (go_signal == 0) {
      const std::uint64_t t = now_ns();
      if (t >= deadline) {
        throw std::runtime_error(std::string("no SIGUSR1 within 60 s after \"") +
                                 what + "\"");
      }
      poll_once(std::min<std::uint64_t>(deadline - t, 100'000'000));
    }
    go_signal = 0;
  }

  // A session that ends: during the connect phase it is a connect failure,
  // later a session closed during the load; the first reason of each kind
  // is kept.
  void end_session(std::uint32_t id, std::string reason) {
    Session& s = sessions_[id];
    if (s.stage == Stage::closed) return;
    const bool handshaking = s.stage != Stage::ready;
    if (s.fd >= 0) {
      close(s.fd);
      s.fd = -1;
    }
    s.stage = Stage::closed;
    s.in = {};
    s.out = {};
    s.out_done = 0;
    if (handshaking) {
      ++connect_failures_;
      --handshakes_;
      if (first_refusal_.empty()) first_refusal_ = std::move(reason);
    } else {
      ++closed_after_connect_;
      if (first_close_.empty()) first_close_ = std::move(reason);
    }
  }

  // ---------------------------------------------------------- connecting

  void connect_all() {
    const std::uint64_t start = now_ns();
    const std::uint64_t deadline = start + opt_.connect_timeout_us * 1000u;
    std::uint64_t started = 0;
    const std::uint64_t n = opt_.sessions;
    while (started < n || handshakes_ > 0) {
      const std::uint64_t t = now_ns();
      if (t >= deadline) {
        for (std::uint32_t id = 0; id < n; ++id) {
          const Stage st = sessions_[id].stage;
          if (st == Stage::unstarted) {
            ++connect_failures_;
            sessions_[id].stage = Stage::closed;
          } else if (st != Stage::ready && st != Stage::closed) {
            end_session(id, "connect phase timed out at this session's " +
                                std::string(stage_name(st)));
          }
        }
        if (first_refusal_.empty()) first_refusal_ = "connect phase timed out";
        break;
      }
      // Paced: at most connect_rate a second since the start (UDP sockets
      // need no pacing: nothing answers them).
      const std::uint64_t allowed =
          opt_.mode == Mode::udp
              ? n
              : (t - start) * opt_.connect_rate / 1'000'000'000u + 1;
      while (started < n && started < allowed &&
             handshakes_ < opt_.connect_window) {
        start_session(static_cast<std::uint32_t>(started++));
      }
      std::uint64_t wait = deadline - t;
      if (started < n && handshakes_ < opt_.connect_window) {
        const std::uint64_t next =
            start + started * 1'000'000'000u / opt_.connect_rate;
        wait = std::min(wait, next > t ? next - t : 0);
      }
      if (started < n || handshakes_ > 0) poll_once(wait);
    }
    connect_ns_ = now_ns() - start;
    for (std::uint32_t id = 0; id < n; ++id) {
      if (sessions_[id].stage == Stage::ready) {
        sessions_[id].position = static_cast<std::uint32_t>(order_.size());
        order_.push_back(id);
      }
    }
    std::fprintf(stderr, "connected %zu of %llu sessions in %.2f s\n",
                 order_.size(), ull(n), static_cast<double>(connect_ns_) / 1e9);
    if (connect_failures_ > 0) {
      std::fprintf(stderr, "warning: %llu sessions not connected; the first: %s\n",
                   ull(connect_failures_), first_refusal_.c_str());
    }
    if (order_.empty()) {
      throw std::runtime_error("no session connected; the first failure: " +
                               first_refusal_);
    }
  }

  static const char* stage_name(Stage st) {
    switch (st) {
      case Stage::connecting:
        return "tcp connect";
      case Stage::upgrading:
        return "http upgrade";
      case Stage::greeting:
        return "hello";
      default:
        return "start";
    }
  }

  void start_session(std::uint32_t id) {
    Session& s = sessions_[id];
    const Address& local_family = opt_.mode == Mode::ws ? bridge_ : game_login_;
    const int type = opt_.mode == Mode::ws ? SOCK_STREAM : SOCK_DGRAM;
    s.fd = socket(local_family.storage.ss_family,
                  type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) fail_errno("socket");
    epoll_event ev{};
    ev.data.u64 = id;
    if (opt_.mode == Mode::udp) {
      // Any free port on the echo's side of loopback.
      Address local;
      make_address(opt_.host, 0, local);
      if (bind(s.fd, reinterpret_cast<const sockaddr*>(&local.storage),
               local.length) != 0) {
        fail_errno("bind udp");
      }
      ev.events = EPOLLIN;
      if (epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) != 0) fail_errno("epoll_ctl");
      s.stage = Stage::ready;
      return;
    }
    const int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++handshakes_;
    s.stage = Stage::connecting;
    ev.events = EPOLLIN | EPOLLOUT;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) != 0) fail_errno("epoll_ctl");
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&bridge_.storage),
                bridge_.length) != 0 &&
        errno != EINPROGRESS) {
      end_session(id, std::string("connect: ") + std::strerror(errno));
    }
  }

  void on_connected(std::uint32_t id) {
    Session& s = sessions_[id];
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      end_session(id, std::string("connect: ") + std::strerror(error));
      return;
    }
    s.stage = Stage::upgrading;
    std::array<unsigned char, 16> key_bytes{};
    for (std::size_t i = 0; i < key_bytes.size(); i += 4) {
      put(key_bytes.data() + i, random32());
    }
    const bool v6 = opt_.host.find(':') != std::string::npos;
    const std::string request =
        "GET " + opt_.path + " HTTP/1.1\r\nHost: " + (v6 ? "[" : "") +
        opt_.host + (v6 ? "]" : "") + ":" + std::to_string(opt_.port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: " +
        base64(key_bytes.data(), key_bytes.size()) +
        "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    s.out.assign(request.begin(), request.end());
    set_interest(id, false);
    flush(id);
  }

  // ---------------------------------------------------------- writing

  // Writes what `out` holds; what the socket does not take waits for
  // EPOLLOUT.
  void flush(std::uint32_t id) {
    Session& s = sessions_[id];
    while (s.out_done < s.out.size()) {
      const ssize_t n = send(s.fd, s.out.data() + s.out_done,
                             s.out.size() - s.out_done, MSG_NOSIGNAL);
      if (n > 0) {
        s.out_done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!s.write_armed) set_interest(id, true);
        return;
      }
      end_session(id, std::string("send: ") + std::strerror(errno));
      return;
    }
    s.out.clear();
    s.out_done = 0;
    if (s.write_armed) set_interest(id, false);
  }

  // Appends one masked frame (a client's frames are masked) holding `head`
  // then `body`.
  void append_frame(std::vector<unsigned char>& out, unsigned opcode,
                    const unsigned char* body, std::size_t n) {
    std::array<unsigned char, 8> header{};
    std::size_t h = 0;
    header[h++] = static_cast<unsigned char>(0x80u | opcode);
    if (n < 126) {
      header[h++] = static_cast<unsigned char>(0x80u | n);
    } else {
      header[h++] = 0x80u | 126u;
      header[h++] = static_cast<unsigned char>(n >> 8);
      header[h++] = static_cast<unsigned char>(n);
    }
    const std::uint32_t key = random32();
    put(header.data() + h, key);
    h += 4;
    const std::size_t at = out.size();
    out.resize(at + h + n);
    unsigned char* p = out.data() + at;
    std::memcpy(p, header.data(), h);
    p += h;
    std::array<unsigned char, 4> mask{};
    std::memcpy(mask.data(), &key, 4);
    for (std::size_t i = 0; i < n; ++i) {
      p[i] = static_cast<unsigned char>(body[i] ^ mask[i & 3]);
    }
  }

  // ---------------------------------------------------------- reading

  void read_stream(std::uint32_t id) {
    for (;;) {
      Session& s = sessions_[id];
      const ssize_t n = recv(s.fd, scratch_.data(), READ_BYTES, 0);
      if (n == 0) {
        end_session(id, std::string("the bridge closed the connection during ") +
                            (s.stage == Stage::ready ? "the load"
                                                     : stage_name(s.stage)));
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        end_session(id, std::string("receive: ") + std::strerror(errno));
        return;
      }
      const auto got = static_cast<std::size_t>(n);
      take_stream(id, scratch_.data(), got);
      if (got < READ_BYTES || sessions_[id].stage == Stage::closed) return;
    }
  }

  void take_stream(std::uint32_t id, const unsigned char* p, std::size_t n) {
    Session& s = sessions_[id];
    if (s.stage == Stage::upgrading) {
      s.in.insert(s.in.end(), p, p + n);
      static constexpr std::string_view end_of_head = "\r\n\r\n";
      const auto it = std::search(s.in.begin(), s.in.end(), end_of_head.begin(),
                                  end_of_head.end());
      if (it == s.in.end()) {
        if (s.in.size() > MAX_HEAD) end_session(id, "http answer head too long");
        return;
      }
      const std::string head(s.in.begin(), it);
      const std::string status = head.substr(0, head.find("\r\n"));
      if (!status.starts_with("HTTP/1.1 101")) {
        end_session(id, "http answer: " + status);
        return;
      }
      // What follows the head is the WebSocket stream's.
      std::vector<unsigned char> rest(it + 4, s.in.end());
      s.in.clear();
      s.stage = Stage::greeting;
      const std::string hello = "{\"v\":1,\"host\":" + json_string(opt_.game_host) +
                                ",\"login_port\":" +
                                std::to_string(opt_.login_port) + "}";
      append_frame(s.out, 0x1,
                   reinterpret_cast<const unsigned char*>(hello.data()),
                   hello.size());
      flush(id);
      if (!rest.empty() && sessions_[id].stage != Stage::closed) {
        take_stream(id, rest.data(), rest.size());
      }
      return;
    }
    if (s.in.empty()) {
      const std::size_t used = take_frames(id, p, n);
      Session& again = sessions_[id];
      if (again.stage != Stage::closed && used < n) {
        again.in.assign(p + used, p + n);
      }
      return;
    }
    s.in.insert(s.in.end(), p, p + n);
    std::vector<unsigned char> held = std::move(s.in);
    s.in.clear();
    const std::size_t used = take_frames(id, held.data(), held.size());
    Session& again = sessions_[id];
    if (again.stage != Stage::closed && used < held.size()) {
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(used));
      again.in = std::move(held);
    }
  }

  // Handles every whole frame in [p, p + n); returns the bytes used.
  std::size_t take_frames(std::uint32_t id, const unsigned char* p,
                          std::size_t n) {
    std::size_t at = 0;
    while (sessions_[id].stage != Stage::closed && n - at >= 2) {
      const unsigned b0 = p[at];
      const unsigned b1 = p[at + 1];
      std::size_t h = 2;
      std::uint64_t len = b1 & 0x7fu;
      if (len == 126) {
        if (n - at < 4) break;
        len = (std::uint64_t{p[at + 2]} << 8) | p[at + 3];
        h = 4;
      } else if (len == 127) {
        if (n - at < 10) break;
        len = 0;
        for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | p[at + 2 + i];
        h = 10;
      }
      if ((b1 & 0x80u) != 0) {
        end_session(id, "the bridge sent a masked frame");
        break;
      }
      if (len > MAX_MESSAGE) {
        end_session(id, "the bridge sent a message of " + std::to_string(len) +
                            " bytes");
        break;
      }
      if (n - at - h < len) break;
      const unsigned char* payload = p + at + h;
      at += h + static_cast<std::size_t>(len);
      on_frame(id, b0, payload, static_cast<std::size_t>(len));
    }
    return at;
  }

  void on_frame(std::uint32_t id, unsigned b0, const unsigned char* p,
                std::size_t n) {
    Session& s = sessions_[id];
    const unsigned opcode = b0 & 0x0fu;
    if ((b0 & 0x80u) == 0 || opcode == 0) {
      end_session(id, "the bridge sent a fragmented message");
      return;
    }
    switch (opcode) {
      case 0x1: {
        const std::string_view text(reinterpret_cast<const char*>(p), n);
        if (s.stage != Stage::greeting) {
          ++c_.corrupt;  // a text message during the relay
          return;
        }
        if (text.find("\"ok\":true") == std::string_view::npos) {
          end_session(id, "refused: " + std::string(text));
          return;
        }
        s.stage = Stage::ready;
        --handshakes_;
        return;
      }
      case 0x2:
        if (s.stage != Stage::ready) {
          end_session(id, "a binary message before the acceptance record");
          return;
        }
        if (n < 2) {
          ++c_.corrupt;
          return;
        }
        take_datagram(id, p + 2, n - 2,
                      static_cast<std::uint16_t>((unsigned{p[0]} << 8) | p[1]),
                      now_ns());
        return;
      case 0x8: {
        std::string reason = "closed by the bridge";
        if (n >= 2) {
          reason += " with " + std::to_string((unsigned{p[0]} << 8) | p[1]);
          if (n > 2) {
            reason += " \"" +
                      std::string(reinterpret_cast<const char*>(p + 2), n - 2) +
                      "\"";
          }
        }
        if (s.stage != Stage::ready) reason += " during " +
                                               std::string(stage_name(s.stage));
        end_session(id, std::move(reason));
        return;
      }
      case 0x9:
        append_frame(s.out, 0xA, p, n);
        if (!s.write_armed) flush(id);
        return;
      case 0xA:
        return;
      default:
        end_session(id, "the bridge sent opcode " + std::to_string(opcode));
        return;
    }
  }

  void read_datagrams(std::uint32_t id) {
    std::array<mmsghdr, UDP_BATCH> msgs{};
    std::array<iovec, UDP_BATCH> iov{};
    std::array<sockaddr_storage, UDP_BATCH> from{};
    constexpr std::size_t slot = MAX_DATAGRAM + 64;
    for (;;) {
      for (std::size_t i = 0; i < UDP_BATCH; ++i) {
        iov[i] = {scratch_.data() + i * slot, slot};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(sessions_[id].fd, msgs.data(),
                               static_cast<unsigned>(UDP_BATCH), MSG_DONTWAIT,
                               nullptr);
      if (got <= 0) return;
      const std::uint64_t t = now_ns();
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
          ++c_.corrupt;
          continue;
        }
        std::uint16_t port = 0;
        if (from[i].ss_family == AF_INET6) {
          port = ntohs(reinterpret_cast<sockaddr_in6*>(&from[i])->sin6_port);
        } else {
          port = ntohs(reinterpret_cast<sockaddr_in*>(&from[i])->sin_port);
        }
        take_datagram(id, scratch_.data() + i * slot, msgs[i].msg_len, port,
                         t);
      }
      if (static_cast<std::size_t>(got) < UDP_BATCH) return;
    }
  }

  // Checks one datagram that came back to session `id` from (or tagged
  // with) game port `port` at time `t`.
  void take_datagram(std::uint32_t id, const unsigned char* p,
                        std::size_t n, std::uint16_t port, std::uint64_t t) {
    if (n != opt_.size || std::memcmp(p, MAGIC.data(), MAGIC.size()) != 0 ||
        get<std::uint32_t>(p + 4) != run_id_) {
      ++c_.corrupt;
      return;
    }
    const auto session = get<std::uint32_t>(p + 8);
    const auto sent_port = get<std::uint16_t>(p + 12);
    const auto seq = get<std::uint64_t>(p + 16);
    const auto sent_ns = get<std::uint64_t>(p + 24);
    if (session >= sessions_.size() ||
        sent_port != port_for(seq) ||
        std::memcmp(p + HEADER_BYTES, pattern_.fill(session, seq),
                    n - HEADER_BYTES) != 0) {
      ++c_.corrupt;
      return;
    }
    if (session != id || sent_port != port) {
      ++c_.mixups;
      return;
    }
    const std::uint64_t k =
        seq * order_.size() + sessions_[session].position;
    if (k >= next_k_) {
      ++c_.corrupt;  // never sent
      return;
    }
    std::uint64_t& slot = ring_[k & ring_mask_];
    if (k < oldest_k_ || slot != sent_ns) {
      if (measured(k)) ++c_.late_or_duplicate;
      return;
    }
    slot = 0;
    --outstanding_;
    if (measured(k)) {
      ++c_.received;
      rtt_ns_.push_back(t - sent_ns);
    }
  }

  // ---------------------------------------------------------- the load

  [[nodiscard]] std::uint16_t port_for(std::uint64_t seq) const {
    return static_cast<std::uint16_t>(opt_.login_port + (seq & 1));
  }

  [[nodiscard]] bool measured(std::uint64_t k) const {
    return k >= k_measured_ && k < k_end_;
  }

  // When send k is due: the sends of all sessions spread evenly.
  [[nodiscard]] std::uint64_t due(std::uint64_t k) const {
    return load_t0_ + k * 1'000'000'000u / total_rate_;
  }

  void load() {
    total_rate_ = opt_.rate * order_.size();
    k_measured_ = opt_.warmup_us * total_rate_ / 1'000'000u;
    std::uint64_t measured_count = opt_.seconds_us * total_rate_ / 1'000'000u;
    if (opt_.count != 0) measured_count = std::min(measured_count, opt_.count);
    k_end_ = k_measured_ + std::max<std::uint64_t>(measured_count, 1);
    // Room for twice the sends a datagram's time in flight may span.
    const std::uint64_t span =
        total_rate_ * opt_.lost_after_ns / 500'000'000u + 1024;
    std::uint64_t ring = 4096;
    while (ring < span && ring < (1u << 26)) ring <<= 1;
    ring_.assign(ring, 0);
    ring_mask_ = ring - 1;
    rtt_ns_.reserve(std::min<std::uint64_t>(k_end_ - k_measured_, 20'000'000));

    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_ < 0) fail_errno("timerfd_create");
    itimerspec spec{};
    spec.it_interval.tv_sec = static_cast<time_t>(opt_.tick_us / 1'000'000);
    spec.it_interval.tv_nsec = static_cast<long>(opt_.tick_us % 1'000'000 * 1000);
    spec.it_value = spec.it_interval;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = TIMER_TAG;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &ev) != 0) fail_errno("epoll_ctl");
    if (timerfd_settime(timer_, 0, &spec, nullptr) != 0) {
      fail_errno("timerfd_settime");
    }

    loading_ = true;
    load_t0_ = now_ns();
    send_due(load_t0_);
    while (next_k_ < k_end_) {
      poll_once(1'000'000'000);
      const std::uint64_t t = now_ns();
      if (ticked_) {
        ticked_ = false;
        send_due(t);
      }
      expire(t);
    }
    const itimerspec stopped{};
    timerfd_settime(timer_, 0, &stopped, nullptr);
    // The drain: until every datagram is back or its time is over.
    const std::uint64_t drain_end = last_send_ns_ + opt_.lost_after_ns;
    for (std::uint64_t t = now_ns(); outstanding_ > 0 && t < drain_end;
         t = now_ns()) {
      poll_once(std::min<std::uint64_t>(drain_end - t, 10'000'000));
      expire(now_ns());
    }
    load_end_ns_ = now_ns();
    cpu_end_ = read_cpu();
    tool_cpu_end_ = cpu_ticks("self");
    expire(UINT64_MAX);
    loading_ = false;
    // Whatever comes back from now on is neither counted nor waited for.
  }

  // Sends everything due by `t`; a session's frames go out in one write.
  void send_due(std::uint64_t t) {
    const std::size_t n = order_.size();
    while (next_k_ < k_end_ && due(next_k_) <= t) {
      const std::uint64_t k = next_k_;
      if (k == k_measured_) start_measuring();
      if (k - oldest_k_ > ring_mask_) {
        expire_one();  // no room: the oldest is lost (far over its time)
      }
      ++next_k_;
      const std::uint32_t id = order_[k % n];
      const std::uint64_t seq = k / n;
      Session& s = sessions_[id];
      if (s.stage != Stage::ready ||
          s.out.size() - s.out_done > OUT_LIMIT) {
        if (measured(k)) ++c_.not_sent;
        continue;
      }
      const std::uint16_t port = port_for(seq);
      unsigned char* d = tx_.data() + 2;
      const std::uint64_t sent_ns = now_ns();
      std::memcpy(d, MAGIC.data(), MAGIC.size());
      put(d + 4, run_id_);
      put(d + 8, id);
      put(d + 12, port);
      put<std::uint16_t>(d + 14, 0);
      put(d + 16, seq);
      put(d + 24, sent_ns);
      std::memcpy(d + HEADER_BYTES, pattern_.fill(id, seq),
                  opt_.size - HEADER_BYTES);
      if (opt_.mode == Mode::ws) {
        tx_[0] = static_cast<unsigned char>(port >> 8);
        tx_[1] = static_cast<unsigned char>(port);
        append_frame(s.out, 0x2, tx_.data(), 2 + opt_.size);
        if (!s.dirty) {
          s.dirty = true;
          dirty_.push_back(id);
        }
      } else {
        const Address& to = (seq & 1) == 0 ? game_login_ : game_world_;
        const ssize_t sent =
            sendto(s.fd, d, opt_.size, 0,
                   reinterpret_cast<const sockaddr*>(&to.storage), to.length);
        if (sent < 0) {
          if (measured(k)) ++c_.not_sent;
          continue;
        }
      }
      ring_[k & ring_mask_] = sent_ns;
      ++outstanding_;
      last_send_ns_ = sent_ns;
      if (measured(k)) ++c_.sent;
    }
    for (const std::uint32_t id : dirty_) {
      Session& s = sessions_[id];
      s.dirty = false;
      if (s.stage == Stage::ready && !s.write_armed) flush(id);
    }
    dirty_.clear();
  }

  void start_measuring() {
    cpu_start_ = read_cpu();
    tool_cpu_start_ = cpu_ticks("self");
    load_start_ns_ = now_ns();
    first_send_ns_ = load_start_ns_;
  }

  // Counts as lost every datagram still in flight that was sent its time or
  // more before `t`.
  void expire(std::uint64_t t) {
    while (oldest_k_ < next_k_) {
      const std::uint64_t sent = ring_[oldest_k_ & ring_mask_];
      if (sent != 0 && t < sent + opt_.lost_after_ns) break;
      expire_one();
    }
  }

  void expire_one() {
    std::uint64_t& slot = ring_[oldest_k_ & ring_mask_];
    if (slot != 0) {
      slot = 0;
      --outstanding_;
      if (measured(oldest_k_)) ++c_.lost;
    }
    ++oldest_k_;
  }

  [[nodiscard]] double pct_us(int p) const {
    if (rtt_ns_.empty()) return 0.0;
    const std::size_t n = rtt_ns_.size();
    std::size_t rank = (static_cast<std::size_t>(p) * n + 99) / 100;
    rank = std::clamp<std::size_t>(rank, 1, n);
    return static_cast<double>(rtt_ns_[rank - 1]) / 1e3;
  }

  Options opt_;
  Address bridge_;
  Address game_login_;
  Address game_world_;
  std::uint32_t run_id_ = 0;
  std::uint64_t rng_ = 1;
  Pattern pattern_;
  int ep_ = -1;
  int timer_ = -1;
  bool ticked_ = false;
  bool loading_ = false;
  std::array<epoll_event, MAX_EVENTS> events_{};
  std::vector<unsigned char> scratch_;
  std::vector<unsigned char> tx_;
  std::vector<Session> sessions_;
  std::vector<std::uint32_t> order_;  // ready sessions, in send order
  std::vector<std::uint32_t> dirty_;
  std::uint64_t handshakes_ = 0;
  std::uint64_t connect_failures_ = 0;
  std::uint64_t closed_after_connect_ = 0;
  std::string first_refusal_;
  std::string first_close_;
  std::uint64_t connect_ns_ = 0;

  // The schedule: send k goes to order_[k % N] as its sequence number k / N.
  std::uint64_t total_rate_ = 1;
  std::uint64_t load_t0_ = 0;
  std::uint64_t next_k_ = 0;
  std::uint64_t oldest_k_ = 0;  // every send before it is settled
  std::uint64_t k_measured_ = 0;
  std::uint64_t k_end_ = 0;
  std::vector<std::uint64_t> ring_;  // send time of send k, 0 once settled
  std::uint64_t ring_mask_ = 0;
  std::uint64_t outstanding_ = 0;

  Counts c_;
  std::vector<std::uint64_t> rtt_ns_;
  std::uint64_t first_send_ns_ = 0;
  std::uint64_t last_send_ns_ = 0;
  std::uint64_t load_start_ns_ = 0;
  std::uint64_t load_end_ns_ = 0;
  std::vector<std::uint64_t> cpu_start_;
  std::vector<std::uint64_t> cpu_end_;
  std::uint64_t tool_cpu_start_ = 0;
  std::uint64_t tool_cpu_end_ = 0;
  std::vector<long long> rss_start_;
  std::vector<long long> rss_connected_;
  std::vector<long long> rss_idle_;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::Args args(argc, argv, usage);
  bool login_given = false;
  while (auto name = args.next()) {
    const std::string_view n = *name;
    if (n == "--mode") {
      const std::string_view m = args.value();
      if (m == "ws") {
        o.mode = Mode::ws;
      } else if (m == "udp") {
        o.mode = Mode::udp;
      } else {
        args.fail("unknown mode", m);
      }
    } else if (n == "--host") {
      o.host = std::string(args.value());
    } else if (n == "--port") {
      o.port = static_cast<std::uint16_t>(args.number(1, 65535));
    } else if (n == "--path") {
      o.path = std::string(args.value());
      if (!o.path.starts_with('/') ||
          o.path.find_first_of(" \r\n") != std::string::npos) {
        args.fail("--path must start with / and hold no blanks:", o.path);
      }
    } else if (n == "--game-host") {
      o.game_host = std::string(args.value());
    } else if (n == "--login-port") {
      o.login_port = static_cast<std::uint16_t>(args.number(1, 65534));
      login_given = true;
    } else if (n == "--sessions") {
      o.sessions = args.number(1, 1'000'000);
    } else if (n == "--rate") {
      o.rate = args.number(1, 1'000'000);
    } else if (n == "--size") {
      o.size = static_cast<std::size_t>(args.number(HEADER_BYTES, MAX_DATAGRAM));
    } else if (n == "--seconds") {
      o.seconds_us = args.seconds_as_us();
    } else if (n == "--count") {
      o.count = args.number(1, 1'000'000'000);
    } else if (n == "--warmup") {
      o.warmup_us = args.seconds_as_us();
    } else if (n == "--idle-seconds") {
      o.idle_us = args.seconds_as_us();
    } else if (n == "--tick-us") {
      o.tick_us = args.number(50, 1'000'000);
    } else if (n == "--lost-after-ms") {
      o.lost_after_ns = args.number(1, 600'000) * 1'000'000;
    } else if (n == "--connect-rate") {
      o.connect_rate = args.number(1, 1'000'000);
    } else if (n == "--connect-window") {
      o.connect_window = args.number(1, 1'000'000);
    } else if (n == "--connect-timeout") {
      o.connect_timeout_us = args.seconds_as_us();
    } else if (n == "--watch") {
      o.watch.push_back(static_cast<int>(args.number(1, 1u << 30)));
    } else if (n == "--gate") {
      o.gate = true;
    } else {
      args.unknown();
    }
  }
  if (!login_given) args.fail("missing", "--login-port");
  if (o.mode == Mode::ws && o.port == 0) args.fail("missing", "--port");
  if (o.seconds_us == 0) args.fail("a measured load is needed:", "--seconds");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_go;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  try {
    Run run(options);
    run.run();
    run.print();
    run.finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
