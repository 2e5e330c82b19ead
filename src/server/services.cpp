/*
 * Carries out the three shared operations that need care across threads. Lookups hop to the
 * resolver's loop and back, the TLS context is copied out under its slot's mutex, and refusal
 * lines from all sessions draw on one mutex-guarded budget.
 */
#include "server/services.hpp"

#include "server/log_target.hpp"
#include "base/text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace velmora_wsbridge::server {

namespace asio = boost::asio;

Services::Services(const Config& config, Admission& admission,
                   Resolver& resolver,
                   asio::io_context::executor_type resolver_loop, TlsSlot& tls,
                   const std::atomic<bool>& stopping)
    : config_(config),
      admission_(admission),
      resolver_(resolver),
      resolver_loop_(resolver_loop),
      tls_(tls),
      stopping_(stopping),
      refusal_lines_(REFUSAL_LINES_PER_SECOND, REFUSAL_LINES_BURST) {}

// The coroutine resumes on its caller's executor, so the caller handles the result on its own
// loop.
asio::awaitable<Result<std::vector<policy::IpAddress>>> Services::lookup(
    std::string name, std::chrono::steady_clock::duration time_limit) const {
  // The resolver lives on its own loop. The lookup ends by itself within
  // its time limit or at shutdown, so a session that goes meanwhile waits
  // for it rather than cancel across threads.
  co_return co_await asio::co_spawn(
      resolver_loop_, resolver_.resolve(std::move(name), time_limit),
      asio::bind_cancellation_slot(asio::cancellation_slot(),
                                  asio::use_awaitable));
}

ws::ServerContext Services::tls_context() const {
  const std::lock_guard lock(tls_.mutex);
  // The copy is made before the lock is released, so a reload cannot change the slot halfway
  // through.
  return tls_.context;
}

void Services::log_limited(log::Level level, std::string_view line) {
  // Checked first, so a disabled level uses up no budget.
  if (!log::enabled(level)) return;
  std::optional<std::uint64_t> admitted;
  {
    const std::lock_guard lock(log_mutex_);
    // Reading the clock under the lock keeps the times given to the budget in order across
    // threads.
    admitted = refusal_lines_.admit(std::chrono::steady_clock::now());
  }
  // No value drops this line; zero writes it plain, and 3 appends " (3 more such lines were left
  // out)".
  if (!admitted) return;
  if (*admitted == 0) {
    log::write(level, LOG_TARGET, line);
  } else {
    log::write(level, LOG_TARGET,
               text::cat(line, " (", *admitted,
                         " more such lines were left out)"));
  }
}

}  // namespace velmora_wsbridge::server
