// Linux's scheduled-task probe: a watched task is a systemd timer (see
// systemd.h for the facts read from it).

#include "healthwatch/systemd.h"

#include <algorithm>
#include <limits>

namespace bw::healthwatch {

namespace {

// The scheduler's code for a task that has not run yet, which the task
// classification reads as "not yet run".
constexpr std::int64_t kNotYetRun = 0x41303;

}  // namespace

std::string timerUnit(std::string_view taskName) {
  if (taskName.starts_with('\\')) {
    taskName.remove_prefix(1);
  }
  return sdbus::unitName(taskName, ".timer");
}

TaskState taskStateOf(const std::optional<sdbus::UnitFacts>& timer, const std::optional<sdbus::UnitFacts>& triggered) {
  if (!timer || timer->loadState == "not-found") {
    return TaskState{};
  }
  TaskObservation observation;
  observation.Disabled = timer->activeState != "active";
  observation.StatusText = timer->activeState;
  if (timer->lastTriggerUSec == 0) {
    observation.LastResult = kNotYetRun;
    return TaskState{.observation = observation, .known = true};
  }
  observation.HasLastRun = true;
  observation.LastRun = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
          timer->lastTriggerUSec, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000))))));
  if (!triggered || triggered->loadState == "not-found") {
    // The timer ran but what it started cannot be read: no result is known.
    return TaskState{};
  }
  if (triggered->result != "success") {
    observation.LastResult = triggered->execMainStatus != 0 ? triggered->execMainStatus : -1;
  }
  return TaskState{.observation = observation, .known = true};
}

}  // namespace bw::healthwatch
