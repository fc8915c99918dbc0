// The agent binary's health watch with native observation off (nothing
// known, libsystemd never mapped) and on, against a stand-in service
// manager and notification server on private buses.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "support/agent.h"
#include "support/dbus_daemon.h"
#include "support/notification_server.h"
#include "support/service_manager.h"
#include "support/wait.h"

namespace bw::testing {
namespace {

using namespace std::chrono_literals;

// Three services and two tasks, five watches in all; the off test's summary of {"unknown":5}
// depends on that count. The text is a fragment that each test wraps in braces, optionally after a
// platform section.
constexpr const char* kWatches = R"("monitoring": {"healthPollSeconds": 3600,
    "watchedServices": [{"name": "nginx"}, {"name": "broken", "severity": "warning"}, {"name": "gone"}],
    "watchedTasks": [{"name": "backup"}, {"name": "fresh"}]})";

// Polls up to 400 times, 25 ms apart (about 10 s), until the endpoint answers 200 and the summary
// no longer counts any pending watch. On timeout it returns the last view it parsed, and an
// unparsable body becomes an empty map, so the assertions fail instead of the test hanging.
json::Map viewAfterFirstPass(const RunningAgent& agent) {
  json::Map doc;
  for (int i = 0; i < 400; ++i) {
    const auto answer = agent.get("/v1/health-watch");
    doc = json::parse(answer.body).value_or(json::Map());
    if (answer.status == 200 && !doc["summary"].contains("pending")) {
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  return doc;
}

// Joins status and detail as "status / detail" per watch name, so a single map comparison checks
// both fields of every watch.
std::map<std::string, std::string> statuses(const json::Map& doc) {
  std::map<std::string, std::string> out;
  for (const auto& watch : doc["watches"]) {
    out[watch["name"].get<std::string>()] = watch["status"].get<std::string>() + " / " +
                                             watch["detail"].get<std::string>();
  }
  return out;
}

// Reads the child's /proc maps, so it only works on Linux; any mapped path containing "libsystemd"
// counts.
bool mapsLibsystemd(pid_t pid) {
  return readText("/proc/" + std::to_string(pid) + "/maps").find("libsystemd") != std::string::npos;
}

// With no platform section the agent runs with native observation off.
TEST(ObservationE2E, SwitchedOffNothingIsKnownAndNoLibraryIsMapped) {
  PrivateBus system(PrivateBus::Kind::System);
  if (!system.running()) {
    GTEST_SKIP() << system.why();
  }
  ServiceManager manager(system.address());
  ASSERT_TRUE(manager.ready());
  // A unit is registered so that any query would show up in manager.reads().
  manager.set("nginx.service", FakeUnit{});
  ProcessOptions options;
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = system.address();
  // Both bus variables point at the private system bus, so neither leads to a real bus.
  options.env["DBUS_SESSION_BUS_ADDRESS"] = system.address();
  RunningAgent agent(std::string("{") + kWatches + "}", options);
  const json::Map doc = viewAfterFirstPass(agent);
  // Even nginx, which the service manager knows, must report unknown.
  for (const auto& [name, status] : statuses(doc)) {
    EXPECT_EQ(status, "unknown / unknown") << name;
  }
  EXPECT_EQ(doc["summary"], json::parse(R"({"unknown":5})").value());
  EXPECT_EQ(manager.reads(), 0) << "no service manager is asked";
  EXPECT_FALSE(mapsLibsystemd(agent.child().pid()));
  EXPECT_EQ(agent.child().out().find("native observation"), std::string::npos);
}

TEST(ObservationE2E, SwitchedOnSystemdUnitsAndNotifications) {
  PrivateBus system(PrivateBus::Kind::System);
  PrivateBus session(PrivateBus::Kind::Session);
  if (!system.running() || !session.running()) {
    GTEST_SKIP() << system.why() << session.why();
  }
  ServiceManager manager(system.address());
  ASSERT_TRUE(manager.ready());
  NotificationServer notes(session.address());
  ASSERT_TRUE(notes.ready());
  // The timer's trigger time is in microseconds since the epoch, so now is taken at that unit.
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  manager.set("nginx.service", FakeUnit{});
  // A unit auto-restarting after a failed exit is expected to read as offline / stopped.
  manager.set("broken.service", FakeUnit{.activeState = "activating", .subState = "auto-restart",
                                         .result = "exit-code", .execMainStatus = 1});
  // Last triggered an hour (3,600,000,000 µs) ago; it triggers backup.service, whose failed result
  // with exit status 2 becomes the task's "last run failed (0x2)".
  manager.set("backup.timer", FakeUnit{.activeState = "active", .subState = "waiting",
                                       .lastTriggerUSec = static_cast<std::uint64_t>(now.count()) - 3'600'000'000U,
                                       .triggers = "backup.service"});
  manager.set("backup.service", FakeUnit{.activeState = "failed", .subState = "failed", .result = "exit-code",
                                         .execMainStatus = 2});
  // No trigger time is set, which the agent reports as "not yet run".
  manager.set("fresh.timer", FakeUnit{.activeState = "active", .subState = "waiting"});
  ProcessOptions options;
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = system.address();
  // The session bus has no service manager of its own: the user's manager
  // is not there, so the system's answers.
  options.env["DBUS_SESSION_BUS_ADDRESS"] = session.address();
  RunningAgent agent(std::string(R"({"platform": {"nativeObservation": true}, )") + kWatches + "}", options);
  const json::Map doc = viewAfterFirstPass(agent);
  // Task watches are listed under a name with a leading backslash; "gone" has no unit and stays
  // unknown.
  EXPECT_EQ(statuses(doc), (std::map<std::string, std::string>{
                               {"nginx", "ok / running"},
                               {"broken", "offline / stopped"},
                               {"gone", "unknown / unknown"},
                               {"\\backup", "offline / last run failed (0x2)"},
                               {"\\fresh", "ok / not yet run"},
                           }));
  EXPECT_TRUE(mapsLibsystemd(agent.child().pid()));
  EXPECT_NE(agent.child().out().find("INFO  platform: native observation on"), std::string::npos);
  // Waits up to 10 s for two notifications; they are expected in order, broken first, then backup.
  ASSERT_TRUE(waitUntil([&] { return notes.shown().size() >= 2; }, 10s));
  const auto shown = notes.shown();
  EXPECT_EQ(shown[0], (ShownNote{"Brackenwatcher Agent", "dialog-warning", "Brackenwatcher — operational health",
                                 "Service \"broken\" stopped", 1}));
  EXPECT_EQ(shown[1], (ShownNote{"Brackenwatcher Agent", "dialog-warning", "Brackenwatcher — operational health",
                                 "Scheduled task \"\\backup\": last run failed (0x2)", 2}));
  // A clean shutdown must exit with status 0; stderr is printed if it does not.
  const Finished end = agent.stop();
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

}  // namespace
}  // namespace bw::testing
