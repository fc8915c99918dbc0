/*
 * Builds the dashboard's health-watch document. Each watched service and task becomes one entry
 * carrying its last stored snapshot, or "pending" with "not yet checked" when no snapshot has its
 * name, and the entries are counted by status. BuildView takes the lists and poll period from a
 * configuration record, and View takes them from a running engine. Both, and their null cases, end
 * in buildView, which matches snapshots to watches by name.
 */
#include "healthwatch/view.h"

#include <map>

#include "core/text.h"
#include "healthwatch/healthwatch.h"

namespace bw::healthwatch {

// Matching is exact, so "Low" or an empty string becomes "high".
std::string normalizeSeverity(std::string_view severity) {
  if (severity == "low" || severity == "warning" || severity == "high") {
    return std::string(severity);
  }
  return "high";
}

std::string normalizeTaskName(std::string_view name) {
  const std::string_view trimmed = trimSpace(name);
  // A blank name stays empty so the caller can skip it; "Backup" becomes "\Backup", and "\Backup"
  // is kept as it is.
  if (trimmed.empty() || trimmed.front() == '\\') {
    return std::string(trimmed);
  }
  return "\\" + std::string(trimmed);
}

json::Record buildView(bool enabled, std::int64_t pollSeconds, const std::vector<config::WatchSvc>& services,
                       const std::vector<config::WatchTask>& tasks, const std::vector<store::HealthSnapshot>& snapshots,
                       SysTime now) {
  // When two snapshots share a WatchName, the later one in the vector wins. The pointers point
  // into `snapshots`, which must outlive this map.
  std::map<std::string, const store::HealthSnapshot*> byName;
  for (const auto& snapshot : snapshots) {
    byName[snapshot.WatchName] = &snapshot;
  }
  json::Map summary = json::Map::object();
  json::Record watches = json::Record::array();
  const auto add = [&](const std::string& name, const char* kind, const std::string& severity) {
    json::Record view = json::Record::object();
    std::string status = "pending";
    std::string detail = "not yet checked";
    std::int64_t lastChecked = 0;
    std::int64_t alertedAt = 0;
    if (const auto it = byName.find(name); it != byName.end()) {
      status = it->second->Status;
      detail = it->second->ActualState;
      lastChecked = it->second->LastChecked;
      alertedAt = it->second->AlertEmittedAt;
    }
    view["name"] = name;
    view["kind"] = kind;
    view["status"] = status;
    view["detail"] = detail;
    view["severity"] = normalizeSeverity(severity);
    view["lastChecked"] = lastChecked;
    view["alertedAt"] = alertedAt;
    // A status seen for the first time starts at 0. For example, two unmatched watches give a
    // "pending" count of 2.
    summary[status] = summary.value(status, 0) + 1;
    watches.push_back(std::move(view));
  };
  for (const auto& service : services) {
    if (!service.Name.empty()) {
      add(service.Name, "service", service.Severity);
    }
  }
  for (const auto& task : tasks) {
    // Snapshots are looked up by the normalized name, so a task configured as "Backup" finds the
    // snapshot stored as "\Backup".
    if (const std::string name = normalizeTaskName(task.Name); !name.empty()) {
      add(name, "task", task.Severity);
    }
  }
  json::Record out = json::Record::object();
  out["enabled"] = enabled;
  out["pollSeconds"] = pollSeconds;
  // The summary is a map document: keys in byte order.
  out["summary"] = json::Record::object();
  for (const auto& [status, count] : summary.items()) {
    out["summary"][status] = count;
  }
  out["watches"] = std::move(watches);
  out["generatedAt"] = formatRFC3339(now);
  return out;
}

json::Record BuildView(const config::Record* record, const std::vector<store::HealthSnapshot>& snapshots, SysTime now) {
  if (record == nullptr) {
    return buildView(false, 0, {}, {}, snapshots, now);
  }
  const auto& monitoring = record->Monitoring;
  const bool enabled = config::HealthWatchEnabled(*record);
  // A missing monitoring section or a period below 1 falls back to 60 seconds; for example, 0
  // gives 60.
  const std::int64_t poll = monitoring && monitoring->HealthPollSeconds >= 1 ? monitoring->HealthPollSeconds : 60;
  // Named empty lists let the conditional below yield a list by reference on either branch.
  static const std::vector<config::WatchSvc> kNoServices;
  static const std::vector<config::WatchTask> kNoTasks;
  return buildView(enabled, poll, monitoring ? monitoring->WatchedServices : kNoServices,
                   monitoring ? monitoring->WatchedTasks : kNoTasks, snapshots, now);
}

json::Record View(const Engine* engine, const std::vector<store::HealthSnapshot>& snapshots, SysTime now) {
  if (engine == nullptr) {
    return buildView(false, 0, {}, {}, snapshots, now);
  }
  const Engine::Watches watches = engine->watches();
  // Enabled here means the engine watches at least one service or task, not a configuration flag.
  const bool enabled = !watches.services.empty() || !watches.tasks.empty();
  // Truncated to whole seconds, so a period of 1500 ms is reported as 1.
  const auto poll = std::chrono::duration_cast<std::chrono::seconds>(engine->poll()).count();
  return buildView(enabled, poll, watches.services, watches.tasks, snapshots, now);
}

}  // namespace bw::healthwatch
