// Two network namespaces of the test's own joined by a veth pair, for tests
// that break a real path: the "near" side (10.77.0.1) and the "far" side
// (10.77.0.2), each with its loopback up, and nftables faults on the near
// side's end of the pair.
//
//   std::string why_not;
//   auto pair = NetnsPair::make(why_not);
//   if (!pair) GTEST_SKIP() << why_not;
//   Process bridge("ip", pair->exec(NetnsPair::far, {SERVER_BINARY, ...}));
//   auto echo = pair->in(NetnsPair::far, [] { return std::make_unique<UdpEcho>(); });
//   pair->drop(NetnsPair::Fault::both);    // nothing passes, no reset
//
// Everything it made goes when it is destroyed: the namespaces, and with
// them the veth pair and the rules. Processes still running inside keep
// their namespace alive until they end; Process objects declared after the
// pair end them first.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora_test {

class NetnsPair {
 public:
  enum Side { near, far };
  enum class Fault {
    both,      // dropped both ways
    outgoing,  // near to far dropped
    incoming,  // far to near dropped
  };

  static constexpr const char* NEAR_ADDRESS = "10.77.0.1";
  static constexpr const char* FAR_ADDRESS = "10.77.0.2";

  // The pair, or null with `why_not` saying why it cannot be made here (no
  // privilege for namespaces, no `ip`, no `nft`): the reason to skip with.
  [[nodiscard]] static std::unique_ptr<NetnsPair> make(std::string& why_not);

  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  ~NetnsPair();

  [[nodiscard]] const std::string& name(Side side) const {
    return names_[side];
  }

  // The arguments that run `command` (program first) in `side`'s
  // namespace with `ip`: Process(ip_program(), exec(side, command)).
  [[nodiscard]] std::vector<std::string> exec(
      Side side, std::vector<std::string> command) const;
  [[nodiscard]] static const std::string& ip_program();

  // Runs `make` on a thread that has entered `side`'s namespace, and gives
  // what it made: the sockets it opens stay in that namespace, whichever
  // thread uses them afterwards.
  template <class Make>
  auto in(Side side, Make make) const -> std::invoke_result_t<Make> {
    std::optional<std::invoke_result_t<Make>> made;
    std::exception_ptr failure;
    std::thread([&] {
      try {
        enter(side);
        made.emplace(make());
      } catch (...) {
        failure = std::current_exception();
      }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*made);
  }

  // Adds `fault` on the near side (nothing is answered, nothing reset);
  // throws when nft refuses it.
  void drop(Fault fault) const;

 private:
  NetnsPair() = default;
  void enter(Side side) const;  // throws when it cannot

  std::vector<std::string> names_;  // near, far: those made so far
};

}  // namespace velmora_test
