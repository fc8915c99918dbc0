#include "core/clock.h"

#include <iterator>

namespace bw {
namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] SysTime now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  [[nodiscard]] SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
  bool waitFor(const Context& ctx, std::chrono::nanoseconds period) const override { return ctx.waitFor(period); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

std::int64_t unixSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

std::chrono::seconds clampedSeconds(std::int64_t seconds, std::chrono::seconds fallback) {
  if (seconds <= 0) {
    return fallback;
  }
  if (seconds > kMaxOutsidePeriod.count()) {
    return kMaxOutsidePeriod;
  }
  return std::chrono::seconds(seconds);
}

FakeClock::FakeClock(SysTime start) : wall_(start) {}

SysTime FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

SteadyTime FakeClock::steady() const {
  std::lock_guard lock(mutex_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(steady_));
}

bool FakeClock::waitFor(const Context& ctx, std::chrono::nanoseconds period) const {
  std::unique_lock lock(mutex_);
  const auto deadline = steady_ + period;
  const auto entry = deadlines_.insert(deadline);
  changed_.notify_all();
  // The context has its own condition variable: look at it in short real
  // slices so that a cancellation is seen promptly.
  while (steady_ < deadline) {
    lock.unlock();
    const bool cancelled = ctx.cancelled();
    lock.lock();
    if (cancelled) {
      deadlines_.erase(entry);
      return true;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(2));
  }
  deadlines_.erase(entry);
  return ctx.cancelled();
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard lock(mutex_);
    wall_ += by;
    steady_ += by;
  }
  changed_.notify_all();
}

void FakeClock::setWall(SysTime to) {
  std::lock_guard lock(mutex_);
  wall_ = to;
}

int FakeClock::waiters() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::distance(deadlines_.upper_bound(steady_), deadlines_.end()));
}

}  // namespace bw
