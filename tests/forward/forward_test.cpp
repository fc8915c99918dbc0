/*
 * Tests the forward outbox, a SQLite-backed queue of events opened on a path with a capacity, a
 * clock and a random source. Enqueue stores an event and reports how many it trimmed, Due hands
 * out the most pressing events, Backoff pushes one to a later attempt with jitter, Ack deletes it
 * and Pending summarises what waits. The fixture owns the temporary folder, a hand-driven clock
 * and a seeded random source, and reopens the outbox through open(). The later tests cover damaged
 * files, wall-clock steps, a writer killed mid-write and emitters racing the drain loop.
 */
#include "forward/forward.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/random.h"
#include "store/sqlite.h"
#include "support/damaged_db.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"

namespace bw {
namespace {

using forward::Event;
using forward::Outbox;

constexpr std::int64_t kStart = 1767355200;  // 2026-01-02T12:00:00Z

// Builds both the clock's times and the expected times, so comparisons are exact to the second.
SysTime at(std::int64_t unixSeconds) { return SysTime(std::chrono::seconds(unixSeconds)); }

// OccurredAt is left empty; the tests below show Enqueue then records the clock's current time.
Event event(std::string id, std::string severity) {
  return Event{std::move(id), "DEFENSE_TAMPER", std::move(severity), R"({"reason":"test"})", {}};
}

// Keeps Due's order, so tests can compare the order as well as the members.
std::vector<std::string> ids(const std::vector<forward::Queued>& queued) {
  std::vector<std::string> out;
  for (const auto& q : queued) {
    out.push_back(q.EventID);
  }
  return out;
}

// A random source that hands out one fixed value, or fails.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(std::optional<std::uint64_t> value) : value_(value) {}
  // Copies at most eight bytes of the value into the front of out; with no value it fails, which
  // drives the no-jitter path.
  bool fill(std::span<unsigned char> out) override {
    if (!value_) {
      return false;
    }
    std::memcpy(out.data(), &*value_, std::min(out.size(), sizeof *value_));
    return true;
  }

 private:
  std::optional<std::uint64_t> value_;
};

// An outbox on a hand-driven clock and a seeded random source.
class OutboxTest : public ::testing::Test {
 protected:
  // emplace replaces any outbox already held, so a test may reopen the same path with another
  // capacity. An ASSERT failure here only leaves this helper, not the calling test.
  void open(std::int64_t capacity) {
    auto opened = Outbox::Open(path, capacity, clock, random);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    outbox.emplace(std::move(*opened));
  }
  void SetUp() override { open(5000); }
  void advance(std::chrono::nanoseconds by) { clock.advance(by); }
  void setNow(SysTime to) { clock.setWall(to); }

  testing::TempDir dir;
  std::filesystem::path path = dir / "data/forward.db";
  // advance moves the clock forward; setWall jumps it to any time, backwards included.
  FakeClock clock{at(kStart)};
  // A fixed seed gives the same jitter on every run, so back-off times repeat.
  SeededRandom random{7};
  std::optional<Outbox> outbox;
};

// Only the four words match, in any case; everything else ranks 0, including an empty word,
// "warning" and "highest".
TEST(SeverityRank, WordsInAnyCase) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"critical", 4}, {"CRITICAL", 4}, {"High", 3}, {"medium", 2}, {"low", 1},
      {"info", 0},     {"warning", 0},  {"", 0},     {"highest", 0},
  };
  for (const auto& [word, rank] : cases) {
    EXPECT_EQ(forward::SeverityRank(word), rank) << word;
  }
}

// Two seconds doubled per attempt, capped at 300 s, and zero for negative attempts: 7 gives 256 s
// and 8 would give 512 s, so it is clamped. INT64_MAX must reach the cap rather than overflow.
TEST(BackoffDelay, DoublesFromFourSecondsUpToFiveMinutes) {
  using std::chrono::seconds;
  const std::vector<std::pair<std::int64_t, std::chrono::nanoseconds>> cases = {
      {-1, seconds(0)},  {0, seconds(2)},   {1, seconds(4)},   {2, seconds(8)},    {3, seconds(16)},
      {4, seconds(32)},  {5, seconds(64)},  {6, seconds(128)}, {7, seconds(256)},  {8, seconds(300)},
      {20, seconds(300)}, {INT64_MAX, seconds(300)},
  };
  for (const auto& [attempts, delay] : cases) {
    EXPECT_EQ(forward::BackoffDelay(attempts), delay) << attempts;
  }
}

TEST_F(OutboxTest, StoresTheEventAsGiven) {
  Event given = event("e1", "High");
  // The literal holds a NUL and a 0xff byte; taking sizeof minus one drops only the terminating
  // NUL, so the payload must come back byte for byte.
  static constexpr char kBytes[] = "{\"a\":\"\0\xff\"}";
  given.Payload = std::string(kBytes, sizeof kBytes - 1);
  // The 700 ms fraction is expected back as the whole second, so occurrence times are kept in
  // whole seconds.
  given.OccurredAt = at(kStart - 30) + std::chrono::milliseconds(700);
  ASSERT_EQ(outbox->Enqueue(given).value(), 0);
  ASSERT_EQ(outbox->Enqueue(event("e2", "info")).value(), 0);  // no time given: now

  // Neither event is backing off, so both are due, and High (rank 3) comes before info (rank 0).
  const auto due = outbox->Due(10).value();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].EventID, "e1");
  EXPECT_EQ(due[0].Kind, "DEFENSE_TAMPER");
  EXPECT_EQ(due[0].Severity, "High");
  EXPECT_EQ(due[0].Payload, given.Payload);
  EXPECT_EQ(due[0].OccurredAt, at(kStart - 30));
  EXPECT_EQ(due[0].Attempts, 0);
  EXPECT_EQ(due[1].OccurredAt, at(kStart));

  // The columns hold the word as emitted, its rank and the store time.
  auto db = sqlite::Database::Open(path);
  ASSERT_TRUE(db.has_value());
  (*db)->with([](sqlite::Connection& c) {
    // Checks the raw row: the severity word as given, its rank 3, the clock's second as
    // enqueued_at, and the payload stored as a blob.
    auto stmt = c.prepare("SELECT severity, sev_rank, enqueued_at, typeof(payload) FROM outbox WHERE event_id='e1'");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->text(0), "High");
    EXPECT_EQ(stmt->integer(1), 3);
    EXPECT_EQ(stmt->integer(2), kStart);
    EXPECT_EQ(stmt->text(3), "blob");
  });
}

TEST_F(OutboxTest, SameIdentifierTwiceKeepsTheFirst) {
  ASSERT_TRUE(outbox->Enqueue(event("dup", "low")).has_value());
  Event second = event("dup", "critical");
  second.Kind = "CANARY_TOUCH";
  // A duplicate id counts no trim and leaves the first row untouched, kind and severity included.
  ASSERT_EQ(outbox->Enqueue(second).value(), 0);
  const auto due = outbox->Due(10).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Kind, "DEFENSE_TAMPER");
  EXPECT_EQ(due[0].Severity, "low");
}

TEST_F(OutboxTest, CapacityTrimDropsOnlyTheOldestLowEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;  // severities, oldest first
    std::string added;
    std::int64_t dropped;
    std::set<std::string> left;
  };
  // Capacity is 3 and a fourth event arrives. All low: the oldest, e0, goes. All critical: nothing
  // goes and four remain, above capacity. Mixed: info e1 (rank 0) goes while high and medium stay.
  const std::vector<Case> cases = {
      {"three low, any fourth", {"low", "low", "low"}, "critical", 1, {"e3", "e1", "e2"}},
      {"three critical, a fourth", {"critical", "critical", "critical"}, "critical", 0, {"e0", "e1", "e2", "e3"}},
      {"the low one among severe", {"high", "info", "medium"}, "low", 1, {"e0", "e2", "e3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps rows from carrying over; Close at the end frees the file
    // before the next open.
    testing::TempDir caseDir;
    path = caseDir / "forward.db";
    open(3);
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      ASSERT_EQ(outbox->Enqueue(event("e" + std::to_string(i), c.stored[i])).value(), 0);
      // One second between events gives distinct store times, so "oldest" is well defined.
      advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(outbox->Enqueue(event("e3", c.added)).value(), c.dropped);
    const auto due = ids(outbox->Due(10).value());
    EXPECT_EQ(std::set<std::string>(due.begin(), due.end()), c.left);
    ASSERT_TRUE(outbox->Close().has_value());
  }
}

// The event that reports a trim goes in without a trim of its own; the next
// Enqueue makes the room it took, and counts it.
TEST_F(OutboxTest, AnUntrimmedEventIsCountedByTheNextTrim) {
  // Trace with capacity 2: e0 and e1 fill it, e2 makes three rows untrimmed, the second e2 keeps
  // the info row, and e3's Enqueue makes four rows and trims the two low ones.
  open(2);
  ASSERT_EQ(outbox->Enqueue(event("e0", "low")).value(), 0);
  advance(std::chrono::seconds(1));
  ASSERT_EQ(outbox->Enqueue(event("e1", "low")).value(), 0);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(outbox->EnqueueUntrimmed(event("e2", "info")).has_value());
  EXPECT_EQ(outbox->Due(10).value().size(), 3u) << "above the capacity until the next Enqueue";
  ASSERT_TRUE(outbox->EnqueueUntrimmed(event("e2", "critical")).has_value());  // a stored id is kept
  advance(std::chrono::seconds(1));
  EXPECT_EQ(outbox->Enqueue(event("e3", "medium")).value(), 2);
  const auto left = ids(outbox->Due(10).value());
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), (std::set<std::string>{"e2", "e3"}));
}

// low-old is stored at the start; both mediums an hour later, backed off about 4 s and 2 s. One
// second later only critical-new and low-old are due. After ten more seconds the mediums follow by
// rank, and medium-b, whose attempt came first, precedes medium-a.
TEST_F(OutboxTest, DueIsMostSevereFirstThenLongestWaiting) {
  ASSERT_TRUE(outbox->Enqueue(event("low-old", "low")).has_value());
  advance(std::chrono::hours(1));
  ASSERT_TRUE(outbox->Enqueue(event("medium-a", "medium")).has_value());
  ASSERT_TRUE(outbox->Enqueue(event("medium-b", "medium")).has_value());
  ASSERT_TRUE(outbox->Backoff("medium-a", 1).has_value());  // due in 4 s
  ASSERT_TRUE(outbox->Backoff("medium-b", 0).has_value());  // due in 2 s
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(outbox->Enqueue(event("critical-new", "critical")).has_value());

  EXPECT_EQ(ids(outbox->Due(10).value()), (std::vector<std::string>{"critical-new", "low-old"}));
  advance(std::chrono::seconds(10));
  EXPECT_EQ(ids(outbox->Due(10).value()),
            (std::vector<std::string>{"critical-new", "medium-b", "medium-a", "low-old"}));
  EXPECT_EQ(ids(outbox->Due(2).value()), (std::vector<std::string>{"critical-new", "medium-b"}));
}

TEST_F(OutboxTest, BackoffSchedulesTheNextAttempt) {
  struct Case {
    std::int64_t attempts;
    std::int64_t notDueAfter;  // whole seconds after now
    std::int64_t dueAfter;
  };
  // Jitter below one second plus the half second of the clock make the
  // stored second delay or delay + 1.
  const std::vector<Case> cases = {{1, 3, 5}, {3, 15, 17}, {20, 299, 301}, {-2, -1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    // Every case resets the clock, which the previous case moved, and Ack removes its event so Due
    // sees only the new one.
    setNow(at(kStart) + std::chrono::milliseconds(500));
    const std::string id = "e" + std::to_string(c.attempts);
    ASSERT_TRUE(outbox->Enqueue(event(id, "high")).has_value());
    ASSERT_TRUE(outbox->Backoff(id, c.attempts).has_value());
    setNow(at(kStart + c.notDueAfter));
    EXPECT_TRUE(outbox->Due(10).value().empty());
    setNow(at(kStart + c.dueAfter));
    const auto due = outbox->Due(10).value();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Attempts, c.attempts);
    ASSERT_TRUE(outbox->Ack(id).has_value());
  }
}

TEST(Outbox, BackoffJitterComesFromTheRandomSource) {
  testing::TempDir dir;
  // 4 s of back-off from half a second past kStart: with the largest jitter
  // the attempt moves to the next second; a failing source adds none.
  const struct {
    std::optional<std::uint64_t> value;
    std::int64_t due;
  } cases[] = {{999'999'999, kStart + 5}, {0, kStart + 4}, {std::nullopt, kStart + 4}};
  int n = 0;
  for (const auto& c : cases) {
    FakeClock clock(at(kStart) + std::chrono::milliseconds(500));
    FixedRandom random(c.value);
    // A separate file per case keeps one case's event out of the next.
    auto outbox = Outbox::Open(dir / ("jitter" + std::to_string(n++) + ".db"), 10, clock, random);
    ASSERT_TRUE(outbox.has_value());
    ASSERT_TRUE(outbox->Enqueue(event("e", "high")).has_value());
    ASSERT_TRUE(outbox->Backoff("e", 1).has_value());
    // Checking the second before and the second itself pins the due time to one whole second.
    clock.setWall(at(c.due - 1));
    EXPECT_TRUE(outbox->Due(10).value().empty()) << c.due - kStart;
    clock.setWall(at(c.due));
    EXPECT_EQ(outbox->Due(10).value().size(), 1U) << c.due - kStart;
  }
}

TEST_F(OutboxTest, AckDeletesAndUnknownIdsAreFine) {
  ASSERT_TRUE(outbox->Enqueue(event("a", "low")).has_value());
  // Acknowledging an unknown id succeeds, so a repeated Ack is harmless.
  ASSERT_TRUE(outbox->Ack("never-stored").has_value());
  ASSERT_TRUE(outbox->Ack("a").has_value());
  EXPECT_TRUE(outbox->Due(10).value().empty());
}

TEST_F(OutboxTest, PendingCountsTheWaitingEventsAndTheOldest) {
  // An empty outbox counts zero events and has no oldest time.
  auto pending = outbox->Pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->events, 0);
  EXPECT_FALSE(pending->oldest);
  Event older = event("older", "low");
  older.OccurredAt = at(kStart - 600);
  ASSERT_TRUE(outbox->Enqueue(event("now", "critical")).has_value());
  ASSERT_TRUE(outbox->Enqueue(older).has_value());
  advance(std::chrono::seconds(30));
  ASSERT_TRUE(outbox->Enqueue(event("later", "medium")).has_value());
  pending = outbox->Pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->events, 3);
  EXPECT_EQ(pending->oldest, at(kStart - 600));  // by when it occurred, not when it was stored
  ASSERT_TRUE(outbox->Ack("older").has_value());
  // The oldest is now "now", stored at kStart with no time of its own, not "later" at kStart + 30.
  EXPECT_EQ(outbox->Pending()->oldest, at(kStart));
}

TEST_F(OutboxTest, EventsSurviveReopening) {
  ASSERT_TRUE(outbox->Enqueue(event("kept", "critical")).has_value());
  ASSERT_TRUE(outbox->Backoff("kept", 2).has_value());
  ASSERT_TRUE(outbox->Close().has_value());
  // After Close, Due reports an error instead of data; open() then reopens the same file.
  EXPECT_FALSE(outbox->Due(10).has_value());
  open(5000);
  // Twenty seconds pass the back-off of attempt 2 (8 s plus jitter), and the attempts count must
  // survive the reopen.
  advance(std::chrono::seconds(20));
  const auto due = outbox->Due(10).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].EventID, "kept");
  EXPECT_EQ(due[0].Attempts, 2);
}

TEST(OutboxOpen, CapacityDefaultsAndBadFiles) {
  testing::TempDir dir;
  // A capacity of zero or below means the default of 5000.
  for (std::int64_t capacity : {0, -1}) {
    auto opened = Outbox::Open(dir / ("cap" + std::to_string(capacity) + ".db"), capacity);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->Capacity(), 5000);
  }
  testing::writeText(dir / "file", "x");
  // The parent path runs through a regular file, so Open must return an error.
  EXPECT_FALSE(Outbox::Open(dir / "file/sub/forward.db", 10).has_value());
}

// ---- Damaged files ------------------------------------------------------------------

// A damaged forward.db is set aside and replaced, at open or at the first
// statement that fails; the queued events that can still be read go into
// the new outbox, and the set-aside is handed out once with their number.
TEST(OutboxDamage, SetAsideSalvagesTheQueuedEvents) {
  struct Case {
    const char* name;
    bool garbage;        // a file that is not a database at all
    std::int64_t salvaged;
  };
  // A file of 2048 'g' bytes fails at open and salvages nothing. A real outbox whose drain index
  // page is trashed opens and fails at the first statement that uses the index, with its three
  // rows still readable.
  for (const auto& c : std::vector<Case>{{"not a database", true, 0}, {"drain index malformed", false, 3}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir / "forward.db";
    FakeClock clock{at(kStart)};
    SeededRandom random{1};
    if (c.garbage) {
      testing::writeText(path, std::string(2048, 'g'));
    } else {
      auto outbox = Outbox::Open(path, 10, clock, random);
      ASSERT_TRUE(outbox.has_value());
      for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(outbox->Enqueue(event(id, "high")).has_value());
      }
      // Gives one salvaged row a back-off, so the salvage must carry pending retries too.
      ASSERT_TRUE(outbox->Backoff("b", 3).has_value());
      ASSERT_TRUE(outbox->Close().has_value());
      testing::trashPage(path, testing::rootPage(path, "ix_outbox_drain"));
    }
    ::testing::internal::CaptureStdout();
    auto outbox = Outbox::Open(path, 10, clock, random);
    ASSERT_TRUE(outbox.has_value()) << outbox.error().message();
    ASSERT_TRUE(outbox->Enqueue(event("new", "low")).has_value());  // reaches the index
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR store: " + path.string() + " is damaged"), std::string::npos) << log;
    EXPECT_NE(log.find("salvaged " + std::to_string(c.salvaged) + " queued events"), std::string::npos) << log;
    // Exactly one set-aside copy, named after the fake clock's time.
    EXPECT_EQ(testing::damagedCopies(path), std::set<std::string>{"forward.db.damaged-20260102T120000Z"});

    EXPECT_EQ(outbox->TakeSetAside(), std::optional<std::int64_t>(c.salvaged));
    EXPECT_EQ(outbox->TakeSetAside(), std::nullopt) << "handed out once";
    // Sixty seconds pass b's back-off of attempt 3, so every salvaged event is due.
    clock.advance(std::chrono::seconds(60));
    auto due = ids(outbox->Due(10).value());
    std::sort(due.begin(), due.end());
    const std::vector<std::string> expected =
        c.garbage ? std::vector<std::string>{"new"} : std::vector<std::string>{"a", "b", "c", "new"};
    EXPECT_EQ(due, expected);
    ASSERT_TRUE(outbox->Close().has_value());
    // The replacement file must itself pass SQLite's integrity check.
    EXPECT_EQ(testing::sqlColumn(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// ---- Wall-clock steps ----------------------------------------------------------------

// A wall clock set back a day must not hold retries back by that day; set
// forward, everything waiting is due.
TEST_F(OutboxTest, ClockStepsNeitherDelayNorLoseRetries) {
  ASSERT_TRUE(outbox->Enqueue(event("e", "medium")).has_value());
  ASSERT_TRUE(outbox->Backoff("e", 20).has_value());  // 300 s ahead
  // The back-off was set 300 s ahead of kStart; the clock then steps back a day. The event still
  // turns due 302 s after the step, not a day later.
  setNow(at(kStart - 86400));
  EXPECT_TRUE(outbox->Due(10).value().empty()) << "still backing off";
  advance(std::chrono::seconds(299));
  EXPECT_TRUE(outbox->Due(10).value().empty());
  advance(std::chrono::seconds(3));
  EXPECT_EQ(ids(outbox->Due(10).value()), std::vector<std::string>{"e"}) << "due within the longest back-off";

  ASSERT_TRUE(outbox->Backoff("e", 1).has_value());
  // Stepped forward a day, the fresh back-off of attempt 1 has long passed, so the event is due at
  // once.
  setNow(at(kStart + 86400));
  EXPECT_EQ(ids(outbox->Due(10).value()), std::vector<std::string>{"e"});
}

// Every event whose Enqueue returned is still queued after the writer was
// killed mid-write.
TEST(OutboxFaults, KilledWriterLosesNoStoredEvent) {
  testing::TempDir dir;
  const auto path = dir / "forward.db";
  std::optional<Outbox> child;
  // The lambda opens the outbox on its first call and reports whether each Enqueue returned.
  const auto writer = testing::killWriterMidway(
      [&](std::int64_t i) {
        if (!child) {
          auto opened = Outbox::Open(path, 5000);
          if (!opened) {
            return false;
          }
          child.emplace(std::move(*opened));
        }
        return child->Enqueue(event("e" + std::to_string(i), "critical")).has_value();
      },
      200);
  ASSERT_TRUE(writer.killed);
  ASSERT_GE(writer.lastAcknowledged, 200);

  auto reopened = Outbox::Open(path, 5000);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // A limit far above the count returns every row; all are critical and never backed off, so all
  // are due.
  const auto due = ids(reopened->Due(1'000'000).value());
  const std::set<std::string> stored(due.begin(), due.end());
  // Every event up to the last acknowledged must be there; later ones may or may not be.
  for (std::int64_t i = 0; i <= writer.lastAcknowledged; ++i) {
    ASSERT_TRUE(stored.contains("e" + std::to_string(i))) << i;
  }
  auto db = sqlite::Database::Open(path);
  ASSERT_TRUE(db.has_value());
  (*db)->with([](sqlite::Connection& c) {
    auto check = c.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value() && check->step().value_or(false));
    EXPECT_EQ(check->text(0), "ok");
  });
}

// Emitters on several threads while the drain loop takes and acknowledges:
// every event is delivered exactly once or still queued, none fails.
TEST(OutboxConcurrency, EmittersAndDrainShareTheOutbox) {
  testing::TempDir dir;
  auto opened = Outbox::Open(dir / "forward.db", 5000);
  ASSERT_TRUE(opened.has_value());
  Outbox& outbox = *opened;
  constexpr int kEmitters = 4;
  constexpr int kPerEmitter = 60;
  // Emitters and the drain thread both count failures, hence the atomic.
  std::atomic<int> failures{0};
  std::atomic<bool> emitting{true};
  std::vector<std::thread> emitters;
  for (int e = 0; e < kEmitters; ++e) {
    emitters.emplace_back([&, e] {
      for (int i = 0; i < kPerEmitter; ++i) {
        if (!outbox.Enqueue(event(std::to_string(e) + "-" + std::to_string(i), "critical"))) ++failures;
      }
    });
  }
  std::multiset<std::string> delivered;
  std::thread drain([&] {
    while (true) {
      // emitting is read before Due: if the emitters had already finished, an empty answer then
      // means nothing more can arrive. Reading it after Due could miss events queued in between.
      const bool last = !emitting;
      auto due = outbox.Due(50);
      if (!due) {
        ++failures;
        continue;
      }
      for (const auto& q : *due) {
        // Only the drain thread touches delivered, and it is read after the join.
        delivered.insert(q.EventID);
        if (!outbox.Ack(q.EventID)) ++failures;
      }
      if (last && due->empty()) {
        return;
      }
    }
  });
  for (auto& t : emitters) t.join();
  emitting = false;
  drain.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kEmitters * kPerEmitter));
  // A multiset as large as its set means no event came twice; with the total at 240 and no
  // failures, each was delivered once.
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size());
}

}  // namespace
}  // namespace bw
