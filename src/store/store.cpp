#include "store/store.h"


#include <chrono>
#include <cmath>

#include "core/files.h"
#include "core/text.h"
#include "store/sqlite.h"

namespace bw::store {

namespace {

using sqlite::Connection;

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

constexpr std::string_view kInsertSample = "INSERT OR REPLACE INTO samples(ts,cpu,mem,disk,load1) VALUES(?,?,?,?,?)";
constexpr std::string_view kQuery =
    "SELECT (ts/?)*? AS bucket, AVG(cpu), AVG(mem), AVG(disk), AVG(load1) FROM samples "
    "WHERE ts BETWEEN ? AND ? GROUP BY bucket ORDER BY bucket";
constexpr std::string_view kPruneSamples = "DELETE FROM samples WHERE ts < ?";
constexpr std::string_view kPruneAgg = "DELETE FROM agg_samples WHERE ts < ?";
constexpr std::string_view kInsertAgg = "INSERT OR REPLACE INTO agg_samples(ts,cpu,mem,net,procs) VALUES(?,?,?,?,?)";
constexpr std::string_view kAggStat =
    "SELECT AVG(cpu),AVG(mem),AVG(net),AVG(procs),COUNT(*) FROM agg_samples WHERE ts BETWEEN ? AND ?";
constexpr std::string_view kAggStatHour =
    "SELECT AVG(cpu),AVG(mem),AVG(net),AVG(procs),COUNT(*) FROM agg_samples WHERE ts BETWEEN ? AND ?"
    " AND CAST(strftime('%H', ts, 'unixepoch', 'localtime') AS INTEGER) = ?";
constexpr std::string_view kLatestAgg = "SELECT ts,cpu,mem,net,procs FROM agg_samples ORDER BY ts DESC LIMIT 1";
constexpr std::string_view kSetTags =
    "INSERT OR REPLACE INTO connection_tags(remote_host,tags,updated_at) VALUES(?,?,?)";
constexpr std::string_view kDeleteTags = "DELETE FROM connection_tags WHERE remote_host=?";
constexpr std::string_view kGetTags = "SELECT tags FROM connection_tags WHERE remote_host=?";
constexpr std::string_view kGetAllTags = "SELECT remote_host, tags FROM connection_tags";
constexpr std::string_view kSetBlocked = "INSERT OR REPLACE INTO blocked_exes(exe_path,applied_at) VALUES(?,?)";
constexpr std::string_view kClearBlocked = "DELETE FROM blocked_exes WHERE exe_path=?";
constexpr std::string_view kGetBlocked = "SELECT exe_path FROM blocked_exes";
constexpr std::string_view kDeleteRules = "DELETE FROM categorization_rules";
constexpr std::string_view kInsertRule =
    "INSERT INTO categorization_rules(match_type,match_value,tags) VALUES(?,?,?)";
constexpr std::string_view kGetRules = "SELECT match_type, match_value, tags FROM categorization_rules";
constexpr std::string_view kUpsertSnapshot =
    "INSERT OR REPLACE INTO health_watch_snapshots"
    "(watch_name,kind,status,actual_state,error_message,last_checked,alert_emitted_at) VALUES(?,?,?,?,?,?,?)";
constexpr std::string_view kGetSnapshot =
    "SELECT watch_name,kind,status,actual_state,error_message,last_checked,alert_emitted_at "
    "FROM health_watch_snapshots WHERE watch_name=?";
constexpr std::string_view kGetSnapshots =
    "SELECT watch_name,kind,status,actual_state,error_message,last_checked,alert_emitted_at "
    "FROM health_watch_snapshots ORDER BY watch_name";

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::int64_t nowUnix() { return unixSeconds(std::chrono::system_clock::now()); }

SysTime fromUnix(std::int64_t seconds) { return SysTime(std::chrono::seconds(seconds)); }

// The sample time of a caller's text; text that does not parse means now.
std::int64_t sampleSeconds(std::string_view ts) {
  auto parsed = parseRFC3339(ts);
  return parsed ? unixSeconds(*parsed) : nowUnix();
}

// ⌊value × scale + 0.5⌋ ÷ scale, truncating toward zero.
double roundTo(double value, double scale) { return std::trunc(value * scale + 0.5) / scale; }

std::string encodeTags(const std::vector<std::string>& tags) { return json::compact(json::list(tags)); }

// The stored JSON array of strings, or none when it is anything else.
std::optional<std::vector<std::string>> decodeTags(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> tags;
  tags.reserve(parsed->size());
  for (const auto& element : *parsed) {
    if (!element.is_string()) {
      return std::nullopt;
    }
    tags.push_back(element.get<std::string>());
  }
  return tags;
}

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

template <class... Values>
Result<void> execute(Connection& db, std::string_view sql, const Values&... values) {
  auto stmt = db.prepare(sql);
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  return stmt->bind(values...).run();
}

}  // namespace

std::string lowerPath(std::string_view path) { return lowerUnicode(path); }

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

Store::Store(std::unique_ptr<sqlite::Database> db) : db_(std::move(db)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Result<Store> Store::Open(const std::filesystem::path& path) {
  if (auto made = makeDirs(path.parent_path(), 0755); !made) {
    return std::unexpected(made.error());
  }
  auto db = sqlite::Database::Open(path);
  if (!db) {
    return std::unexpected(db.error());
  }
  if (auto created = (*db)->with([](Connection& c) { return c.exec(kSchema); }); !created) {
    return std::unexpected(created.error());
  }
  return Store(std::move(*db));
}

Result<void> Store::Close() { return db_ ? db_->Close() : Result<void>{}; }

// ---- Local samples --------------------------------------------------------------

Result<void> Store::Insert(std::string_view ts, double cpu, double mem, double disk, std::optional<double> load1) {
  const std::int64_t seconds = sampleSeconds(ts);
  return db_->with([&](Connection& c) { return execute(c, kInsertSample, seconds, cpu, mem, disk, load1); });
}

Result<std::vector<HistorySample>> Store::Query(SysTime from, SysTime to, std::int64_t step) {
  if (step <= 0) {
    step = 60;
  }
  return db_->with([&](Connection& c) -> Result<std::vector<HistorySample>> {
    auto stmt = c.prepare(kQuery);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    stmt->bind(step, step, unixSeconds(from), unixSeconds(to));
    std::vector<HistorySample> out;
    while (true) {
      auto row = stmt->step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return out;
      }
      HistorySample sample{
          .TS = formatRFC3339(fromUnix(stmt->integer(0))),
          .CPUPercent = roundTo(stmt->real(1), 10),
          .MemPercent = roundTo(stmt->real(2), 10),
          .DiskPercent = roundTo(stmt->real(3), 10),
          .LoadAvg1 = std::nullopt,
      };
      if (auto load = stmt->optionalReal(4)) {
        sample.LoadAvg1 = roundTo(*load, 100);
      }
      out.push_back(std::move(sample));
    }
  });
}

Result<void> Store::Prune(SysTime cutoff) {
  const std::int64_t seconds = unixSeconds(cutoff);
  return db_->with([&](Connection& c) -> Result<void> {
    if (auto done = execute(c, kPruneSamples, seconds); !done) {
      return done;
    }
    return execute(c, kPruneAgg, seconds);
  });
}

// ---- Aggregate samples ------------------------------------------------------------

Result<void> Store::InsertAgg(std::string_view ts, double cpu, double mem, double net, std::int64_t procs) {
  const std::int64_t seconds = sampleSeconds(ts);
  return db_->with([&](Connection& c) { return execute(c, kInsertAgg, seconds, cpu, mem, net, procs); });
}

Result<AggStats> Store::AggStat(SysTime from, SysTime to, int hour) {
  return db_->with([&](Connection& c) -> Result<AggStats> {
    auto stmt = c.prepare(hour >= 0 ? kAggStatHour : kAggStat);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    if (hour >= 0) {
      stmt->bind(unixSeconds(from), unixSeconds(to), hour);
    } else {
      stmt->bind(unixSeconds(from), unixSeconds(to));
    }
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return AggStats{};
    }
    // AVG of no rows is NULL, read as 0.
    return AggStats{
        .CPU = stmt->real(0),
        .Mem = stmt->real(1),
        .Net = stmt->real(2),
        .Procs = stmt->real(3),
        .Count = stmt->integer(4),
    };
  });
}

Result<std::optional<AggSample>> Store::LatestAgg() {
  return db_->with([&](Connection& c) -> Result<std::optional<AggSample>> {
    auto stmt = c.prepare(kLatestAgg);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return std::nullopt;
    }
    return AggSample{
        .TS = formatRFC3339(fromUnix(stmt->integer(0))),
        .CPU = stmt->real(1),
        .Mem = stmt->real(2),
        .Net = stmt->real(3),
        .Procs = stmt->integer(4),
    };
  });
}

// ---- Connection tags ------------------------------------------------------------------

Result<void> Store::SetTags(std::string_view remoteHost, const std::vector<std::string>& tags) {
  if (tags.empty()) {
    return DeleteTags(remoteHost);
  }
  const std::string encoded = encodeTags(tags);
  const std::int64_t now = nowUnix();
  return db_->with([&](Connection& c) { return execute(c, kSetTags, remoteHost, encoded, now); });
}

Result<void> Store::DeleteTags(std::string_view remoteHost) {
  return db_->with([&](Connection& c) { return execute(c, kDeleteTags, remoteHost); });
}

Result<std::vector<std::string>> Store::GetTags(std::string_view remoteHost) {
  return db_->with([&](Connection& c) -> Result<std::vector<std::string>> {
    auto stmt = c.prepare(kGetTags);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    auto row = stmt->bind(remoteHost).step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return std::vector<std::string>{};
    }
    return decodeTags(stmt->text(0)).value_or(std::vector<std::string>{});
  });
}

Result<std::map<std::string, std::vector<std::string>>> Store::GetAllTags() {
  return db_->with([&](Connection& c) -> Result<std::map<std::string, std::vector<std::string>>> {
    auto stmt = c.prepare(kGetAllTags);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    std::map<std::string, std::vector<std::string>> out;
    while (true) {
      auto row = stmt->step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return out;
      }
      if (auto tags = decodeTags(stmt->text(1))) {
        out[stmt->text(0)] = std::move(*tags);
      }
    }
  });
}

// ---- Blocked executables ------------------------------------------------------------------

Result<void> Store::SetBlocked(std::string_view exePath) {
  if (exePath.empty()) {
    return {};
  }
  const std::string lowered = lowerPath(exePath);
  const std::int64_t now = nowUnix();
  return db_->with([&](Connection& c) { return execute(c, kSetBlocked, lowered, now); });
}

Result<void> Store::ClearBlocked(std::string_view exePath) {
  const std::string lowered = lowerPath(exePath);
  return db_->with([&](Connection& c) { return execute(c, kClearBlocked, lowered); });
}

std::set<std::string> Store::GetBlocked() {
  return db_->with([&](Connection& c) {
    std::set<std::string> out;
    auto stmt = c.prepare(kGetBlocked);
    if (!stmt) {
      return out;
    }
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      out.insert(stmt->text(0));
    }
    return out;
  });
}

// ---- Categorisation rules ------------------------------------------------------------------

Result<void> Store::SetRules(const std::vector<Rule>& rules) {
  return db_->with([&](Connection& c) -> Result<void> {
    auto tx = c.begin();
    if (!tx) {
      return std::unexpected(tx.error());
    }
    if (auto cleared = execute(c, kDeleteRules); !cleared) {
      return cleared;
    }
    for (const Rule& rule : rules) {
      if (auto inserted = execute(c, kInsertRule, rule.MatchType, rule.MatchValue, encodeTags(rule.Tags));
          !inserted) {
        return inserted;
      }
    }
    return tx->commit();
  });
}

std::vector<Rule> Store::GetRules() {
  return db_->with([&](Connection& c) {
    std::vector<Rule> out;
    auto stmt = c.prepare(kGetRules);
    if (!stmt) {
      return out;
    }
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      out.push_back(Rule{
          .MatchType = stmt->text(0),
          .MatchValue = stmt->text(1),
          .Tags = decodeTags(stmt->text(2)).value_or(std::vector<std::string>{}),
      });
    }
    return out;
  });
}

// ---- Health-watch snapshots ------------------------------------------------------------------

Result<void> Store::UpsertHealthSnapshot(const HealthSnapshot& s) {
  // "Never alerted" is stored as NULL.
  std::optional<std::int64_t> alertAt;
  if (s.AlertEmittedAt > 0) {
    alertAt.emplace(s.AlertEmittedAt);
  }
  return db_->with([&](Connection& c) {
    return execute(c, kUpsertSnapshot, s.WatchName, s.Kind, s.Status, s.ActualState, s.ErrorMessage, s.LastChecked,
                   alertAt);
  });
}

std::optional<HealthSnapshot> Store::GetHealthSnapshot(std::string_view watchName) {
  return db_->with([&](Connection& c) -> std::optional<HealthSnapshot> {
    auto stmt = c.prepare(kGetSnapshot);
    if (!stmt) {
      return std::nullopt;
    }
    auto row = stmt->bind(watchName).step();
    if (!row || !*row) {
      return std::nullopt;
    }
    return readSnapshot(*stmt);
  });
}

std::vector<HealthSnapshot> Store::GetHealthSnapshots() {
  return db_->with([&](Connection& c) {
    std::vector<HealthSnapshot> out;
    auto stmt = c.prepare(kGetSnapshots);
    if (!stmt) {
      return out;
    }
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      out.push_back(readSnapshot(*stmt));
    }
    return out;
  });
}

}  // namespace bw::store
