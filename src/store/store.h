#pragma once
// The local history database "history.db": metric samples for the history
// chart, aggregate samples for the baseline and the fleet's metrics,
// connection tags, blocked executables, the fleet's categorisation rules and
// the last observation of every health watch.
//
// Every operation is one SQL statement (one transaction for `SetRules`) and
// may be called from any thread. Times are stored as whole Unix seconds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace bw::sqlite {
class Database;
}

namespace bw::store {

// One bucket of the history chart.
struct HistorySample {
  std::string TS;  // bucket start, RFC 3339 in UTC
  double CPUPercent = 0;
  double MemPercent = 0;
  double DiskPercent = 0;
  std::optional<double> LoadAvg1;  // absent when the bucket has no load reading
  friend bool operator==(const HistorySample&, const HistorySample&) = default;
};

// {"ts","cpuPercent","memPercent","diskPercent"[,"loadAvg1"]}
json::Record EncodeHistorySample(const HistorySample& sample);

// The last observation of one health watch.
struct HealthSnapshot {
  std::string WatchName;
  std::string Kind;
  std::string Status;
  std::string ActualState;
  std::string ErrorMessage;
  std::int64_t LastChecked = 0;     // Unix seconds
  std::int64_t AlertEmittedAt = 0;  // Unix seconds, 0 = never
  friend bool operator==(const HealthSnapshot&, const HealthSnapshot&) = default;
};

// One connection categorisation rule as the fleet sends it.
struct Rule {
  std::string MatchType;
  std::string MatchValue;
  std::vector<std::string> Tags;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// Averages and row count of the aggregate samples in a range (all 0 when
// the range is empty).
struct AggStats {
  double CPU = 0;
  double Mem = 0;
  double Net = 0;
  double Procs = 0;
  std::int64_t Count = 0;
};

// One aggregate sample as stored.
struct AggSample {
  std::string TS;  // RFC 3339 in UTC
  double CPU = 0;
  double Mem = 0;
  double Net = 0;
  std::int64_t Procs = 0;
};

class Store {
 public:
  // Creates the folder of `path` (0755), opens the database and creates the
  // tables that are missing. A file SQLite finds damaged, now or later, is
  // set aside and replaced, and what can still be read of it (blocked
  // executables, connection tags, rules, health snapshots, samples) is copied
  // into the new one. Any other failure is returned unchanged and leaves an
  // existing file as it was. `clock` stamps the rows written and names the
  // set-aside file (it must outlive the store).
  [[nodiscard]] static Result<Store> Open(const std::filesystem::path& path, const Clock& clock = systemClock());

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  Result<void> Close();

  // ---- Local samples ----
  // `ts` is RFC 3339 text; when it does not parse the current time is used.
  // A second sample within the same second replaces the first.
  Result<void> Insert(std::string_view ts, double cpu, double mem, double disk, std::optional<double> load1);
  // Buckets of `step` seconds (60 when 0 or less) counted from the Unix
  // epoch, over from ≤ ts ≤ to, ascending. Averages are rounded to one
  // decimal, the load to two.
  Result<std::vector<HistorySample>> Query(SysTime from, SysTime to, std::int64_t step);
  // Deletes local and aggregate samples older than `cutoff`; a row at the
  // cut-off second stays.
  Result<void> Prune(SysTime cutoff);

  // ---- Aggregate samples ----
  Result<void> InsertAgg(std::string_view ts, double cpu, double mem, double net, std::int64_t procs);
  // Over from ≤ ts ≤ to; with `hour` 0 or more only the rows whose local
  // time falls in that hour of the day.
  Result<AggStats> AggStat(SysTime from, SysTime to, int hour);
  // The newest aggregate sample; none (and no error) when the table is empty.
  Result<std::optional<AggSample>> LatestAgg();

  // ---- Connection tags, keyed by the remote host exactly as given ----
  // An empty list deletes the host's tags.
  Result<void> SetTags(std::string_view remoteHost, const std::vector<std::string>& tags);
  Result<void> DeleteTags(std::string_view remoteHost);
  // Empty when the host has no row or its stored list does not decode.
  Result<std::vector<std::string>> GetTags(std::string_view remoteHost);
  // Rows whose stored list does not decode are left out.
  Result<std::map<std::string, std::vector<std::string>>> GetAllTags();

  // ---- Blocked executables, compared lower-cased ----
  // An empty path stores nothing.
  Result<void> SetBlocked(std::string_view exePath);
  Result<void> ClearBlocked(std::string_view exePath);
  // Never fails: a query error gives an empty set.
  std::set<std::string> GetBlocked();

  // ---- Categorisation rules ----
  // Replaces the whole set atomically; on failure the old set stays.
  Result<void> SetRules(const std::vector<Rule>& rules);
  // In stored order; never fails. A rule whose tags do not decode comes back
  // with no tags.
  std::vector<Rule> GetRules();

  // ---- Health-watch snapshots ----
  Result<void> UpsertHealthSnapshot(const HealthSnapshot& snapshot);
  // None for an unknown name or any failure.
  std::optional<HealthSnapshot> GetHealthSnapshot(std::string_view watchName);
  // Ordered by watch name; never fails.
  std::vector<HealthSnapshot> GetHealthSnapshots();

 private:
  Store(std::unique_ptr<sqlite::Database> db, const Clock& clock);

  // The sample time of a caller's text; text that does not parse means now.
  [[nodiscard]] std::int64_t sampleSeconds(std::string_view ts) const;

  std::unique_ptr<sqlite::Database> db_;
  const Clock* clock_;
};

// `path` lower-cased the way blocked executables are compared: every letter
// with a lower-case form, not only ASCII; bytes that are not valid UTF-8 are
// kept as they are.
std::string lowerPath(std::string_view path);

}  // namespace bw::store
