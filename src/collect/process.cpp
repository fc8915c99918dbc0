/*
 * Lists processes with CPU, memory and network figures, measuring rates against the per-pid points
 * that ProcessTable kept from the previous listing. processesWith scans every pid under the
 * table's mutex and computes the cheap figures. It then replaces all the points at once and
 * releases the lock. Next it picks the busiest processes plus some of the heaviest network users,
 * reads the costlier figures for those alone, and sorts them by CPU. User names are cached per uid
 * under a separate mutex. PrimeProcesses runs one small listing so that the next one has points to
 * measure rates against.
 */
#include "collect/process.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "collect/facts.h"
#include "core/text.h"

namespace bw::collect {
namespace {

// A limit of 0 or less means 50, and any limit above 200 is cut to 200.
constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

double secondsBetween(SysTime from, SysTime to) { return std::chrono::duration<double>(to - from).count(); }

std::uint64_t pageSize() {
  // If sysconf fails, 4096 bytes per page is assumed.
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// Highest `key` first, listing order among equals.
template <class Key>
std::vector<const Candidate*> ranked(const std::vector<Candidate>& candidates, Key key) {
  // The pointers point into `candidates`, which must outlive the returned order.
  std::vector<const Candidate*> order;
  order.reserve(candidates.size());
  for (const auto& c : candidates) {
    order.push_back(&c);
  }
  // stable_sort keeps listing order among equal keys. The comparison uses `>`, so the highest key
  // comes first.
  std::stable_sort(order.begin(), order.end(), [&](const Candidate* a, const Candidate* b) { return key(*a) > key(*b); });
  return order;
}

// The costlier per-process figures, for selected processes only.
void enrichProcess(const Reader& reader, Candidate& c, const BlockedSet* blocked, SysTime now,
                   const std::optional<std::int64_t>& created, ProcessTable& table) {
  ProcessSample& s = c.sample;
  if (auto exe = reader.exe(c.pid); exe && !exe->empty()) {
    s.ExePath = *exe;
    // The blocked set is matched against the lower-cased executable path, so its entries must be
    // lower-case too.
    if (blocked != nullptr && blocked->contains(lowerUnicode(*exe))) {
      s.Blocked = true;
    }
  }
  // Threads and handles stay unset when the count is 0, so they are omitted from the encoding.
  if (c.stat.threads > 0) {
    s.Threads = c.stat.threads;
  }
  if (auto fds = reader.fdCount(c.pid); fds && *fds > 0) {
    s.Handles = *fds;
  }
  if (auto io = reader.io(c.pid)) {
    s.DiskReadBytes = io->readBytes;
    s.DiskWriteBytes = io->writeBytes;
  }
  // `created` is in milliseconds since the epoch. A negative age, from a start after `now`, is
  // clamped to 0 seconds.
  if (created && *created > 0) {
    const SysTime start{std::chrono::milliseconds(*created)};
    s.StartedAt = formatRFC3339(start);
    s.UptimeSeconds = round1(std::max(0.0, secondsBetween(start, now)));
  }
  if (auto uid = reader.realUid(c.pid)) {
    s.User = table.userName(reader, *uid, now);
  }
}

}  // namespace

std::string ProcessTable::userName(const Reader& reader, std::uint32_t uid, SysTime now) {
  {
    std::lock_guard guard(usersMutex_);
    const auto known = users_.find(uid);
    // A cached name is used only while it is younger than kUserNameLifetime. An entry stamped
    // after `now`, for instance when the clock went back, counts as stale.
    if (known != users_.end() && now >= known->second.at && now - known->second.at < kUserNameLifetime) {
      return known->second.name;
    }
  }
  // Looked up without the lock: a slow directory service delays only this
  // caller's first sight of the uid.
  auto name = reader.userName(uid);
  std::lock_guard guard(usersMutex_);
  // A failed lookup is cached as an empty name and counted all the same. Two callers missing at
  // the same time both look up; the later write wins and both are counted.
  ++userLookups_;
  auto& entry = users_[uid];
  entry = KnownUser{name ? std::move(*name) : std::string(), now};
  return entry.name;
}

std::int64_t ProcessTable::userLookups() const {
  std::lock_guard guard(usersMutex_);
  return userLookups_;
}

std::optional<ProcessTable::Listing> ProcessTable::lastListing() const {
  std::lock_guard guard(mutex_);
  if (!listedAt_) {
    return std::nullopt;
  }
  // The point count equals the number of processes the last scan kept. Before any scan there is no
  // listing.
  return Listing{points_.size(), *listedAt_};
}

std::optional<std::int64_t> creationMs(const ProcStat& stat, const Result<std::int64_t>& bootTime, double ticksPerSecond) {
  if (!bootTime || ticksPerSecond <= 0) {
    return std::nullopt;
  }
  // Boot time in seconds is converted to milliseconds and the start ticks are added. Example: boot
  // 1000 s, 250 ticks at 100 per second gives 1,000,000 + 2,500 = 1,002,500 ms.
  return *bootTime * 1000 + static_cast<std::int64_t>(static_cast<double>(stat.startTicks) * 1000 / ticksPerSecond);
}

// Average CPU over the whole life of the process. Example: 30 s of CPU over a 60 s life on 4 CPUs
// gives 30/60/4*100 = 12.5.
double lifetimeCPU(double cpuSeconds, std::optional<std::int64_t> createdMs, SysTime now, int logicalCpus) {
  if (!createdMs || *createdMs < 1) {
    return 0;
  }
  const double lifetime = secondsBetween(SysTime{std::chrono::milliseconds(*createdMs)}, now);
  // A creation time that is unknown or under 1 s old gives 0 rather than a noisy ratio.
  if (lifetime < 1) {
    return 0;
  }
  return cpuSeconds / lifetime / std::max(logicalCpus, 1) * 100;
}

std::vector<Candidate> selectProcesses(const std::vector<Candidate>& candidates, int n, bool netAvailable) {
  // When everything fits, all candidates come back in listing order, unranked.
  if (n >= static_cast<int>(candidates.size())) {
    return candidates;
  }
  std::vector<Candidate> picked;
  std::unordered_set<pid_t> taken;
  for (const Candidate* c : ranked(candidates, [](const Candidate& x) { return x.sample.CPUPercent; })) {
    if (static_cast<int>(picked.size()) >= n) {
      break;
    }
    if (taken.insert(c->pid).second) {
      picked.push_back(*c);
    }
  }
  // Up to n/2 extra processes with a positive net rate are added beyond the CPU picks. So n = 50
  // can return up to 75 processes.
  if (netAvailable) {
    int added = 0;
    for (const Candidate* c : ranked(candidates, [](const Candidate& x) { return x.netRate; })) {
      if (added >= n / 2 || !(c->netRate > 0)) {
        break;
      }
      if (taken.insert(c->pid).second) {
        picked.push_back(*c);
        ++added;
      }
    }
  }
  return picked;
}

ProcessesResponse processesWith(const Reader& reader, ProcessTable& table, int limit, const BlockedSet* blocked,
                                SysTime now, bool netAvailable, const netmon::CounterMap& totals) {
  ProcessesResponse response;
  response.NetMonitored = netAvailable;
  const auto memory = reader.virtualMemory();
  const double totalMemory = memory ? static_cast<double>(memory->total) : 0;
  const auto pids = reader.pids();
  // With no pid list, the response has only a timestamp. The table's points are left untouched.
  if (!pids) {
    response.GeneratedAt = formatRFC3339(now);
    return response;
  }
  const auto bootTime = reader.bootTime();
  const int cpus = std::max(reader.logicalCpus(), 1);
  const double ticks = reader.ticksPerSecond();
  const std::uint64_t page = pageSize();

  std::vector<Candidate> candidates;
  candidates.reserve(pids->size());
  // The scan measures against the previous points and replaces them as one
  // step; the costlier figures of the selected processes come after it.
  std::unique_lock guard(table.mutex_);
  std::unordered_map<std::uint32_t, ProcessTable::Point> next;
  next.reserve(pids->size());
  for (const pid_t pid : *pids) {
    auto stat = reader.procStat(pid);
    if (!stat) {
      continue;  // exited, or unreadable: no name
    }
    auto name = reader.processName(pid, *stat);
    if (!name) {
      continue;
    }
    Candidate c;
    c.pid = pid;
    const double cpuSeconds = static_cast<double>(stat->utimeTicks + stat->stimeTicks) / ticks;
    const std::uint64_t rss = stat->rssPages > 0 ? static_cast<std::uint64_t>(stat->rssPages) * page : 0;
    double memPercent = totalMemory > 0 ? clampPercent(static_cast<double>(rss) / totalMemory * 100) : 0;

    const auto previous = table.points_.find(static_cast<std::uint32_t>(pid));
    const bool havePrevious = previous != table.points_.end();
    const double elapsed = havePrevious ? secondsBetween(previous->second.at, now) : 0;
    double cpu = lifetimeCPU(cpuSeconds, creationMs(*stat, bootTime, ticks), now, cpus);
    // The interval rate replaces the lifetime average only after at least 1 s and when CPU time
    // has not gone back. Example: 10 s to 12 s of CPU over 2 s on 2 CPUs gives 2/2/2*100 = 50%.
    if (havePrevious && elapsed >= 1 && cpuSeconds >= previous->second.cpuSeconds) {
      cpu = (cpuSeconds - previous->second.cpuSeconds) / elapsed / cpus * 100;
    }

    ProcessSample& s = c.sample;
    s.PID = pid;
    s.Name = std::move(*name);
    s.CPUPercent = round1(clampPercent(cpu));
    s.MemBytes = rss;
    s.MemPercent = round1(memPercent);
    if (cpuSeconds > 0) {
      s.CPUTimeSeconds = round1(cpuSeconds);
    }

    // The byte totals are recorded in the next points even when network monitoring is off, so
    // rates can start as soon as it comes on.
    std::uint64_t up = 0, down = 0;
    if (const auto it = totals.find(static_cast<std::uint32_t>(pid)); it != totals.end()) {
      up = it->second.Up;
      down = it->second.Down;
    }
    if (netAvailable) {
      s.NetUpBytes = up;
      s.NetDownBytes = down;
      if (havePrevious && elapsed >= 1) {
        // A rate is given only when the counter did not go back. netRate sums both directions for
        // selectProcesses.
        if (up >= previous->second.sent) {
          s.NetUpBps = round1(static_cast<double>(up - previous->second.sent) / elapsed);
          c.netRate += *s.NetUpBps;
        }
        if (down >= previous->second.received) {
          s.NetDownBps = round1(static_cast<double>(down - previous->second.received) / elapsed);
          c.netRate += *s.NetDownBps;
        }
      }
    }
    next[static_cast<std::uint32_t>(pid)] = ProcessTable::Point{cpuSeconds, up, down, now};
    c.stat = std::move(*stat);
    candidates.push_back(std::move(c));
  }
  // Replacing the whole map drops the points of pids that have exited.
  table.points_ = std::move(next);
  table.listedAt_ = now;
  // The costlier per-process reads below run without the table lock. userName takes only its own
  // mutex.
  guard.unlock();

  if (limit <= 0) {
    limit = kDefaultLimit;
  }
  limit = std::min(limit, kMaxLimit);
  auto selected = selectProcesses(candidates, limit, netAvailable);
  for (auto& c : selected) {
    enrichProcess(reader, c, blocked, now, creationMs(c.stat, bootTime, ticks), table);
  }
  // The final sort by CPU merges the processes picked for their network rate into CPU order.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const Candidate& a, const Candidate& b) { return a.sample.CPUPercent > b.sample.CPUPercent; });
  response.Processes.reserve(selected.size());
  for (auto& c : selected) {
    response.Processes.push_back(std::move(c.sample));
  }
  if (netAvailable) {
    response.NetSource = "etw";
  }
  response.GeneratedAt = formatRFC3339(now);
  return response;
}

ProcessesResponse Processes(const Reader& reader, ProcessTable& table, int limit, const BlockedSet* blocked,
                            SysTime now) {
  const bool available = netmon::Available();
  const auto totals = netmon::Totals();
  return processesWith(reader, table, limit, blocked, now, available, totals);
}

// A limit of 1 keeps the costlier reads to a single process. The result is discarded; only the
// stored points matter.
void PrimeProcesses(const Reader& reader, ProcessTable& table, SysTime now) {
  (void)Processes(reader, table, 1, nullptr, now);
}

json::Record Encode(const ProcessSample& s) {
  json::Record out = json::Record::object();
  out["pid"] = s.PID;
  out["name"] = s.Name;
  out["cpuPercent"] = s.CPUPercent;
  out["memBytes"] = s.MemBytes;
  out["memPercent"] = s.MemPercent;
  // Optional figures are written only when set, so an unset one is absent rather than 0. For
  // example, "blocked" appears only when enrichProcess set it.
  const auto put = [&](const char* key, const auto& value) {
    if (value) {
      out[key] = *value;
    }
  };
  put("threads", s.Threads);
  put("handles", s.Handles);
  put("diskReadBytes", s.DiskReadBytes);
  put("diskWriteBytes", s.DiskWriteBytes);
  put("netUpBytes", s.NetUpBytes);
  put("netDownBytes", s.NetDownBytes);
  put("netUpBps", s.NetUpBps);
  put("netDownBps", s.NetDownBps);
  put("cpuTimeSeconds", s.CPUTimeSeconds);
  put("uptimeSeconds", s.UptimeSeconds);
  json::putIf(out, "startedAt", s.StartedAt);
  json::putIf(out, "user", s.User);
  json::putIf(out, "exePath", s.ExePath);
  put("blocked", s.Blocked);
  put("signed", s.Signed);
  return out;
}

json::Record Encode(const ProcessesResponse& response) {
  json::Record out = json::Record::object();
  out["generatedAt"] = response.GeneratedAt;
  out["netMonitored"] = response.NetMonitored;
  json::putIf(out, "netSource", response.NetSource);
  json::Record list = json::Record::array();
  for (const auto& sample : response.Processes) {
    list.push_back(Encode(sample));
  }
  out["processes"] = std::move(list);
  return out;
}

}  // namespace bw::collect
