/*
 * Tests the collection side against fixture host trees and an in-memory store. It covers baseline
 * scoring and its JSON document, network rate arithmetic, single samples, the rules that decide
 * which samples a tick writes, the background loop, throttled logging of failed writes,
 * local-calendar day arithmetic, and the activity and history documents. FakeStore records every
 * store call, and Reader is pointed at a fixture directory with disk usage replaced by a fixed
 * answer. The loop tests run collectLoopEvery on its own thread and move the FakeClock only after
 * waiters() shows the loop is blocked on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "applog/applog.h"
#include "collect/activity.h"
#include "collect/baseline.h"
#include "collect/collect.h"
#include "core/clock.h"
#include "fixtures.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace bw::collect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fixed instant used as the base for fake clocks and as the expected boot time; its RFC 3339 text
// appears in several expected documents.
const SysTime kBoot{seconds(1765000000)};

// Records what the sampling loop and the baseline ask of the store.
class FakeStore : public SampleStore {
 public:
  // Guards the write counters and last values, which the loop thread changes while the test thread
  // reads them; queries and answers are used without it because computeBaseline runs on the test
  // thread.
  std::mutex mutex;
  int inserts = 0, aggs = 0, prunes = 0;
  std::optional<double> lastLoad;
  // A value of -1 means no aggregate was stored, so a later check for 0 proves a zero rate was
  // written.
  double lastNet = -1;
  std::int64_t lastProcs = -1;
  // Cut-off passed to the most recent Prune call.
  SysTime lastCutoff{};
  struct Query {
    SysTime from, to;
    int hour;
  };
  // Every AggStat call in order, so a test can check both windows the baseline asks for.
  std::vector<Query> queries;
  // Answers are handed out first in, first out; once they run out, AggStat returns default stats.
  std::vector<Result<AggStats>> answers;
  // When set, each write still counts the call but returns a "database is locked" failure.
  bool failWrites = false;

  // Only the call count and the load value are kept; the other sample values are dropped.
  Result<void> Insert(const std::string&, double, double, double, std::optional<double> load1) override {
    std::lock_guard guard(mutex);
    ++inserts;
    lastLoad = load1;
    return failWrites ? Result<void>(fail("database is locked")) : Result<void>();
  }
  Result<void> InsertAgg(const std::string&, double, double, double net, std::int64_t procs) override {
    std::lock_guard guard(mutex);
    ++aggs;
    lastNet = net;
    lastProcs = procs;
    return failWrites ? Result<void>(fail("database is locked")) : Result<void>();
  }
  Result<void> Prune(SysTime cutoff) override {
    std::lock_guard guard(mutex);
    ++prunes;
    lastCutoff = cutoff;
    return failWrites ? Result<void>(fail("database is locked")) : Result<void>();
  }
  // Pops the front answer, which may be a failure, so one test can feed the current and usual
  // windows different results.
  Result<AggStats> AggStat(SysTime from, SysTime to, int hour) override {
    queries.push_back({from, to, hour});
    if (answers.empty()) {
      return AggStats{};
    }
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
};

// The disk usage lookup is replaced by a fixed answer, so samples never touch a real filesystem;
// the disk value of 40 checked in Samples comes from it.
Reader fixtureReader() {
  Reader reader(HostPaths::under(fixture("host-basic")), 2);
  reader.usageOf = [](const std::string& path) -> Result<DiskUsage> { return DiskUsage{path, 100, 60, 40, 40}; };
  return reader;
}

// Deviation is (current - usual) / max(usual, floor) * 100, rounded to one decimal. For example,
// memory 80 against 30 gives 166.7, and network 60000 against 20000 divides by the 50000 floor to
// give 80. A metric is flagged only with 3 or more samples and a deviation strictly beyond 25%.
// The cpu row 4 against 2 reports (4 - 2) / 5 = 40 but stays normal because both values are under
// the floor.
TEST(Baseline, Rules) {
  struct Case {
    std::int64_t samples;
    AggStats current, usual;
    int metric;  // 0 cpu, 1 memory, 2 network, 3 processes
    double deviation;
    const char* direction;
  };
  const Case cases[] = {
      {3, {13, 0, 0, 0}, {10, 0, 0, 0}, 0, 30.0, "above"},
      {3, {28, 0, 0, 0}, {40, 0, 0, 0}, 0, -30.0, "below"},
      {2, {13, 0, 0, 0}, {10, 0, 0, 0}, 0, 30.0, "normal"},    // too few samples
      {9, {4, 0, 0, 0}, {2, 0, 0, 0}, 0, 40.0, "normal"},      // both below the floor of 5
      {9, {0, 0, 60000, 0}, {0, 0, 20000, 0}, 2, 80.0, "above"},  // denominator is the floor 50000
      {9, {0, 0, 0, 180}, {0, 0, 0, 150}, 3, 20.0, "normal"},
      {9, {12.5, 0, 0, 0}, {10, 0, 0, 0}, 0, 25.0, "normal"},  // exactly 25 is not beyond
      {9, {0, 80, 0, 0}, {0, 30, 0, 0}, 1, 166.7, "above"},
      {9, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0.0, "normal"},
  };
  for (const auto& c : cases) {
    // The metric field indexes Metrics in the order the case comment gives.
    const auto response = BuildBaseline(c.samples, 7, c.current, c.usual, kBoot);
    const auto& m = response.Metrics[static_cast<std::size_t>(c.metric)];
    EXPECT_EQ(m.DeviationPercent, c.deviation) << m.Key << " " << c.samples;
    EXPECT_EQ(m.Direction, c.direction) << m.Key << " " << c.samples;
    // Anomalous must agree with the direction: true exactly when the direction is not "normal".
    EXPECT_EQ(m.Anomalous, std::string(c.direction) != "normal");
    EXPECT_EQ(m.Samples, c.samples);
  }
}

TEST(Baseline, DocumentAndQueries) {
  FakeStore store;
  // The first answer serves the current window and the second the usual one; the 42 samples
  // reported for every metric come from the usual answer's last field, and the current answer's 10
  // does not appear.
  store.answers = {AggStats{13.04, 55.56, 1234.56, 180, 10}, AggStats{10, 50, 1000, 150, 42}};
  const auto now = SysTime{seconds(1765000000)};
  const auto response = computeBaseline(store, now);
  // The current window is asked for first, then the usual window.
  ASSERT_EQ(store.queries.size(), 2U);
  EXPECT_EQ(store.queries[0].from, now - std::chrono::minutes(10));
  EXPECT_EQ(store.queries[0].to, now);
  // The current window passes -1 where the usual window passes the local hour of day.
  EXPECT_EQ(store.queries[0].hour, -1);
  // The usual window covers 14 local calendar days and ends where the current window starts.
  EXPECT_EQ(store.queries[1].from, addLocalDays(now, -14));
  EXPECT_EQ(store.queries[1].to, now - std::chrono::minutes(10));
  EXPECT_EQ(store.queries[1].hour, localHour(now));
  // Traced numbers: cpu (13.04 - 10) / 10 gives 30.4, above the threshold; network (1234.56 -
  // 1000) / 50000 gives 0.47, shown as 0.5, because the floor exceeds the usual value; current
  // values are shown to one decimal (55.56 becomes 55.6); threshold 0.25 is the 25% rule as a
  // fraction.
  const auto doc = Encode(response);
  EXPECT_EQ(json::compact(doc),
            R"({"generatedAt":"2025-12-06T05:46:40Z","hourOfDay":)" + std::to_string(localHour(now)) +
                R"(,"windowDays":14,"threshold":0.25,"metrics":[)"
                R"({"key":"cpu","current":13,"usual":10,"deviationPercent":30.4,"anomalous":true,"direction":"above","samples":42},)"
                R"({"key":"memory","current":55.6,"usual":50,"deviationPercent":11.1,"anomalous":false,"direction":"normal","samples":42},)"
                R"({"key":"network","current":1234.6,"usual":1000,"deviationPercent":0.5,"anomalous":false,"direction":"normal","samples":42},)"
                R"({"key":"processes","current":180,"usual":150,"deviationPercent":20,"anomalous":false,"direction":"normal","samples":42}]})");

  // Store errors count as zero values.
  FakeStore broken;
  // Both windows fail, so the scores are built from zero stats and no metric can be flagged.
  broken.answers = {Result<AggStats>(fail("database is locked")), Result<AggStats>(fail("database is locked"))};
  for (const auto& m : computeBaseline(broken, now).Metrics) {
    EXPECT_EQ(m.Direction, "normal");
    EXPECT_EQ(m.Samples, 0);
    EXPECT_EQ(m.Current, 0);
  }
}

TEST(Sampling, NetRate) {
  NetRate rate;
  const SysTime t0{seconds(1000)};
  EXPECT_EQ(rate.update(5000, t0), 0);                          // first reading
  // 4000 bytes over 2 seconds gives 2000 bytes per second.
  EXPECT_EQ(rate.update(9000, t0 + seconds(2)), 2000);
  EXPECT_EQ(rate.update(9500, t0 + milliseconds(2500)), 0);    // under a second, but stored
  EXPECT_EQ(rate.update(10500, t0 + milliseconds(3500)), 1000);
  // A drop in the counter yields 0 instead of a negative rate.
  EXPECT_EQ(rate.update(100, t0 + seconds(10)), 0);             // counters went down
  // After the drop, the rate is measured from the reading of 100: 500 bytes over 1 second gives
  // 500.
  EXPECT_EQ(rate.update(600, t0 + seconds(11)), 500);

  NetRate fresh;
  const auto reader = fixtureReader();
  // A fresh NetRate has no earlier reading, so the first machine reading reports 0.
  EXPECT_EQ(machineNetBps(reader, fresh, t0), 0);
  EXPECT_EQ(machineNetBps(reader, fresh, t0 + seconds(2)), 0);  // the fixture's counters stand still
  const Reader missing(HostPaths::under(fixture("does-not-exist")), 1);
  // A host tree that cannot be read yields 0 rather than an error.
  EXPECT_EQ(machineNetBps(missing, fresh, t0 + seconds(4)), 0);
  // After an unreadable read the next reading starts afresh instead of
  // reporting every byte since boot as this interval's traffic.
  EXPECT_EQ(machineNetBps(reader, fresh, t0 + seconds(6)), 0);
  EXPECT_EQ(machineNetBps(reader, fresh, t0 + seconds(8)), 0);
}

TEST(Sampling, Samples) {
  const auto reader = fixtureReader();
  // The half second shows that sample times are formatted to whole seconds, with the fraction
  // dropped.
  const FakeClock clock(kBoot + seconds(150) + milliseconds(500));
  const auto local = Sample(reader, clock, milliseconds(1));
  EXPECT_EQ(local.mem, 25);
  EXPECT_EQ(local.disk, 40);
  EXPECT_EQ(local.cpu, 0);  // the fixture's counters stand still
  EXPECT_EQ(local.load1, std::optional<double>(0.52));
  EXPECT_EQ(local.time, "2025-12-06T05:49:10Z");
  NetRate rate;
  // A fresh NetRate, so the aggregate's net is 0 on this first reading.
  const auto agg = SampleAggregate(reader, rate, clock, milliseconds(1));
  EXPECT_EQ(agg.procs, 5);
  EXPECT_EQ(agg.net, 0);
  EXPECT_EQ(agg.time, "2025-12-06T05:49:10Z");

  // Every reading fails here: unparsable fixture files and a refused disk query. Each value falls
  // back to 0, or to no load, instead of failing the whole sample.
  Reader garbage(HostPaths::under(fixture("host-garbage")), 1);
  garbage.usageOf = [](const std::string&) -> Result<DiskUsage> { return fail("statvfs: denied"); };
  const auto degraded = Sample(garbage, clock, milliseconds(1));
  EXPECT_EQ(degraded.mem, 0);
  EXPECT_EQ(degraded.disk, 0);
  EXPECT_FALSE(degraded.load1.has_value());
}

// The table shows a local sample is written only in background mode with consent. An aggregate
// sample is written when the agent is enrolled, in either mode and with or without consent, or in
// background mode with consent.
TEST(Sampling, TickFollowsModeConsentAndEnrollment) {
  testing::TempDir dir;
  struct Case {
    const char* mode;
    bool consent;
    bool enrolled;
    int inserts;
    int aggs;
  };
  const Case cases[] = {
      {"on-demand", true, false, 0, 0},
      {"background", false, false, 0, 0},
      {"background", false, true, 0, 1},
      {"background", true, false, 1, 1},
      {"on-demand", false, true, 0, 1},
  };
  const auto reader = fixtureReader();
  for (const auto& c : cases) {
    config::Record record = config::Defaults();
    if (c.consent) {
      record.Consent = config::Consent{"2026-01-01T00:00:00Z", 1};
    }
    if (c.enrolled) {
      record.Subscriber = config::Subscriber{};
      record.Subscriber->Enrolled = true;
      record.Subscriber->AgentGUID = "agent-1";
    }
    const config::Config cfg(record, dir / "config.json");
    FakeStore store;
    store.failWrites = true;  // ignored
    NetRate rate;
    // Mode comes from a callback, so each tick reads the current mode rather than the one in the
    // config record.
    const SamplingDeps deps{reader, rate, store, cfg, [&] { return std::string(c.mode); }};
    sampleTick(deps, milliseconds(1));
    // The counts include failed writes, so they show what the tick attempted.
    EXPECT_EQ(store.inserts, c.inserts) << c.mode << c.consent << c.enrolled;
    EXPECT_EQ(store.aggs, c.aggs) << c.mode << c.consent << c.enrolled;
    if (c.aggs > 0) {
      EXPECT_EQ(store.lastNet, 0);  // the first aggregate sample has no rate
      EXPECT_EQ(store.lastProcs, 5);
    }
  }
}

TEST(Sampling, LoopTicksPrunesAndStops) {
  testing::TempDir dir;
  config::Record record = config::Defaults();
  record.Mode = "background";
  record.Consent = config::Consent{"2026-01-01T00:00:00Z", 1};
  record.RetentionDays = 3;
  const config::Config cfg(record, dir / "config.json");
  const auto reader = fixtureReader();
  FakeStore store;
  NetRate rate;
  FakeClock clock;
  const SysTime start = clock.now();
  // The clock is passed as the last dependency, so the loop waits on the FakeClock and the test
  // decides when time passes.
  const SamplingDeps deps{reader, rate, store, cfg, [] { return std::string("background"); }, clock};
  const auto counts = [&] {
    std::lock_guard guard(store.mutex);
    return std::pair(store.inserts, store.prunes);
  };
  Context ctx;
  // The sampling period is 60 seconds and pruning runs every 3600 seconds.
  std::thread loop([&] { collectLoopEvery(ctx, deps, seconds(60), seconds(3600), milliseconds(1)); });
  // Waiting for the loop to block first ensures the next advance wakes a wait that is already
  // registered.
  ASSERT_TRUE(testing::waitUntil([&] { return clock.waiters() == 1; }));
  EXPECT_EQ(counts(), std::pair(0, 0));  // nothing before the first period

  clock.advance(seconds(60));
  ASSERT_TRUE(testing::waitUntil([&] { return counts() == std::pair(1, 0) && clock.waiters() == 1; }));
  // The hour: one more sample and the first prune, against the loop's clock.
  clock.advance(seconds(3540));
  ASSERT_TRUE(testing::waitUntil([&] { return counts() == std::pair(2, 1) && clock.waiters() == 1; }));
  ctx.cancel();
  loop.join();
  std::lock_guard guard(store.mutex);
  EXPECT_EQ(store.aggs, 2);
  // The cut-off is 3 local days (RetentionDays) before the clock time of that prune, which is
  // start plus one hour.
  EXPECT_EQ(store.lastCutoff, addLocalDays(start + seconds(3600), -3));
}

// The wall clock stepped forward and back a day: the loop keeps its rhythm
// on the monotonic clock (one sample a period, no burst, no stall), and the
// prune cuts by the new wall time.
TEST(Sampling, WallClockStepsNeitherSpinNorStallTheLoop) {
  testing::TempDir dir;
  config::Record record = config::Defaults();
  record.RetentionDays = 3;
  record.Consent = config::Consent{"2026-01-01T00:00:00Z", 1};
  const config::Config cfg(record, dir / "config.json");
  const auto reader = fixtureReader();
  FakeStore store;
  NetRate rate;
  FakeClock clock;
  const SamplingDeps deps{reader, rate, store, cfg, [] { return std::string("background"); }, clock};
  const auto counts = [&] {
    std::lock_guard guard(store.mutex);
    return std::pair(store.inserts, store.prunes);
  };
  Context ctx;
  std::thread loop([&] { collectLoopEvery(ctx, deps, seconds(60), seconds(3600), milliseconds(1)); });
  ASSERT_TRUE(testing::waitUntil([&] { return clock.waiters() == 1; }));
  // The wall clock moves a day forward, then two days back, leaving it a net day behind, while
  // monotonic time only moves through advance().
  for (const auto step : {std::chrono::hours(24), std::chrono::hours(-48)}) {
    const auto before = counts();
    clock.setWall(clock.now() + step);
    EXPECT_EQ(clock.waiters(), 1) << "a wall step wakes no loop";
    // 59 seconds after the previous tick is one second short of a period.
    clock.advance(seconds(59));
    ASSERT_TRUE(testing::waitUntil([&] { return clock.waiters() == 1; }));
    EXPECT_EQ(counts(), before) << "nothing before the period";
    clock.advance(seconds(1));
    // The final second triggers exactly one sample. A catch-up burst would add several, and
    // waiting on wall time would add none.
    ASSERT_TRUE(testing::waitUntil([&] { return counts() != before && clock.waiters() == 1; }));
    EXPECT_EQ(counts().first, before.first + 1) << "one tick per period";
  }
  // Two periods (120 seconds) have passed, so another 3480 seconds reach the hour at which the
  // first prune runs.
  clock.advance(seconds(3600 - 120));
  ASSERT_TRUE(testing::waitUntil([&] { return counts().second == 1 && clock.waiters() == 1; }));
  ctx.cancel();
  loop.join();
  std::lock_guard guard(store.mutex);
  // The cut-off uses the current wall time, not time counted from the start.
  EXPECT_EQ(store.lastCutoff, addLocalDays(clock.now(), -3)) << "the cut-off follows the new time";
}

// A write that keeps failing (a full disk) is logged once a minute per
// cause, not once a tick.
TEST(Sampling, FailedWritesAreLoggedOnceAMinutePerCause) {
  testing::TempDir dir;
  config::Record record = config::Defaults();
  record.Consent = config::Consent{"2026-01-01T00:00:00Z", 1};
  const config::Config cfg(record, dir / "config.json");
  const auto reader = fixtureReader();
  FakeStore store;
  store.failWrites = true;
  NetRate rate;
  FakeClock clock;
  // One Throttle, shared with the tick functions through deps.failures, keeps the time of each
  // cause's last log line.
  applog::Throttle failures;
  SamplingDeps deps{reader, rate, store, cfg, [] { return std::string("background"); }, clock};
  deps.failures = &failures;
  // Counts occurrences of a line in the captured output, searching again one character past each
  // match.
  const auto lines = [](const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  ::testing::internal::CaptureStdout();
  // Ticks run at 0, 20, 40 and 60 seconds, and the last sample at 80 seconds. Each of the three
  // causes is logged at 0 and again at 60, giving two lines each, because every cause is throttled
  // separately.
  for (int tick = 0; tick < 4; ++tick) {  // 4 ticks of 20 s: two minutes started
    sampleTick(deps, milliseconds(1));
    pruneTick(deps, clock.now());
    clock.advance(seconds(20));
  }
  sampleTick(deps, milliseconds(1));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines(log, "ERROR sampling: store a local sample failed: database is locked\n"), 2u) << log;
  EXPECT_EQ(lines(log, "ERROR sampling: store an aggregate sample failed: database is locked\n"), 2u) << log;
  EXPECT_EQ(lines(log, "ERROR sampling: prune the history failed: database is locked\n"), 2u) << log;
  std::lock_guard guard(store.mutex);
  // Five = four ticks in the loop plus the final sampleTick; throttling limits the log lines, not
  // the attempts.
  EXPECT_EQ(store.inserts, 5) << "every tick still tries";
}

// Sets the process's time zone for one test.
class TimeZone {
 public:
  // Keeps any previous TZ value. tzset makes the C library reread the zone after the variable
  // changes.
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      previous_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the earlier value, or removes TZ if it had none, so later tests see the original
  // zone.
  ~TimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> previous_;
};

TEST(Sampling, CalendarDaysFollowDaylightSaving) {
  const TimeZone berlin("Europe/Berlin");
  const auto at = [](const char* text) { return parseRFC3339(text).value(); };
  // Summer time starts on 2026-03-29: a week back from April is an hour
  // shorter than seven days of 24 hours, and the local hour stays.
  const SysTime april = at("2026-04-01T10:00:00Z");  // 12:00 CEST
  // Seven local days back across the switch to summer time is 167 hours, so the UTC hour goes from
  // 10 to 11 while the local hour stays 12.
  EXPECT_EQ(formatRFC3339(addLocalDays(april, -7)), "2026-03-25T11:00:00Z");  // 12:00 CET
  EXPECT_EQ(localHour(april), 12);
  EXPECT_EQ(localHour(addLocalDays(april, -7)), 12);
  // Back across the end of summer time (2026-10-25) the day is an hour longer.
  EXPECT_EQ(formatRFC3339(addLocalDays(at("2026-11-01T11:00:00Z"), -14)), "2026-10-18T10:00:00Z");
  // A fraction of a second is carried over unchanged.
  EXPECT_EQ(addLocalDays(april + milliseconds(250), -1), addLocalDays(april, -1) + milliseconds(250));
  // The retention cut-off and the baseline window use the same arithmetic.
  FakeStore store;
  (void)computeBaseline(store, april);
  ASSERT_EQ(store.queries.size(), 2U);
  // The usual window starts 14 local days back, across the same switch, so its UTC hour is 11, and
  // its hour filter is the local 12.
  EXPECT_EQ(formatRFC3339(store.queries[1].from), "2026-03-18T11:00:00Z");
  EXPECT_EQ(store.queries[1].hour, 12);
}

TEST(Activity, FixtureFeed) {
  const auto reader = fixtureReader();
  const auto now = kBoot + seconds(150);
  // A limit of 0 returns the whole feed.
  auto doc = Encode(Activity(reader, 0, now));
  // The boot entry followed by three process entries, ordered by falling value.
  ASSERT_EQ(doc["entries"].size(), 4U);
  EXPECT_EQ(json::compact(doc["entries"][0]), R"({"id":"boot","kind":"boot","label":"Last boot","at":"2025-12-06T05:46:40Z"})");
  // Only the first 82 characters are compared because the value that follows is unrounded.
  EXPECT_EQ(json::compact(doc["entries"][1]).substr(0, 82),
            R"({"id":"proc-200","kind":"process","label":"indexer-worker-pool","detail":"PID 200")");
  // The value is the ratio 10 / 60 as a percentage and is not rounded, unlike other document
  // values.
  EXPECT_NEAR(doc["entries"][1]["value"].get<double>(), 100.0 * 10 / 60, 1e-9);  // unrounded
  EXPECT_EQ(json::compact(doc["entries"][2]), R"({"id":"proc-100","kind":"process","label":"nginx","detail":"PID 100","value":2})");
  EXPECT_EQ(doc["entries"][3]["value"], 0);

  // A limit of 1 gives the boot entry plus one process, while 0, a negative value and a limit
  // above the number of entries all give the full list.
  for (int limit : {1, 0, -1, 500}) {
    const auto feed = Activity(reader, limit, now);
    EXPECT_EQ(feed.Entries.size(), limit == 1 ? 2U : 4U) << limit;
  }

  // Unreadable boot time and names: no boot entry, no process entries.
  EXPECT_EQ(json::compact(Encode(Activity(Reader(HostPaths::under(fixture("host-garbage")), 1), 0, now))["entries"]), "[]");
  // No process table at all: the note.
  EXPECT_EQ(json::compact(Encode(Activity(Reader(HostPaths::under(fixture("does-not-exist")), 1), 0, now))["entries"]),
            R"([{"id":"proc-note","kind":"note","label":"Process listing unavailable"}])");
}

TEST(History, Documents) {
  // The range texts below are this instant and one hour after it.
  const SysTime from{seconds(1767268800)};
  const SysTime to = from + std::chrono::hours(1);
  EXPECT_EQ(json::compact(HistoryActivity(from, to)),
            R"({"range":{"from":"2026-01-01T12:00:00Z","to":"2026-01-01T13:00:00Z"},"entries":[]})");
  // With an empty record, the document keeps the range and step but has an empty samples list.
  EXPECT_EQ(json::compact(HistoryResponse(from, to, 30, json::Record())),
            R"({"range":{"from":"2026-01-01T12:00:00Z","to":"2026-01-01T13:00:00Z"},"stepSeconds":30,"samples":[]})");
}

}  // namespace
}  // namespace bw::collect
