/*
 * Tests the SQLite-backed history store. The sqlite layer gives every connection WAL journaling,
 * full sync and a busy timeout; transactions roll back unless committed, and a closed database
 * refuses work. Store::Open makes the folder and six tables, refuses unusable paths, links and
 * read-only files without changing them, and sets a damaged file aside, salvaging what can still
 * be read. The remaining tests cover each table's calls, then a killed writer and many concurrent
 * threads. rawQuery and rawExec open a second connection to inspect or alter the file behind a
 * Store.
 */
#include "store/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "store/sqlite.h"
#include "support/damaged_db.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"

namespace bw {
namespace {

using store::HealthSnapshot;
using store::HistorySample;
using store::Rule;
using store::Store;

// 2026-01-02T12:00:00Z
constexpr std::int64_t kNoon = 1767355200;

// at turns Unix seconds into a SysTime for queries, and iso formats the same instant as RFC 3339
// text for the Insert calls.
SysTime at(std::int64_t unixSeconds) { return SysTime(std::chrono::seconds(unixSeconds)); }
std::string iso(std::int64_t unixSeconds) { return formatRFC3339(at(unixSeconds)); }

// Runs `sql` on a second connection to the file and returns the first
// column of every row as text.
std::vector<std::string> rawQuery(const std::filesystem::path& path, std::string_view sql) {
  // Open on a missing path creates the file, as the settings test below relies on.
  auto db = sqlite::Database::Open(path);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  if (!db) {
    return {};
  }
  // with hands the connection to the callback and returns whatever the callback returns.
  return (*db)->with([&](sqlite::Connection& c) {
    std::vector<std::string> out;
    auto stmt = c.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << stmt.error().message();
    if (!stmt) {
      return out;
    }
    // step yields a result holding a flag: the loop stops on an error or when no row is left.
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      out.push_back(stmt->text(0));
    }
    return out;
  });
}

void rawExec(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto done = (*db)->with([&](sqlite::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture passes its FakeClock, so every row the store stamps uses the fake time.
    auto opened = Store::Open(path, clock);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store.emplace(std::move(*opened));
  }

  testing::TempDir dir;
  // Neither folder exists yet, so SetUp also tests that Open creates them.
  std::filesystem::path path = dir / "data/nested/history.db";
  // One hour past kNoon plus 700 ms: the stamps read back as kNoon + 3600 in whole seconds, so the
  // extra milliseconds are dropped.
  FakeClock clock{at(kNoon + 3600) + std::chrono::milliseconds(700)};
  std::optional<Store> store;
};

// ---- The SQLite layer --------------------------------------------------------

TEST(Sqlite, EveryConnectionGetsTheSettings) {
  testing::TempDir dir;
  const auto path = dir / "x.db";
  // The settings are read on a connection opened just now, so they must be applied to every new
  // connection: WAL journaling, synchronous 2 and a 5000 ms busy timeout.
  EXPECT_EQ(rawQuery(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(rawQuery(path, "PRAGMA synchronous"), std::vector<std::string>{"2"});  // FULL
  EXPECT_EQ(rawQuery(path, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  testing::TempDir dir;
  auto db = sqlite::Database::Open(dir / "x.db");
  ASSERT_TRUE(db.has_value());
  (*db)->with([](sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)").has_value());
    {
      // Leaving this scope destroys the guard without a commit, so the insert of 1 is rolled back.
      auto tx = c.begin();
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE(c.exec("INSERT INTO t VALUES(1)").has_value());
    }  // dropped without commit
    {
      auto tx = c.begin();
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE(c.exec("INSERT INTO t VALUES(2)").has_value());
      ASSERT_TRUE(tx->commit().has_value());
      // A second commit on the same guard fails.
      EXPECT_FALSE(tx->commit().has_value());  // only once
    }
  });
  EXPECT_EQ(rawQuery(dir / "x.db", "SELECT v FROM t"), std::vector<std::string>{"2"});
}

TEST(Sqlite, ClosedDatabaseRefusesWork) {
  testing::TempDir dir;
  auto db = sqlite::Database::Open(dir / "x.db");
  ASSERT_TRUE(db.has_value());
  // Closing twice succeeds; after that, work through the handle fails with "database is closed".
  ASSERT_TRUE((*db)->Close().has_value());
  ASSERT_TRUE((*db)->Close().has_value());
  auto stmt = (*db)->with([](sqlite::Connection& c) { return c.prepare("SELECT 1"); });
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(stmt.error().message(), "database is closed");
}

// ---- Opening ---------------------------------------------------------------

TEST_F(StoreTest, OpenCreatesTheFolderAndTheSixTables) {
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data/nested"));
  // Ordering by rowid lists the tables in the order they were created.
  EXPECT_EQ(rawQuery(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
            (std::vector<std::string>{"samples", "connection_tags", "agg_samples", "blocked_exes",
                                      "categorization_rules", "health_watch_snapshots"}));
  // Opening again uses the tables as found.
  ASSERT_TRUE(store->SetTags("10.0.0.1", {"kept"}).has_value());
  ASSERT_TRUE(store->Close().has_value());
  // Reopening without a clock must find the rows written earlier and not recreate the tables.
  auto again = Store::Open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->GetTags("10.0.0.1").value(), std::vector<std::string>{"kept"});
}

TEST(StoreOpen, BadLocationsFailAndLeaveFilesAlone) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path&)> prepare;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"folder cannot be created",
       [](const std::filesystem::path& root) {
         testing::writeText(root / "plain-file", "x");
         // A plain file in the folder path makes creating the folder fail with "not a directory".
         return root / "plain-file/data/history.db";
       },
       "not a directory"},
      {"path is a folder",
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "history.db");
         return root / "history.db";
       },
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = c.prepare(dir.path());
    // The content is read before and after, so any write Open makes at that path would show up.
    const std::string before = testing::readText(path);
    auto opened = Store::Open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message().find(c.error), std::string::npos) << opened.error().message();
    EXPECT_EQ(testing::readText(path), before);
    // A failed Open must leave no write-ahead log companion behind.
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  }
}

// A link at the database's name (left by an account that owned the folder
// before the agent ran as root) is refused, not followed: the file it points
// at keeps its content, and a missing one is not made.
TEST(StoreOpen, LinkAtTheDatabaseNameIsRefused) {
  testing::TempDir outside;
  testing::writeText(outside / "victim", "kept");
  // One target exists and one does not: neither may be written through the link, and the missing
  // one must not be created.
  for (const auto& target : {outside / "victim", outside / "made-by-root"}) {
    testing::TempDir dir;
    std::filesystem::create_symlink(target, dir / "history.db");
    auto opened = Store::Open(dir / "history.db");
    // If Open wrongly succeeds, the write shows whether data would go through the link.
    if (opened) {
      (void)opened->SetTags("10.0.0.1", {"planted"});
    }
    EXPECT_FALSE(opened.has_value()) << target;
    EXPECT_EQ(testing::readText(outside / "victim"), "kept") << target;
    EXPECT_FALSE(std::filesystem::exists(outside / "made-by-root")) << target;
  }
}

// ---- Damaged files ----------------------------------------------------------------

// Fills a history database with a little of everything and closes it.
void fillHistory(const std::filesystem::path& path) {
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Two thousand samples give the samples table pages of its own, so trashing its root page below
  // leaves the other tables readable.
  for (std::int64_t i = 0; i < 2000; ++i) {  // several pages of samples
    ASSERT_TRUE(store->Insert(iso(kNoon + i), 1, 2, 3, 0.5).has_value());
  }
  // A mixed-case path, which reads back lower-cased after salvage.
  ASSERT_TRUE(store->SetBlocked("/usr/bin/Miner").has_value());
  ASSERT_TRUE(store->SetTags("10.0.0.1", {"backup"}).has_value());
  ASSERT_TRUE(store->SetTags("10.0.0.2", {"vendor", "cdn"}).has_value());
  // Two rules, one of them with no tags, for the salvage count of 2 rules.
  ASSERT_TRUE(store->SetRules({{"domain", "example.com", {"web"}}, {"asn", "AS64500", {}}}).has_value());
  ASSERT_TRUE(store->InsertAgg(iso(kNoon), 1, 2, 3, 4).has_value());
}

// A file SQLite calls damaged, found at open or at the first statement that
// fails, is set aside with its companions, a new database takes its place
// and gets back what can still be read.
TEST(StoreDamage, DamagedFilesAreSetAsideReplacedAndSalvaged) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* cause;
    const char* salvaged;  // in the log line
    bool keepsTheRest;     // blocked list, tags and rules are back
  };
  // Garbage in place of the whole file, or a trashed first page, salvages nothing; trashing only
  // the samples root page keeps the blocked list, tags, rules and aggregates and loses the
  // samples.
  const std::vector<Case> cases = {
      {"not a database", [](const auto& path) { testing::writeText(path, std::string(4096, 'x')); },
       "file is not a database", "0 blocked executables, 0 connection tags, 0 rules", false},
      {"schema page malformed",
       [](const auto& path) {
         fillHistory(path);
         testing::trashPage(path, 1);
       },
       "malformed", "0 blocked executables, 0 connection tags, 0 rules", false},
      {"samples malformed, found by a later statement",
       [](const auto& path) {
         fillHistory(path);
         testing::trashPage(path, testing::rootPage(path, "samples"));
       },
       "malformed", "1 blocked executables, 2 connection tags, 2 rules, 0 health snapshots, 1 aggregate samples, 0 samples",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir / "data/history.db";
    std::filesystem::create_directories(path.parent_path());
    c.damage(path);
    const std::string before = testing::readText(path);
    // A default FakeClock supplies the timestamp in the name the damaged file is set aside under.
    FakeClock clock;  // 2026-01-01T00:00:00Z

    ::testing::internal::CaptureStdout();
    auto store = Store::Open(path, clock);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // A write reaches every table's pages: the damage is found by now.
    EXPECT_TRUE(store->Insert(iso(kNoon + 5000), 9, 9, 9, std::nullopt).has_value());
    const std::string log = ::testing::internal::GetCapturedStdout();

    // The suffix is the fake clock's time in compact UTC form, and exactly one such copy is
    // expected.
    const auto aside = dir / "data/history.db.damaged-20260101T000000Z";
    EXPECT_EQ(testing::damagedCopies(path), std::set<std::string>{aside.filename().string()});
    EXPECT_EQ(testing::readText(aside), before) << "the damaged file is kept as it was";
    EXPECT_NE(log.find("ERROR store: " + path.string() + " is damaged ("), std::string::npos) << log;
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    EXPECT_NE(log.find("set aside as " + aside.string()), std::string::npos) << log;
    EXPECT_NE(log.find("salvaged " + std::string(c.salvaged)), std::string::npos) << log;
    // Each set-aside writes a single log line naming the cause, the new location and the salvage
    // counts.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    // The new file works and holds what could be read.
    EXPECT_EQ(store->Query(at(kNoon + 5000), at(kNoon + 5000), 60).value().size(), 1u);
    if (c.keepsTheRest) {
      EXPECT_EQ(store->GetBlocked(), std::set<std::string>{"/usr/bin/miner"});
      EXPECT_EQ(store->GetAllTags().value().size(), 2u);
      EXPECT_EQ(store->GetRules().size(), 2u);
    }
    ASSERT_TRUE(store->Close().has_value());
    // After close, the replacement file must pass SQLite's own integrity check.
    EXPECT_EQ(testing::sqlColumn(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// Five damaged files are set aside one second apart; only the three newest copies remain, and each
// stale log moves with its own copy, so the oldest copy's log is gone too.
TEST(StoreDamage, OnlyTheThreeNewestCopiesAreKept) {
  testing::TempDir dir;
  const auto path = dir / "history.db";
  FakeClock clock;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      clock.advance(std::chrono::seconds(1));
    }
    // Each round puts new garbage and a stale -wal file at the path before opening.
    testing::writeText(path, "damage number " + std::to_string(i) + std::string(4096, '!'));
    testing::writeText(path.string() + "-wal", "a stale log");
    ::testing::internal::CaptureStdout();
    auto store = Store::Open(path, clock);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(store.has_value()) << store.error().message();
  }
  EXPECT_EQ(testing::damagedCopies(path),
            (std::set<std::string>{"history.db.damaged-20260101T000002Z", "history.db.damaged-20260101T000003Z",
                                   "history.db.damaged-20260101T000004Z"}));
  EXPECT_EQ(testing::readText(dir / "history.db.damaged-20260101T000004Z-wal"), "a stale log");
  EXPECT_FALSE(std::filesystem::exists(dir / "history.db.damaged-20260101T000000Z-wal"));
  // Two set-asides in one second keep both.
  testing::writeText(path, std::string(4096, '?'));
  ::testing::internal::CaptureStdout();
  // The clock is not advanced, so a sixth copy in the same second gets a ".2" suffix instead of
  // overwriting the newest one.
  ASSERT_TRUE(Store::Open(path, clock).has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(testing::damagedCopies(path).contains("history.db.damaged-20260101T000004Z.2"));
}

// Root may write any file, so the read-only case runs in a child that gives
// up its privileges first.
TEST(StoreOpen, ReadOnlyFileFailsAndStaysIntact) {
  testing::TempDir dir;
  const auto path = dir / "history.db";
  {
    auto created = Store::Open(path);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(created->Insert(iso(kNoon), 1, 2, 3, std::nullopt).has_value());
  }
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0444);
  // The snapshot is taken after chmod, so a later write by the child would show up in the
  // comparison.
  const std::string before = testing::readText(path);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // When the test runs as root, the child switches to uid and gid 65534 first; exit code 10
    // marks a failed switch, distinct from 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(10);
    }
    auto opened = Store::Open(path);
    // Only a refusal carrying SQLite's read-only message counts; _exit leaves the child without
    // running the parent's exit handlers.
    const bool refused = !opened && opened.error().message() == "attempt to write a readonly database";
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a read-only database was opened";
  EXPECT_EQ(testing::readText(path), before);
}

// ---- Local samples ----------------------------------------------------------------

TEST_F(StoreTest, InsertInTheSameSecondKeepsTheSecondRow) {
  // Both stamps fall in the same second: one row remains, holding the second insert's values and a
  // timestamp cut to whole seconds.
  ASSERT_TRUE(store->Insert("2026-01-02T12:00:00Z", 10, 20, 30, 1.0).has_value());
  ASSERT_TRUE(store->Insert("2026-01-02T12:00:00.900Z", 50, 60, 70, std::nullopt).has_value());
  const auto rows = store->Query(at(kNoon - 60), at(kNoon + 60), 1).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (HistorySample{"2026-01-02T12:00:00Z", 50, 60, 70, std::nullopt}));
}

TEST_F(StoreTest, InsertWithUnreadableTimeUsesNow) {
  // "yesterday" and an empty stamp cannot be read, so both rows take the clock's now, kNoon + 3600
  // with the 700 ms dropped.
  ASSERT_TRUE(store->Insert("yesterday", 1, 1, 1, std::nullopt).has_value());
  ASSERT_TRUE(store->InsertAgg("", 1, 1, 1, 1).has_value());
  const auto rows = store->Query(at(kNoon), at(kNoon + 7200), 1).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TS, iso(kNoon + 3600));
  EXPECT_EQ(store->LatestAgg().value()->TS, iso(kNoon + 3600));
}

TEST_F(StoreTest, RowsAreStampedWithTheStoresClock) {
  ASSERT_TRUE(store->SetTags("10.0.0.2", {"a"}).has_value());
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(store->SetBlocked("/usr/bin/foo").has_value());
  // Stamps are stored as integer Unix seconds; the 5 s advance separates the two tables' values.
  EXPECT_EQ(rawQuery(path, "SELECT updated_at FROM connection_tags"), std::vector<std::string>{std::to_string(kNoon + 3600)});
  EXPECT_EQ(rawQuery(path, "SELECT applied_at FROM blocked_exes"), std::vector<std::string>{std::to_string(kNoon + 3605)});
}

TEST_F(StoreTest, QueryBucketsAndRounds) {
  // 12:07:30 and 12:09:00 share the 12:05 bucket of 300 s; 12:10:00 opens
  // the next one. CPU averages 12.25, load 0.125.
  ASSERT_TRUE(store->Insert(iso(kNoon + 450), 12.0, 40, 10.25, 0.0625).has_value());
  ASSERT_TRUE(store->Insert(iso(kNoon + 540), 12.5, 41, 10.25, 0.1875).has_value());
  ASSERT_TRUE(store->Insert(iso(kNoon + 600), 99.99, 0.04, 0, std::nullopt).has_value());
  ASSERT_TRUE(store->Insert(iso(kNoon + 660), 1, 1, 1, std::nullopt).has_value());
  ASSERT_TRUE(store->Insert(iso(kNoon + 720), 1, 1, 1, 2.375).has_value());

  // The second bucket averages rows 600, 660 and 720: CPU (99.99+1+1)/3 = 33.997 gives 34, memory
  // 2.04/3 = 0.68 gives 0.7, and disk 2/3 gives 0.7, all to one decimal, while load keeps two
  // decimals, 2.375 giving 2.38.
  EXPECT_EQ(store->Query(at(kNoon), at(kNoon + 3600), 300).value(),
            (std::vector<HistorySample>{
                {"2026-01-02T12:05:00Z", 12.3, 40.5, 10.3, 0.13},
                {"2026-01-02T12:10:00Z", 34, 0.7, 0.7, 2.38},  // one load among NULLs is that load
            }));

  // Step 0 or below is 60 s; a bucket of NULL loads has no load.
  for (std::int64_t step : {0, -5}) {
    // A single-instant query around the 600 s row: 99.99 rounds to 100 and 0.04 to 0, and the NULL
    // load stays absent.
    const auto rows = store->Query(at(kNoon + 600), at(kNoon + 600), step).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (HistorySample{"2026-01-02T12:10:00Z", 100, 0, 0, std::nullopt}));
  }
  // Both ends are inclusive.
  EXPECT_EQ(store->Query(at(kNoon + 450), at(kNoon + 540), 1).value().size(), 2u);
  // A range with no rows, and one whose start is after its end, both give an empty list rather
  // than an error.
  EXPECT_TRUE(store->Query(at(kNoon + 10000), at(kNoon + 20000), 60).value().empty());
  EXPECT_TRUE(store->Query(at(kNoon + 3600), at(kNoon), 60).value().empty());
}

TEST(HistorySampleJson, FieldsInOrderAndLoadOnlyWhenPresent) {
  // loadAvg1 is left out when the load is empty; the other fields always appear, in this order.
  EXPECT_EQ(json::compact(store::EncodeHistorySample({"2026-01-02T12:05:00Z", 50.0, 12.3, 0, std::nullopt})),
            R"({"ts":"2026-01-02T12:05:00Z","cpuPercent":50,"memPercent":12.3,"diskPercent":0})");
  EXPECT_EQ(json::compact(store::EncodeHistorySample({"t", 1, 2, 3, 0.13})),
            R"({"ts":"t","cpuPercent":1,"memPercent":2,"diskPercent":3,"loadAvg1":0.13})");
}

TEST_F(StoreTest, PruneKeepsTheRowAtTheCutOff) {
  // Rows one second before, at and after the cut-off in both tables; Prune removes only the
  // earlier row from each.
  for (std::int64_t t : {kNoon - 1, kNoon, kNoon + 1}) {
    ASSERT_TRUE(store->Insert(iso(t), 1, 1, 1, std::nullopt).has_value());
    ASSERT_TRUE(store->InsertAgg(iso(t), 1, 1, 1, 1).has_value());
  }
  ASSERT_TRUE(store->Prune(at(kNoon)).has_value());
  EXPECT_EQ(store->Query(at(0), at(kNoon * 2), 1).value().size(), 2u);
  // An hour of -1 applies no hour filter.
  EXPECT_EQ(store->AggStat(at(0), at(kNoon * 2), -1).value().Count, 2);
}

// ---- Aggregate samples -------------------------------------------------------------

TEST_F(StoreTest, AggStatAveragesAndFiltersByLocalHour) {
  // With no matching rows, Count is 0 and every average reads as 0.
  const auto empty = store->AggStat(at(0), at(kNoon * 2), 3).value();
  EXPECT_EQ(empty.Count, 0);
  EXPECT_EQ(empty.CPU + empty.Mem + empty.Net + empty.Procs, 0);

  // One sample every 20 minutes for a day; those whose local hour is 3 are
  // counted by the filter, whatever the machine's time zone.
  std::int64_t inHour = 0;
  double cpuInHour = 0;
  // 72 samples 20 minutes apart cover one day; CPU equal to i gives the mean of 0 to 71, 35.5, and
  // processes at 100 + i give 135.5.
  for (std::int64_t i = 0; i < 72; ++i) {
    const std::int64_t t = kNoon + i * 1200;
    const auto cpu = static_cast<double>(i);
    ASSERT_TRUE(store->InsertAgg(iso(t), cpu, 50, 1000, 100 + i).has_value());
    const std::time_t seconds = t;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The expected hour-3 set is worked out from the test machine's own time zone, so the check
    // holds in any zone.
    if (local.tm_hour == 3) {
      ++inHour;
      cpuInHour += cpu;
    }
  }
  // The range ends exactly at the last sample, which counts because the end is inclusive.
  const auto all = store->AggStat(at(kNoon), at(kNoon + 71 * 1200), -1).value();
  EXPECT_EQ(all.Count, 72);
  EXPECT_DOUBLE_EQ(all.CPU, 35.5);
  EXPECT_DOUBLE_EQ(all.Mem, 50);
  EXPECT_DOUBLE_EQ(all.Net, 1000);
  EXPECT_DOUBLE_EQ(all.Procs, 135.5);

  const auto hour3 = store->AggStat(at(kNoon), at(kNoon + 71 * 1200), 3).value();
  EXPECT_EQ(hour3.Count, inHour);
  EXPECT_DOUBLE_EQ(hour3.CPU, cpuInHour / static_cast<double>(inHour));
}

TEST_F(StoreTest, LatestAggIsTheNewestRow) {
  // An empty table gives a successful result holding no row.
  EXPECT_FALSE(store->LatestAgg().value().has_value());
  ASSERT_TRUE(store->InsertAgg(iso(kNoon + 60), 5, 6, 7.5, 8).has_value());
  // The older row goes in last, so the newest row is chosen by timestamp, not by insertion order.
  ASSERT_TRUE(store->InsertAgg(iso(kNoon), 1, 2, 3, 4).has_value());
  const auto latest = store->LatestAgg().value();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->TS, "2026-01-02T12:01:00Z");
  EXPECT_EQ(latest->CPU, 5);
  EXPECT_EQ(latest->Mem, 6);
  EXPECT_EQ(latest->Net, 7.5);
  EXPECT_EQ(latest->Procs, 8);
}

// ---- Tags, blocked executables, rules ----------------------------------------------

TEST_F(StoreTest, TagsAreKeptAsGivenAndAnEmptyListDeletes) {
  EXPECT_TRUE(store->GetTags("unknown").value().empty());
  // Duplicates, order, spaces and quoting characters all come back unchanged, and host keys match
  // only with the same case.
  const std::vector<std::string> tags = {"vendor", "backup", "vendor", " <odd> & \"quoted\" "};
  ASSERT_TRUE(store->SetTags("Host.Example", tags).has_value());
  ASSERT_TRUE(store->SetTags("10.0.0.2", {"a"}).has_value());
  EXPECT_EQ(store->GetTags("Host.Example").value(), tags);
  EXPECT_TRUE(store->GetTags("host.example").value().empty());
  // Tags are stored as JSON array text.
  EXPECT_EQ(rawQuery(path, "SELECT tags FROM connection_tags WHERE remote_host='10.0.0.2'"),
            std::vector<std::string>{R"(["a"])"});

  // An empty list removes the host's row, so GetAllTags stops listing it.
  ASSERT_TRUE(store->SetTags("10.0.0.2", {}).has_value());
  EXPECT_TRUE(store->GetTags("10.0.0.2").value().empty());
  EXPECT_EQ(store->GetAllTags().value(), (std::map<std::string, std::vector<std::string>>{{"Host.Example", tags}}));
  ASSERT_TRUE(store->DeleteTags("Host.Example").has_value());
  EXPECT_TRUE(store->GetAllTags().value().empty());
}

TEST_F(StoreTest, UndecodableTagRowsAreSkipped) {
  ASSERT_TRUE(store->SetTags("good", {"x"}).has_value());
  // Bad JSON, arrays of numbers and an object are written behind the store's back, along with a
  // rule whose tags are not JSON.
  rawExec(path,
          "INSERT INTO connection_tags VALUES('broken','[\"x\"',1), ('numbers','[1,2]',1), ('object','{}',1);"
          "INSERT INTO categorization_rules VALUES('ip','1.2.3.4','not json');");
  EXPECT_TRUE(store->GetTags("broken").value().empty());
  EXPECT_TRUE(store->GetTags("numbers").value().empty());
  EXPECT_EQ(store->GetAllTags().value(), (std::map<std::string, std::vector<std::string>>{{"good", {"x"}}}));
  // A rule whose tags cannot be decoded is still returned, with an empty tag list.
  EXPECT_EQ(store->GetRules(), (std::vector<Rule>{{"ip", "1.2.3.4", {}}}));
}

TEST_F(StoreTest, BlockedPathsCompareLowerCased) {
  // An empty path is accepted and stores nothing.
  ASSERT_TRUE(store->SetBlocked("").has_value());
  EXPECT_TRUE(store->GetBlocked().empty());
  ASSERT_TRUE(store->SetBlocked("/usr/bin/Foo").has_value());
  // Non-ASCII capitals are lowered too (Ä to ä, Ω to ω), and ClearBlocked matches in any case.
  ASSERT_TRUE(store->SetBlocked("/opt/ÄPFEL/Ωmega").has_value());
  EXPECT_EQ(store->GetBlocked(), (std::set<std::string>{"/usr/bin/foo", "/opt/äpfel/ωmega"}));
  ASSERT_TRUE(store->ClearBlocked("/USR/BIN/foo").has_value());
  ASSERT_TRUE(store->ClearBlocked("/opt/äpfel/ΩMEGA").has_value());
  EXPECT_TRUE(store->GetBlocked().empty());
}

TEST(LowerPath, KeepsBytesThatAreNotUtf8) {
  // Bytes that are not valid UTF-8 pass through unchanged while the letters around them are
  // lowered; backslashes and spaces are kept.
  EXPECT_EQ(store::lowerPath("/A/\xff\xfeZ/É"), "/a/\xff\xfez/é");
  EXPECT_EQ(store::lowerPath("C:\\PROGRAM FILES\\X.EXE"), "c:\\program files\\x.exe");
}

TEST_F(StoreTest, SetRulesReplacesTheWholeSetOrNothing) {
  const std::vector<Rule> first = {{"ip", "10.0.0.1", {"lan"}}, {"asn", "AS13335", {"cdn", "edge"}}, {"x", "y", {}}};
  ASSERT_TRUE(store->SetRules(first).has_value());
  EXPECT_EQ(store->GetRules(), first);

  // A rule that the database refuses midway leaves the old set in place.
  rawExec(path,
          "CREATE TRIGGER refuse BEFORE INSERT ON categorization_rules WHEN NEW.match_type='refused' "
          "BEGIN SELECT RAISE(ABORT, 'refused rule'); END;");
  // The trigger aborts on the second rule, after the first was inserted: the trigger's message is
  // returned and the earlier set stays whole.
  auto refused = store->SetRules({{"ip", "1.1.1.1", {"a"}}, {"refused", "z", {}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "refused rule");
  EXPECT_EQ(store->GetRules(), first);

  // An empty set clears every rule.
  ASSERT_TRUE(store->SetRules({}).has_value());
  EXPECT_TRUE(store->GetRules().empty());
}

// ---- Health snapshots ----------------------------------------------------------

TEST_F(StoreTest, HealthSnapshotsRoundTrip) {
  EXPECT_FALSE(store->GetHealthSnapshot("nope").has_value());
  const HealthSnapshot never{"spooler", "WINDOWS_SERVICE_OFFLINE", "ok", "", "", kNoon, 0};
  const HealthSnapshot alerted{"backup", "SCHEDULED_TASK_FAILED", "failed", "Ready", "exit 1", kNoon + 5, kNoon + 6};
  ASSERT_TRUE(store->UpsertHealthSnapshot(never).has_value());
  // The second upsert for "backup" is replaced whole by the third, since rows are keyed by watch
  // name.
  ASSERT_TRUE(store->UpsertHealthSnapshot({"backup", "x", "x", "x", "x", 1, -3}).has_value());
  ASSERT_TRUE(store->UpsertHealthSnapshot(alerted).has_value());
  // An alert time of 0 is stored as NULL, so the "spooler" row shows NULL while "backup" keeps its
  // value.
  EXPECT_EQ(rawQuery(path, "SELECT quote(alert_emitted_at) FROM health_watch_snapshots ORDER BY watch_name"),
            (std::vector<std::string>{std::to_string(kNoon + 6), "NULL"}));
  EXPECT_EQ(store->GetHealthSnapshot("spooler"), never);
  // GetHealthSnapshots lists rows by watch name, so "backup" comes before "spooler".
  EXPECT_EQ(store->GetHealthSnapshots(), (std::vector<HealthSnapshot>{alerted, never}));

  // NULL text columns read back as empty strings.
  rawExec(path, "UPDATE health_watch_snapshots SET actual_state=NULL, error_message=NULL");
  EXPECT_EQ(store->GetHealthSnapshot("backup"),
            (HealthSnapshot{"backup", "SCHEDULED_TASK_FAILED", "failed", "", "", kNoon + 5, kNoon + 6}));
}

TEST_F(StoreTest, AfterCloseWritesFailAndReadersAreEmpty) {
  ASSERT_TRUE(store->SetBlocked("/x").has_value());
  ASSERT_TRUE(store->Close().has_value());
  // After Close, writes and Query report an error, while the readers that return plain values give
  // empty results.
  auto inserted = store->Insert(iso(kNoon), 1, 1, 1, std::nullopt);
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().message(), "database is closed");
  EXPECT_FALSE(store->Query(at(0), at(kNoon), 60).has_value());
  EXPECT_TRUE(store->GetBlocked().empty());
  EXPECT_TRUE(store->GetRules().empty());
  EXPECT_FALSE(store->GetHealthSnapshot("x").has_value());
}

// ---- Faults -------------------------------------------------------------------

// A child process writes samples and rule sets and reports each write that
// returned success; it is killed with SIGKILL while writing. After reopening
// the file is intact and holds every reported write.
TEST(StoreFaults, KilledWriterLosesNoAcknowledgedWrite) {
  testing::TempDir dir;
  const auto path = dir / "history.db";
  std::optional<Store> child;
  // The callback runs in the child: it opens its own Store on the first call and returns whether
  // write i succeeded.
  const auto writer = testing::killWriterMidway(
      [&](std::int64_t i) {
        if (!child) {
          auto opened = Store::Open(path);
          if (!opened) {
            return false;
          }
          child.emplace(std::move(*opened));
        }
        // Every tenth write also replaces the rule set with ten rules of
        // generation i.
        if (i % 10 == 0 && !child->SetRules(std::vector<Rule>(10, Rule{"gen", std::to_string(i), {"t"}}))) {
          return false;
        }
        return child->Insert(iso(kNoon + i), 1, 2, 3, 0.5).has_value();
      },
      300);
  ASSERT_TRUE(writer.killed) << "the writer stopped on its own";
  const std::int64_t acknowledged = writer.lastAcknowledged;
  // The run must get past at least 300 acknowledged writes before the kill for the check to mean
  // anything.
  ASSERT_GE(acknowledged, 300);

  auto reopened = Store::Open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(rawQuery(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const auto rows = reopened->Query(at(kNoon), at(kNoon + acknowledged), 1).value();
  // Samples were written at kNoon + 0 through kNoon + i, so acknowledging write 312 means at least
  // 313 rows.
  EXPECT_EQ(static_cast<std::int64_t>(rows.size()), acknowledged + 1);
  // The rule set is whole and no older than the last acknowledged one.
  const auto rules = reopened->GetRules();
  ASSERT_EQ(rules.size(), 10u);
  for (const auto& rule : rules) {
    EXPECT_EQ(rule.MatchValue, rules[0].MatchValue);
  }
  // The last acknowledged generation is the acknowledged count rounded down to a tenth, for
  // example 312 giving 310.
  EXPECT_GE(std::stoll(rules[0].MatchValue), acknowledged / 10 * 10);
}

// The sampling loop, request handlers and the directive loop share one
// store, and a second handle on the same file competes as another
// connection would. Nothing fails with "database is locked" and readers
// never see half a rule set.
TEST(StoreFaults, ManyThreadsReadAndWriteAtOnce) {
  testing::TempDir dir;
  const auto path = dir / "history.db";
  // Two handles on one file compete for locks the way separate connections would.
  auto first = Store::Open(path);
  auto second = Store::Open(path);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Writers and readers alternate between the handles, so each handle is shared by several
  // threads.
  Store* handles[2] = {&*first, &*second};

  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  constexpr std::size_t kRulesPerSet = 8;
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::atomic<bool> writing{true};
  std::vector<std::string> errors;
  std::mutex errorsMutex;
  auto note = [&](const Error& error) {
    ++failures;
    std::lock_guard lock(errorsMutex);
    errors.push_back(error.message());
  };

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Store& s = *handles[w % 2];
      for (int i = 0; i < kPerWriter; ++i) {
        // Each writer takes its own run of seconds, w * 150 + i, so the 600 samples never share a
        // second and none replaces another.
        const std::int64_t t = kNoon + w * kPerWriter + i;
        if (auto r = s.Insert(iso(t), 1, 2, 3, std::nullopt); !r) note(r.error());
        if (auto r = s.InsertAgg(iso(t), 1, 2, 3, 4); !r) note(r.error());
        if (i % 5 == 0) {
          const std::string generation = std::to_string(w * 1000 + i);
          if (auto r = s.SetRules(std::vector<Rule>(kRulesPerSet, Rule{"gen", generation, {}})); !r) note(r.error());
          if (auto r = s.SetTags("host" + std::to_string(w), {generation}); !r) note(r.error());
        }
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      Store& s = *handles[r % 2];
      std::size_t seen = 0;
      while (writing) {
        auto rows = s.Query(at(kNoon), at(kNoon + 100000), 1);
        if (!rows) {
          note(rows.error());
          continue;
        }
        // The row count may only grow while the readers run.
        if (rows->size() < seen) ++torn;  // rows never disappear
        seen = rows->size();
        const auto rules = s.GetRules();
        // A rule set must be whole: eight rules, all of one generation.
        if (!rules.empty() && rules.size() != kRulesPerSet) ++torn;
        for (const auto& rule : rules) {
          if (rule.MatchValue != rules[0].MatchValue) ++torn;
        }
        if (auto stat = s.AggStat(at(kNoon), at(kNoon + 100000), -1); !stat) note(stat.error());
      }
    });
  }
  for (auto& t : writers) t.join();
  // Readers keep looping until every writer has joined.
  writing = false;
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(torn.load(), 0);
  // Four writers of 150 samples each give 600 rows, seen through either handle.
  EXPECT_EQ(first->Query(at(kNoon), at(kNoon + 100000), 1).value().size(),
            static_cast<std::size_t>(kWriters * kPerWriter));
  EXPECT_EQ(second->AggStat(at(kNoon), at(kNoon + 100000), -1).value().Count, kWriters * kPerWriter);
  EXPECT_EQ(rawQuery(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace bw
