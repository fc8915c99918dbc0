/*
 * Keeps the agent's history database behind the Store class: one SQLite file holding raw samples,
 * aggregate samples, connection tags, blocked executables, categorisation rules and health-watch
 * snapshots. Open creates the parent folder and hands the schema and the salvage callback to the
 * sqlite layer, which creates missing tables and rebuilds a damaged file. Each public method binds
 * its values into one of the fixed statements below and runs it inside db_->with, so all use of
 * the connection goes through the Database object. Text timestamps are parsed to whole Unix
 * seconds on insert and formatted back as RFC 3339 on read.
 */
#include "store/store.h"


#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "store/sqlite.h"

namespace bw::store {

namespace {

using sqlite::Connection;

// Every table uses IF NOT EXISTS, so the script can run on each open over an existing file without
// touching its rows. The keys drive the upserts below: samples and agg_samples are keyed by ts
// (one row per second), connection_tags by host, blocked_exes by path and snapshots by watch name.
// categorization_rules has no key, so SetRules must clear it before inserting.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS samples (
  ts INTEGER PRIMARY KEY,
  cpu REAL NOT NULL,
  mem REAL NOT NULL,
  disk REAL NOT NULL,
  load1 REAL
);
CREATE TABLE IF NOT EXISTS connection_tags (
  remote_host TEXT PRIMARY KEY,
  tags TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS agg_samples (
  ts INTEGER PRIMARY KEY,
  cpu REAL NOT NULL,
  mem REAL NOT NULL,
  net REAL NOT NULL,
  procs INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blocked_exes (
  exe_path TEXT PRIMARY KEY,
  applied_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS categorization_rules (
  match_type TEXT NOT NULL,
  match_value TEXT NOT NULL,
  tags TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS health_watch_snapshots (
  watch_name TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  actual_state TEXT,
  error_message TEXT,
  last_checked INTEGER NOT NULL,
  alert_emitted_at INTEGER
);
)sql";

// INSERT OR REPLACE against the ts primary key, so a second sample stamped with the same second
// overwrites the first instead of failing.
constexpr std::string_view kInsertSample = "INSERT OR REPLACE INTO samples(ts,cpu,mem,disk,load1) VALUES(?,?,?,?,?)";
// The first two parameters are both the step: integer division and then multiplication floor ts to
// its bucket start. For example, step 60 and ts 125 gives (125/60)*60 = 120. AVG skips NULL load1
// values, so a bucket whose loads are all NULL yields NULL in the last column.
constexpr std::string_view kQuery =
    "SELECT (ts/?)*? AS bucket, AVG(cpu), AVG(mem), AVG(disk), AVG(load1) FROM samples "
    "WHERE ts BETWEEN ? AND ? GROUP BY bucket ORDER BY bucket";
constexpr std::string_view kPruneSamples = "DELETE FROM samples WHERE ts < ?";
constexpr std::string_view kPruneAgg = "DELETE FROM agg_samples WHERE ts < ?";
constexpr std::string_view kInsertAgg = "INSERT OR REPLACE INTO agg_samples(ts,cpu,mem,net,procs) VALUES(?,?,?,?,?)";
// With no matching rows, AVG gives NULL and COUNT(*) gives 0, so one result row is still returned
// and the callback still runs.
constexpr std::string_view kAggStat =
    "SELECT AVG(cpu),AVG(mem),AVG(net),AVG(procs),COUNT(*) FROM agg_samples WHERE ts BETWEEN ? AND ?";
// strftime converts ts from Unix seconds to local time and takes the two-digit hour. The CAST
// makes "07" compare equal to a bound integer 7. The third parameter is the hour of the day.
constexpr std::string_view kAggStatHour =
    "SELECT AVG(cpu),AVG(mem),AVG(net),AVG(procs),COUNT(*) FROM agg_samples WHERE ts BETWEEN ? AND ?"
    " AND CAST(strftime('%H', ts, 'unixepoch', 'localtime') AS INTEGER) = ?";
// An empty table produces no row, which LatestAgg turns into an empty optional.
constexpr std::string_view kLatestAgg = "SELECT ts,cpu,mem,net,procs FROM agg_samples ORDER BY ts DESC LIMIT 1";
// The tags column holds the JSON text made by encodeTags. updated_at comes from the store's clock,
// not from the caller.
constexpr std::string_view kSetTags =
    "INSERT OR REPLACE INTO connection_tags(remote_host,tags,updated_at) VALUES(?,?,?)";
constexpr std::string_view kDeleteTags = "DELETE FROM connection_tags WHERE remote_host=?";
constexpr std::string_view kGetTags = "SELECT tags FROM connection_tags WHERE remote_host=?";
constexpr std::string_view kGetAllTags = "SELECT remote_host, tags FROM connection_tags";
constexpr std::string_view kSetBlocked = "INSERT OR REPLACE INTO blocked_exes(exe_path,applied_at) VALUES(?,?)";
constexpr std::string_view kClearBlocked = "DELETE FROM blocked_exes WHERE exe_path=?";
constexpr std::string_view kGetBlocked = "SELECT exe_path FROM blocked_exes";
// Has no WHERE clause, so it empties the whole table; SetRules runs it inside its transaction
// before inserting the new set.
constexpr std::string_view kDeleteRules = "DELETE FROM categorization_rules";
// A plain INSERT, because the table has no key: each call adds a row, even a duplicate.
constexpr std::string_view kInsertRule =
    "INSERT INTO categorization_rules(match_type,match_value,tags) VALUES(?,?,?)";
constexpr std::string_view kGetRules = "SELECT match_type, match_value, tags FROM categorization_rules";
// Replaces the whole row for a watch name. alert_emitted_at is bound as NULL when the snapshot has
// never alerted.
constexpr std::string_view kUpsertSnapshot =
    "INSERT OR REPLACE INTO health_watch_snapshots"
    "(watch_name,kind,status,actual_state,error_message,last_checked,alert_emitted_at) VALUES(?,?,?,?,?,?,?)";
constexpr std::string_view kGetSnapshot =
    "SELECT watch_name,kind,status,actual_state,error_message,last_checked,alert_emitted_at "
    "FROM health_watch_snapshots WHERE watch_name=?";
// Ordered by name, so GetHealthSnapshots returns a stable order.
constexpr std::string_view kGetSnapshots =
    "SELECT watch_name,kind,status,actual_state,error_message,last_checked,alert_emitted_at "
    "FROM health_watch_snapshots ORDER BY watch_name";

// What a damaged file's replacement gets back, table by table: everything
// that can still be read, most valuable first (the samples may be lost).
struct SalvagedTable {
  // Label used in the salvage summary text.
  std::string_view what;
  // Reads every row of the table from the damaged file; its column order must match the
  // placeholders of the paired insert.
  std::string_view select;
  // INSERT OR IGNORE on keyed tables, so a row already present in the fresh file is kept and a
  // duplicate from the damaged one is skipped. Rules use a plain INSERT because that table has no
  // key.
  std::string_view insert;
};
// salvage walks this array in order, making one copyFrom call per entry.
constexpr SalvagedTable kSalvaged[] = {
    {"blocked executables", "SELECT exe_path,applied_at FROM blocked_exes",
     "INSERT OR IGNORE INTO blocked_exes(exe_path,applied_at) VALUES(?,?)"},
    {"connection tags", "SELECT remote_host,tags,updated_at FROM connection_tags",
     "INSERT OR IGNORE INTO connection_tags(remote_host,tags,updated_at) VALUES(?,?,?)"},
    {"rules", "SELECT match_type,match_value,tags FROM categorization_rules",
     "INSERT INTO categorization_rules(match_type,match_value,tags) VALUES(?,?,?)"},
    {"health snapshots",
     "SELECT watch_name,kind,status,actual_state,error_message,last_checked,alert_emitted_at "
     "FROM health_watch_snapshots",
     "INSERT OR IGNORE INTO health_watch_snapshots"
     "(watch_name,kind,status,actual_state,error_message,last_checked,alert_emitted_at) VALUES(?,?,?,?,?,?,?)"},
    {"aggregate samples", "SELECT ts,cpu,mem,net,procs FROM agg_samples",
     "INSERT OR IGNORE INTO agg_samples(ts,cpu,mem,net,procs) VALUES(?,?,?,?,?)"},
    {"samples", "SELECT ts,cpu,mem,disk,load1 FROM samples",
     "INSERT OR IGNORE INTO samples(ts,cpu,mem,disk,load1) VALUES(?,?,?,?,?)"},
};

// Passed to the sqlite layer as the Mending salvage hook. It copies each table in kSalvaged order
// from the damaged connection into the fresh one, adds every count to rows and builds a
// comma-separated summary such as "3 blocked executables, 0 connection tags, …". A table that
// copies nothing still appears, with 0.
sqlite::Salvaged salvage(Connection& damaged, Connection& fresh) {
  sqlite::Salvaged out;
  for (const auto& table : kSalvaged) {
    const std::int64_t copied = fresh.copyFrom(damaged, table.select, table.insert);
    out.rows += copied;
    // The separator is added only once summary has text, so the first entry has no leading comma.
    out.summary += fmt::format("{}{} {}", out.summary.empty() ? "" : ", ", copied, table.what);
  }
  return out;
}

// Turns a stored ts column back into a time point for formatRFC3339.
SysTime fromUnix(std::int64_t seconds) { return SysTime(std::chrono::seconds(seconds)); }

// ⌊value × scale + 0.5⌋ ÷ scale, truncating toward zero.
double roundTo(double value, double scale) { return std::trunc(value * scale + 0.5) / scale; }

// Stores a tag list as compact JSON array text, the form decodeTags reads back.
std::string encodeTags(const std::vector<std::string>& tags) { return json::compact(json::list(tags)); }

// The stored JSON array of strings, or none when it is anything else.
std::optional<std::vector<std::string>> decodeTags(std::string_view text) {
  // A parse failure or a non-array value gives none. Each caller decides whether that means an
  // empty list or a skipped row.
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> tags;
  tags.reserve(parsed->size());
  for (const auto& element : *parsed) {
    // One non-string element rejects the whole list rather than only that element. For example,
    // ["a",1] gives none.
    if (!element.is_string()) {
      return std::nullopt;
    }
    tags.push_back(element.get<std::string>());
  }
  return tags;
}

// Maps one row of kGetSnapshot or kGetSnapshots and relies on their shared column order. A NULL
// alert_emitted_at reads as 0, matching UpsertHealthSnapshot, which stores 0 as NULL.
HealthSnapshot readSnapshot(const sqlite::Statement& row) {
  return HealthSnapshot{
      .WatchName = row.text(0),
      .Kind = row.text(1),
      .Status = row.text(2),
      .ActualState = row.text(3),
      .ErrorMessage = row.text(4),
      .LastChecked = row.integer(5),
      .AlertEmittedAt = row.isNull(6) ? 0 : row.integer(6),
  };
}

}  // namespace

// SetBlocked and ClearBlocked both lower paths through this one function, so stored keys and
// deletes use the same form.
std::string lowerPath(std::string_view path) { return lowerUnicode(path); }

// loadAvg1 is written only when the sample carries a load, so otherwise the key is absent rather
// than null.
json::Record EncodeHistorySample(const HistorySample& sample) {
  json::Record out;
  out["ts"] = sample.TS;
  out["cpuPercent"] = sample.CPUPercent;
  out["memPercent"] = sample.MemPercent;
  out["diskPercent"] = sample.DiskPercent;
  if (sample.LoadAvg1) {
    out["loadAvg1"] = *sample.LoadAvg1;
  }
  return out;
}

// ---- Lifecycle ----------------------------------------------------------------

Store::Store(std::unique_ptr<sqlite::Database> db, const Clock& clock) : db_(std::move(db)), clock_(&clock) {}
// Defined here, where sqlite::Database is a complete type, because unique_ptr needs the complete
// type to destroy or move-assign db_.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

// The parent folder is made first so that SQLite can create the file. OpenMending then receives
// the schema, the salvage hook and the clock, with no extras and no mended callback. An error from
// either step is passed through unchanged.
Result<Store> Store::Open(const std::filesystem::path& path, const Clock& clock) {
  if (auto made = makeDirs(path.parent_path(), 0755); !made) {
    return std::unexpected(made.error());
  }
  auto db = sqlite::Database::OpenMending(
      path, sqlite::Mending{.schema = std::string(kSchema), .extras = {}, .salvage = salvage, .mended = nullptr, .clock = &clock});
  if (!db) {
    return std::unexpected(db.error());
  }
  return Store(std::move(*db), clock);
}

// A moved-from store has a null db_, and closing it succeeds without doing anything.
Result<void> Store::Close() { return db_ ? db_->Close() : Result<void>{}; }

// Falls back to the store clock's current time when the text does not parse as RFC 3339.
std::int64_t Store::sampleSeconds(std::string_view ts) const {
  auto parsed = parseRFC3339(ts);
  return unixSeconds(parsed ? *parsed : clock_->now());
}

// ---- Local samples --------------------------------------------------------------

Result<void> Store::Insert(std::string_view ts, double cpu, double mem, double disk, std::optional<double> load1) {
  const std::int64_t seconds = sampleSeconds(ts);
  return db_->with([&](Connection& c) { return c.run(kInsertSample, seconds, cpu, mem, disk, load1); });
}

Result<std::vector<HistorySample>> Store::Query(SysTime from, SysTime to, std::int64_t step) {
  // Guards the division in kQuery: SQLite returns NULL for division by zero, which would make
  // every bucket NULL.
  if (step <= 0) {
    step = 60;
  }
  return db_->with([&](Connection& c) -> Result<std::vector<HistorySample>> {
    std::vector<HistorySample> out;
    // step is bound twice, once for the division and once for the multiplication.
    auto done = c.each(kQuery, sqlite::params(step, step, unixSeconds(from), unixSeconds(to)),
                       [&](const sqlite::Statement& row) {
                         // Column 0 is the bucket start in seconds. The averages are rounded here
                         // to one decimal, not in SQL.
                         HistorySample sample{
                             .TS = formatRFC3339(fromUnix(row.integer(0))),
                             .CPUPercent = roundTo(row.real(1), 10),
                             .MemPercent = roundTo(row.real(2), 10),
                             .DiskPercent = roundTo(row.real(3), 10),
                             .LoadAvg1 = std::nullopt,
                         };
                         // A NULL average, meaning no load reading in the bucket, leaves LoadAvg1
                         // empty. Otherwise the load is rounded to two decimals.
                         if (auto load = row.optionalReal(4)) {
                           sample.LoadAvg1 = roundTo(*load, 100);
                         }
                         out.push_back(std::move(sample));
                       });
    // A failure part-way discards the rows already collected and returns only the error.
    if (!done) {
      return std::unexpected(done.error());
    }
    return out;
  });
}

// The two deletes are separate statements with no shared transaction. If the second fails, the
// samples are already pruned and the aggregates are not.
Result<void> Store::Prune(SysTime cutoff) {
  const std::int64_t seconds = unixSeconds(cutoff);
  return db_->with([&](Connection& c) -> Result<void> {
    if (auto done = c.run(kPruneSamples, seconds); !done) {
      return done;
    }
    return c.run(kPruneAgg, seconds);
  });
}

// ---- Aggregate samples ------------------------------------------------------------

Result<void> Store::InsertAgg(std::string_view ts, double cpu, double mem, double net, std::int64_t procs) {
  const std::int64_t seconds = sampleSeconds(ts);
  return db_->with([&](Connection& c) { return c.run(kInsertAgg, seconds, cpu, mem, net, procs); });
}

// A negative hour selects the unfiltered query; 0 or more adds the local-hour filter. read builds
// a row callback bound to the local stats, which the single aggregate row fills once.
Result<AggStats> Store::AggStat(SysTime from, SysTime to, int hour) {
  // AVG of no rows is NULL, read as 0.
  const auto read = [](AggStats& stats) {
    return [&stats](const sqlite::Statement& row) {
      stats = AggStats{
          .CPU = row.real(0),
          .Mem = row.real(1),
          .Net = row.real(2),
          .Procs = row.real(3),
          .Count = row.integer(4),
      };
    };
  };
  return db_->with([&](Connection& c) -> Result<AggStats> {
    AggStats stats;
    auto done = hour >= 0 ? c.each(kAggStatHour, sqlite::params(unixSeconds(from), unixSeconds(to), hour), read(stats))
                          : c.each(kAggStat, sqlite::params(unixSeconds(from), unixSeconds(to)), read(stats));
    if (!done) {
      return std::unexpected(done.error());
    }
    return stats;
  });
}

// kLatestAgg has LIMIT 1, so the callback runs at most once; when no row comes back, latest stays
// empty.
Result<std::optional<AggSample>> Store::LatestAgg() {
  return db_->with([&](Connection& c) -> Result<std::optional<AggSample>> {
    std::optional<AggSample> latest;
    auto done = c.each(kLatestAgg, [&](const sqlite::Statement& row) {
      latest = AggSample{
          .TS = formatRFC3339(fromUnix(row.integer(0))),
          .CPU = row.real(1),
          .Mem = row.real(2),
          .Net = row.real(3),
          .Procs = row.integer(4),
      };
    });
    if (!done) {
      return std::unexpected(done.error());
    }
    return latest;
  });
}

// ---- Connection tags ------------------------------------------------------------------

Result<void> Store::SetTags(std::string_view remoteHost, const std::vector<std::string>& tags) {
  // An empty list deletes the row rather than storing "[]", so a host with no tags has no row at
  // all.
  if (tags.empty()) {
    return DeleteTags(remoteHost);
  }
  const std::string encoded = encodeTags(tags);
  // updated_at is the store clock's time at the write, not a time supplied by the caller.
  const std::int64_t now = unixSeconds(clock_->now());
  return db_->with([&](Connection& c) { return c.run(kSetTags, remoteHost, encoded, now); });
}

Result<void> Store::DeleteTags(std::string_view remoteHost) {
  return db_->with([&](Connection& c) { return c.run(kDeleteTags, remoteHost); });
}

// kGetTags matches the primary key, so at most one row comes back. A missing row and undecodable
// text both give an empty list, and callers cannot tell them apart.
Result<std::vector<std::string>> Store::GetTags(std::string_view remoteHost) {
  return db_->with([&](Connection& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> tags;
    auto done = c.each(kGetTags, sqlite::params(remoteHost), [&](const sqlite::Statement& row) {
      tags = decodeTags(row.text(0)).value_or(std::vector<std::string>{});
    });
    if (!done) {
      return std::unexpected(done.error());
    }
    return tags;
  });
}

Result<std::map<std::string, std::vector<std::string>>> Store::GetAllTags() {
  return db_->with([&](Connection& c) -> Result<std::map<std::string, std::vector<std::string>>> {
    std::map<std::string, std::vector<std::string>> out;
    auto done = c.each(kGetAllTags, [&](const sqlite::Statement& row) {
      // A row whose JSON fails decodeTags is skipped, not returned as an empty list.
      if (auto tags = decodeTags(row.text(1))) {
        out[row.text(0)] = std::move(*tags);
      }
    });
    if (!done) {
      return std::unexpected(done.error());
    }
    return out;
  });
}

// ---- Blocked executables ------------------------------------------------------------------

Result<void> Store::SetBlocked(std::string_view exePath) {
  // An empty path returns success without touching the database.
  if (exePath.empty()) {
    return {};
  }
  const std::string lowered = lowerPath(exePath);
  const std::int64_t now = unixSeconds(clock_->now());
  return db_->with([&](Connection& c) { return c.run(kSetBlocked, lowered, now); });
}

Result<void> Store::ClearBlocked(std::string_view exePath) {
  // Lowered the same way as in SetBlocked, so the delete matches the stored key.
  const std::string lowered = lowerPath(exePath);
  return db_->with([&](Connection& c) { return c.run(kClearBlocked, lowered); });
}

// A query error is handed to ignore with a description, and whatever rows were collected before it
// are returned.
std::set<std::string> Store::GetBlocked() {
  return db_->with([&](Connection& c) {
    std::set<std::string> out;
    ignore(c.each(kGetBlocked, [&](const sqlite::Statement& row) { out.insert(row.text(0)); }),
           "read the blocked executables");
    return out;
  });
}

// ---- Categorisation rules ------------------------------------------------------------------

Result<void> Store::SetRules(const std::vector<Rule>& rules) {
  return db_->with([&](Connection& c) -> Result<void> {
    // The transaction covers the delete and every insert. Any early return below skips commit().
    auto tx = c.begin();
    if (!tx) {
      return std::unexpected(tx.error());
    }
    // The table has no key, so the old rows must be deleted first or the rules would accumulate
    // across calls.
    if (auto cleared = c.run(kDeleteRules); !cleared) {
      return cleared;
    }
    for (const Rule& rule : rules) {
      if (auto inserted = c.run(kInsertRule, rule.MatchType, rule.MatchValue, encodeTags(rule.Tags));
          !inserted) {
        return inserted;
      }
    }
    return tx->commit();
  });
}

// There is no ORDER BY, so rows come back in the table's scan order. Tags that fail to decode
// become an empty list rather than dropping the rule, and query errors are ignored, returning
// whatever was read.
std::vector<Rule> Store::GetRules() {
  return db_->with([&](Connection& c) {
    std::vector<Rule> out;
    ignore(c.each(kGetRules,
                  [&](const sqlite::Statement& row) {
                    out.push_back(Rule{
                        .MatchType = row.text(0),
                        .MatchValue = row.text(1),
                        .Tags = decodeTags(row.text(2)).value_or(std::vector<std::string>{}),
                    });
                  }),
           "read the categorisation rules");
    return out;
  });
}

// ---- Health-watch snapshots ------------------------------------------------------------------

Result<void> Store::UpsertHealthSnapshot(const HealthSnapshot& s) {
  // "Never alerted" is stored as NULL.
  std::optional<std::int64_t> alertAt;
  // Zero and negative values both mean never and are stored as NULL. readSnapshot turns NULL back
  // into 0, so a negative value reads back as 0.
  if (s.AlertEmittedAt > 0) {
    alertAt.emplace(s.AlertEmittedAt);
  }
  return db_->with([&](Connection& c) {
    return c.run(kUpsertSnapshot, s.WatchName, s.Kind, s.Status, s.ActualState, s.ErrorMessage, s.LastChecked,
                   alertAt);
  });
}

// A failed query and an unknown name both return none. The name is the primary key, so at most one
// row fills found.
std::optional<HealthSnapshot> Store::GetHealthSnapshot(std::string_view watchName) {
  return db_->with([&](Connection& c) -> std::optional<HealthSnapshot> {
    std::optional<HealthSnapshot> found;
    if (!c.each(kGetSnapshot, sqlite::params(watchName),
                [&](const sqlite::Statement& row) { found = readSnapshot(row); })) {
      return std::nullopt;
    }
    return found;
  });
}

// Errors are ignored, and the snapshots read so far are returned in watch-name order.
std::vector<HealthSnapshot> Store::GetHealthSnapshots() {
  return db_->with([&](Connection& c) {
    std::vector<HealthSnapshot> out;
    ignore(c.each(kGetSnapshots, [&](const sqlite::Statement& row) { out.push_back(readSnapshot(row)); }),
           "read the health-watch snapshots");
    return out;
  });
}

}  // namespace bw::store
