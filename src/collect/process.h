#pragma once
// The process inventory: the busiest processes with processor and memory
// use. Processor use is measured between successive listings through a
// process-wide table of each process's processor time at the previous call.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "collect/reader.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "netmon/netmon.h"

namespace bw::collect {

struct ProcessSample {
  std::int64_t PID = 0;
  std::string Name;
  double CPUPercent = 0;
  std::uint64_t MemBytes = 0;
  double MemPercent = 0;
  std::optional<std::int64_t> Threads;
  std::optional<std::int64_t> Handles;
  std::optional<std::uint64_t> DiskReadBytes;
  std::optional<std::uint64_t> DiskWriteBytes;
  std::optional<std::uint64_t> NetUpBytes;
  std::optional<std::uint64_t> NetDownBytes;
  std::optional<double> NetUpBps;
  std::optional<double> NetDownBps;
  std::optional<double> CPUTimeSeconds;
  std::optional<double> UptimeSeconds;
  std::string StartedAt;
  std::string User;
  std::string ExePath;
  std::optional<bool> Blocked;
  std::optional<bool> Signed;
};

struct ProcessesResponse {
  std::string GeneratedAt;
  bool NetMonitored = false;
  std::string NetSource;
  std::vector<ProcessSample> Processes;
};

// Lower-cased executable paths the user or the fleet has blocked.
using BlockedSet = std::set<std::string>;

// How long a looked-up user name is reused.
inline constexpr std::chrono::minutes kUserNameLifetime{10};

// The previous-call table: each process's figures at the last listing, and
// the user names of the uids seen, so that a listing does not ask the user
// database (which can reach a directory service) for every process.
class ProcessTable {
 public:
  struct Point {
    double cpuSeconds = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    SysTime at{};
  };

  // The user-database name of `uid` ("" when it has none), looked up at most
  // once per `kUserNameLifetime`.
  std::string userName(const Reader& reader, std::uint32_t uid, SysTime now);
  // How many user-database lookups were made.
  [[nodiscard]] std::int64_t userLookups() const;

  // The processes the last listing named, and when it ran.
  struct Listing {
    std::size_t processes = 0;
    SysTime at{};
  };
  // Nothing before the first listing.
  [[nodiscard]] std::optional<Listing> lastListing() const;

 private:
  friend ProcessesResponse processesWith(const Reader&, ProcessTable&, int, const BlockedSet*, SysTime, bool,
                                         const netmon::CounterMap&);
  struct KnownUser {
    std::string name;
    SysTime at{};
  };

  // Held for the scan that measures against the points and replaces them.
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Point> points_;
  std::optional<SysTime> listedAt_;
  mutable std::mutex usersMutex_;
  std::unordered_map<std::uint32_t, KnownUser> users_;
  std::int64_t userLookups_ = 0;
};

// One listed process before selection.
struct Candidate {
  pid_t pid = 0;
  ProcessSample sample;
  double netRate = 0;  // sum of the rounded rates, 0 when unknown
  ProcStat stat;
};

// The top `limit` processes (0 or less: 50, at most 200), measured against
// and then replacing `table`. `blocked` may be null.
ProcessesResponse Processes(const Reader& reader, ProcessTable& table, int limit, const BlockedSet* blocked,
                            SysTime now);
// The same with the network monitor's answers given.
ProcessesResponse processesWith(const Reader& reader, ProcessTable& table, int limit, const BlockedSet* blocked,
                                SysTime now, bool netAvailable, const netmon::CounterMap& totals);
// Fills the table once so that the first real request gets measured values.
void PrimeProcesses(const Reader& reader, ProcessTable& table, SysTime now);

// The processor picks (highest first, listing order among equals) and, with
// the network monitor available, up to n/2 network picks.
std::vector<Candidate> selectProcesses(const std::vector<Candidate>& candidates, int n, bool netAvailable);

// Processor use over the process's life: cpuSeconds / lifetime / cpus * 100;
// 0 without a creation time or when younger than a second.
double lifetimeCPU(double cpuSeconds, std::optional<std::int64_t> createdMs, SysTime now, int logicalCpus);

// Milliseconds since the Unix epoch at which the process started.
std::optional<std::int64_t> creationMs(const ProcStat& stat, const Result<std::int64_t>& bootTime, double ticksPerSecond);

json::Record Encode(const ProcessSample& sample);
json::Record Encode(const ProcessesResponse& response);

}  // namespace bw::collect
