// The figures behind "/v1/metrics": the machine through the same reader as
// the documents, read at most once per kFiguresMaxAge, and the agent's own.

#include <unistd.h>

#include <algorithm>

#include "enforce/isolate.h"
#include "server/server.h"
#include "subscriber/monitor.h"

namespace bw::server {
namespace {

std::optional<SysTime> fromUnixNanos(std::int64_t nanos) {
  if (nanos == 0) {
    return std::nullopt;
  }
  return SysTime(SysTime::duration(nanos));
}

}  // namespace

MetricsFigures Server::hostFigures() {
  std::lock_guard lock(figures_.mutex);
  const SteadyTime steadyNow = clock_.steady();
  if (figures_.last && steadyNow - figures_.at < kFiguresMaxAge) {
    return *figures_.last;
  }
  const SysTime now = clock_.now();
  MetricsFigures next;
  next.host = collect::ReadHostFigures(reader_, now);
  if (figures_.last && figures_.last->host.cpu && next.host.cpu) {
    next.busyRatio = collect::busyRatio(*figures_.last->host.cpu, *next.host.cpu);
  }
  // The process count of the last listing while it is as fresh as these
  // figures; otherwise the process folder's entries, without reading any
  // process's files.
  if (const auto listing = processTable_.lastListing(); listing && now - listing->at < kFiguresMaxAge) {
    next.processes = static_cast<std::int64_t>(listing->processes);
  } else if (const auto pids = reader_.pids()) {
    next.processes = static_cast<std::int64_t>(pids->size());
  }
  figures_.last = next;
  figures_.at = steadyNow;
  return next;
}

AgentFigures Server::agentFigures() {
  AgentFigures agent;
  agent.startedAt = started_;
  const pid_t self = ::getpid();
  if (const auto stat = reader_.procStat(self)) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (stat->rssPages > 0 && page > 0) {
      agent.residentBytes = static_cast<std::uint64_t>(stat->rssPages) * static_cast<std::uint64_t>(page);
    }
    if (reader_.ticksPerSecond() > 0) {
      agent.cpuSeconds = static_cast<double>(stat->utimeTicks + stat->stimeTicks) / reader_.ticksPerSecond();
    }
  }
  if (const auto fds = reader_.fdCount(self)) {
    agent.openDescriptors = *fds;
  }
  const SysTime now = clock_.now();
  if (monitor_) {
    if (const auto backlog = monitor_->outboxBacklog()) {
      agent.outboxEvents = backlog->events;
      if (backlog->oldest) {
        agent.outboxOldestAgeSeconds =
            std::max(0.0, std::chrono::duration<double>(now - *backlog->oldest).count());
      }
    }
    agent.lastHeartbeat = monitor_->lastHeartbeat();
  }
  if (cfg_.IsEnrolled()) {
    agent.lastCheckIn = fromUnixNanos(lastCheckIn_.load());
  } else {
    agent.lastHeartbeat.reset();
  }
  // The health-watch document's states: "ok" is running, "offline" is not,
  // anything else ("pending", "unknown") is not known.
  const json::Record view = healthView();
  if (const auto watches = view.find("watches"); watches != view.end() && watches->is_array()) {
    for (const auto& watch : *watches) {
      const std::string status = watch.value("status", "");
      if (status != "ok" && status != "offline") {
        continue;
      }
      agent.watches.push_back({watch.value("name", ""), watch.value("kind", ""), status == "ok"});
    }
  }
  agent.isolated = isolator_->IsIsolated();
  return agent;
}

std::string Server::metrics(const RequestCounts& requests) {
  MetricsFigures figures = hostFigures();
  figures.agent = agentFigures();
  return Exposition(figures, requests);
}

}  // namespace bw::server
