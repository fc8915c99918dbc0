#pragma once
// The health-watch document for the dashboard: every configured watch with
// its last stored state, and the watches counted by status.

#include <cstdint>
#include <vector>

#include "config/config.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "store/store.h"

namespace bw::healthwatch {

// "low", "warning" and "high" stay; anything else becomes "high".
std::string normalizeSeverity(std::string_view severity);
// Trimmed; a name without a leading backslash gets one; empty stays empty.
std::string normalizeTaskName(std::string_view name);

// The document from explicit lists.
json::Record buildView(bool enabled, std::int64_t pollSeconds, const std::vector<config::WatchSvc>& services,
                       const std::vector<config::WatchTask>& tasks, const std::vector<store::HealthSnapshot>& snapshots,
                       SysTime now);

// The document from the configuration (none: nothing configured).
json::Record BuildView(const config::Record* record, const std::vector<store::HealthSnapshot>& snapshots, SysTime now);

class Engine;

// The document from the running engine's lists and period (none: nothing
// running, nothing listed).
json::Record View(const Engine* engine, const std::vector<store::HealthSnapshot>& snapshots, SysTime now);

}  // namespace bw::healthwatch
