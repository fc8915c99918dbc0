#pragma once
// Linux's desktop notifications: org.freedesktop.Notifications.Notify on
// the user's session bus (chosen at start when native observation is on).
// Where there is no session bus or no notification server (as for the
// system service), nothing is shown and nothing fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "notify/notify.h"
#include "sdbus/sdbus.h"

namespace bw::notify {

inline constexpr const char* kAppName = "Brackenwatcher Agent";
inline constexpr const char* kAppIcon = "dialog-warning";

// The notification's urgency hint from the severity: "low" 0 (low),
// "warning" 1 (normal), anything else 2 (critical).
std::uint8_t urgencyOf(std::string_view severity);

struct DesktopOptions {
  // Opens the session bus (the user's unless set).
  std::function<Result<sdbus::Bus>(const sdbus::LibraryPtr&)> open;
  // Loads libsystemd (sdbus::Library::open unless set).
  std::function<Result<sdbus::LibraryPtr>()> load;
  // How long a notification waits for the server's answer.
  std::chrono::microseconds limit = std::chrono::seconds(2);
};

// Notifications over one session-bus connection, opened at the first one,
// kept, and opened again after it broke; calls are serialised.
Notify desktopNotifier(DesktopOptions options = {});

}  // namespace bw::notify
