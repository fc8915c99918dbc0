#pragma once
// Cancellation shared by the loops of a run: one owner cancels, every loop
// sees it at its next wait and returns.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bw {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels the context and wakes every waiter. Further calls do nothing.
  void cancel();
  [[nodiscard]] bool cancelled() const;

  // Waits until the context is cancelled or `period` has passed; true when
  // cancelled.
  bool waitFor(std::chrono::nanoseconds period) const;
  // Waits until the context is cancelled.
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
};

}  // namespace bw
