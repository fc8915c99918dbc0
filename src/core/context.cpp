/*
 * A cancellation flag guarded by a mutex, with a condition variable that cancel wakes so that
 * waits end early.
 */
#include "core/context.h"

namespace bw {

void Context::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool Context::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Context::waitFor(std::chrono::nanoseconds period) const {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wakeups and returns true at once if the context was already
  // cancelled.
  return changed_.wait_for(lock, period, [this] { return cancelled_; });
}

void Context::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return cancelled_; });
}

}  // namespace bw
