// Error chain: what every failing operation gives back.
//
// An `Error` is an outermost message over zero or more causes, outermost
// first. A caller that fails because a callee failed lays its own context
// over the callee's chain with `context`; an operation that fails on its own
// makes a chain of one message. Results are `Result<T>`; no exception crosses
// a module boundary.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_wsbridge {

class Error {
 public:
  explicit Error(std::string message);
  // An empty message; boost::system::result needs it, nothing else does.
  Error() : Error(std::string()) {}

  // Lays `message` over this chain: it becomes the outermost entry and the
  // former chain its causes.
  [[nodiscard]] Error context(std::string message) &&;

  // A chain of `message` over the given causes, outermost first.
  [[nodiscard]] static Error with_causes(std::string message,
                                         std::vector<std::string> causes);

  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  [[nodiscard]] std::span<const std::string> causes() const {
    return std::span<const std::string>(chain_).subspan(1);
  }
  // The whole chain, outermost first.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  // The message and its "Caused by:" section, without a leading "Error: " and
  // without a final line break. The error report and the debug form share it.
  [[nodiscard]] std::string render() const;

  // The chain on one line, outermost first, joined by ": " (for log lines).
  [[nodiscard]] std::string one_line() const;

  // The error report printed at exit: "Error: " + render() + "\n".
  [[nodiscard]] std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // never empty
};

template <class T = void>
using Result = boost::system::result<T, Error>;

// The system's error text as a chain of one, for a socket operation's
// cause.
[[nodiscard]] Error system_error(const boost::system::error_code& ec);

// The debug form of an outcome: "Ok(())" or "Err(" + render() + ")".
[[nodiscard]] std::string debug_outcome(const Result<void>& outcome);

// `value()` on a failed result throws this.
[[noreturn]] void throw_exception_from_error(const Error& e,
                                             const boost::source_location& loc);

}  // namespace velmora_wsbridge
