// Logging facade: what library code calls to log.
//
// One process-wide logger, installed once by the executable's set-up. Before
// it is installed, and for records above the global maximum level, logging
// costs one relaxed atomic load and formats nothing:
//
//   if (log::enabled(log::Level::trace))
//     log::write(log::Level::trace, shim::LOG_TARGET, text::cat(...));
//
// The installed logger applies its full filter (targets, message expression)
// and writes the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace velmora_wsbridge::log {

// Most severe first; `off` admits nothing. A record passes a level when it is
// at least as severe, i.e. numerically not greater.
enum class Level : std::uint8_t { off = 0, error, warn, info, debug, trace };

class Logger {
 public:
  virtual ~Logger() = default;
  // Called for every record at or below the global maximum level; decides
  // whether to write it and writes it. May be called from any thread.
  virtual void log(Level level, std::string_view target,
                   std::string_view message) = 0;
};

namespace detail {
inline std::atomic<Level> max_level{Level::off};
inline std::atomic<Logger*> logger{nullptr};
}  // namespace detail

// Installs `logger` for the rest of the process (it must outlive every call),
// with `max` the most verbose level any of its directives admits.
inline void set_logger(Logger* logger, Level max) noexcept {
  detail::logger.store(logger, std::memory_order_release);
  detail::max_level.store(max, std::memory_order_release);
}

[[nodiscard]] inline Level max_level() noexcept {
  return detail::max_level.load(std::memory_order_relaxed);
}

// The cheap check before any formatting.
[[nodiscard]] inline bool enabled(Level level) noexcept {
  return level != Level::off && level <= max_level();
}

inline void write(Level level, std::string_view target,
                  std::string_view message) {
  if (!enabled(level)) return;
  if (Logger* l = detail::logger.load(std::memory_order_acquire)) {
    l->log(level, target, message);
  }
}

}  // namespace velmora_wsbridge::log
