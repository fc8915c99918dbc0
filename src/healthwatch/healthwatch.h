#pragma once
// The health-watch engine: operational health rather than security. At a
// fixed period it probes every watched service (must be running) and every
// watched scheduled task (last run succeeded, not overdue), stores one
// snapshot per watch in the history store, and on a watch's entry into
// "offline" raises one event and may show a desktop notification.
//
// This build's service and task probes know nothing, so every watch reads
// "unknown" and no event arises; the logic is complete for probes that do.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "notify/notify.h"
#include "sensor/sensor.h"
#include "store/store.h"

namespace bw::healthwatch {

// Event kinds of the two watch types (also the snapshot's kind).
inline constexpr std::string_view kServiceOffline = "WINDOWS_SERVICE_OFFLINE";
inline constexpr std::string_view kTaskFailed = "SCHEDULED_TASK_FAILED";
inline constexpr std::chrono::seconds kDefaultPoll{60};
// The poll period has no bound of its own: a long one (a month, a year) is
// kept as configured. This cap, about a century, only keeps the deadline of
// a wait (now + period) representable.
inline constexpr std::chrono::seconds kMaxPoll = std::chrono::hours(24) * 36525;
inline constexpr std::string_view kToastTitle = "Brackenwatcher — operational health";

// ---- Platform hooks ----------------------------------------------------------

struct ServiceState {
  bool running = false;
  bool known = false;
};

// What the task scheduler reports of a task.
struct TaskObservation {
  std::int64_t LastResult = 0;  // last-run result code, 0 = success
  std::string StatusText;       // reported, not used in classification
  bool Disabled = false;
  SysTime LastRun{};
  bool HasLastRun = false;
};

struct TaskState {
  TaskObservation observation;
  bool known = false;
};

// The running state of a named service. This build: not running, not known.
ServiceState queryServiceRunning(const std::string& name);
// The last run of a named task. This build: an empty observation, not known.
TaskState queryTask(const std::string& name);

// What one pass asks of the platform: the states of all watched services
// and tasks at once (so a platform can ask its service manager in one
// round), answered in the order asked.
struct Probed {
  std::vector<ServiceState> services;
  std::vector<TaskState> tasks;
};
using Probe = std::function<Probed(const std::vector<std::string>& services, const std::vector<std::string>& tasks)>;

// A probe that asks `service` and `task` once per name.
Probe probeEach(std::function<ServiceState(const std::string& name)> service,
                std::function<TaskState(const std::string& name)> task);

// What the engine asks of the platform; the defaults are this build's hooks
// and desktop notification.
struct Platform {
  Probe probe = probeEach(queryServiceRunning, queryTask);
  notify::Notify toast = notify::ToastOf;
};

// ---- Classification ------------------------------------------------------------

struct TaskVerdict {
  std::string status;  // "ok" or "offline"
  std::string detail;
  friend bool operator==(const TaskVerdict&, const TaskVerdict&) = default;
};

// The status of a task from its observation at time `t`, by the scheduler's
// result codes (0x41301 running, 0x41303 not yet run, 0x41300-0x413FF
// informational) and the watch's largest run age.
TaskVerdict classifyTask(const TaskObservation& observation, const config::WatchTask& watch, SysTime t);

// ---- Snapshots -----------------------------------------------------------------

// Where the engine keeps the last state of each watch.
class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;
  virtual std::optional<store::HealthSnapshot> GetHealthSnapshot(std::string_view watchName) = 0;
  virtual Result<void> UpsertHealthSnapshot(const store::HealthSnapshot& snapshot) = 0;
};

// The history store as the engine uses it; `history` must outlive it.
std::unique_ptr<SnapshotStore> historySnapshots(store::Store& history);

// ---- The engine ----------------------------------------------------------------

class Engine {
 public:
  struct Watches {
    std::vector<config::WatchSvc> services;
    std::vector<config::WatchTask> tasks;
  };

  Engine(std::unique_ptr<SnapshotStore> store, sensor::Emit emit, notify::Notify notify, std::chrono::nanoseconds poll,
         const Clock& clock, Platform platform, Watches watches);

  // Replaces both watch lists; the next pass uses them. The poll period
  // stays.
  void Apply(std::vector<config::WatchSvc> services, std::vector<config::WatchTask> tasks);
  // Copies of both lists.
  [[nodiscard]] Watches watches() const;
  [[nodiscard]] std::chrono::nanoseconds poll() const { return poll_; }

  // One pass at once, then one every poll period until `ctx` is cancelled.
  void loop(Context& ctx);
  // One pass over every watch at one clock reading.
  void evalOnce();

 private:
  // Stores the watch's new state; true when this pass alerts (the watch has
  // just gone offline), in which case the event has been raised.
  bool record(std::int64_t t, const std::string& name, std::string_view kind, const sensor::Payload& payload,
              const std::string& severity, const std::string& status, const std::string& state);
  void maybeToast(const std::string& notify, const std::string& severity, const std::string& message) const;

  const std::unique_ptr<SnapshotStore> store_;
  const sensor::Emit emit_;
  const notify::Notify notify_;
  const std::chrono::nanoseconds poll_;
  const Clock& clock_;
  const Platform platform_;
  mutable std::shared_mutex lock_;  // guards the lists
  Watches watches_;
};

// Builds the engine for the configuration, or none: no configuration or
// store, health watch switched off, or no watches on an agent that is not
// enrolled (an enrolled one waits for the fleet's lists). The poll period is
// "healthPollSeconds" (60 s when unset, at most kMaxPoll). The
// caller runs `loop` on a thread of its own.
std::shared_ptr<Engine> Start(const config::Record* record, std::unique_ptr<SnapshotStore> store, sensor::Emit emit,
                              const Clock& clock = systemClock(), Platform platform = {});

}  // namespace bw::healthwatch
