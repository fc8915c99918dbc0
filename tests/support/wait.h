#pragma once
// Waiting for work on another thread or in another process to show, bounded.

#include <chrono>
#include <thread>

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

}  // namespace bw::testing
