// The durable stores against the sqlite3 command-line shell running the same
// statements in one batch on the same kind of database.
//
// Agent rows report "median_us", the median time of one call. Shell rows
// report "per_stmt_us": the batch time, less the time of a batch holding
// only the connection settings, divided by the number of statements.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "forward/forward.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace {

using bw::SysTime;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1767355200;  // 2026-01-02T12:00:00Z
constexpr int kDay = 86400;
constexpr int kFourteenDays = 14 * 1440;  // one-minute samples
constexpr int kInsertCalls = 20000;
constexpr int kEnqueueCalls = 1000;
constexpr int kOutboxCapacity = 5000;
constexpr int kReadRepeats = 50;

constexpr std::string_view kSettings = "PRAGMA busy_timeout=5000;\nPRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n";

SysTime at(std::int64_t unixSeconds) { return SysTime(std::chrono::seconds(unixSeconds)); }

// A scratch folder for one benchmark, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "bw-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

double medianMicros(std::vector<double> samples) {
  if (samples.empty()) {
    return 0;
  }
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

// Times each call of `call` and reports the median.
template <class Call>
void timeCalls(benchmark::State& state, Call&& call) {
  std::vector<double> micros;
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    call(i++);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  state.counters["median_us"] = medianMicros(std::move(micros));
}

// Runs `sqlite3 db < script` and returns its wall time in seconds.
double runShell(const fs::path& db, const fs::path& script) {
  const std::string command = fmt::format("sqlite3 '{}' < '{}' > /dev/null", db.string(), script.string());
  const auto begin = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return status == 0 ? seconds : -1;
}

// Times a batch of `count` statements through the shell, less the cost of
// starting it with the connection settings.
void timeShell(benchmark::State& state, const fs::path& db, const std::string& statements, int count) {
  const fs::path script = db.string() + ".sql";
  const fs::path empty = db.string() + ".empty.sql";
  std::ofstream(empty) << kSettings;
  std::ofstream(script) << kSettings << statements;
  std::vector<double> perStatement;
  for (auto _ : state) {
    const double baseline = runShell(db, empty);
    const double total = runShell(db, script);
    if (baseline < 0 || total < 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    perStatement.push_back((total - baseline) / count * 1e6);
    state.SetIterationTime(total);
  }
  state.counters["per_stmt_us"] = medianMicros(std::move(perStatement));
}

// A history database holding 14 days of one-minute samples and aggregates.
void fillHistory(const fs::path& path) {
  auto store = bw::store::Store::Open(path);
  if (!store) {
    return;
  }
  (void)store->Close();
  auto db = bw::sqlite::Database::Open(path);
  if (!db) {
    return;
  }
  (*db)->with([](bw::sqlite::Connection& c) {
    auto tx = c.begin();
    for (int i = 0; i < kFourteenDays; ++i) {
      const std::int64_t t = kStart + i * 60;
      const double v = (i % 1000) / 10.0;
      if (auto s = c.prepare("INSERT INTO samples VALUES(?,?,?,?,?)")) {
        (void)s->bind(t, v, 50.5, 70.25, 0.5 + v / 100).run();
      }
      if (auto s = c.prepare("INSERT INTO agg_samples VALUES(?,?,?,?,?)")) {
        (void)s->bind(t, v, 50.5, 125000.0 + i, 300 + i % 50).run();
      }
    }
    if (tx) {
      (void)tx->commit();
    }
  });
}

// ---- Insert and InsertAgg -------------------------------------------------------

void BM_Insert_Agent(benchmark::State& state) {
  Scratch dir;
  auto store = bw::store::Store::Open(dir / "history.db");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  timeCalls(state, [&](std::int64_t i) {
    if (!store->Insert(bw::formatRFC3339(at(kStart + i * 60)), 12.5, 40.25, 55.5, 0.75)) {
      state.SkipWithError("insert failed");
    }
  });
}

void BM_InsertAgg_Agent(benchmark::State& state) {
  Scratch dir;
  auto store = bw::store::Store::Open(dir / "history.db");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  timeCalls(state, [&](std::int64_t i) {
    if (!store->InsertAgg(bw::formatRFC3339(at(kStart + i * 60)), 12.5, 40.25, 125000.5, 312)) {
      state.SkipWithError("insert failed");
    }
  });
}

void insertShell(benchmark::State& state, const char* table, const char* columns, const char* values) {
  Scratch dir;
  const auto db = dir / "history.db";
  auto store = bw::store::Store::Open(db);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  (void)store->Close();
  std::string statements;
  for (int i = 0; i < kInsertCalls; ++i) {
    statements += fmt::format("INSERT OR REPLACE INTO {}({}) VALUES({},{});\n", table, columns, kStart + i * 60, values);
  }
  timeShell(state, db, statements, kInsertCalls);
}

void BM_Insert_Shell(benchmark::State& state) { insertShell(state, "samples", "ts,cpu,mem,disk,load1", "12.5,40.25,55.5,0.75"); }

void BM_InsertAgg_Shell(benchmark::State& state) {
  insertShell(state, "agg_samples", "ts,cpu,mem,net,procs", "12.5,40.25,125000.5,312");
}

// ---- Query and AggStat over 14 days ----------------------------------------------

const std::int64_t kLast = kStart + (kFourteenDays - 1) * 60;

void BM_Query14d_Agent(benchmark::State& state) {
  Scratch dir;
  fillHistory(dir / "history.db");
  auto store = bw::store::Store::Open(dir / "history.db");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  timeCalls(state, [&](std::int64_t) {
    auto rows = store->Query(at(kStart), at(kLast), 3600);
    if (!rows || rows->size() != 14 * 24) {
      state.SkipWithError("query failed");
    }
    benchmark::DoNotOptimize(rows);
  });
}

void BM_AggStat14dHour_Agent(benchmark::State& state) {
  Scratch dir;
  fillHistory(dir / "history.db");
  auto store = bw::store::Store::Open(dir / "history.db");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  timeCalls(state, [&](std::int64_t) {
    auto stat = store->AggStat(at(kLast - 14 * kDay), at(kLast), 3);
    if (!stat || stat->Count == 0) {
      state.SkipWithError("aggstat failed");
    }
    benchmark::DoNotOptimize(stat);
  });
}

void readShell(benchmark::State& state, const std::string& statement) {
  Scratch dir;
  fillHistory(dir / "history.db");
  std::string statements;
  for (int i = 0; i < kReadRepeats; ++i) {
    statements += statement + ";\n";
  }
  timeShell(state, dir / "history.db", statements, kReadRepeats);
}

void BM_Query14d_Shell(benchmark::State& state) {
  readShell(state, fmt::format("SELECT (ts/3600)*3600 AS bucket, AVG(cpu), AVG(mem), AVG(disk), AVG(load1) "
                               "FROM samples WHERE ts BETWEEN {} AND {} GROUP BY bucket ORDER BY bucket",
                               kStart, kLast));
}

void BM_AggStat14dHour_Shell(benchmark::State& state) {
  readShell(state, fmt::format("SELECT AVG(cpu),AVG(mem),AVG(net),AVG(procs),COUNT(*) FROM agg_samples "
                               "WHERE ts BETWEEN {} AND {} "
                               "AND CAST(strftime('%H', ts, 'unixepoch', 'localtime') AS INTEGER) = 3",
                               kLast - 14 * kDay, kLast));
}

// ---- Enqueue at a full outbox --------------------------------------------------------

// An outbox holding `kOutboxCapacity` low events, so every further event
// trims one.
void fillOutbox(const fs::path& path) {
  auto outbox = bw::forward::Outbox::Open(path, kOutboxCapacity);
  if (!outbox) {
    return;
  }
  (void)outbox->Close();
  auto db = bw::sqlite::Database::Open(path);
  if (!db) {
    return;
  }
  (*db)->with([](bw::sqlite::Connection& c) {
    auto tx = c.begin();
    for (int i = 0; i < kOutboxCapacity; ++i) {
      if (auto s = c.prepare("INSERT INTO outbox VALUES(?,'MASS_FILE_CHANGE','low',1,?,?,?,0,0)")) {
        (void)s->bind(fmt::format("fill-{:08}", i), bw::sqlite::Blob{R"({"count":1})"}, kStart, kStart + i).run();
      }
    }
    if (tx) {
      (void)tx->commit();
    }
  });
}

void BM_EnqueueFull_Agent(benchmark::State& state) {
  Scratch dir;
  fillOutbox(dir / "forward.db");
  auto outbox = bw::forward::Outbox::Open(dir / "forward.db", kOutboxCapacity);
  if (!outbox) {
    state.SkipWithError(outbox.error().message().c_str());
    return;
  }
  timeCalls(state, [&](std::int64_t i) {
    auto dropped = outbox->Enqueue(bw::forward::Event{fmt::format("event-{:08}", i), "MASS_FILE_CHANGE", "low",
                                                      R"({"count":250,"windowSec":60})", at(kStart)});
    if (!dropped || *dropped != 1) {
      state.SkipWithError("enqueue did not trim");
    }
  });
}

void BM_EnqueueFull_Shell(benchmark::State& state) {
  Scratch dir;
  fillOutbox(dir / "forward.db");
  std::string statements;
  for (int i = 0; i < kEnqueueCalls; ++i) {
    statements += fmt::format(
        "INSERT OR IGNORE INTO outbox(event_id,kind,severity,sev_rank,payload,occurred_at,enqueued_at,attempts,"
        "next_attempt_at) VALUES('event-{:08}','MASS_FILE_CHANGE','low',1,"
        "CAST('{{\"count\":250,\"windowSec\":60}}' AS BLOB),{},{},0,0);\n"
        "SELECT COUNT(*) FROM outbox;\n"
        "DELETE FROM outbox WHERE event_id IN (SELECT event_id FROM outbox WHERE sev_rank <= 1 "
        "ORDER BY enqueued_at ASC LIMIT 1);\n",
        i, kStart, kStart + kOutboxCapacity + i);
  }
  // One Enqueue is three statements; the figure is per Enqueue.
  timeShell(state, dir / "forward.db", statements, kEnqueueCalls);
}

BENCHMARK(BM_Insert_Agent)->Iterations(kInsertCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Insert_Shell)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertAgg_Agent)->Iterations(kInsertCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertAgg_Shell)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query14d_Agent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Query14d_Shell)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AggStat14dHour_Agent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AggStat14dHour_Shell)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnqueueFull_Agent)->Iterations(kEnqueueCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnqueueFull_Shell)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
