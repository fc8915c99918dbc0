#pragma once
// Telling a service manager how the agent is doing: the readiness protocol
// of systemd's Type=notify units. Each state is one datagram of
// "VARIABLE=value" lines sent to the socket named by NOTIFY_SOCKET (a path,
// or an abstract socket written with a leading '@'). The watchdog's period
// comes from WATCHDOG_USEC and applies only to the process WATCHDOG_PID names
// (every process when unset). Without NOTIFY_SOCKET every call does nothing.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bw::supervise {

// What the service manager asked for, read once at start.
struct Channel {
  // The socket's address as given: "/run/systemd/notify" or "@name".
  std::string socket;
  // The period within which the manager wants WATCHDOG=1; absent when no
  // watchdog is asked of this process.
  std::optional<std::chrono::microseconds> watchdog;
};

// The channel the environment names (`get` reads one variable, null when
// unset), for the process `self`; absent without NOTIFY_SOCKET or with one
// that cannot be an address. A WATCHDOG_USEC that is not a positive number,
// or a WATCHDOG_PID other than `self`, leaves the watchdog off.
std::optional<Channel> channelFrom(const std::function<const char*(const char*)>& get, pid_t self);

// The longest "STATUS=" line sent; longer ones are cut.
inline constexpr std::size_t kMaxStatusBytes = 512;

class Notifier {
 public:
  // A notifier that sends nothing.
  Notifier() = default;
  // No channel: one that sends nothing either.
  explicit Notifier(std::optional<Channel> channel);

  [[nodiscard]] bool active() const { return channel_.has_value(); }
  [[nodiscard]] std::optional<std::chrono::microseconds> watchdog() const {
    return channel_ ? channel_->watchdog : std::nullopt;
  }

  // "READY=1" with the status line.
  Result<void> ready(std::string_view status) const;
  // "STOPPING=1".
  Result<void> stopping() const;
  // "STATUS=<line>" (line breaks become blanks).
  Result<void> status(std::string_view line) const;
  // "WATCHDOG=1".
  Result<void> keepAlive() const;
  // Sends `state` as one datagram; nothing when inactive.
  Result<void> send(std::string_view state) const;

 private:
  std::optional<Channel> channel_;
};

}  // namespace bw::supervise
