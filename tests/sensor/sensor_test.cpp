// The sensor set: options and their defaults, the defence comparison, and the
// loops as Start runs them on a fake clock.

#include "sensor/sensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "support/events.h"
#include "sensor/watch.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace bw::sensor {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::CancelOnExit;
using testing::TempDir;
using testing::waitForSleepers;


// Sets $HOME for the scope.
class HomeFolder {
 public:
  explicit HomeFolder(const std::filesystem::path& home) {
    // An unset HOME is remembered as empty, so the destructor unsets it rather than setting it to
    // an empty string.
    if (const char* old = std::getenv("HOME")) {
      old_ = old;
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeFolder() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was unset before the scope.
  std::optional<std::string> old_;
};

TEST(SensorOptions, DefaultsAndUnsetValues) {
  TempDir home;
  std::filesystem::create_directories(home / "Downloads");
  std::filesystem::create_directories(home / "Documents");
  const HomeFolder scope(home.path());
  const std::vector<std::string> dirs{(home / "Documents").string(), (home / "Downloads").string()};

  const Options defaults = DefaultOptions();
  EXPECT_TRUE(defaults.DefenseTamper && defaults.NewLocalAdmin && defaults.MassFileChange && defaults.Canary);
  EXPECT_EQ(defaults.StatePoll, 60s);
  EXPECT_EQ(defaults.FilePoll, 45s);
  EXPECT_EQ(defaults.MassWindow, 90s);
  EXPECT_EQ(defaults.MassCount, 60);
  EXPECT_EQ(defaults.MassCap, 20000);
  EXPECT_EQ(defaults.Cooldown, 600s);
  // Documents comes before Downloads in the expected list.
  EXPECT_EQ(defaults.WatchDirs, dirs);
  EXPECT_TRUE(defaults.CanaryPaths.empty());
  EXPECT_EQ(defaults.MonitorSvcs, std::vector<std::string>{});

  Options options;
  options.Canary = true;
  // Zero and negative values are replaced: 0 s and -5 s become 60 s and 45 s, -1 becomes 60 and 0
  // becomes 20000. Switches left off stay off.
  options.StatePoll = 0s;
  options.FilePoll = -5s;
  options.MassCount = -1;
  options.MassCap = 0;
  options.CanaryPaths = {"/c"};
  options.MonitorSvcs = std::vector<std::string>{"WinDefend"};
  const Options filled = withDefaults(options);
  EXPECT_FALSE(filled.DefenseTamper || filled.NewLocalAdmin || filled.MassFileChange);
  EXPECT_TRUE(filled.Canary);
  EXPECT_EQ(filled.StatePoll, 60s);
  EXPECT_EQ(filled.FilePoll, 45s);
  EXPECT_EQ(filled.MassWindow, 90s);
  EXPECT_EQ(filled.MassCount, 60);
  EXPECT_EQ(filled.MassCap, 20000);
  EXPECT_EQ(filled.Cooldown, 600s);
  EXPECT_EQ(filled.WatchDirs, dirs);
  EXPECT_EQ(filled.CanaryPaths, std::vector<std::string>{"/c"});
  EXPECT_EQ(filled.MonitorSvcs, std::vector<std::string>{"WinDefend"});

  // An empty list is not the same as an unset one: only an unset WatchDirs gets the home folders.
  options.WatchDirs = std::vector<std::string>{};
  options.MassWindow = 30s;
  EXPECT_EQ(withDefaults(options).WatchDirs, std::vector<std::string>{}) << "an explicit empty list stays empty";
  EXPECT_EQ(withDefaults(options).MassWindow, 30s);
}

TEST(DefenseTampered, Reasons) {
  // The arguments are (known, enabled), but DefenseObservation takes enabled first.
  const auto observe = [](bool known, bool enabled, std::map<std::string, bool> services) {
    return DefenseObservation{enabled, known, std::move(services)};
  };
  const struct {
    DefenseObservation previous;
    DefenseObservation current;
    std::vector<std::string> reasons;
  } cases[] = {
      {observe(true, true, {{"Z", true}, {"A", true}, {"B", true}}),
       observe(true, false, {{"Z", false}, {"A", false}}),
       {"defender_realtime_disabled", "service_stopped:A", "service_stopped:Z"}},
      {observe(false, true, {}), observe(true, false, {}), {}},
      {observe(true, true, {}), observe(false, false, {}), {}},
      {observe(true, false, {}), observe(true, false, {}), {}},
      {observe(true, true, {}), observe(true, true, {}), {}},
      {observe(false, false, {{"A", false}}), observe(false, false, {{"A", false}}), {}},  // was not running
      {observe(false, false, {}), observe(false, false, {{"A", false}}), {}},              // not seen before
      {observe(false, false, {{"A", true}}), observe(false, false, {{"A", true}}), {}},
      {observe(false, false, {}), observe(false, false, {}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defenseTampered(c.previous, c.current), c.reasons);
  }
  // This build observes nothing.
  const DefenseObservation nothing = observeDefense({"WinDefend"});
  EXPECT_FALSE(nothing.realtimeKnown);
  EXPECT_TRUE(nothing.serviceRunning.empty());
}

TEST(SensorStart, NothingWithoutCallbackOrSwitches) {
  Context ctx;
  FakeClock clock;
  EventLog log;
  // With no callback nothing starts, even with every switch on.
  EXPECT_EQ(Start(ctx, nullptr, DefaultOptions(), clock), nullptr);
  // Options default to every switch off, and the empty WatchDirs keeps the home folders out, so
  // nothing starts, nothing is logged and nothing sleeps.
  Options off;
  off.WatchDirs = std::vector<std::string>{};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Start(ctx, log.emitter(), off, clock), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(clock.waiters(), 0);
}

TEST(SensorStart, DefenceLoopComparesEachWakeUpWithTheOneBefore) {
  Context ctx;
  FakeClock clock;
  EventLog log;
  std::atomic<int> round = 0;
  std::atomic<int> calls = 0;
  // Round 0 (at start): realtime on, both services running; round 1: realtime
  // off, A stopped; round 2: unchanged; round 3: A running again; round 4: A
  // stopped again.
  const DefenseProbe probe = [&round, &calls](const std::vector<std::string>& services) {
    ++calls;
    EXPECT_EQ(services, (std::vector<std::string>{"A", "B"}));
    switch (round.load()) {
      case 0:
        return DefenseObservation{true, true, {{"A", true}, {"B", true}}};
      case 1:
      case 2:
        return DefenseObservation{false, true, {{"A", false}, {"B", true}}};
      case 3:
        return DefenseObservation{false, true, {{"A", true}, {"B", true}}};
      default:
        return DefenseObservation{false, true, {{"A", false}, {"B", true}}};
    }
  };
  Options options;
  options.DefenseTamper = true;
  options.StatePoll = 60s;
  options.MonitorSvcs = std::vector<std::string>{"A", "B"};
  options.WatchDirs = std::vector<std::string>{};
  ::testing::internal::CaptureStdout();
  Hooks hooks;
  hooks.defense = probe;
  auto sensors = Start(ctx, log.emitter(), options, clock, hooks);
  const CancelOnExit stop{ctx};
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(sensors, nullptr);
  EXPECT_NE(out.find(" INFO  sensor: started (defense=true admin=false mass=false canary=false dirs=0)\n"),
            std::string::npos)
      << out;
  ASSERT_TRUE(waitForSleepers(clock, 1));
  EXPECT_EQ(log.size(), 0u) << "nothing at start";
  // Round 1 gives two events (realtime off, A stopped), round 2 none, round 3 none for a restart,
  // and round 4 one for A stopping again: three in all.
  for (int r = 1; r <= 4; ++r) {
    round = r;
    clock.advance(60s);
    // The probe runs once at start and once per wake-up, so round r is done after r + 1 calls.
    for (int i = 0; i < 5000 && calls < r + 1; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(calls, r + 1);
    ASSERT_TRUE(waitForSleepers(clock, 1));  // back asleep: this round's events are out
  }
  const auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "DEFENSE_TAMPER");
  EXPECT_EQ(events[0].severity, "critical");
  EXPECT_EQ(events[0].payload, R"({"reason":"defender_realtime_disabled"})");
  EXPECT_EQ(events[1].payload, R"({"reason":"service_stopped:A"})");
  EXPECT_EQ(events[2].payload, R"({"reason":"service_stopped:A"})");
  ctx.cancel();
  sensors.reset();
}

TEST(SensorStart, AllLoopsOnThisPlatformOnlyTheFileSensorSpeaks) {
  TempDir dir;
  Context ctx;
  FakeClock clock(systemClock().now());
  EventLog log;
  for (int i = 0; i < 60; ++i) {
    std::ofstream(dir / ("f" + std::to_string(i))) << "x";
  }
  std::ofstream(dir / "canary") << "decoy";
  Options options = DefaultOptions();
  options.WatchDirs = std::vector<std::string>{dir.path().string()};
  options.CanaryPaths = {(dir / "canary").string()};
  ::testing::internal::CaptureStdout();
  auto sensors = Start(ctx, log.emitter(), options, clock);
  const CancelOnExit stop{ctx};
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(sensors, nullptr);
  EXPECT_NE(out.find("sensor: started (defense=true admin=true mass=true canary=true dirs=1)"), std::string::npos);
  // The file loop's first pass runs at once and sees the burst.
  ASSERT_TRUE(log.waitFor(1));
  // Three loops sleep: files, defence and admin.
  ASSERT_TRUE(waitForSleepers(clock, 3));
  EXPECT_EQ(log.events()[0].kind, "MASS_FILE_CHANGE");

  std::filesystem::remove(dir / "canary");
  // The file pass at 45 s finds the canary gone.
  clock.advance(45s);
  ASSERT_TRUE(log.waitFor(2));
  ASSERT_TRUE(waitForSleepers(clock, 3));
  EXPECT_EQ(log.events()[1].kind, "CANARY_TOUCH");
  EXPECT_EQ(log.events()[1].payload, R"({"path":")" + (dir / "canary").string() + R"(","removed":true})");
  clock.advance(15s);  // the defence and admin loops wake and find nothing
  ASSERT_TRUE(waitForSleepers(clock, 3));
  // The file pass at 90 s finds nothing new: the burst is inside its 600 s cooldown and the canary
  // was already reported.
  clock.advance(45s);
  ASSERT_TRUE(waitForSleepers(clock, 3));
  EXPECT_EQ(log.size(), 2u);
  ctx.cancel();
  sensors.reset();  // the loops end with the stop signal
}

TEST(SensorPayload, EncodesTextNumbersAndBooleans) {
  const Payload payload{{"path", std::string("a<b>&\xff")}, {"count", std::int64_t{60}}, {"removed", true}};
  EXPECT_EQ(json::compact(encodePayload(payload)), R"({"count":60,"path":"a\u003cb\u003e\u0026�","removed":true})");
  // An empty payload is encoded as an empty object.
  EXPECT_EQ(json::compact(encodePayload({})), "{}");
}

}  // namespace
}  // namespace bw::sensor
