// Telling systemd how the bridge is doing (sd_notify(3)): "READY=1" once it
// listens, "RELOADING=1" and "READY=1" around a reload, "STOPPING=1" and
// "STATUS=draining: N sessions" while it drains. Without NOTIFY_SOCKET
// (not started by systemd with Type=notify) nothing is sent; a message that
// cannot be sent is lost: the bridge serves the same either way.
#pragma once

#include <string_view>

namespace velmora_wsbridge::server {

// Sends `state`: newline-separated assignments, as "READY=1\nSTATUS=…".
void notify(std::string_view state);

// "RELOADING=1" with the monotonic time the reload began, as systemd wants
// it for Type=notify-reload.
void notify_reloading();

}  // namespace velmora_wsbridge::server
