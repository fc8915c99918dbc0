/*
 * Runs the health-watch passes. Each pass copies the watch lists under a shared lock and asks the
 * platform probe about every named service and task in one call. It turns each answer into a
 * status of "ok", "offline" or "unknown" and hands it to record, which compares it with the
 * watch's stored snapshot so that an event is raised only when a watch enters "offline". Start
 * builds an Engine from a configuration record, and loop repeats evalOnce at the poll period while
 * Apply may swap the lists from another thread between passes.
 */
#include "healthwatch/healthwatch.h"

#include <exception>
#include <limits>
#include <mutex>

#include "applog/applog.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "healthwatch/view.h"

namespace bw::healthwatch {
namespace {

using namespace std::chrono_literals;

// Forwards both calls to the history store, which it holds by reference, so that store must
// outlive the adapter.
class HistorySnapshots final : public SnapshotStore {
 public:
  explicit HistorySnapshots(store::Store& history) : history_(history) {}
  std::optional<store::HealthSnapshot> GetHealthSnapshot(std::string_view watchName) override {
    return history_.GetHealthSnapshot(watchName);
  }
  Result<void> UpsertHealthSnapshot(const store::HealthSnapshot& snapshot) override {
    return history_.UpsertHealthSnapshot(snapshot);
  }

 private:
  store::Store& history_;
};

// a − b, held at the limits of the type instead of wrapping.
std::chrono::nanoseconds saturatingSince(SysTime a, SysTime b) {
  std::int64_t out = 0;
  // On overflow the true difference's sign follows from comparing a and b: a near the maximum and
  // b near the minimum saturates to max.
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &out)) {
    return a > b ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(out);
}

// `d` rounded to the nearest whole minute, halves away from zero.
std::chrono::nanoseconds roundToMinute(std::chrono::nanoseconds d) {
  constexpr std::int64_t kMinute = std::chrono::nanoseconds(1min).count();
  const std::int64_t n = d.count();
  // Division truncates toward zero, so rest takes the sign of n. For -90 s, whole is -1 min and
  // rest is -30 s, which reaches -kMinute/2 and gives -2 min. For 89 s, whole is 1 and rest is 29
  // s, which stays at 1 min.
  const std::int64_t whole = n / kMinute;
  const std::int64_t rest = n % kMinute;
  std::int64_t minutes = whole;
  if (rest >= kMinute / 2) {
    ++minutes;
  } else if (rest <= -kMinute / 2) {
    --minutes;
  }
  // Near the limits the rounded value may not fit: keep the whole minutes.
  if (minutes > std::numeric_limits<std::int64_t>::max() / kMinute ||
      minutes < std::numeric_limits<std::int64_t>::min() / kMinute) {
    minutes = whole;
  }
  return std::chrono::nanoseconds(minutes * kMinute);
}

}  // namespace

Probe probeEach(std::function<ServiceState(const std::string& name)> service,
                std::function<TaskState(const std::string& name)> task) {
  // Each name gets one call, in order, so the answers match the names by index and in count.
  return [service = std::move(service), task = std::move(task)](const std::vector<std::string>& services,
                                                                 const std::vector<std::string>& tasks) {
    Probed out;
    for (const std::string& name : services) {
      out.services.push_back(service(name));
    }
    for (const std::string& name : tasks) {
      out.tasks.push_back(task(name));
    }
    return out;
  };
}

std::unique_ptr<SnapshotStore> historySnapshots(store::Store& history) {
  return std::make_unique<HistorySnapshots>(history);
}

TaskVerdict classifyTask(const TaskObservation& observation, const config::WatchTask& watch, SysTime t) {
  // Checks run in this order: the two exact codes, then any other nonzero code, and run age only
  // when the result is 0. Running and not-yet-run lie inside the informational range but get their
  // own details first.
  constexpr std::int64_t kRunning = 0x41301;
  constexpr std::int64_t kNotYetRun = 0x41303;
  constexpr std::int64_t kInformationalFirst = 0x41300;
  constexpr std::int64_t kInformationalLast = 0x413FF;
  const std::int64_t result = observation.LastResult;
  if (result == kRunning) {
    return {"ok", "running"};
  }
  if (result == kNotYetRun) {
    return {"ok", "not yet run"};
  }
  if (result != 0) {
    // The code is shown as its low 32 bits, so -1 prints as 0xFFFFFFFF.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(result));
    if (result >= kInformationalFirst && result <= kInformationalLast) {
      return {"ok", fmt::format("scheduler state (0x{:X})", low)};
    }
    return {"offline", fmt::format("last run failed (0x{:X})", low)};
  }
  // Age is judged only when a maximum is set, the task has run and it is not disabled.
  if (watch.MaxRunAgeMinutes > 0 && observation.HasLastRun && !observation.Disabled) {
    const std::chrono::nanoseconds age = saturatingSince(t, observation.LastRun);
    // Compared in minutes and remainder so that a very large maximum does not
    // overflow the conversion to a duration.
    const auto ageMinutes = std::chrono::duration_cast<std::chrono::minutes>(age);
    // With a maximum of 30, an age of exactly 30 min is not over, but 30 min 1 s is over. A
    // negative age, when the last run is later than t, truncates to 0 or fewer minutes and is
    // never over.
    const bool over = ageMinutes.count() > watch.MaxRunAgeMinutes ||
                      (ageMinutes.count() == watch.MaxRunAgeMinutes && age > ageMinutes);
    if (over) {
      return {"offline", "overdue: last run " + formatDuration(roundToMinute(age)) + " ago"};
    }
  }
  return {"ok", "last run ok"};
}

Engine::Engine(std::unique_ptr<SnapshotStore> store, sensor::Emit emit, notify::Notify notify,
               std::chrono::nanoseconds poll,
               const Clock& clock, Platform platform, Watches watches)
    : store_(std::move(store)),
      emit_(std::move(emit)),
      notify_(std::move(notify)),
      poll_(poll),
      clock_(clock),
      platform_(std::move(platform)),
      watches_(std::move(watches)) {}

// The counts are taken before the vectors are moved, and the log is written after the lock is
// released.
void Engine::Apply(std::vector<config::WatchSvc> services, std::vector<config::WatchTask> tasks) {
  const std::size_t serviceCount = services.size();
  const std::size_t taskCount = tasks.size();
  {
    std::unique_lock lock(lock_);
    watches_.services = std::move(services);
    watches_.tasks = std::move(tasks);
  }
  applog::info("healthwatch: watchlist updated by fleet ({} service + {} task watch(es))", serviceCount, taskCount);
}

Engine::Watches Engine::watches() const {
  // A pass works on this copy, so an Apply during the pass changes only the next one.
  std::shared_lock lock(lock_);
  return watches_;
}

void Engine::loop(Context& ctx) {
  // A pass runs before the first wait, and a pass that throws is logged without ending the loop.
  // The loop stops when waitFor returns true.
  do {
    try {
      evalOnce();
    } catch (const std::exception& e) {
      applog::error("healthwatch: pass failed: {}", e.what());
    }
  } while (!clock_.waitFor(ctx, poll_));
}

void Engine::evalOnce() {
  const Watches watches = this->watches();
  // One clock reading serves every watch of the pass, both as Unix seconds for the snapshots and
  // as the time for task age.
  const SysTime now = clock_.now();
  const std::int64_t t = unixSeconds(now);
  // Every watch is asked at once, before any is recorded.
  std::vector<const config::WatchSvc*> services;
  std::vector<std::string> serviceNames;
  for (const config::WatchSvc& watch : watches.services) {
    // Watches with empty names are skipped. The pointer and name vectors stay parallel, so index i
    // matches probe answer i.
    if (!watch.Name.empty()) {
      services.push_back(&watch);
      serviceNames.push_back(watch.Name);
    }
  }
  std::vector<const config::WatchTask*> tasks;
  std::vector<std::string> taskNames;
  for (const config::WatchTask& watch : watches.tasks) {
    // The normalized name is also the snapshot key and the name shown in the payload and the
    // toast.
    std::string name = normalizeTaskName(watch.Name);
    if (!name.empty()) {
      tasks.push_back(&watch);
      taskNames.push_back(std::move(name));
    }
  }
  Probed probed = platform_.probe(serviceNames, taskNames);
  // A probe that answers fewer names than asked leaves the rest unknown.
  probed.services.resize(services.size());
  probed.tasks.resize(tasks.size());
  for (std::size_t i = 0; i < services.size(); ++i) {
    const config::WatchSvc& watch = *services[i];
    const ServiceState& state = probed.services[i];
    const char* status = !state.known ? "unknown" : state.running ? "ok" : "offline";
    const char* word = !state.known ? "unknown" : state.running ? "running" : "stopped";
    const std::string severity = normalizeSeverity(watch.Severity);
    // The payload says "stopped" in every case, because it is only emitted when the status is
    // "offline".
    const sensor::Payload payload{{"watch", watch.Name}, {"kind", "service"}, {"state", "stopped"}};
    // The snapshot is written on every pass, but the toast appears only on an alert.
    if (record(t, watch.Name, kServiceOffline, payload, severity, status, word)) {
      maybeToast(watch.Notify, severity, "Service \"" + watch.Name + "\" stopped");
    }
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const config::WatchTask& watch = *tasks[i];
    const std::string& name = taskNames[i];
    const TaskState& state = probed.tasks[i];
    const TaskVerdict verdict =
        state.known ? classifyTask(state.observation, watch, now) : TaskVerdict{"unknown", "unknown"};
    const std::string severity = normalizeSeverity(watch.Severity);
    const sensor::Payload payload{{"watch", name}, {"kind", "task"}, {"detail", verdict.detail}};
    if (record(t, name, kTaskFailed, payload, severity, verdict.status, verdict.detail)) {
      maybeToast(watch.Notify, severity, "Scheduled task \"" + name + "\": " + verdict.detail);
    }
  }
}

bool Engine::record(std::int64_t t, const std::string& name, std::string_view kind, const sensor::Payload& payload,
                    const std::string& severity, const std::string& status, const std::string& state) {
  const std::optional<store::HealthSnapshot> previous = store_->GetHealthSnapshot(name);
  // AlertEmittedAt carries over from the previous snapshot unless this pass alerts.
  store::HealthSnapshot snapshot{
      name, std::string(kind), status, state, "", t, previous ? previous->AlertEmittedAt : 0};
  // An alert needs a transition. A watch whose first snapshot is offline alerts, and so does
  // unknown→offline, but offline→offline does not.
  const bool alert = status == "offline" && (!previous || previous->Status != "offline");
  if (alert) {
    if (emit_) {
      emit_(std::string(kind), severity, payload);
    }
    snapshot.AlertEmittedAt = t;
    applog::info("healthwatch: {} {} DEVIATION: {}", kind == kServiceOffline ? "service" : "task", quote(name), state);
  }
  // A failed upsert does not stop the pass, and the alert is still reported to the caller.
  ignore(store_->UpsertHealthSnapshot(snapshot), "store the health snapshot");
  return alert;
}

void Engine::maybeToast(const std::string& notify, const std::string& severity, const std::string& message) const {
  // "silent" never shows a toast, "critical-only" shows one only for severity "high", and any
  // other value, empty included, always shows one.
  if (!notify_ || notify == "silent" || (notify == "critical-only" && severity != "high")) {
    return;
  }
  notify_(std::string(kToastTitle), message, severity);
}

std::shared_ptr<Engine> Start(const config::Record* record, std::unique_ptr<SnapshotStore> store, sensor::Emit emit,
                              const Clock& clock, Platform platform) {
  // Returns null for no record or store, or when health watch is switched off.
  if (record == nullptr || store == nullptr) {
    return nullptr;
  }
  const auto& monitoring = record->Monitoring;
  if (monitoring && monitoring->HealthWatchDisabled) {
    return nullptr;
  }
  // An enrolled agent with no watches still gets an engine, so Apply can fill its lists later.
  const bool anyWatch = monitoring && (!monitoring->WatchedServices.empty() || !monitoring->WatchedTasks.empty());
  if (!anyWatch && !config::IsEnrolled(*record)) {
    return nullptr;
  }
  const std::int64_t configured = monitoring ? monitoring->HealthPollSeconds : 0;
  // A value of 0 or less gives 60 s, 30 gives 30 s, and anything above kMaxPoll is capped to it.
  const std::chrono::nanoseconds poll = configured <= 0 ? std::chrono::nanoseconds(kDefaultPoll)
                                        : configured > kMaxPoll.count() ? std::chrono::nanoseconds(kMaxPoll)
                                                                        : std::chrono::seconds(configured);
  Engine::Watches watches;
  if (monitoring) {
    watches.services = monitoring->WatchedServices;
    watches.tasks = monitoring->WatchedTasks;
  }
  // platform.toast is read here, before platform is moved into the engine. A null notify makes
  // maybeToast return at once.
  auto notify = monitoring && monitoring->HealthNotifyDisabled ? nullptr : platform.toast;
  // The counts are taken before watches is moved, for the start log.
  const std::size_t services = watches.services.size();
  const std::size_t tasks = watches.tasks.size();
  auto engine = std::make_shared<Engine>(std::move(store), std::move(emit), std::move(notify), poll, clock,
                                         std::move(platform), std::move(watches));
  applog::info("healthwatch: started ({} service + {} task watch(es), poll={})", services, tasks, formatDuration(poll));
  return engine;
}

}  // namespace bw::healthwatch
