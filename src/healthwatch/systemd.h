#pragma once
// Linux's service and task probes: systemd units read over D-Bus.
//
// A watched service is a unit; a name without a unit suffix means
// "<name>.service". The mapping of its state:
//
//   ActiveState "active" or "reloading"                 running
//   any other ("activating" with SubState
//   "auto-restart" - restarting in a loop -, "failed",
//   "inactive", "activating", "deactivating")            not running
//   no service manager, no bus, LoadState "not-found"   not known
//
// A watched task is a timer; the task name's leading "\" is dropped and a
// name without a unit suffix means "<name>.timer". Its facts for the task
// classification:
//
//   last run     the timer's LastTriggerUSec (0: never ran, read as "not
//                yet run")
//   last result  the Result of the unit the timer starts: "success" is 0;
//                anything else is a failure with that unit's ExecMainStatus
//                as the code (-1 when the status is 0, as after a timeout,
//                so a failure never reads as success)
//   disabled     the timer is not active (it will not start the unit)
//   not known    no manager knows the timer
//
// The agent run by a user asks that user's manager first and then the
// system's; the system service asks the system's.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "healthwatch/healthwatch.h"
#include "sdbus/systemd.h"

namespace bw::healthwatch {

// The unit a service watch names ("nginx" → "nginx.service").
std::string serviceUnit(std::string_view name);
// The unit a task watch names ("\backup" → "backup.timer").
std::string timerUnit(std::string_view taskName);

ServiceState serviceStateOf(const std::optional<sdbus::UnitFacts>& unit);
// `triggered` is the unit the timer starts (none: not known).
TaskState taskStateOf(const std::optional<sdbus::UnitFacts>& timer, const std::optional<sdbus::UnitFacts>& triggered);

// Both probes over `managers`: one round of calls asks every watch (and the
// units the timers start, guessed as "<stem>.service"; a timer that starts
// another unit costs a second round).
Probe systemdProbe(std::shared_ptr<sdbus::Managers> managers);

}  // namespace bw::healthwatch
