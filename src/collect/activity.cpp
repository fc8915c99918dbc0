/*
 * Builds the activity feed: a boot entry from the host facts, then the processes ranked by
 * lifetime processor share, and encodes entries and the response as JSON records. Activity reads
 * the process list once and skips processes whose stat or name can't be read. It scores each
 * remaining process with lifetimePercent, then sorts, truncates to the limit and stamps the
 * response with `now`. When the process list is unreadable, the feed holds the boot entry (if any)
 * and a note instead.
 */
#include "collect/activity.h"

#include <algorithm>

#include "collect/facts.h"
#include "collect/process.h"

namespace bw::collect {
namespace {

constexpr int kDefaultLimit = 12;
constexpr int kMaxLimit = 50;

}  // namespace

double lifetimePercent(double cpuSeconds, double secondsSinceStart) {
  return secondsSinceStart > 0 ? 100 * cpuSeconds / secondsSinceStart : 0;
}

ActivityResponse Activity(const Reader& reader, int limit, SysTime now) {
  // Clamps the request: 0 or less becomes 12, 80 becomes 50, and 7 stays 7.
  limit = limit <= 0 ? kDefaultLimit : std::min(limit, kMaxLimit);
  ActivityResponse response;
  const auto host = hostInfo(reader);
  if (host.bootTime > 0) {
    response.Entries.push_back(ActivityEntry{"boot", "boot", "Last boot", "",
                                             formatRFC3339(SysTime{std::chrono::seconds(host.bootTime)}), std::nullopt});
  }
  const auto pids = reader.pids();
  // Without a process list the feed ends early, but it is still stamped with GeneratedAt.
  if (!pids) {
    response.Entries.push_back(ActivityEntry{"proc-note", "note", "Process listing unavailable", "", "", std::nullopt});
    response.GeneratedAt = formatRFC3339(now);
    return response;
  }
  struct Kept {
    pid_t pid;
    std::string name;
    double percent;
  };
  std::vector<Kept> kept;
  const auto bootTime = reader.bootTime();
  for (const pid_t pid : *pids) {
    auto stat = reader.procStat(pid);
    if (!stat) {
      continue;
    }
    auto name = reader.processName(pid, *stat);
    if (!name) {
      continue;
    }
    double percent = 0;
    // A process whose start time creationMs can't give keeps percent 0 and still competes for a
    // place within the limit.
    if (const auto created = creationMs(*stat, bootTime, reader.ticksPerSecond())) {
      // Example: 300 user plus 100 system ticks at 100 ticks per second is 4 s of processor time,
      // so a process 40 s old scores 10 percent.
      const double cpuSeconds = static_cast<double>(stat->utimeTicks + stat->stimeTicks) / reader.ticksPerSecond();
      const double age = std::chrono::duration<double>(now - SysTime{std::chrono::milliseconds(*created)}).count();
      percent = lifetimePercent(cpuSeconds, age);
    }
    kept.push_back(Kept{pid, std::move(*name), percent});
  }
  // stable_sort keeps the pid-list order among equal percentages, so ties, including every 0, are
  // cut in list order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.percent > b.percent; });
  if (kept.size() > static_cast<std::size_t>(limit)) {
    kept.resize(static_cast<std::size_t>(limit));
  }
  for (auto& k : kept) {
    response.Entries.push_back(ActivityEntry{"proc-" + std::to_string(k.pid), "process", std::move(k.name),
                                             "PID " + std::to_string(k.pid), "", k.percent});
  }
  response.GeneratedAt = formatRFC3339(now);
  return response;
}

json::Record Encode(const ActivityEntry& entry) {
  json::Record out = json::Record::object();
  out["id"] = entry.ID;
  out["kind"] = entry.Kind;
  out["label"] = entry.Label;
  json::putIf(out, "detail", entry.Detail);
  json::putIf(out, "at", entry.At);
  // Value is written only when present, so the boot and note entries carry no value key.
  if (entry.Value) {
    out["value"] = *entry.Value;
  }
  return out;
}

json::Record Encode(const ActivityResponse& response) {
  json::Record entries = json::Record::array();
  for (const auto& entry : response.Entries) {
    entries.push_back(Encode(entry));
  }
  json::Record out = json::Record::object();
  out["generatedAt"] = response.GeneratedAt;
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace bw::collect
