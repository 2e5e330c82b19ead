// velmora-bench-udp-echo-batched: the hard floor of the benchmark for CPU and
// throughput. The same two-socket UDP echo as velmora-bench-udp-echo, but
// batched: each wake-up takes every datagram queued on a socket with one
// recvmmsg (up to 64) and sends them all back with one sendmmsg, each to its
// own sender. Nothing waits for more: a lone datagram goes straight back.
//
// Single-threaded, non-blocking sockets, one epoll loop. Prints "listening
// HOST:LOGIN HOST:WORLD" on standard output once bound, and its counters on
// standard error when SIGINT or SIGTERM ends it.
#include "args.hpp"
#include "udp.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr std::string_view usage =
    "Usage: velmora-bench-udp-echo-batched [--host IP] [--login-port N] "
    "[--world-port N]\n"
    "\n"
    "Echoes every UDP datagram back to its sender from the socket it came in\n"
    "on, up to 64 at a time with one recvmmsg and one sendmmsg. Port 0 (the\n"
    "default) lets the system pick; the bound ports are printed as\n"
    "\"listening HOST:LOGIN HOST:WORLD\".\n";

constexpr std::size_t BATCH = 64;
// Big enough for any UDP datagram, so nothing is ever cut. The slots are
// left uninitialised: only the pages datagrams land in become resident.
constexpr std::size_t SLOT_BYTES = 65536;
constexpr std::size_t BATCH_BYTES = BATCH * SLOT_BYTES;

struct Counters {
  std::uint64_t echoed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t receives = 0;  // recvmmsg calls that returned datagrams
  std::uint64_t sends = 0;     // sendmmsg calls
  std::uint64_t send_errors = 0;
};

class Batch {
 public:
  Batch()
      : slots_(std::make_unique_for_overwrite<unsigned char[]>(BATCH_BYTES)) {}

  // Echoes everything queued on `fd`: one recvmmsg per wake-up, another only
  // when a full batch suggests more is waiting.
  void echo(int fd, Counters& counters) {
    for (;;) {
      prepare_receive();
      const int got =
          recvmmsg(fd, messages_.data(), static_cast<unsigned>(BATCH),
                   MSG_DONTWAIT, nullptr);
      // EAGAIN: drained (or an error the next wait shows).
      if (got <= 0) return;
      ++counters.receives;
      const auto n = static_cast<std::size_t>(got);
      for (std::size_t i = 0; i < n; ++i) {
        // Send back exactly what came in, to the address it came from (the
        // receive filled in msg_name and msg_namelen).
        iov_[i].iov_len = messages_[i].msg_len;
        counters.bytes += messages_[i].msg_len;
      }
      counters.echoed += n;
      send_all(fd, n, counters);
      if (n < BATCH) return;  // what arrives now wakes the next wait
    }
  }

 private:
  void prepare_receive() {
    for (std::size_t i = 0; i < BATCH; ++i) {
      iov_[i].iov_base = slots_.get() + i * SLOT_BYTES;
      iov_[i].iov_len = SLOT_BYTES;
      msghdr& h = messages_[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &from_[i];
      h.msg_namelen = sizeof from_[i];
      h.msg_iov = &iov_[i];
      h.msg_iovlen = 1;
    }
  }

  // A datagram the system will not take now (a full send queue) is dropped
  // and counted, as the plain echo does.
  void send_all(int fd, std::size_t n, Counters& counters) {
    std::size_t done = 0;
    while (done < n) {
      ++counters.sends;
      const int sent = sendmmsg(fd, messages_.data() + done,
                                static_cast<unsigned>(n - done), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        ++counters.send_errors;
        ++done;
        continue;
      }
      done += static_cast<std::size_t>(sent);
    }
  }

  std::unique_ptr<unsigned char[]> slots_;
  std::array<mmsghdr, BATCH> messages_{};
  std::array<iovec, BATCH> iov_{};
  std::array<sockaddr_storage, BATCH> from_{};
};

}  // namespace

int main(int argc, char** argv) {
  bench::Listen listen;
  bench::Args args(argc, argv, usage);
  while (auto name = args.next()) {
    if (!bench::take_listen_option(args, *name, listen)) args.unknown();
  }

  bench::stop_on_signals();
  const std::array<int, 2> fds = bench::bind_login_and_world(listen);
  const int ep = bench::epoll_for_reading({fds[0], fds[1]});
  bench::print_listening(listen.host, {fds[0], fds[1]});

  Batch batch;
  Counters counters;
  std::array<epoll_event, 2> events{};
  while (bench::stop_requested == 0) {
    const int ready = epoll_wait(ep, events.data(), 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      bench::fail_errno("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      batch.echo(events[static_cast<std::size_t>(i)].data.fd, counters);
    }
  }
  const auto ull = [](std::uint64_t v) {
    return static_cast<unsigned long long>(v);
  };
  std::fprintf(stderr,
               "batched udp echo: %llu datagrams (%llu bytes) echoed in %llu "
               "receives (%.2f per receive) and %llu sends, %llu send "
               "errors\n",
               ull(counters.echoed), ull(counters.bytes),
               ull(counters.receives),
               counters.receives ? static_cast<double>(counters.echoed) /
                                       static_cast<double>(counters.receives)
                                 : 0.0,
               ull(counters.sends), ull(counters.send_errors));
  return 0;
}
