#include "server/notify.hpp"

#include "base/text.hpp"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <string>

namespace velmora_wsbridge::server {

void notify(std::string_view state) {
  const std::string text(state);
  (void)::sd_notify(0, text.c_str());
}

void notify_reloading() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  notify(text::cat("RELOADING=1\nMONOTONIC_USEC=", now.count()));
}

}  // namespace velmora_wsbridge::server
