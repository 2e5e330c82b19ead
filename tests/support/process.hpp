// Runs the real velmora-wsbridge binary (or any program) as a child process
// with captured standard output and standard error, bounded by timeouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace velmora_test {

using namespace std::chrono_literals;

// The paths of the built binaries: the shim and the bridge server.
inline constexpr const char* BINARY = VELMORA_WSBRIDGE_BIN;
inline constexpr const char* SERVER_BINARY = VELMORA_WSBRIDGE_SERVER_BIN;

struct ProcessOptions {
  // Environment changes on top of the test's own environment, in order: a
  // value sets the variable, nullopt removes it. The log and colour variables
  // (VELMORA_LOG, VELMORA_LOG_STYLE, NO_COLOR, CLICOLOR, CLICOLOR_FORCE) and
  // systemd's (JOURNAL_STREAM, NOTIFY_SOCKET) are removed first so that runs
  // do not depend on the caller's shell or service manager.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // When set, the child's limit on open files (RLIMIT_NOFILE).
  std::optional<unsigned long> open_files_limit;
};

struct ProcessResult {
  bool exited = false;   // ended by exit(); else by a signal (or timed out)
  int status = -1;       // exit status when exited
  int signal = 0;        // the terminating signal when not exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts `program` with `args` (argv[0] is `program` itself).
  Process(std::string program, std::vector<std::string> args,
          ProcessOptions options = {});
  ~Process();  // kills and reaps the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard error contains `needle`; false on timeout or exit.
  bool wait_for_err(std::string_view needle,
                    std::chrono::milliseconds timeout = 10s);
  std::string err_so_far();

  void send_signal(int sig);

  // Waits for the child to end; on timeout kills it with SIGKILL and sets
  // `timed_out`.
  ProcessResult wait(std::chrono::milliseconds timeout = 20s);

  pid_t pid() const { return pid_; }

 private:
  void pump();  // reader thread: drains both pipes until they close

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool pipes_closed_ = false;
  std::optional<ProcessResult> result_;
  std::thread reader_;
};

// The port of a bridge server started on 127.0.0.1 port 0, from its
// "listening on 127.0.0.1:PORT; allowing …" line; 0 when the line does not
// come in time.
std::uint16_t listening_port(Process& server);
// The port of a bridge server's metrics listener (--metrics-listen
// 127.0.0.1:0), from its log line; 0 when none came within 10 s.
std::uint16_t metrics_port(Process& server);

// The shim's command line: dialling `bridge` for the game server at
// 127.0.0.1, on the local UDP ports `login` and `world`, tagging frames with
// the game server's `ace_login` and `ace_world` ports.
std::vector<std::string> shim_args(const std::string& bridge,
                                   std::uint16_t login, std::uint16_t world,
                                   std::uint16_t ace_login,
                                   std::uint16_t ace_world);

// The project's source tree, for the tests that read its files (the
// deployment samples, the documentation).
std::string source_dir();

// Starts the real binary with `args` and waits for it to end.
ProcessResult run_binary(std::vector<std::string> args,
                         ProcessOptions options = {},
                         std::chrono::milliseconds timeout = 20s);

}  // namespace velmora_test
