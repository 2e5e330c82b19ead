#include "support/netns.hpp"

#include "support/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora_test {

namespace {

// The first of `paths` that is an executable file; empty when none is.
std::string first_program(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

const std::string& nft_program() {
  static const std::string path =
      first_program({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
  return path;
}

// Runs `program` with `args` to its end; empty when it succeeded, else what
// it said.
std::string run(const std::string& program, std::vector<std::string> args) {
  Process process(program, std::move(args));
  const ProcessResult result = process.wait(20s);
  if (result.exited && result.status == 0) return {};
  return result.err.empty() ? "failed" : result.err;
}

}  // namespace

const std::string& NetnsPair::ip_program() {
  static const std::string path =
      first_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  return path;
}

std::unique_ptr<NetnsPair> NetnsPair::make(std::string& why_not) {
  const std::string& ip = ip_program();
  if (ip.empty()) {
    why_not = "`ip` (iproute2) is not installed";
    return nullptr;
  }
  if (nft_program().empty()) {
    why_not = "nft is not installed (scripts/setup --test)";
    return nullptr;
  }
  static std::atomic<int> made{0};
  const std::string stem = "velmora-" + std::to_string(::getpid()) + "-" +
                           std::to_string(made++);
  std::unique_ptr<NetnsPair> pair(new NetnsPair());
  for (const char* side : {"-near", "-far"}) {
    const std::string name = stem + side;
    if (auto failed = run(ip, {"netns", "add", name}); !failed.empty()) {
      why_not = "network namespaces are not allowed here: " + failed;
      return nullptr;
    }
    pair->names_.push_back(name);
  }
  const std::string& near_ns = pair->names_[near];
  const std::string& far_ns = pair->names_[far];
  const std::vector<std::vector<std::string>> steps = {
      {"-n", near_ns, "link", "add", "veth0", "type", "veth", "peer", "name",
       "veth0", "netns", far_ns},
      {"-n", near_ns, "addr", "add", std::string(NEAR_ADDRESS) + "/24", "dev",
       "veth0"},
      {"-n", far_ns, "addr", "add", std::string(FAR_ADDRESS) + "/24", "dev",
       "veth0"},
      {"-n", near_ns, "link", "set", "veth0", "up"},
      {"-n", far_ns, "link", "set", "veth0", "up"},
      {"-n", near_ns, "link", "set", "lo", "up"},
      {"-n", far_ns, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (auto failed = run(ip, step); !failed.empty()) {
      why_not = "cannot set up a veth pair between namespaces: " + failed;
      return nullptr;  // the pair's destructor removes what was made
    }
  }
  return pair;
}

NetnsPair::~NetnsPair() {
  for (const std::string& name : names_) {
    (void)run(ip_program(), {"netns", "del", name});
  }
}

std::vector<std::string> NetnsPair::exec(
    Side side, std::vector<std::string> command) const {
  std::vector<std::string> args = {"netns", "exec", names_[side]};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

void NetnsPair::enter(Side side) const {
  const std::string path = "/run/netns/" + names_[side];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  }
  const int rc = ::setns(fd, CLONE_NEWNET);
  const int error = errno;
  ::close(fd);
  if (rc != 0) {
    throw std::runtime_error("setns " + path + ": " + std::strerror(error));
  }
}

void NetnsPair::drop(Fault fault) const {
  // One table of the test's own on the near side: every packet through the
  // veth end dropped, in the directions asked for.
  std::vector<std::string> commands = {"add table inet fault"};
  if (fault != Fault::incoming) {
    commands.push_back(
        "add chain inet fault out { type filter hook output priority 0; "
        "policy accept; }");
    commands.push_back("add rule inet fault out oifname \"veth0\" drop");
  }
  if (fault != Fault::outgoing) {
    commands.push_back(
        "add chain inet fault in { type filter hook input priority 0; "
        "policy accept; }");
    commands.push_back("add rule inet fault in iifname \"veth0\" drop");
  }
  for (const std::string& command : commands) {
    if (auto failed = run(ip_program(), exec(near, {nft_program(), command}));
        !failed.empty()) {
      throw std::runtime_error("nft " + command + ": " + failed);
    }
  }
}

}  // namespace velmora_test
