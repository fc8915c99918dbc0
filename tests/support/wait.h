#pragma once
// Waiting for work on another thread or in another process to show, bounded.

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/context.h"

namespace bw::testing {

// Polls `done` every millisecond for up to `limit`; true once it holds.
template <class Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits (bounded, in real time: loaded sanitizer runs are slow) until `n`
// loops sleep on the fake clock.
inline bool waitForSleepers(const FakeClock& clock, int n) {
  return waitUntil([&] { return clock.waiters() >= n; }, std::chrono::seconds(30));
}

// Cancels the loops' context when a test ends, early or not, so that the
// join in a loop owner's destructor returns. Declare it after the owner.
struct CancelOnExit {
  Context& ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

}  // namespace bw::testing
