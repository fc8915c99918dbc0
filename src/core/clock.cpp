/*
 * Supplies the process's real clock, a fake clock that tests move by hand, and two helpers for
 * whole seconds. SystemClock reads the system and steady clocks; in a test build whose offset file
 * is named, it adds an offset read from that file at most once a second and clamped to
 * kMaxOutsidePeriod. FakeClock keeps its wall and steady readings under one mutex. Its waitFor
 * records a deadline in a multiset and polls in short slices until advance moves steady time past
 * that deadline or the context is cancelled, and waiters counts the deadlines still ahead.
 */
#include "core/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>

#include "core/build_info.h"

namespace bw {
namespace {

// The test build's wall clock may be stepped without touching the host's:
// BW_TEST_CLOCK_OFFSET_FILE names a file holding a whole number of seconds
// (possibly negative) added to the wall clock, read again at most once a
// second. The shipped build never looks at it.
class SystemClock final : public Clock {
 public:
  SystemClock() {
    // The environment variable is consulted only in a test build, so a shipped build always has an
    // empty offsetFile_ and returns the real time.
    const char* file = build::kTestBuild ? std::getenv("BW_TEST_CLOCK_OFFSET_FILE") : nullptr;
    if (file != nullptr && *file != '\0') {
      offsetFile_ = file;
    }
  }

  [[nodiscard]] SysTime now() const override {
    const auto real = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return offsetFile_.empty() ? real : real + offset();
  }
  [[nodiscard]] SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
  bool waitFor(const Context& ctx, std::chrono::nanoseconds period) const override { return ctx.waitFor(period); }

 private:
  // Rereads are throttled by steady nanoseconds. readAt_ starts at min/2, so the first call always
  // reads and the subtraction cannot overflow. Concurrent callers may each reread; every store
  // writes a whole value.
  std::chrono::seconds offset() const {
    const auto at = std::chrono::steady_clock::now().time_since_epoch().count();
    if (at - readAt_.load(std::memory_order_relaxed) >= 1'000'000'000) {
      readAt_.store(at, std::memory_order_relaxed);
      std::int64_t seconds = 0;
      if (std::FILE* in = std::fopen(offsetFile_.c_str(), "re")) {
        char text[32] = {};
        // At most 31 bytes are read and then terminated. A missing file or non-numeric text yields
        // an offset of 0.
        const std::size_t n = std::fread(text, 1, sizeof text - 1, in);
        std::fclose(in);
        text[n] = '\0';
        seconds = std::strtoll(text, nullptr, 10);
      }
      // For example, 99999999 is cut to 2592000, which is 30 days in seconds.
      offset_.store(std::clamp<std::int64_t>(seconds, -kMaxOutsidePeriod.count(), kMaxOutsidePeriod.count()),
                    std::memory_order_relaxed);
    }
    return std::chrono::seconds(offset_.load(std::memory_order_relaxed));
  }

  std::string offsetFile_;
  mutable std::atomic<std::int64_t> readAt_{std::numeric_limits<std::int64_t>::min() / 2};
  mutable std::atomic<std::int64_t> offset_{0};
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

// Rounds toward negative infinity, so 1.5 s before the epoch gives -2, not -1.
std::int64_t unixSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// For example, 0 or -5 give the fallback, 45 gives 45 s, and 3,000,000 gives 30 days.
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
  // The deadline is in fake steady time. The multiset admits equal deadlines, and erasing by
  // iterator removes only this wait's entry.
  const auto deadline = steady_ + period;
  const auto entry = deadlines_.insert(deadline);
  changed_.notify_all();
  // The context has its own condition variable: look at it in short real
  // slices so that a cancellation is seen promptly.
  while (steady_ < deadline) {
    // The clock's mutex is released while the context's own mutex is taken, so the two locks are
    // never held together.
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
  // A wait whose deadline arrives after cancellation still reports true.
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

// No notification is sent, because waits end only on steady time.
void FakeClock::setWall(SysTime to) {
  std::lock_guard lock(mutex_);
  wall_ = to;
}

int FakeClock::waiters() const {
  std::lock_guard lock(mutex_);
  // upper_bound excludes deadlines equal to steady_. For example, with steady_ at 10 s and
  // deadlines {10 s, 12 s}, the count is 1.
  return static_cast<int>(std::distance(deadlines_.upper_bound(steady_), deadlines_.end()));
}

}  // namespace bw
