// A logger for tests: records every record it is given, at any level, so a
// test can assert on the exact messages library code logs.
#pragma once

#include "base/log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace velmora_test {

struct LogRecord {
  velmora_wsbridge::log::Level level;
  std::string target;
  std::string message;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class CaptureLog : public velmora_wsbridge::log::Logger {
 public:
  // Installs itself with `max` as the global maximum level; uninstalls on
  // destruction.
  explicit CaptureLog(velmora_wsbridge::log::Level max =
                          velmora_wsbridge::log::Level::trace) {
    velmora_wsbridge::log::set_logger(this, max);
  }
  ~CaptureLog() override {
    velmora_wsbridge::log::set_logger(nullptr,
                                      velmora_wsbridge::log::Level::off);
  }
  void log(velmora_wsbridge::log::Level level, std::string_view target,
           std::string_view message) override {
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace velmora_test
