/*
 * Collects events from any number of threads: emitter() gives a sensor::Emit that appends each
 * event, with its payload encoded to compact JSON, under the mutex, and the readers copy or count
 * under the same mutex. The closure captures `this`, so the log must outlive every producer
 * holding it.
 */
#pragma once
// Collects the events a producer raises, from any thread.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "sensor/sensor.h"

namespace bw::testing {

struct RaisedEvent {
  std::string kind;
  std::string severity;
  std::string payload;  // compact JSON
};

class EventLog {
 public:
  sensor::Emit emitter() {
    return [this](const std::string& kind, const std::string& severity, const sensor::Payload& payload) {
      std::lock_guard lock(mutex_);
      // The payload is encoded when it is raised, so later changes to the caller's payload do not
      // show.
      events_.push_back({kind, severity, json::compact(sensor::encodePayload(payload))});
    };
  }
  // A copy, so the caller can iterate without holding the lock.
  std::vector<RaisedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits (bounded) until at least `n` events arrived.
  bool waitFor(std::size_t n) const {
    // Up to 5000 × 1 ms, about 5 s; the result reports whether `n` arrived in time.
    for (int i = 0; i < 5000 && size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return size() >= n;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<RaisedEvent> events_;
};

}  // namespace bw::testing
