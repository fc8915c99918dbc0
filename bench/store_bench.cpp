// The durable stores against the sqlite3 command-line shell running the same
// statements in one batch on the same kind of database.
//
// Each benchmark alternates rounds of agent calls and shell batches and
// reports "agent_median_us" (the median time of one call),
// "shell_per_op_us" (the median over the rounds of a batch's time, less the
// time of a batch holding only the connection settings, divided by the
// number of operations) and their ratio.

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
// Counts samples, not seconds: 14 × 1440 = 20,160 one-minute rows, so the last timestamp is kStart
// + 20,159 × 60 (kLast below).
constexpr int kFourteenDays = 14 * 1440;  // one-minute samples
constexpr int kInsertCalls = 20000;
constexpr int kEnqueueCalls = 1000;
constexpr int kOutboxCapacity = 5000;
constexpr int kReadRepeats = 50;

// Prefixed to every shell script, including the baseline script that holds nothing else, so
// subtracting the baseline's time removes the cost of starting sqlite3, opening the database and
// applying these settings.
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

// Takes the samples by value so nth_element can reorder a copy; for an even count it returns the
// upper middle value (four samples give the third smallest), and an empty set gives 0, which ~Pair
// reads as "no ratio".
double median(std::vector<double> samples) {
  if (samples.empty()) {
    return 0;
  }
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

// Runs `sqlite3 db < script` and returns its wall time in seconds, or -1.
double runShell(const fs::path& db, const fs::path& script) {
  // Paths are single-quoted for the shell and all output is discarded; any nonzero status from
  // std::system turns into -1 for the caller.
  const std::string command = fmt::format("sqlite3 '{}' < '{}' > /dev/null", db.string(), script.string());
  const auto begin = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return status == 0 ? seconds : -1;
}

// The agent and the shell measured in alternating rounds, so that both see
// the same disk and machine load.
class Pair {
 public:
  // The counters are written by the destructor, so a Pair must live exactly as long as one pass of
  // the benchmark loop that collects its rounds.
  explicit Pair(benchmark::State& state) : state_(state) {}

  // Times `calls` agent calls `call(i)` one by one.
  template <class Call>
  void agent(std::int64_t first, int calls, Call&& call) {
    // Indices run from first to first + calls − 1, so successive rounds get disjoint ranges; round
    // 2 of an insert benchmark with 2,000 calls per round times i = 4,000..5,999.
    for (std::int64_t i = first; i < first + calls; ++i) {
      const auto begin = Clock::now();
      call(i);
      agentMicros_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
  }

  // Times one shell batch of `count` operations, less the cost of a batch
  // holding only the connection settings.
  void shell(const fs::path& db, const std::string& statements, int count) {
    const fs::path script = db.string() + ".sql";
    const fs::path empty = db.string() + ".empty.sql";
    std::ofstream(empty) << kSettings;
    std::ofstream(script) << kSettings << statements;
    // Worked example: a baseline of 0.10 s, a total of 0.90 s and 2,000 operations give (0.90 −
    // 0.10) / 2,000 × 1e6 = 400 µs per operation.
    const double baseline = runShell(db, empty);
    const double total = runShell(db, script);
    // A failed run leaves this round without a shell sample, so the median covers only the rounds
    // that succeeded.
    if (baseline < 0 || total < 0) {
      state_.SkipWithError("sqlite3 failed");
      return;
    }
    shellMicros_.push_back((total - baseline) / count * 1e6);
  }

  ~Pair() {
    const double agent = median(agentMicros_);
    const double shell = median(shellMicros_);
    state_.counters["agent_median_us"] = agent;
    state_.counters["shell_per_op_us"] = shell;
    state_.counters["agent_over_shell"] = shell > 0 ? agent / shell : 0;
  }

 private:
  benchmark::State& state_;
  std::vector<double> agentMicros_;
  std::vector<double> shellMicros_;
};

// A history database holding 14 days of one-minute samples and aggregates.
void fillHistory(const fs::path& path) {
  // Store::Open is used only to create the schema; the rows are then written through a raw
  // connection in one transaction, bypassing Store::Insert and its per-call cost.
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
      // v cycles through 0.0..99.9 every 1,000 rows, giving the averages varied inputs.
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

// An outbox holding `kOutboxCapacity` low events, so every further event
// trims one.
void fillOutbox(const fs::path& path) {
  // Rows get ids fill-00000000 upward, rank 1 and enqueued_at kStart + i, so fill-00000000 is the
  // oldest and the table sits exactly at the capacity passed to Open.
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
      // The values are positional and depend on the outbox table's column order.
      if (auto s = c.prepare("INSERT INTO outbox VALUES(?,'MASS_FILE_CHANGE','low',1,?,?,?,0,0)")) {
        (void)s->bind(fmt::format("fill-{:08}", i), bw::sqlite::Blob{R"({"count":1})"}, kStart, kStart + i).run();
      }
    }
    if (tx) {
      (void)tx->commit();
    }
  });
}

// ---- Insert and InsertAgg: 20,000 calls each ------------------------------------------

constexpr int kRounds = 10;

// `insert(store, i)` against INSERT OR REPLACE statements of `values(i)`.
template <class Insert, class Values>
void insertPair(benchmark::State& state, const char* table, const char* columns, Insert insert, Values values) {
  Scratch dir;
  auto store = bw::store::Store::Open(dir / "agent.db");
  auto shellSchema = bw::store::Store::Open(dir / "shell.db");
  if (!store || !shellSchema) {
    state.SkipWithError("open failed");
    return;
  }
  (void)shellSchema->Close();
  for (auto _ : state) {
    Pair pair(state);
    // 20,000 / 10 = 2,000 calls per round, and the shell batch for the same round gets the same
    // 2,000 timestamps.
    const int perRound = kInsertCalls / kRounds;
    for (int round = 0; round < kRounds; ++round) {
      const std::int64_t first = std::int64_t{round} * perRound;
      pair.agent(first, perRound, [&](std::int64_t i) {
        // Timestamps are one minute apart and distinct for each i, so every agent call adds a new
        // row; a failure only flags the error, and the remaining calls still run.
        if (!insert(*store, kStart + i * 60)) {
          state.SkipWithError("insert failed");
        }
      });
      std::string statements;
      for (std::int64_t i = first; i < first + perRound; ++i) {
        statements += fmt::format("INSERT OR REPLACE INTO {}({}) VALUES({},{});\n", table, columns, kStart + i * 60,
                                  values);
      }
      // shell.db got its schema from Store::Open and was closed beforehand, so the sqlite3 process
      // works on it alone while the agent writes agent.db.
      pair.shell(dir / "shell.db", statements, perRound);
    }
  }
}

void BM_Insert(benchmark::State& state) {
  insertPair(
      state, "samples", "ts,cpu,mem,disk,load1",
      [](bw::store::Store& s, std::int64_t t) {
        return s.Insert(bw::formatRFC3339(at(t)), 12.5, 40.25, 55.5, 0.75).has_value();
      },
      "12.5,40.25,55.5,0.75");
}

void BM_InsertAgg(benchmark::State& state) {
  insertPair(
      state, "agg_samples", "ts,cpu,mem,net,procs",
      [](bw::store::Store& s, std::int64_t t) {
        return s.InsertAgg(bw::formatRFC3339(at(t)), 12.5, 40.25, 125000.5, 312).has_value();
      },
      "12.5,40.25,125000.5,312");
}

// ---- Query and AggStat over 14 days of one-minute samples -------------------------------

const std::int64_t kLast = kStart + (kFourteenDays - 1) * 60;

template <class Read>
void readPair(benchmark::State& state, Read read, const std::string& statement) {
  Scratch dir;
  // Agent and shell read the same history file; the Store stays open while sqlite3 runs its batch
  // of reads.
  fillHistory(dir / "history.db");
  auto store = bw::store::Store::Open(dir / "history.db");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  std::string statements;
  for (int i = 0; i < kReadRepeats; ++i) {
    statements += statement + ";\n";
  }
  for (auto _ : state) {
    Pair pair(state);
    // Five rounds of 50 reads give 250 agent samples but only five shell samples, each already
    // averaged over 50 statements.
    for (int round = 0; round < 5; ++round) {
      pair.agent(0, kReadRepeats, [&](std::int64_t) {
        if (!read(*store)) {
          state.SkipWithError("read failed");
        }
      });
      pair.shell(dir / "history.db", statements, kReadRepeats);
    }
  }
}

void BM_Query14d(benchmark::State& state) {
  readPair(
      state,
      [](bw::store::Store& s) {
        auto rows = s.Query(at(kStart), at(kLast), 3600);
        benchmark::DoNotOptimize(rows);
        // kStart is a multiple of 3600 and the range spans 20,160 minutes, so hourly buckets give
        // 20,160 / 60 = 336 = 14 × 24 rows; any other count counts as a failed read.
        return rows && rows->size() == 14 * 24;
      },
      fmt::format("SELECT (ts/3600)*3600 AS bucket, AVG(cpu), AVG(mem), AVG(disk), AVG(load1) "
                  "FROM samples WHERE ts BETWEEN {} AND {} GROUP BY bucket ORDER BY bucket",
                  kStart, kLast));
}

void BM_AggStat14dHour(benchmark::State& state) {
  readPair(
      state,
      [](bw::store::Store& s) {
        // kLast − 14 days = kStart + 20,159 × 60 − 1,209,600 = kStart − 60, so the range covers
        // every row; the shell's equivalent filters on hour 3 of local time through strftime with
        // 'localtime'.
        auto stat = s.AggStat(at(kLast - 14 * kDay), at(kLast), 3);
        benchmark::DoNotOptimize(stat);
        return stat && stat->Count > 0;
      },
      fmt::format("SELECT AVG(cpu),AVG(mem),AVG(net),AVG(procs),COUNT(*) FROM agg_samples "
                  "WHERE ts BETWEEN {} AND {} "
                  "AND CAST(strftime('%H', ts, 'unixepoch', 'localtime') AS INTEGER) = 3",
                  kLast - 14 * kDay, kLast));
}

// ---- Enqueue at a full outbox of 5,000 events -------------------------------------------

void BM_EnqueueFull(benchmark::State& state) {
  Scratch dir;
  // Both databases start with the same 5,000 rows, so each side trims from a full outbox.
  fillOutbox(dir / "agent.db");
  fillOutbox(dir / "shell.db");
  auto outbox = bw::forward::Outbox::Open(dir / "agent.db", kOutboxCapacity);
  if (!outbox) {
    state.SkipWithError(outbox.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    Pair pair(state);
    // 1,000 / 5 = 200 enqueues per round.
    const int perRound = kEnqueueCalls / 5;
    for (int round = 0; round < 5; ++round) {
      const std::int64_t first = std::int64_t{round} * perRound;
      pair.agent(first, perRound, [&](std::int64_t i) {
        // Every call uses a fresh event id, so nothing is ignored as a duplicate, and the outbox
        // stays at capacity; a dropped count other than exactly 1 is reported as an error.
        auto dropped = outbox->Enqueue(bw::forward::Event{fmt::format("event-{:08}", i), "MASS_FILE_CHANGE", "low",
                                                          R"({"count":250,"windowSec":60})", at(kStart)});
        if (!dropped || *dropped != 1) {
          state.SkipWithError("enqueue did not trim");
        }
      });
      // The statements of one Enqueue: insert, count, trim one.
      std::string statements;
      for (std::int64_t i = first; i < first + perRound; ++i) {
        // The shell's enqueued_at (kStart + 5,000 + i) is later than every fill row, so each
        // DELETE removes the oldest remaining rank-1 row, which is fill-00000000 first, then the
        // next, and so on.
        statements += fmt::format(
            "INSERT OR IGNORE INTO outbox(event_id,kind,severity,sev_rank,payload,occurred_at,enqueued_at,attempts,"
            "next_attempt_at) VALUES('event-{:08}','MASS_FILE_CHANGE','low',1,"
            "CAST('{{\"count\":250,\"windowSec\":60}}' AS BLOB),{},{},0,0);\n"
            "SELECT COUNT(*) FROM outbox;\n"
            "DELETE FROM outbox WHERE event_id IN (SELECT event_id FROM outbox WHERE sev_rank <= 1 "
            "ORDER BY enqueued_at ASC LIMIT 1);\n",
            i, kStart, kStart + kOutboxCapacity + i);
      }
      pair.shell(dir / "shell.db", statements, perRound);
    }
  }
}

// One iteration each: the reported time covers all of a benchmark's rounds, and the comparison
// lives in the counters set by Pair.
BENCHMARK(BM_Insert)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_InsertAgg)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Query14d)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AggStat14dHour)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EnqueueFull)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
