/*
 * Keeps the last autonomy state in one process-wide variable guarded by a shared mutex.
 * LastAutonomy takes a shared lock and returns a copy, while storeAutonomy takes an exclusive lock
 * and swaps in the new state, so readers never see a half-written state. EncodeAutonomy turns a
 * state into its JSON record.
 */
#include "subscriber/autonomy.h"

#include <mutex>
#include <shared_mutex>

namespace bw::subscriber {
namespace {

// The process-wide autonomy state and its readers-writer lock.
std::shared_mutex gMutex;
AutonomyState gState;

}  // namespace

AutonomyState LastAutonomy() {
  std::shared_lock lock(gMutex);
  return gState;
}

AutonomyState storeAutonomy(const AutonomyState& next) {
  std::unique_lock lock(gMutex);
  AutonomyState previous = gState;
  gState = next;
  return previous;
}

json::Record EncodeAutonomy(const AutonomyState& state) {
  json::Record out = json::Record::object();
  out["effectiveTier"] = state.EffectiveTier;
  out["killSwitch"] = state.KillSwitch;
  out["incidentCadenceSec"] = state.IncidentCadenceSec;
  out["policyVersion"] = state.PolicyVersion;
  out["updatedAt"] = state.UpdatedAt ? formatRFC3339NanoLocal(*state.UpdatedAt) : "0001-01-01T00:00:00Z";
  return out;
}

}  // namespace bw::subscriber
