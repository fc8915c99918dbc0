/*
 * Checks the command ledger Store in both forms, memory and SQLite. It keeps the first recorded
 * Result for each directive id and one CounterState of epoch and last counter. LedgerTest runs the
 * shared behaviour against both forms through a bool parameter. The SqliteLedger tests cover what
 * only the file does: timestamps from its clock, 64-bit counters stored as signed integers,
 * outcomes that survive a killed writer, a damaged file set aside for a new one, and a one-line
 * fallback to memory when the file cannot be opened.
 */
#include "command/ledger.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "store/sqlite.h"
#include "support/damaged_db.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"

namespace bw {
namespace {

using command::CounterState;
using command::OpenStore;

constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

// Reads the single row with id 1 straight from the file, skipping the Store's conversion, to show
// how the unsigned counter is stored.
std::string rawCounterColumn(const std::filesystem::path& path) {
  auto db = sqlite::Database::Open(path);
  EXPECT_TRUE(db.has_value());
  return (*db)->with([](sqlite::Connection& c) {
    auto stmt = c.prepare("SELECT last_counter FROM counter_state WHERE id = 1");
    EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    return std::to_string(stmt->integer(0));
  });
}

// The behaviour both ledgers share runs against each.
class LedgerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // true opens a SQLite file in the temp dir and false uses the memory store, so each TEST_P
    // runs once per form.
    if (GetParam()) {
      auto opened = OpenStore(path);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      ledger = std::move(*opened);
    } else {
      ledger = command::NewMemStore();
    }
  }

  testing::TempDir dir;
  std::filesystem::path path = dir / "command.db";
  std::unique_ptr<command::Store> ledger;
};

TEST_P(LedgerTest, StartsEmpty) {
  EXPECT_EQ(ledger->Counter().value(), (CounterState{0, 0}));
  const auto seen = ledger->SeenResult("never");
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());
}

TEST_P(LedgerTest, FirstRecordedOutcomeStands) {
  const command::Result first{false, "kill", "COMMAND_TARGET_MISMATCH"};
  ASSERT_TRUE(ledger->RecordResult("d-1", first).has_value());
  // The second record for d-1 succeeds, yet SeenResult below still returns the first one.
  ASSERT_TRUE(ledger->RecordResult("d-1", {true, "kill", "done"}).has_value());
  ASSERT_TRUE(ledger->RecordResult("d-2", {true, "host-isolate", ""}).has_value());
  EXPECT_EQ(ledger->SeenResult("d-1").value(), first);
  EXPECT_EQ(ledger->SeenResult("d-2").value(), (command::Result{true, "host-isolate", ""}));
}

TEST_P(LedgerTest, CounterKeepsAllSixtyFourBits) {
  // The values cover a negative epoch, a counter with only the top bit set, and both maxima, so a
  // lost or sign-mangled bit would change the round trip.
  for (const CounterState state : {CounterState{3, 7}, CounterState{-1, std::uint64_t{1} << 63},
                                   CounterState{std::numeric_limits<std::int64_t>::max(), kMaxCounter}}) {
    ASSERT_TRUE(ledger->SaveCounter(state).has_value());
    EXPECT_EQ(ledger->Counter().value(), state);
  }
  EXPECT_TRUE(ledger->Close().has_value());
}

TEST(SqliteLedger, OutcomesAreStampedWithTheLedgersClock) {
  testing::TempDir dir;
  // The clock is 900 ms past a whole second, yet applied_at holds the whole second, so stamps are
  // stored in seconds with the fraction dropped.
  const FakeClock clock(SysTime(std::chrono::seconds(1767355200)) + std::chrono::milliseconds(900));
  auto ledger = OpenStore(dir / "command.db", clock);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message();
  ASSERT_TRUE((*ledger)->RecordResult("d-1", {true, "kill", "done"}).has_value());
  auto db = sqlite::Database::Open(dir / "command.db");
  ASSERT_TRUE(db.has_value());
  std::int64_t appliedAt = 0;
  ASSERT_TRUE((*db)->with([&](sqlite::Connection& c) {
    return c.each("SELECT applied_at FROM applied", [&](const sqlite::Statement& row) { appliedAt = row.integer(0); });
  }));
  EXPECT_EQ(appliedAt, 1767355200);
}

INSTANTIATE_TEST_SUITE_P(Ledgers, LedgerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& which) { return which.param ? "Sqlite" : "Memory"; });

TEST(SqliteLedger, StateSurvivesReopeningUntouched) {
  testing::TempDir dir;
  const auto path = dir / "command.db";
  {
    auto ledger = OpenStore(path);
    ASSERT_TRUE(ledger.has_value());
    ASSERT_TRUE((*ledger)->SaveCounter({5, kMaxCounter}).has_value());
    ASSERT_TRUE((*ledger)->RecordResult("d-9", {true, "kill", "killed"}).has_value());
    ASSERT_TRUE((*ledger)->Close().has_value());
    // Once the ledger is closed, reads fail instead of returning stale state.
    EXPECT_FALSE((*ledger)->Counter().has_value());
  }
  // Stored as the signed reinterpretation of the bits.
  EXPECT_EQ(rawCounterColumn(path), "-1");
  auto reopened = OpenStore(path);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->Counter().value(), (CounterState{5, kMaxCounter}));
  EXPECT_EQ((*reopened)->SeenResult("d-9").value(), (command::Result{true, "kill", "killed"}));
}

// A counter that was saved stays spent after the writer was killed.
TEST(SqliteLedger, KilledWriterKeepsEverySavedCounter) {
  testing::TempDir dir;
  const auto path = dir / "command.db";
  std::unique_ptr<command::Store> child;
  const auto writer = testing::killWriterMidway(
      [&](std::int64_t i) {
        if (!child) {
          auto opened = OpenStore(path);
          if (!opened) {
            return false;
          }
          child = std::move(*opened);
        }
        const auto n = static_cast<std::uint64_t>(i);
        return child->SaveCounter({1, n + 1}).has_value() &&
               child->RecordResult("d-" + std::to_string(i), {true, "kill", std::to_string(i)}).has_value();
      },
      100);
  ASSERT_TRUE(writer.killed);
  ASSERT_GE(writer.lastAcknowledged, 100);

  auto reopened = OpenStore(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  const auto last = static_cast<std::uint64_t>(writer.lastAcknowledged);
  const auto counter = (*reopened)->Counter().value();
  // The acknowledged step saved last + 1. The step in flight when the writer was killed may have
  // saved last + 2 before it could acknowledge.
  EXPECT_GE(counter.LastCounter, last + 1);
  EXPECT_LE(counter.LastCounter, last + 2);
  for (std::int64_t i = 0; i <= writer.lastAcknowledged; ++i) {
    ASSERT_TRUE((*reopened)->SeenResult("d-" + std::to_string(i)).value().has_value()) << i;
  }
}

// A damaged ledger is set aside and a new durable file takes its place,
// with the outcomes and replay state that can still be read; at open or at
// the first statement that fails.
TEST(SqliteLedger, DamagedFileIsSetAsideForANewDurableOne) {
  struct Case {
    const char* name;
    bool garbage;
    bool keepsHistory;
  };
  // With garbage bytes everything is lost. With only the applied table's root page trashed, the
  // outcomes are lost but the counter {3, 40} can still be read.
  for (const auto& c : std::vector<Case>{{"not a database", true, false}, {"outcomes malformed", false, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir / "command.db";
    const std::string garbage(1024, 'z');
    if (c.garbage) {
      testing::writeText(path, garbage);
    } else {
      auto ledger = OpenStore(path);
      ASSERT_TRUE(ledger.has_value());
      ASSERT_TRUE((*ledger)->RecordResult("old", {.OK = true, .Action = "kill", .Message = "done"}).has_value());
      ASSERT_TRUE((*ledger)->SaveCounter({3, 40}).has_value());
      ASSERT_TRUE((*ledger)->Close().has_value());
      testing::trashPage(path, testing::rootPage(path, "applied"));
    }
    const std::string before = testing::readText(path);
    FakeClock clock;
    ::testing::internal::CaptureStdout();
    {
      auto ledger = OpenStore(path, clock);
      ASSERT_TRUE(ledger.has_value()) << ledger.error().message();
      // Either way "old" is gone: a damaged outcome table is not replayed.
      EXPECT_FALSE((*ledger)->SeenResult("old").value().has_value());
      ASSERT_TRUE((*ledger)->RecordResult("new", {.OK = false, .Action = "kill", .Message = "no"}).has_value());
      EXPECT_EQ((*ledger)->Counter().value(), c.garbage ? CounterState{} : (CounterState{3, 40}));
      ASSERT_TRUE((*ledger)->Close().has_value());
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR store: " + path.string() + " is damaged"), std::string::npos) << log;
    // The set-aside copy is named with the clock's UTC time and keeps the damaged bytes unchanged.
    EXPECT_EQ(testing::readText(dir / "command.db.damaged-20260101T000000Z"), before);
    // The new file is durable: the outcome is there after a reopen.
    auto reopened = OpenStore(path);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_TRUE((*reopened)->SeenResult("new").value().has_value());
  }
}

TEST(SqliteLedger, FallsBackToMemoryAndLogsOnce) {
  testing::TempDir dir;
  // A plain file sits where the data directory should be, so SQLite cannot create the database.
  testing::writeText(dir / "data", "a file where the data folder should be");
  ::testing::internal::CaptureStdout();
  auto ledger = command::OpenStoreOrMemory(dir / "data/command.db");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(ledger, nullptr);
  EXPECT_NE(out.find(" ERROR command store open failed (in-memory fallback): unable to open database file\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  // The memory store answers normally, so the command path keeps working without a file.
  ASSERT_TRUE(ledger->SaveCounter({1, 2}).has_value());
  EXPECT_EQ(ledger->Counter().value(), (CounterState{1, 2}));
  EXPECT_TRUE(ledger->Close().has_value());
}

}  // namespace
}  // namespace bw
