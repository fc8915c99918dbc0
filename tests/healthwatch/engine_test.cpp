// The health-watch engine with fake probes: when it starts, how it
// classifies, what it stores, when it raises events and notifications, and
// its view.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "healthwatch/healthwatch.h"
#include "healthwatch/memory_snapshots.h"
#include "healthwatch/view.h"
#include "support/events.h"
#include "support/temp_dir.h"

namespace bw::healthwatch {
namespace {

using namespace std::chrono_literals;
using config::WatchSvc;
using config::WatchTask;
using testing::EventLog;
using testing::MemorySnapshots;

// Probes answering from tables the test changes between passes.
struct FakePlatform {
  // Taken by each probe and toast callback before it touches the members below; the tests read
  // them only after the pass that writes them has returned.
  std::mutex mutex;
  // Answers keyed by the exact name the engine passes. A name with no entry gets a
  // default-constructed state, which the tests expect to come out as unknown (as for sshd).
  std::map<std::string, ServiceState> services;
  std::map<std::string, TaskState> tasks;
  // Title and message of each notification, index-aligned with toastSeverities.
  std::vector<std::pair<std::string, std::string>> toasts;
  std::vector<std::string> toastSeverities;
  // Every name handed to either lookup, in call order. The first engine test expects services
  // before tasks, with names already trimmed and prefixed.
  std::vector<std::string> asked;
  // Counts whole-round probe calls, not names, so one pass over any number of watches adds exactly
  // one.
  int rounds = 0;

  // The returned callbacks capture this, so the FakePlatform must outlive the engine; Rig declares
  // fake before engine, so the engine is destroyed first.
  Platform platform() {
    Platform out;
    // probeEach turns the two per-name lookups into one round probe over both name lists.
    auto each = probeEach(
        [this](const std::string& name) {
          std::lock_guard lock(mutex);
          asked.push_back(name);
          const auto it = services.find(name);
          return it == services.end() ? ServiceState{} : it->second;
        },
        [this](const std::string& name) {
          std::lock_guard lock(mutex);
          asked.push_back(name);
          const auto it = tasks.find(name);
          return it == tasks.end() ? TaskState{} : it->second;
        });
    // The round counter is bumped under the lock in its own scope, and the lock is released before
    // each runs. The per-name lookups take the same non-recursive std::mutex and would deadlock
    // otherwise.
    out.probe = [this, each](const std::vector<std::string>& serviceNames, const std::vector<std::string>& taskNames) {
      {
        std::lock_guard lock(mutex);
        ++rounds;
      }
      return each(serviceNames, taskNames);
    };
    // Stores the severity as a std::string copy, since the string_view argument need not outlive
    // the call.
    out.toast = [this](const std::string& title, const std::string& message, std::string_view severity) {
      std::lock_guard lock(mutex);
      toasts.emplace_back(title, message);
      toastSeverities.emplace_back(severity);
    };
    return out;
  }
};

// Starts from the defaults and replaces only Monitoring. A poll of 0 leaves the engine to choose
// its period, which the poll test shows is 60s.
config::Record watching(std::vector<WatchSvc> services, std::vector<WatchTask> tasks, std::int64_t poll = 0) {
  config::Record record = config::Defaults();
  config::Monitoring monitoring;
  monitoring.WatchedServices = std::move(services);
  monitoring.WatchedTasks = std::move(tasks);
  monitoring.HealthPollSeconds = poll;
  record.Monitoring = monitoring;
  return record;
}

// Marks the record enrolled with a fixed agent id; the start test shows this alone is enough for
// Start to return an engine with no watches.
config::Record enrolled(config::Record record) {
  config::Subscriber subscriber;
  subscriber.Enrolled = true;
  subscriber.AgentGUID = "agent-1";
  record.Subscriber = subscriber;
  return record;
}

// Bundles one engine with a fixed clock, an event log, the fake platform and a view of its store.
struct Rig {
  FakeClock clock{SysTime(1'767'225'600s)};
  EventLog events;
  FakePlatform fake;
  // Non-owning: the store is moved into the engine, so this pointer is valid only while engine is
  // alive.
  MemorySnapshots* snapshots = nullptr;
  std::shared_ptr<Engine> engine;

  // withEmit=false passes a null emitter, to show the engine copes without one.
  explicit Rig(const config::Record& record, bool withEmit = true) {
    auto store = std::make_unique<MemorySnapshots>();
    // Taken before the move, since store is empty afterwards.
    snapshots = store.get();
    engine = Start(&record, std::move(store), withEmit ? events.emitter() : nullptr, clock, fake.platform());
  }
};

TEST(HealthWatchStart, WhenTheEngineRuns) {
  FakeClock clock;
  const auto start = [&clock](const config::Record* record) {
    return Start(record, std::make_unique<MemorySnapshots>(), nullptr, clock);
  };
  const config::Record one = watching({{"sshd", "high", ""}}, {});
  // Start refuses a null record, and a null store even when the record has watches.
  EXPECT_EQ(start(nullptr), nullptr);
  EXPECT_EQ(Start(&one, nullptr, nullptr, clock), nullptr) << "no store";
  EXPECT_NE(start(&one), nullptr);
  config::Record disabled = enrolled(one);
  // watching always sets Monitoring, so the arrow access is valid. Disabling wins over both a
  // watch and enrolment.
  disabled.Monitoring->HealthWatchDisabled = true;
  EXPECT_EQ(start(&disabled), nullptr);
  const config::Record none = watching({}, {});
  EXPECT_EQ(start(&none), nullptr) << "no watches, not enrolled";
  const config::Record defaults = config::Defaults();
  EXPECT_EQ(start(&defaults), nullptr);
  // A single task watch is enough; no service is required.
  const config::Record task = watching({}, {{"Nightly", "", 0, ""}});
  EXPECT_NE(start(&task), nullptr);
  // An enrolled agent without watches runs an engine that waits for the
  // fleet's lists.
  const config::Record waiting = enrolled(config::Defaults());
  const auto engine = start(&waiting);
  ASSERT_NE(engine, nullptr);
  // A pass over empty lists must leave the lists empty rather than invent watches.
  engine->evalOnce();
  EXPECT_TRUE(engine->watches().services.empty());
}

// Non-positive periods fall back to 60s. Larger ones are kept up to kMaxPoll and held there above
// it, even the largest int64, without overflowing. The text uses hours as its largest unit, so 40
// days reads 960h0m0s.
TEST(HealthWatchStart, PollPeriodAndLogLine) {
  const struct {
    std::int64_t configured;
    std::chrono::nanoseconds poll;
    std::string text;
  } cases[] = {
      {0, 60s, "1m0s"},
      {-5, 60s, "1m0s"},
      {1, 1s, "1s"},
      {90, 90s, "1m30s"},
      {86400LL * 40, 86400s * 40, "960h0m0s"},  // longer than a month: kept
      {86400LL * 365, 86400s * 365, "8760h0m0s"},
      {86400LL * 365 * 1000, kMaxPoll, "876600h0m0s"},  // held at the bound
      {std::numeric_limits<std::int64_t>::max(), kMaxPoll, "876600h0m0s"},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    // Two services and one task, matching the counts the start line must report.
    const config::Record record = watching({{"a", "", ""}, {"b", "", ""}}, {{"t", "", 0, ""}}, c.configured);
    ::testing::internal::CaptureStdout();
    // Stdout is captured only around Start, because that is where the start line is logged.
    const auto engine = Start(&record, std::make_unique<MemorySnapshots>(), nullptr, clock);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->poll(), c.poll) << c.configured;
    EXPECT_NE(out.find(" INFO  healthwatch: started (2 service + 1 task watch(es), poll=" + c.text + ")\n"),
              std::string::npos)
        << out;
    // The view reports the same period in whole seconds, e.g. 90 for 1m30s.
    EXPECT_EQ(json::Map(View(engine.get(), {}, clock.now()))["pollSeconds"],
              std::chrono::duration_cast<std::chrono::seconds>(c.poll).count());
  }
}

TEST(HealthWatchEngine, ServicesTasksAndSnapshots) {
  // The empty service name and the blank task name are dropped. "  Backup " is trimmed and gets a
  // leading backslash, while "\\Nightly" keeps its one. Severities "critical" and "High" are
  // normalised later.
  Rig rig(watching({{"", "high", ""}, {"Spooler", "critical", ""}, {"W32Time", "warning", ""}, {"sshd", "High", ""}},
                   {{"  Backup ", "low", 0, ""}, {"\\Nightly", "", 0, ""}, {" ", "high", 0, ""}}));
  ASSERT_NE(rig.engine, nullptr);
  // Service states read as {running, known}: Spooler runs, W32Time is known and stopped, and sshd
  // has no entry, so it is unknown.
  rig.fake.services["Spooler"] = {true, true};
  rig.fake.services["W32Time"] = {false, true};
  // A known task whose last result is 0 and that has no recorded last run, so no age check applies
  // and it reads as last run ok.
  rig.fake.tasks["\\Backup"] = {TaskObservation{0, "Ready", false, {}, false}, true};
  ::testing::internal::CaptureStdout();
  rig.engine->evalOnce();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // sshd is still asked although the fake has no answer for it; dropped names are never asked.
  EXPECT_EQ(rig.fake.asked, (std::vector<std::string>{"Spooler", "W32Time", "sshd", "\\Backup", "\\Nightly"}));
  EXPECT_EQ(rig.fake.rounds, 1) << "one pass asks the platform once for every watch";

  // The rig clock's start in Unix seconds, which every row carries as LastChecked.
  const std::int64_t t = 1'767'225'600;
  const auto rows = rig.snapshots->rows();
  ASSERT_EQ(rows.size(), 5u) << "empty names leave no snapshot";
  using store::HealthSnapshot;
  // Only W32Time, which went offline this pass, gets AlertEmittedAt = t; ok and unknown rows keep
  // 0.
  EXPECT_EQ(rows.at("Spooler"), (HealthSnapshot{"Spooler", "WINDOWS_SERVICE_OFFLINE", "ok", "running", "", t, 0}));
  EXPECT_EQ(rows.at("W32Time"), (HealthSnapshot{"W32Time", "WINDOWS_SERVICE_OFFLINE", "offline", "stopped", "", t, t}));
  EXPECT_EQ(rows.at("sshd"), (HealthSnapshot{"sshd", "WINDOWS_SERVICE_OFFLINE", "unknown", "unknown", "", t, 0}));
  EXPECT_EQ(rows.at("\\Backup"), (HealthSnapshot{"\\Backup", "SCHEDULED_TASK_FAILED", "ok", "last run ok", "", t, 0}));
  EXPECT_EQ(rows.at("\\Nightly"),
            (HealthSnapshot{"\\Nightly", "SCHEDULED_TASK_FAILED", "unknown", "unknown", "", t, 0}));

  const auto events = rig.events.events();
  // Unknown states raise nothing, so the one offline service makes the only event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "WINDOWS_SERVICE_OFFLINE");
  EXPECT_EQ(events[0].severity, "warning");
  // Keys come out in sorted order, and a service payload carries state where a task payload
  // carries detail.
  EXPECT_EQ(events[0].payload, R"({"kind":"service","state":"stopped","watch":"W32Time"})");
  EXPECT_NE(out.find(" INFO  healthwatch: service \"W32Time\" DEVIATION: stopped\n"), std::string::npos) << out;
  // A service toast is the quoted name followed by its actual state.
  EXPECT_EQ(rig.fake.toasts, (std::vector<std::pair<std::string, std::string>>{
                                 {"Brackenwatcher — operational health", "Service \"W32Time\" stopped"}}));
  EXPECT_EQ(rig.fake.toastSeverities, (std::vector<std::string>{"warning"})) << "the notification carries the severity";

  // The view: every listed watch with its stored state; severities normalised.
  const json::Map view = View(
      rig.engine.get(),
      [&] {
        std::vector<HealthSnapshot> all;
        for (const auto& [name, row] : rows) {
          all.push_back(row);
        }
        return all;
      }(),
      rig.clock.now());
  // Built from every stored row; the view pairs each configured watch with its row.
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["pollSeconds"], 60);
  // Counts per status: Spooler and Backup are ok, W32Time is offline, and sshd and Nightly are
  // unknown.
  EXPECT_EQ(view["summary"], json::parse(R"({"ok":2,"offline":1,"unknown":2})").value());
  std::vector<std::string> severities;
  for (const auto& watch : view["watches"]) {
    severities.push_back(watch["name"].get<std::string>() + "=" + watch["severity"].get<std::string>());
  }
  // "critical" and "High" both show as high, an empty severity defaults to high, and warning and
  // low are kept.
  EXPECT_EQ(severities, (std::vector<std::string>{"Spooler=high", "W32Time=warning", "sshd=high", "\\Backup=low",
                                                  "\\Nightly=high"}));
}

// Each pass sets both states, evaluates, then moves the clock 60s, so pass i runs at t0 + 60i.
// Events accumulate: two on the first entry into offline, none while staying there or on recovery,
// then two more at t0+180 on re-entry.
TEST(HealthWatchEngine, AlertsOnEachEntryIntoOffline) {
  // The task's notify is "silent", so its alerts become events but never notifications.
  Rig rig(watching({{"db", "high", ""}}, {{"Sync", "low", 0, "silent"}}));
  const std::string task = "\\Sync";
  const std::int64_t t0 = unixSeconds(rig.clock.now());
  const struct {
    bool serviceRunning;
    std::int64_t taskResult;
    std::size_t events;
    std::int64_t alertedAt;  // of the service's snapshot
  } passes[] = {
      {false, 1, 2, t0},        // both go offline
      {false, 1, 2, t0},        // stay offline: nothing new
      {true, 0, 2, t0},         // back; the alert time is carried over
      {false, 2, 4, t0 + 180},  // offline again: alerts anew
  };
  for (const auto& pass : passes) {
    rig.fake.services["db"] = {pass.serviceRunning, true};
    rig.fake.tasks[task] = {TaskObservation{pass.taskResult, "", false, {}, false}, true};
    rig.engine->evalOnce();
    EXPECT_EQ(rig.events.size(), pass.events);
    const auto row = rig.snapshots->rows().at("db");
    // Recovery does not reset AlertEmittedAt; only a fresh entry into offline overwrites it.
    EXPECT_EQ(row.AlertEmittedAt, pass.alertedAt);
    // LastChecked follows the clock on every pass, whether or not there is an alert.
    EXPECT_EQ(row.LastChecked, unixSeconds(rig.clock.now()));
    rig.clock.advance(60s);
  }
  const auto events = rig.events.events();
  EXPECT_EQ(events[1].kind, "SCHEDULED_TASK_FAILED");
  EXPECT_EQ(events[1].severity, "low");
  // The task's result is shown in hex as the detail: result 1 gives 0x1, and result 2 on re-entry
  // gives 0x2.
  EXPECT_EQ(events[1].payload, R"j({"detail":"last run failed (0x1)","kind":"task","watch":"\\Sync"})j");
  EXPECT_EQ(events[3].payload, R"j({"detail":"last run failed (0x2)","kind":"task","watch":"\\Sync"})j");
  // Both toasts come from the service, one for each entry into offline.
  EXPECT_EQ(rig.fake.toasts.size(), 2u) << "the silent task shows nothing";
}

// Empty, "default" or any unrecognised notify value shows the notification, and "silent" never
// does. "critical-only" shows it only when the severity normalises to high, so "Critical" passes
// while warning and low do not.
TEST(HealthWatchEngine, Notifications) {
  const struct {
    std::string notify;
    std::string severity;
    bool shown;
  } cases[] = {
      {"", "high", true},
      {"default", "low", true},
      {"anything", "warning", true},
      {"silent", "high", false},
      {"critical-only", "warning", false},
      {"critical-only", "low", false},
      {"critical-only", "high", true},
      {"critical-only", "Critical", true},  // normalised to "high"
  };
  for (const auto& c : cases) {
    // The service and the task get the same severity and notify, so both toasts are checked
    // together.
    Rig rig(watching({{"svc", c.severity, c.notify}}, {{"job", c.severity, 0, c.notify}}));
    rig.fake.services["svc"] = {false, true};
    // A nonzero result makes the task offline; 0x80070005 is printed unchanged in hex.
    rig.fake.tasks["\\job"] = {TaskObservation{0x80070005, "", false, {}, false}, true};
    rig.engine->evalOnce();
    EXPECT_EQ(rig.events.size(), 2u) << "the event is raised whatever the notification setting";
    if (c.shown) {
      EXPECT_EQ(rig.fake.toasts,
                (std::vector<std::pair<std::string, std::string>>{
                    {"Brackenwatcher — operational health", "Service \"svc\" stopped"},
                    {"Brackenwatcher — operational health", "Scheduled task \"\\job\": last run failed (0x80070005)"}}))
          << c.notify << " " << c.severity;
    } else {
      EXPECT_TRUE(rig.fake.toasts.empty()) << c.notify << " " << c.severity;
    }
  }
  // Notifications switched off in the configuration.
  config::Record record = watching({{"svc", "high", ""}}, {});
  // The configuration switch silences every notification but still lets the event through.
  record.Monitoring->HealthNotifyDisabled = true;
  Rig quiet(record);
  quiet.fake.services["svc"] = {false, true};
  quiet.engine->evalOnce();
  EXPECT_EQ(quiet.events.size(), 1u);
  EXPECT_TRUE(quiet.fake.toasts.empty());
}

TEST(HealthWatchEngine, WithoutCallbackOrStoreTheAlertIsStillRecorded) {
  // With no emitter, the alert time is still stored and the notification still shown.
  Rig rig(watching({{"svc", "high", ""}}, {}), /*withEmit=*/false);
  rig.fake.services["svc"] = {false, true};
  rig.engine->evalOnce();
  EXPECT_EQ(rig.snapshots->rows().at("svc").AlertEmittedAt, unixSeconds(rig.clock.now()));
  EXPECT_EQ(rig.fake.toasts.size(), 1u);

  // A store that cannot write: every pass alerts again (nothing remembered),
  // and nothing fails.
  Rig failing(watching({{"svc", "high", ""}}, {}));
  // With writes failing, no row is kept, so each pass finds no earlier alert and raises again: two
  // passes give two events. evalOnce returns normally both times.
  failing.snapshots->failWrites = true;
  failing.fake.services["svc"] = {false, true};
  failing.engine->evalOnce();
  failing.engine->evalOnce();
  EXPECT_EQ(failing.events.size(), 2u);
  EXPECT_TRUE(failing.snapshots->rows().empty());
}

TEST(HealthWatchEngine, ThisPlatformKnowsNothing) {
  const config::Record record =
      watching({{"sshd", "high", ""}, {"cron", "low", "critical-only"}}, {{"Nightly", "warning", 30, ""}});
  FakeClock clock;
  EventLog events;
  auto store = std::make_unique<MemorySnapshots>();
  MemorySnapshots* snapshots = store.get();
  // Only toast is replaced; the probe stays as constructed. The test expects it to report every
  // name unknown, so two passes write three unknown rows and raise no event or toast.
  Platform platform;  // this build's hooks
  int toasts = 0;
  platform.toast = [&toasts](const std::string&, const std::string&, std::string_view) { ++toasts; };
  const auto engine = Start(&record, std::move(store), events.emitter(), clock, platform);
  engine->evalOnce();
  engine->evalOnce();
  for (const auto& [name, row] : snapshots->rows()) {
    EXPECT_EQ(row.Status, "unknown") << name;
    EXPECT_EQ(row.ActualState, "unknown") << name;
  }
  EXPECT_EQ(snapshots->rows().size(), 3u);
  EXPECT_EQ(events.size(), 0u);
  EXPECT_EQ(toasts, 0);
  // The direct query helpers agree that nothing is known.
  EXPECT_FALSE(queryServiceRunning("sshd").known);
  EXPECT_FALSE(queryTask("\\Nightly").known);
}

// Age is now minus the last run, and observed marks a last run only when an age is given. 267009
// maps to running and 267011 to not yet run, and any other code from 0x41300 to 0x413FF is ok.
// 0x41400 and every other nonzero code is offline, shown as its low 32 bits in hex: -1 gives
// 0xFFFFFFFF, and 0x1'0000'0002 gives 0x2.
TEST(ClassifyTask, ResultCodesAndRunAge) {
  const SysTime t = SysTime(1'767'225'600s);
  const auto observed = [&](std::int64_t result, std::optional<std::chrono::nanoseconds> age, bool disabled = false) {
    return TaskObservation{result, "Ready", disabled, age ? t - *age : SysTime{}, age.has_value()};
  };
  // For result 0, maxAge is in minutes. A known last run older than maxAge is overdue unless the
  // task is disabled or maxAge is 0. The shown age is rounded to whole minutes, halves away from
  // zero: 60min+30s reads 1h1m0s. 60min+1ns reads 1h0m0s, yet it is still over the maximum and so
  // overdue. Future runs are never overdue, and an int64-max maxAge does not overflow.
  const struct {
    TaskObservation observation;
    std::int64_t maxAge;
    TaskVerdict verdict;
  } cases[] = {
      {observed(267009, 5h), 60, {"ok", "running"}},
      {observed(267011, std::nullopt), 60, {"ok", "not yet run"}},
      {observed(267008, std::nullopt), 0, {"ok", "scheduler state (0x41300)"}},
      {observed(0x413FF, std::nullopt), 0, {"ok", "scheduler state (0x413FF)"}},
      {observed(0x41400, std::nullopt), 0, {"offline", "last run failed (0x41400)"}},
      {observed(1, std::nullopt), 0, {"offline", "last run failed (0x1)"}},
      {observed(-1, std::nullopt), 0, {"offline", "last run failed (0xFFFFFFFF)"}},
      {observed(0x80070005, std::nullopt), 0, {"offline", "last run failed (0x80070005)"}},
      {observed(0x1'0000'0002, std::nullopt), 0, {"offline", "last run failed (0x2)"}},
      {observed(0, 61min), 60, {"offline", "overdue: last run 1h1m0s ago"}},
      {observed(0, 61min, true), 60, {"ok", "last run ok"}},  // disabled
      {observed(0, 60min), 60, {"ok", "last run ok"}},        // not more than the maximum
      {observed(0, 60min + 1ns), 60, {"offline", "overdue: last run 1h0m0s ago"}},
      {observed(0, 60min + 30s), 60, {"offline", "overdue: last run 1h1m0s ago"}},  // halves away from zero
      {observed(0, 60min + 29s), 60, {"offline", "overdue: last run 1h0m0s ago"}},
      {observed(0, 65min), 0, {"ok", "last run ok"}},          // no maximum
      {observed(0, std::nullopt), 60, {"ok", "last run ok"}},  // never ran
      {observed(0, -2h), 60, {"ok", "last run ok"}},           // a last run in the future
      {observed(0, 200'000h), std::numeric_limits<std::int64_t>::max(), {"ok", "last run ok"}},
      {observed(0, 200'000h), 60, {"offline", "overdue: last run 200000h0m0s ago"}},
  };
  for (const auto& c : cases) {
    // Name, severity and notify do not affect the verdict; only maxAge varies.
    const WatchTask watch{"\\t", "high", c.maxAge, ""};
    EXPECT_EQ(classifyTask(c.observation, watch, t), c.verdict) << c.observation.LastResult << " " << c.maxAge;
  }
  // A last run so far back that the age does not fit a duration.
  const TaskObservation ancient{0, "", false, SysTime(std::chrono::nanoseconds::min()), true};
  EXPECT_EQ(classifyTask(ancient, WatchTask{"\\t", "", 60, ""}, SysTime(std::chrono::nanoseconds::max() / 2)).status,
            "offline");
}

// Apply swaps both lists at once, logs the new counts and leaves the poll period as it was. The
// next pass writes a row for each new watch: two services and one task.
TEST(HealthWatchEngine, ApplyReplacesTheListsForTheNextPass) {
  Rig rig(enrolled(config::Defaults()));
  ASSERT_NE(rig.engine, nullptr);
  ::testing::internal::CaptureStdout();
  rig.engine->Apply({{"a", "", ""}, {"b", "", ""}}, {{"t", "", 0, ""}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" INFO  healthwatch: watchlist updated by fleet (2 service + 1 task watch(es))\n"),
            std::string::npos);
  EXPECT_EQ(rig.engine->watches().services.size(), 2u);
  EXPECT_EQ(rig.engine->poll(), 60s) << "the period stays";
  rig.engine->evalOnce();
  EXPECT_EQ(rig.snapshots->rows().size(), 3u);

  // Lists replaced while passes run: each pass works on one consistent copy.
  std::atomic<bool> stop = false;
  // Keeps replacing the service list with 0 to 4 entries while the main thread runs passes; stop
  // ends it early if the passes finish first. Nothing is asserted about the race itself; both
  // loops only have to complete.
  std::thread applier([&] {
    for (int i = 0; i < 1000 && !stop; ++i) {
      rig.engine->Apply(std::vector<WatchSvc>(static_cast<std::size_t>(i % 5), WatchSvc{"s", "", ""}), {});
    }
  });
  for (int i = 0; i < 200; ++i) {
    rig.engine->evalOnce();
  }
  stop = true;
  applier.join();
  // Snapshots of watches no longer listed stay as last written.
  rig.engine->Apply({}, {});
  // With the lists emptied, a pass writes nothing and deletes nothing, so the row for "a" from the
  // first pass is still there.
  rig.engine->evalOnce();
  EXPECT_TRUE(rig.snapshots->rows().contains("a"));
}

TEST(HealthWatchEngine, LoopPassesAtOnceThenEveryPeriod) {
  // Poll is 30s. The loop runs one pass at once and then sleeps on the fake clock; waiters()
  // turning nonzero shows it is asleep.
  Rig rig(watching({{"svc", "high", ""}}, {}, 30));
  Context ctx;
  std::thread loop([&] { rig.engine->loop(ctx); });
  const auto waitAsleep = [&] {
    // Bounded by about five seconds of real time, so a loop that never sleeps fails the test
    // instead of hanging it.
    for (int i = 0; i < 5000 && rig.clock.waiters() == 0; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  };
  waitAsleep();
  const std::int64_t first = unixSeconds(rig.clock.now());
  EXPECT_EQ(rig.snapshots->rows().at("svc").LastChecked, first);
  // One second short of the period, so no pass may run.
  rig.clock.advance(29s);
  // A real sleep, to give a wrongly woken loop time to write.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.snapshots->rows().at("svc").LastChecked, first);
  // Reaching exactly 30s must wake the loop; the poll below waits for the new LastChecked.
  rig.clock.advance(1s);
  for (int i = 0; i < 5000 && rig.snapshots->rows().at("svc").LastChecked == first; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rig.snapshots->rows().at("svc").LastChecked, first + 30);
  // Cancelling the context lets loop return, so join does not block.
  ctx.cancel();
  loop.join();
}

TEST(HealthWatchEngine, SnapshotsInTheHistoryStore) {
  testing::TempDir dir;
  auto history = store::Store::Open(dir / "history.db");
  ASSERT_TRUE(history.has_value());
  FakeClock clock;
  FakePlatform fake;
  fake.services["svc"] = {false, true};
  const config::Record record = watching({{"svc", "high", ""}, {"idle", "low", ""}}, {});
  // The same engine over the on-disk store through historySnapshots, with no emitter. After two
  // passes 60s apart, both rows carry the second LastChecked. svc keeps AlertEmittedAt t - 60 from
  // the first pass because it stayed offline, and the unknown idle watch is still stored.
  const auto engine = Start(&record, historySnapshots(*history), nullptr, clock, fake.platform());
  engine->evalOnce();
  clock.advance(60s);
  engine->evalOnce();
  const std::int64_t t = unixSeconds(clock.now());
  EXPECT_EQ(history->GetHealthSnapshots(), (std::vector<store::HealthSnapshot>{
                                               {"idle", "WINDOWS_SERVICE_OFFLINE", "unknown", "unknown", "", t, 0},
                                               {"svc", "WINDOWS_SERVICE_OFFLINE", "offline", "stopped", "", t, t - 60},
                                           }));
}

TEST(HealthWatchView, FromTheEngine) {
  FakeClock clock;
  // With no engine the view is disabled, with a zero period and an empty summary and list.
  EXPECT_EQ(json::api(View(nullptr, {}, clock.now())),
            "{\"enabled\":false,\"pollSeconds\":0,\"summary\":{},\"watches\":[],"
            "\"generatedAt\":\"2026-01-01T00:00:00Z\"}\n");
  Rig rig(enrolled(config::Defaults()));
  const std::vector<store::HealthSnapshot> stored{{"\\Nightly", "SCHEDULED_TASK_FAILED", "ok", "running", "", 5, 0}};
  // An enrolled engine with no watches reports disabled, even when rows are stored.
  EXPECT_EQ(json::Map(View(rig.engine.get(), stored, clock.now()))["enabled"], false) << "no watches yet";
  rig.engine->Apply({{"new", "", ""}}, {{"Nightly", "warning", 0, ""}});
  // Only configured watches appear, services first. "new" has no row, so it is pending with zero
  // times and the default high severity. "Nightly" becomes "\\Nightly" and matches the stored row,
  // taking its status, detail and LastChecked, while its severity comes from the configuration.
  EXPECT_EQ(json::api(View(rig.engine.get(), stored, clock.now())),
            "{\"enabled\":true,\"pollSeconds\":60,\"summary\":{\"ok\":1,\"pending\":1},\"watches\":["
            "{\"name\":\"new\",\"kind\":\"service\",\"status\":\"pending\",\"detail\":\"not yet checked\","
            "\"severity\":\"high\",\"lastChecked\":0,\"alertedAt\":0},"
            "{\"name\":\"\\\\Nightly\",\"kind\":\"task\",\"status\":\"ok\",\"detail\":\"running\","
            "\"severity\":\"warning\",\"lastChecked\":5,\"alertedAt\":0}],"
            "\"generatedAt\":\"2026-01-01T00:00:00Z\"}\n");
}

}  // namespace
}  // namespace bw::healthwatch
