#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora_test {

namespace {

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
      {"VELMORA_LOG", std::nullopt},    {"VELMORA_LOG_STYLE", std::nullopt},
      {"NO_COLOR", std::nullopt},       {"CLICOLOR", std::nullopt},
      {"CLICOLOR_FORCE", std::nullopt}, {"JOURNAL_STREAM", std::nullopt},
      {"NOTIFY_SOCKET", std::nullopt},
  };
  changes.insert(changes.end(), options.env.begin(), options.env.end());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    std::erase_if(env, [&name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::Process(std::string program, std::vector<std::string> args,
                 ProcessOptions options) {
  args.insert(args.begin(), program);
  std::vector<std::string> env = build_environment(options);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Child: only async-signal-safe calls from here on.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (options.open_files_limit) {
      struct rlimit limit;
      limit.rlim_cur = *options.open_files_limit;
      limit.rlim_max = *options.open_files_limit;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  reader_ = std::thread([this] { pump(); });
}

void Process::pump() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  pipes_closed_ = true;
  changed_.notify_all();
}

bool Process::wait_for_err(std::string_view needle,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return err_.find(needle) != std::string::npos || pipes_closed_;
  }) && err_.find(needle) != std::string::npos;
}

std::string Process::err_so_far() {
  std::lock_guard lock(mutex_);
  return err_;
}

void Process::send_signal(int sig) {
  if (pid_ > 0 && !result_) ::kill(pid_, sig);
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (reader_.joinable()) reader_.join();
  if (WIFEXITED(status)) {
    result.exited = !result.timed_out;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  {
    std::lock_guard lock(mutex_);
    result.out = out_;
    result.err = err_;
  }
  result_ = result;
  return result;
}

Process::~Process() {
  if (!result_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  if (reader_.joinable()) reader_.join();
}

ProcessResult run_binary(std::vector<std::string> args, ProcessOptions options,
                         std::chrono::milliseconds timeout) {
  Process p(BINARY, std::move(args), std::move(options));
  return p.wait(timeout);
}

std::uint16_t listening_port(Process& server) {
  constexpr std::string_view marker = "listening on 127.0.0.1:";
  // The line is whole once its allow list has been written too.
  if (!server.wait_for_err("; allowing ")) return 0;
  const std::string err = server.err_so_far();
  const auto at = err.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(err.substr(at + marker.size())));
}

std::vector<std::string> shim_args(const std::string& bridge,
                                   std::uint16_t login, std::uint16_t world,
                                   std::uint16_t ace_login,
                                   std::uint16_t ace_world) {
  return {"--bridge",          bridge,
          "--upstream-host",   "127.0.0.1",
          "--listen-login-port", std::to_string(login),
          "--listen-world-port", std::to_string(world),
          "--ace-login-port",  std::to_string(ace_login),
          "--ace-world-port",  std::to_string(ace_world)};
}

std::string source_dir() { return VELMORA_SOURCE_DIR; }

std::uint16_t metrics_port(Process& server) {
  constexpr std::string_view marker = "metrics on http://127.0.0.1:";
  if (!server.wait_for_err("/metrics\n")) return 0;
  const std::string err = server.err_so_far();
  const auto at = err.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(err.substr(at + marker.size())));
}

}  // namespace velmora_test
