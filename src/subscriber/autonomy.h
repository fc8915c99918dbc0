#pragma once
// The last autonomy state the fleet reported in a heartbeat reply. It changes
// no behaviour of the agent; the dashboard shows it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/timefmt.h"

namespace bw::subscriber {

struct AutonomyState {
  std::string EffectiveTier;
  bool KillSwitch = false;
  std::int64_t IncidentCadenceSec = 0;
  std::int64_t PolicyVersion = 0;
  std::optional<SysTime> UpdatedAt;  // absent until the first reply that carries it
};

// A copy of the current state (all zero before the first heartbeat reply).
AutonomyState LastAutonomy();
// Replaces the state; returns the one it replaced.
AutonomyState storeAutonomy(const AutonomyState& next);

// {"effectiveTier", "killSwitch", "incidentCadenceSec", "policyVersion",
// "updatedAt"}; the zero state has "updatedAt" "0001-01-01T00:00:00Z".
json::Record EncodeAutonomy(const AutonomyState& state);

}  // namespace bw::subscriber
