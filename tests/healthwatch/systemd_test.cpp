// Linux's service and task probes: unit names, the mapping of unit states,
// and the probe against a stand-in service manager on private buses.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/clock.h"
#include "healthwatch/memory_snapshots.h"
#include "healthwatch/systemd.h"
#include "support/dbus_daemon.h"
#include "support/events.h"
#include "support/service_manager.h"

namespace bw::healthwatch {
namespace {

using namespace std::chrono_literals;
using sdbus::UnitFacts;
using testing::FakeUnit;
using testing::MemorySnapshots;
using testing::PrivateBus;
using testing::ServiceManager;

// serviceUnit appends .service unless the name already ends in a unit suffix such as .service,
// .timer or .mount, and keeps a leading backslash. timerUnit drops one leading backslash and
// appends .timer under the same rule. A name that is only a suffix, like ".service", counts as
// bare, and an unrecognised ending like ".bar" gets the suffix added.
TEST(SystemdNames, ServicesAndTimers) {
  struct Case {
    std::string name;
    std::string service;
    std::string timer;
  };
  const std::vector<Case> cases = {
      {"nginx", "nginx.service", "nginx.timer"},
      {"nginx.service", "nginx.service", "nginx.service"},
      {"backup.timer", "backup.timer", "backup.timer"},
      {"\\backup", "\\backup.service", "backup.timer"},
      {"\\backup.timer", "\\backup.timer", "backup.timer"},
      {"getty@tty1.service", "getty@tty1.service", "getty@tty1.service"},
      {"foo.bar", "foo.bar.service", "foo.bar.timer"},
      {".service", ".service.service", ".service.timer"},
      {"data.mount", "data.mount", "data.mount"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serviceUnit(c.name), c.service) << c.name;
    EXPECT_EQ(timerUnit(c.name), c.timer) << c.name;
  }
}

// Each byte outside ASCII letters and digits, and a leading digit, becomes an underscore plus two
// lowercase hex digits: '.' is _2e, '@' is _40, a leading '1' is _31, '_' itself is _5f. An empty
// name encodes as a lone underscore.
TEST(SystemdNames, ObjectPaths) {
  EXPECT_EQ(sdbus::unitObjectPath("nginx.service"), "/org/freedesktop/systemd1/unit/nginx_2eservice");
  EXPECT_EQ(sdbus::unitObjectPath("getty@tty1.service"), "/org/freedesktop/systemd1/unit/getty_40tty1_2eservice");
  EXPECT_EQ(sdbus::unitObjectPath("1password.service"), "/org/freedesktop/systemd1/unit/_31password_2eservice");
  EXPECT_EQ(sdbus::unitObjectPath("a-b_c"), "/org/freedesktop/systemd1/unit/a_2db_5fc");
  EXPECT_EQ(sdbus::unitObjectPath(""), "/org/freedesktop/systemd1/unit/_");
  EXPECT_EQ(sdbus::unitObjectPath("\xff/"), "/org/freedesktop/systemd1/unit/_ff_2f");
}

// A loaded unit with the given active and sub states; cases change loadState where they need to.
UnitFacts unit(std::string active, std::string sub) {
  UnitFacts out;
  out.loadState = "loaded";
  out.activeState = std::move(active);
  out.subState = std::move(sub);
  return out;
}

// Only active, with any sub-state, and reloading count as running. Activating, failed, inactive,
// deactivating and masked units are known but not running. A unit that is not found, or has no
// facts at all, is unknown.
TEST(SystemdMapping, ServiceStates) {
  struct Case {
    std::optional<UnitFacts> facts;
    bool running;
    bool known;
  };
  UnitFacts missing = unit("inactive", "dead");
  missing.loadState = "not-found";
  UnitFacts masked = unit("inactive", "dead");
  masked.loadState = "masked";
  const std::vector<Case> cases = {
      {unit("active", "running"), true, true},
      {unit("active", "exited"), true, true},
      {unit("reloading", "reload"), true, true},
      {unit("activating", "auto-restart"), false, true},
      {unit("activating", "start"), false, true},
      {unit("failed", "failed"), false, true},
      {unit("inactive", "dead"), false, true},
      {unit("deactivating", "stop-sigterm"), false, true},
      {masked, false, true},
      {missing, false, false},
      {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const ServiceState state = serviceStateOf(c.facts);
    // Names the state triple in failure messages, or "none" when no facts were read.
    const std::string what = c.facts ? c.facts->loadState + "/" + c.facts->activeState + "/" + c.facts->subState : "none";
    EXPECT_EQ(state.running, c.running) << what;
    EXPECT_EQ(state.known, c.known) << what;
  }
}

// The task facts through the engine's own classification.
TEST(SystemdMapping, TimersThroughTheTaskClassification) {
  const SysTime now = SysTime(1'767'225'600s);
  // lastTriggerUSec is in microseconds since the epoch, so one hour before now is (now - 3600) *
  // 1'000'000.
  const std::uint64_t hourAgo = static_cast<std::uint64_t>(1'767'225'600 - 3600) * 1'000'000U;
  const auto timer = [&](std::string active, std::uint64_t last) {
    UnitFacts out = unit(std::move(active), "waiting");
    out.lastTriggerUSec = last;
    return out;
  };
  // A success result pairs with an inactive unit and any other result with a failed one, with
  // execMainStatus as given.
  const auto service = [](std::string result, std::int32_t status) {
    UnitFacts out = unit(result == "success" ? "inactive" : "failed", "dead");
    out.result = std::move(result);
    out.execMainStatus = status;
    return out;
  };
  struct Case {
    std::string what;
    std::optional<UnitFacts> timer;
    std::optional<UnitFacts> triggered;
    std::int64_t maxAge;
    std::string status;
    std::string detail;
  };
  UnitFacts missing = unit("inactive", "dead");
  missing.loadState = "not-found";
  // The triggered service's status becomes the failure code: exit 3 is 0x3 and signal 9 is 0x9. A
  // timeout with status 0 still fails, as 0xFFFFFFFF. A timer with no last trigger and no
  // triggered unit is not yet run. An inactive timer is never overdue, even with maxAge 30 against
  // an hour-old run.
  const std::vector<Case> cases = {
      {"succeeded", timer("active", hourAgo), service("success", 0), 0, "ok", "last run ok"},
      {"exit code 3", timer("active", hourAgo), service("exit-code", 3), 0, "offline", "last run failed (0x3)"},
      {"killed", timer("active", hourAgo), service("signal", 9), 0, "offline", "last run failed (0x9)"},
      {"timed out, no status", timer("active", hourAgo), service("timeout", 0), 0, "offline",
       "last run failed (0xFFFFFFFF)"},
      {"never ran", timer("active", 0), std::nullopt, 30, "ok", "not yet run"},
      {"overdue", timer("active", hourAgo), service("success", 0), 30, "offline", "overdue: last run 1h0m0s ago"},
      {"within its age", timer("active", hourAgo), service("success", 0), 90, "ok", "last run ok"},
      {"stopped timer is not overdue", timer("inactive", hourAgo), service("success", 0), 30, "ok", "last run ok"},
  };
  for (const Case& c : cases) {
    // Every case must yield a known task before its verdict is checked.
    const TaskState state = taskStateOf(c.timer, c.triggered);
    ASSERT_TRUE(state.known) << c.what;
    // maxAge is in minutes, as in the classification test, so for an hour-old run 30 is overdue
    // and 90 is not.
    const TaskVerdict verdict = classifyTask(state.observation, config::WatchTask{"t", "high", c.maxAge, ""}, now);
    EXPECT_EQ(verdict.status, c.status) << c.what;
    EXPECT_EQ(verdict.detail, c.detail) << c.what;
  }
  // Unknown when the timer is missing or not found, or when the timer exists but its triggered
  // unit is missing or not found.
  EXPECT_FALSE(taskStateOf(std::nullopt, std::nullopt).known) << "no such timer";
  EXPECT_FALSE(taskStateOf(missing, std::nullopt).known) << "a timer not found";
  EXPECT_FALSE(taskStateOf(timer("active", hourAgo), std::nullopt).known) << "its unit unreadable";
  EXPECT_FALSE(taskStateOf(timer("active", hourAgo), missing).known) << "its unit not found";
}

// ---- Against a stand-in service manager -------------------------------------------

sdbus::Opener at(const std::string& address) {
  // An opener that always dials the one address it captured by value.
  return [address](const sdbus::LibraryPtr& library) { return sdbus::Bus::at(library, address); };
}

// Managers are tried in the listed order, which the user-manager test relies on.
std::shared_ptr<sdbus::Managers> managersAt(std::vector<std::string> addresses) {
  sdbus::Managers::Options options;
  for (const std::string& address : addresses) {
    options.managers.push_back(at(address));
  }
  options.limit = 2s;
  return std::make_shared<sdbus::Managers>(std::move(options));
}

class SystemdProbeTest : public ::testing::Test {
 protected:
  // Skips the whole suite when a private system bus cannot be started, then seeds one manager with
  // services in each state and three timers.
  void SetUp() override {
    if (!system_.running()) {
      GTEST_SKIP() << system_.why();
    }
    ASSERT_TRUE(manager_.ready());
    // Eight hours before the fixed now, in microseconds.
    const std::uint64_t lastNight = static_cast<std::uint64_t>(unixSeconds(SysTime(1'767'225'600s)) - 8 * 3600) * 1'000'000U;
    manager_.set("nginx.service", FakeUnit{.activeState = "active", .subState = "running"});
    manager_.set("php-fpm.service", FakeUnit{.activeState = "reloading", .subState = "reload"});
    manager_.set("flappy.service", FakeUnit{.activeState = "activating", .subState = "auto-restart",
                                            .result = "exit-code", .execMainStatus = 1});
    manager_.set("broken.service", FakeUnit{.activeState = "failed", .subState = "failed", .result = "exit-code",
                                            .execMainStatus = 2});
    manager_.set("backup.timer", FakeUnit{.activeState = "active", .subState = "waiting", .lastTriggerUSec = lastNight,
                                          .triggers = "backup.service"});
    manager_.set("backup.service", FakeUnit{.activeState = "failed", .subState = "failed", .result = "exit-code",
                                            .execMainStatus = 4});
    // No lastTriggerUSec is set, so this timer has never run.
    manager_.set("fresh.timer", FakeUnit{.activeState = "active", .subState = "waiting", .triggers = "fresh.service"});
    // This timer triggers a unit whose name differs from the guessed rotate.service, so the probe
    // must read the timer's triggers.
    manager_.set("rotate.timer", FakeUnit{.activeState = "active", .subState = "waiting",
                                          .lastTriggerUSec = lastNight, .triggers = "logrotate.service"});
    manager_.set("logrotate.service", FakeUnit{.activeState = "inactive", .subState = "dead"});
  }

  PrivateBus system_{PrivateBus::Kind::System};
  ServiceManager manager_{system_.address()};
};

TEST_F(SystemdProbeTest, EveryKindOfUnitInOneRound) {
  const Probe probe = systemdProbe(managersAt({system_.address()}));
  // Results come back in the order the names were given.
  const Probed probed = probe({"nginx", "php-fpm.service", "flappy", "broken", "gone"},
                              {"\\backup", "\\fresh", "\\rotate.timer", "\\nothere"});
  ASSERT_EQ(probed.services.size(), 5U);
  // nginx and php-fpm run, flappy and broken are known but stopped, and gone is unknown.
  const std::vector<std::pair<bool, bool>> services = {{true, true}, {true, true}, {false, true}, {false, true},
                                                       {false, false}};
  for (std::size_t i = 0; i < services.size(); ++i) {
    EXPECT_EQ(probed.services[i].running, services[i].first) << i;
    EXPECT_EQ(probed.services[i].known, services[i].second) << i;
  }
  ASSERT_EQ(probed.tasks.size(), 4U);
  const SysTime now = SysTime(1'767'225'600s);
  const auto verdict = [&](std::size_t i) {
    return classifyTask(probed.tasks[i].observation, config::WatchTask{"t", "high", 0, ""}, now);
  };
  // backup.timer leads to backup.service, which failed with status 4.
  ASSERT_TRUE(probed.tasks[0].known);
  EXPECT_EQ(verdict(0), (TaskVerdict{"offline", "last run failed (0x4)"})) << "a timer whose service failed";
  ASSERT_TRUE(probed.tasks[1].known);
  EXPECT_EQ(verdict(1), (TaskVerdict{"ok", "not yet run"})) << "a timer that never ran";
  // rotate.timer is found by its full name, and logrotate.service, being inactive, gives last run
  // ok.
  ASSERT_TRUE(probed.tasks[2].known) << "a timer that starts a unit of another name";
  EXPECT_EQ(verdict(2), (TaskVerdict{"ok", "last run ok"}));
  // No timer exists for \\nothere.
  EXPECT_FALSE(probed.tasks[3].known);
  // 5 services, 4 timers and the 4 services guessed for them, then the
  // one timer whose unit was not the guess.
  EXPECT_EQ(manager_.reads(), 14);
}

TEST_F(SystemdProbeTest, TheUserManagerFirstThenTheSystems) {
  // The session bus's manager is asked first and answers whenever it has the unit.
  PrivateBus session(PrivateBus::Kind::Session);
  ASSERT_TRUE(session.running()) << session.why();
  ServiceManager user(session.address());
  ASSERT_TRUE(user.ready());
  // Failed here though running on the system manager, which must not be consulted for nginx.
  user.set("nginx.service", FakeUnit{.activeState = "failed", .subState = "failed"});
  user.set("syncthing.service", FakeUnit{.activeState = "active", .subState = "running"});
  const Probe probe = systemdProbe(managersAt({session.address(), system_.address()}));
  const Probed probed = probe({"nginx", "syncthing", "broken", "gone"}, {});
  ASSERT_EQ(probed.services.size(), 4U);
  EXPECT_TRUE(probed.services[0].known);
  EXPECT_FALSE(probed.services[0].running) << "the user's own unit of that name answers";
  EXPECT_TRUE(probed.services[1].running);
  EXPECT_TRUE(probed.services[2].known) << "a unit the user manager lacks is asked of the system's";
  EXPECT_FALSE(probed.services[2].running);
  EXPECT_FALSE(probed.services[3].known);
  // The user manager is asked about all four names, the system manager only about the two the user
  // lacks.
  EXPECT_EQ(user.reads(), 4);
  EXPECT_EQ(manager_.reads(), 2);
}

// The cases fail differently: an unreachable address, an empty manager list, a library that cannot
// load. Each round still returns one unknown entry per name given, and a second round shows a
// failed first attempt leaves the answers the same.
TEST_F(SystemdProbeTest, NoBusNoLibraryNothingKnown) {
  struct Case {
    std::string what;
    sdbus::Managers::Options options;
  };
  std::vector<Case> cases;
  cases.push_back({"no bus", {.managers = {at("unix:path=/nonexistent/bus")}}});
  cases.push_back({"no managers", {}});
  cases.push_back({"no library",
                   {.managers = {at(system_.address())},
                    .load = [] { return sdbus::Library::open("libsystemd-not-here.so.0"); }}});
  for (Case& c : cases) {
    const Probe probe = systemdProbe(std::make_shared<sdbus::Managers>(std::move(c.options)));
    for (int round = 0; round < 2; ++round) {
      const Probed probed = probe({"nginx"}, {"\\backup"});
      ASSERT_EQ(probed.services.size(), 1U) << c.what;
      ASSERT_EQ(probed.tasks.size(), 1U) << c.what;
      EXPECT_FALSE(probed.services[0].known) << c.what;
      EXPECT_FALSE(probed.tasks[0].known) << c.what;
    }
  }
}

// One probe, kept across the manager's exit and restart, must answer from whichever manager is on
// the bus now.
TEST(SystemdProbe, AManagerThatLeavesAndComesBack) {
  PrivateBus bus(PrivateBus::Kind::System);
  if (!bus.running()) {
    GTEST_SKIP() << bus.why();
  }
  const Probe probe = systemdProbe(managersAt({bus.address()}));
  auto manager = std::make_unique<ServiceManager>(bus.address());
  ASSERT_TRUE(manager->ready());
  // A default FakeUnit is expected to read as running.
  manager->set("nginx.service", FakeUnit{});
  EXPECT_TRUE(probe({"nginx"}, {}).services[0].running);
  manager.reset();
  // With the manager gone, the unit is unknown rather than remembered as running.
  EXPECT_FALSE(probe({"nginx"}, {}).services[0].known) << "no manager on the bus";
  manager = std::make_unique<ServiceManager>(bus.address());
  ASSERT_TRUE(manager->ready());
  // The new manager's unit has failed, so it is known and not running.
  manager->set("nginx.service", FakeUnit{.activeState = "failed", .subState = "failed"});
  const ServiceState again = probe({"nginx"}, {}).services[0];
  EXPECT_TRUE(again.known);
  EXPECT_FALSE(again.running);
}

TEST(SystemdProbe, ABusThatGoesAwayIsOpenedAgain) {
  auto bus = std::make_unique<PrivateBus>(PrivateBus::Kind::System);
  if (!bus->running()) {
    GTEST_SKIP() << bus->why();
  }
  // The address the managers use is the one of whichever bus runs now.
  auto address = std::make_shared<std::string>(bus->address());
  sdbus::Managers::Options options;
  options.managers.push_back(
      [address](const sdbus::LibraryPtr& library) { return sdbus::Bus::at(library, *address); });
  options.limit = 2s;
  const Probe probe = systemdProbe(std::make_shared<sdbus::Managers>(std::move(options)));
  {
    ServiceManager manager(bus->address());
    ASSERT_TRUE(manager.ready());
    // The manager has no nginx yet, so the first round is unknown.
    EXPECT_FALSE(probe({"nginx"}, {}).services[0].known);
    manager.set("nginx.service", FakeUnit{});
    EXPECT_TRUE(probe({"nginx"}, {}).services[0].running) << "the same connection, a new answer";
  }
  // Destroying the bus drops the connection the probe holds.
  bus.reset();
  EXPECT_FALSE(probe({"nginx"}, {}).services[0].known) << "the bus is gone";
  // The new bus has its own address, which is written into the shared string before the next
  // probe.
  bus = std::make_unique<PrivateBus>(PrivateBus::Kind::System);
  ASSERT_TRUE(bus->running());
  *address = bus->address();
  ServiceManager manager(bus->address());
  ASSERT_TRUE(manager.ready());
  manager.set("nginx.service", FakeUnit{});
  EXPECT_TRUE(probe({"nginx"}, {}).services[0].running) << "a new connection to the new bus";
}

// The engine with the Linux probes: snapshots and events as the engine's
// classification makes them.
TEST_F(SystemdProbeTest, TheEngineWithSystemdUnits) {
  // Service names are passed as written and task names get a leading backslash, so rows are keyed
  // "\\backup" and "\\fresh". flappy is activating, so it is offline with actual state stopped,
  // while gone is unknown and raises nothing.
  config::Record record = config::Defaults();
  config::Monitoring monitoring;
  monitoring.WatchedServices = {{"nginx", "high", ""}, {"flappy", "warning", ""}, {"gone", "low", ""}};
  monitoring.WatchedTasks = {{"backup", "high", 0, ""}, {"fresh", "low", 60, ""}};
  record.Monitoring = monitoring;
  FakeClock clock{SysTime(1'767'225'600s)};
  testing::EventLog events;
  auto store = std::make_unique<MemorySnapshots>();
  MemorySnapshots* rows = store.get();
  std::vector<std::string> toasts;
  Platform platform{.probe = systemdProbe(managersAt({system_.address()})),
                    .toast = [&toasts](const std::string&, const std::string& message, std::string_view severity) {
                      toasts.push_back(std::string(severity) + ": " + message);
                    }};
  auto engine = Start(&record, std::move(store), events.emitter(), clock, platform);
  ASSERT_TRUE(engine);
  engine->evalOnce();
  const auto snapshots = rows->rows();
  ASSERT_EQ(snapshots.size(), 5U);
  EXPECT_EQ(snapshots.at("nginx").Status, "ok");
  EXPECT_EQ(snapshots.at("nginx").ActualState, "running");
  EXPECT_EQ(snapshots.at("flappy").Status, "offline");
  EXPECT_EQ(snapshots.at("flappy").ActualState, "stopped");
  EXPECT_EQ(snapshots.at("gone").Status, "unknown");
  EXPECT_EQ(snapshots.at("\\backup").Status, "offline");
  EXPECT_EQ(snapshots.at("\\backup").ActualState, "last run failed (0x4)");
  // fresh never ran, so its 60-minute maximum cannot make it overdue.
  EXPECT_EQ(snapshots.at("\\fresh").Status, "ok");
  EXPECT_EQ(snapshots.at("\\fresh").ActualState, "not yet run");
  const auto raised = events.events();
  // Events follow services then tasks: one for flappy, then one for backup.
  ASSERT_EQ(raised.size(), 2U);
  EXPECT_EQ(raised[0].kind, "WINDOWS_SERVICE_OFFLINE");
  EXPECT_EQ(raised[0].payload, R"({"kind":"service","state":"stopped","watch":"flappy"})");
  EXPECT_EQ(raised[1].kind, "SCHEDULED_TASK_FAILED");
  EXPECT_EQ(raised[1].payload, R"x({"detail":"last run failed (0x4)","kind":"task","watch":"\\backup"})x");
  // Each toast carries the watch's configured severity: warning for flappy, high for backup.
  EXPECT_EQ(toasts, (std::vector<std::string>{"warning: Service \"flappy\" stopped",
                                              "high: Scheduled task \"\\backup\": last run failed (0x4)"}));
}

}  // namespace
}  // namespace bw::healthwatch
