#pragma once
// Time as the agent's loops see it: the wall clock for documents, stores and
// deadlines, a steady clock for intervals, and waits that a test can drive by
// moving a fake clock instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/context.h"
#include "core/timefmt.h"

namespace bw {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time (UTC).
  [[nodiscard]] virtual SysTime now() const = 0;
  // Monotonic time, for intervals.
  [[nodiscard]] virtual SteadyTime steady() const = 0;
  // Waits until `ctx` is cancelled or `period` of this clock's time has
  // passed; true when cancelled.
  virtual bool waitFor(const Context& ctx, std::chrono::nanoseconds period) const = 0;
};

// The process's real clocks.
Clock& systemClock();

// Whole Unix seconds of `t`, rounded down.
[[nodiscard]] std::int64_t unixSeconds(SysTime t);

// The longest period the agent accepts from outside (the configuration file,
// fleet documents). Longer values are cut to it, so that converting them to a
// duration and adding them to a clock reading cannot overflow.
inline constexpr std::chrono::seconds kMaxOutsidePeriod = std::chrono::days(30);

// A period given in whole seconds from outside: `fallback` when it is 0 or
// less, otherwise the value, at most kMaxOutsidePeriod.
[[nodiscard]] std::chrono::seconds clampedSeconds(std::int64_t seconds, std::chrono::seconds fallback);

// A clock that moves only when told to. Waits end when the fake time has
// passed their deadline or their context is cancelled.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'767'225'600)));  // 2026-01-01T00:00:00Z

  [[nodiscard]] SysTime now() const override;
  [[nodiscard]] SteadyTime steady() const override;
  bool waitFor(const Context& ctx, std::chrono::nanoseconds period) const override;

  // Moves both clocks forward and wakes the waiters that are due.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock only (it may go backwards); the steady clock stays.
  void setWall(SysTime to);
  // How many waits are asleep with their deadline still ahead: lets a test
  // move time only once a loop sleeps again. A wait the last advance made
  // due no longer counts, even before its thread has run.
  [[nodiscard]] int waiters() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SysTime wall_;
  std::chrono::nanoseconds steady_{std::chrono::hours(1)};
  mutable std::multiset<std::chrono::nanoseconds> deadlines_;  // of the waits in progress
};

}  // namespace bw
