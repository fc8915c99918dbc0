/*
 * Keeps health snapshots in a mutex-guarded map keyed by watch name, so engine tests can read back
 * what each pass wrote. With failWrites set, every upsert returns an error and stores nothing.
 */
#pragma once
// The health watch's snapshots in memory, for the engine's tests; writes can
// be made to fail.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "healthwatch/healthwatch.h"

namespace bw::testing {

class MemorySnapshots final : public healthwatch::SnapshotStore {
 public:
  std::optional<store::HealthSnapshot> GetHealthSnapshot(std::string_view watchName) override {
    std::lock_guard lock(mutex_);
    const auto it = rows_.find(std::string(watchName));
    return it == rows_.end() ? std::nullopt : std::optional(it->second);
  }
  Result<void> UpsertHealthSnapshot(const store::HealthSnapshot& snapshot) override {
    std::lock_guard lock(mutex_);
    if (failWrites) {
      return fail("disk I/O error");
    }
    // A later snapshot for the same name replaces the earlier one.
    rows_[snapshot.WatchName] = snapshot;
    return {};
  }
  std::map<std::string, store::HealthSnapshot> rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  std::atomic<bool> failWrites = false;

 private:
  std::mutex mutex_;
  std::map<std::string, store::HealthSnapshot> rows_;
};

}  // namespace bw::testing
