// End to end: the test build of the agent, enrolled against the stand-in
// fleet, with real outbox files: outages and bad answers lose no event,
// events queued when the agent is killed go out after its restart, a burst
// keeps the outbox's cap and is reported, and a stop posts its stop event
// once and exits in time even when the fleet stalls.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>

#include "core/json.h"
#include "crypto/crypto.h"
#include "forward/forward.h"
#include "subscriber/monitor.h"
#include "subscriber/monitor_support.h"
#include "support/agent.h"
#include "support/process.h"
#include "support/reserved_port.h"

namespace bw::subscriber {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::eventIds;
using testing::eventually;
using testing::FleetReply;
using testing::FleetRequest;
using testing::FleetServer;
namespace fs = std::filesystem;

constexpr std::int64_t kPast = 1'767'000'000;  // 2025-12-29T09:20:00Z

// config.json of an enrolled agent with the monitor and its sensors on.
std::string enrolledConfig(const std::string& base, std::optional<int> port = std::nullopt) {
  json::Map config = {
      {"subscriber",
       {{"enrolled", true},
        {"apiBaseUrl", base},
        {"agentGuid", "agent-e2e"},
        {"agentSecretEnc", crypto::encodeBase64("e2e-secret")}}},
      {"monitoring", {{"enabled", true}, {"heartbeatSeconds", 60}}},
  };
  if (port) {
    config["port"] = *port;
  }
  return json::file(config);
}

// The test build run from a data folder that the test owns (so that it can
// fill the outbox first, and start the agent again on the same files).
class Agent {
 public:
  Agent(const fs::path& data, const fs::path& home, const std::string& caFile, const std::string& program,
        const std::string& command = "run", std::map<std::string, std::optional<std::string>> env = {}) {
    testing::ProcessOptions options;
    options.env = std::move(env);
    options.env["BW_DATA_DIR"] = data.string();
    options.env["HOME"] = home.string();
    options.env["SSL_CERT_FILE"] = caFile;
    if (!options.env.contains("BW_TEST_ANY_PORT")) {
      options.env["BW_TEST_ANY_PORT"] = "1";
    }
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      options.env[proxy] = std::nullopt;
    }
    child_ = std::make_unique<Child>(program, std::vector<std::string>{command}, options);
    constexpr std::string_view kListening = "INFO  listening on https://127.0.0.1:";
    if (!child_->waitForOutput(std::string(kListening), 30s)) {
      ADD_FAILURE() << "agent did not start: " << child_->out();
      return;
    }
    const std::string out = child_->out();
    port_ = std::atoi(out.c_str() + out.find(kListening) + kListening.size());
  }

  [[nodiscard]] Child& child() { return *child_; }
  [[nodiscard]] int port() const { return port_; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

class MonitorE2ETest : public ::testing::Test {
 protected:
  std::unique_ptr<Agent> startAgent() {
    auto agent = std::make_unique<Agent>(data_, home_, caFile(), testing::testAgentBinary());
    return agent;
  }
  // The CA file the agent trusts: the fleet's (and any other server's a
  // test adds).
  std::string caFile() {
    std::string pem = testing::readText(fleet_->caFile());
    for (const auto& extra : extraCAs_) {
      pem += testing::readText(extra);
    }
    testing::writeText(dir_ / "trusted.pem", pem);
    return (dir_ / "trusted.pem").string();
  }
  void writeConfig(std::optional<int> port = std::nullopt) {
    testing::writeText(data_ / "config.json", enrolledConfig(fleet_->base(), port));
  }
  // Files modified just now in a watched folder: enough for one
  // "MASS_FILE_CHANGE" at the sensors' first pass.
  void touchManyFiles() {
    for (int i = 0; i < 70; ++i) {
      testing::writeText(home_ / "Documents" / ("f" + std::to_string(i)), "x");
    }
  }
  [[nodiscard]] fs::path outboxPath() const { return data_ / "data/forward.db"; }

  // Every event the fleet was sent, by id (the last copy).
  std::map<std::string, nlohmann::json> received() const {
    std::map<std::string, nlohmann::json> out;
    for (const auto& request : fleet_->requests(std::string(kEventsPath))) {
      const auto body = request.json();
      if (body.is_object() && body["events"].is_array()) {
        for (const auto& event : body["events"]) {
          out[event["eventId"]] = event;
        }
      }
    }
    return out;
  }

  testing::TempDir dir_;
  fs::path data_ = dir_ / "agent";
  fs::path home_ = dir_ / "home";
  std::unique_ptr<FleetServer> fleet_ = std::make_unique<FleetServer>(dir_.path());
  std::vector<std::string> extraCAs_;
};

// ---- Delivery through outages -------------------------------------------------------

// The fleet is down at first, then answers 500, stalls past the client's
// limit and finally takes the events a few at a time. Every event arrives
// with its own id and time, each failure pushes the next attempt out as the
// outbox schedules it, and nothing leaves the outbox before the fleet has it.
TEST_F(MonitorE2ETest, OutagesAndRefusalsLoseNothing) {
  // Down: an address where nothing listens yet.
  testing::ReservedPort address;
  fleet_.reset();
  testing::prefillOutbox(outboxPath(), "queued", 3, "low", kPast);
  testing::writeText(data_ / "config.json", enrolledConfig(address.url()));
  testing::writeText(dir_ / "trusted.pem", "");
  Agent agent(data_, home_, (dir_ / "trusted.pem").string(), testing::testAgentBinary());
  ASSERT_TRUE(eventually([&] { return testing::outboxRows(outboxPath()).at(0).attempts == 1; }, 30s))
      << "a failed connection backs the batch off";

  // Up on that address; the agent reads its trust file at each request.
  FleetServer::Options up;
  up.socket = address.release();
  fleet_ = std::make_unique<FleetServer>(dir_.path(), up);
  testing::writeText(dir_ / "trusted.pem", testing::readText(fleet_->caFile()));
  std::atomic<int> posts{0};
  fleet_->respond("POST", std::string(kEventsPath), [&](const FleetRequest& request) -> FleetReply {
    switch (++posts) {
      case 1:
        return {.status = 500, .body = "down for maintenance"};
      case 2:
        return {.hang = true};  // the agent gives up after 8 s
      case 3:
        return {.body = R"({"accepted":["queued-0"],"duplicates":["queued-1"]})"};
      default:
        return testing::acceptEverything(request);
    }
  });
  ASSERT_TRUE(eventually([&] { return testing::outboxRows(outboxPath()).empty(); }, 120s))
      << agent.child().out();
  const auto arrived = received();
  ASSERT_EQ(arrived.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& event = arrived.at("queued-" + std::to_string(i));
    EXPECT_EQ(event["occurredAt"], formatRFC3339(SysTime(std::chrono::seconds(kPast + i))));
    EXPECT_EQ(event["payload"], (nlohmann::json{{"n", i}}));
    EXPECT_EQ(event["type"], "TEST_EVENT");
  }
  // Four posts: 500, the stall, the partial acceptance (all three sent),
  // then only the one left.
  const auto requests = fleet_->requests(std::string(kEventsPath));
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(eventIds(requests[2]).size(), 3u);
  EXPECT_EQ(eventIds(requests[3]), std::vector<std::string>{"queued-2"});
  EXPECT_EQ(requests[0].json()["agentSecret"], "e2e-secret");
  agent.child().signal(SIGTERM);
  EXPECT_EQ(agent.child().wait(20s).exitStatus, 0);
}

// Bad answers (not JSON, cut off) count as failures; the events stay and
// go out on a later pass.
TEST_F(MonitorE2ETest, MalformedAndPartialAnswersKeepTheEvents) {
  writeConfig();
  testing::prefillOutbox(outboxPath(), "queued", 2, "medium", kPast);
  std::atomic<int> posts{0};
  fleet_->respond("POST", std::string(kEventsPath), [&](const FleetRequest& request) -> FleetReply {
    switch (++posts) {
      case 1:
        return {.body = "<html>maintenance</html>", .contentType = "text/html"};
      case 2:
        return {.body = nlohmann::json{{"accepted", eventIds(request)}}.dump(), .cutAfter = 12};
      default:
        return testing::acceptEverything(request);
    }
  });
  auto agent = startAgent();
  ASSERT_TRUE(eventually([&] { return testing::outboxRows(outboxPath()).empty(); }, 60s)) << agent->child().out();
  EXPECT_EQ(posts.load(), 3);
  EXPECT_EQ(received().size(), 2u);
  agent->child().signal(SIGTERM);
  EXPECT_EQ(agent->child().wait(20s).exitStatus, 0);
}

// ---- Restart ----------------------------------------------------------------------

// Killed with events queued (stored ones and one the agent raised itself),
// the agent delivers every one after its restart, with its original id and
// time.
TEST_F(MonitorE2ETest, EventsQueuedAtAKillGoOutAfterTheRestart) {
  writeConfig();
  testing::prefillOutbox(outboxPath(), "queued", 5, "high", kPast);
  touchManyFiles();
  fleet_->reply("POST", std::string(kEventsPath), {.status = 503, .body = "busy"});
  std::string raisedId;
  std::string raisedAt;
  {
    auto agent = startAgent();
    // The sensors' event went out at once and was refused.
    ASSERT_TRUE(eventually([&] {
      for (const auto& [id, event] : received()) {
        if (event["type"] == "MASS_FILE_CHANGE") {
          raisedId = id;
          raisedAt = event["occurredAt"];
          return true;
        }
      }
      return false;
    }, 30s)) << agent->child().out();
    ASSERT_TRUE(eventually([&] {
      const auto rows = testing::outboxRows(outboxPath());
      return rows.size() == 6 && std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.attempts >= 1; });
    }, 30s));
    agent->child().signal(SIGKILL);
    EXPECT_EQ(agent->child().wait(10s).signal, SIGKILL);
  }
  fleet_->clearRequests();
  fleet_->respond("POST", std::string(kEventsPath), testing::acceptEverything);
  auto again = startAgent();
  ASSERT_TRUE(eventually([&] { return testing::outboxRows(outboxPath()).empty(); }, 60s)) << again->child().out();
  const auto arrived = received();
  ASSERT_TRUE(arrived.contains(raisedId));
  EXPECT_EQ(arrived.at(raisedId)["occurredAt"], raisedAt);
  EXPECT_EQ(arrived.at(raisedId)["severity"], "critical");
  for (int i = 0; i < 5; ++i) {
    const auto& event = arrived.at("queued-" + std::to_string(i));
    EXPECT_EQ(event["occurredAt"], formatRFC3339(SysTime(std::chrono::seconds(kPast + i))));
  }
  again->child().signal(SIGTERM);
  EXPECT_EQ(again->child().wait(20s).exitStatus, 0);
}

// ---- Capacity ---------------------------------------------------------------------

// 6,000 low events wait in the outbox; the first event the agent raises
// trims it back to its capacity (oldest first, low ranks only), and the
// overflow event that reports the drop reaches the fleet.
TEST_F(MonitorE2ETest, ABurstKeepsTheCapAndTheOverflowReachesTheFleet) {
  writeConfig();
  testing::prefillOutbox(outboxPath(), "burst", 6000, "low", kPast);
  touchManyFiles();
  fleet_->respond("POST", std::string(kEventsPath), testing::acceptEverything);
  auto agent = startAgent();
  nlohmann::json overflow;
  ASSERT_TRUE(eventually([&] {
    for (const auto& [id, event] : received()) {
      if (event["type"] == "OUTBOX_OVERFLOW") {
        overflow = event;
        return true;
      }
    }
    return false;
  }, 60s)) << agent->child().out();
  EXPECT_EQ(overflow["severity"], "medium");
  // 6,001 stored with the sensors' event: 1,001 above the capacity.
  EXPECT_EQ(overflow["payload"], (nlohmann::json{{"dropped", 1001}}));
  const auto arrived = received();
  for (int i = 0; i <= 1000; ++i) {
    ASSERT_FALSE(arrived.contains("burst-" + std::to_string(i))) << "dropped, oldest first";
  }
  agent->child().signal(SIGTERM);
  EXPECT_EQ(agent->child().wait(20s).exitStatus, 0);
  // Every newer low event is delivered or still queued (or both: a batch
  // in flight at the stop is sent again after the next start).
  const auto rows = testing::outboxRows(outboxPath());
  std::set<std::string> left;
  for (const auto& row : rows) {
    left.insert(row.id);
  }
  const auto delivered = received();
  for (int i = 1001; i < 6000; ++i) {
    const std::string id = "burst-" + std::to_string(i);
    ASSERT_TRUE(left.contains(id) || delivered.contains(id)) << id << " is lost";
  }
}

// ---- Stop -------------------------------------------------------------------------

struct StopCase {
  const char* name;
  FleetReply events;  // how the fleet answers the stop event
  bool stalls;        // the heartbeat hangs in flight when the signal comes
};

// SIGTERM cancels the requests in flight, posts the stop event once (within
// its 1.5 s limit) and exits 0 well before a stalled request would have
// ended on its own.
TEST_F(MonitorE2ETest, SigtermPostsTheStopEventOnceAndExitsInTime) {
  const std::vector<StopCase> cases = {
      {"fleet answers", {}, false},
      {"fleet stalls", {.hang = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fleet_->clearRequests();
    writeConfig();
    // Stalled: every fleet call (check-in, inventory, heartbeat) hangs.
    fleet_->defaultReply(c.stalls ? FleetReply{.hang = true} : FleetReply{});
    fleet_->reply("POST", std::string(kEventsPath), c.events);
    auto agent = startAgent();
    ASSERT_TRUE(fleet_->waitFor(std::string(kHeartbeatPath), 1));
    const auto signalled = std::chrono::steady_clock::now();
    agent->child().signal(SIGTERM);
    const auto finished = agent->child().wait(30s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(finished.exitStatus, 0) << finished.out;
    // The listener's 3 s deadline, the 1.5 s stop event and some room; a
    // stalled heartbeat alone would have held on for 8 s.
    EXPECT_LT(took, 6s) << finished.out;
    const auto stops = fleet_->requests(std::string(kEventsPath));
    ASSERT_EQ(stops.size(), 1u) << "posted once, never retried";
    const auto event = stops[0].json()["events"][0];
    EXPECT_EQ(event["type"], "TAMPER_STOP");
    EXPECT_EQ(event["payload"], (nlohmann::json{{"reason", "signal"}}));
    EXPECT_EQ(stops[0].json()["agentGuid"], "agent-e2e");
    if (c.stalls) {
      EXPECT_NE(finished.out.find("ERROR monitor: heartbeat failed: "), std::string::npos) << finished.out;
      EXPECT_NE(finished.out.find("context canceled"), std::string::npos) << finished.out;
    }
  }
}

TEST_F(MonitorE2ETest, AnUnreachableFleetDoesNotHoldTheStop) {
  const testing::ReservedPort nobody;
  testing::writeText(data_ / "config.json", enrolledConfig(nobody.url()));
  auto agent = startAgent();
  ASSERT_TRUE(eventually([&] { return agent->child().out().find("monitor: heartbeat failed") != std::string::npos; }));
  const auto signalled = std::chrono::steady_clock::now();
  agent->child().signal(SIGTERM);
  const auto finished = agent->child().wait(30s);
  EXPECT_EQ(finished.exitStatus, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 6s);
}

TEST_F(MonitorE2ETest, MonitoringOffStillChecksInAndReportsTheStop) {
  // Enrolled, monitoring off: no heartbeat and no outbox file, but the
  // check-in runs and the stop event is still sent (it needs only the
  // enrolment).
  testing::writeText(data_ / "config.json",
                     R"({"subscriber":{"enrolled":true,"apiBaseUrl":")" + fleet_->base() +
                         R"(","agentGuid":"agent-e2e"},"monitoring":{"enabled":false}})");
  auto agent = startAgent();
  ASSERT_TRUE(fleet_->waitFor("/api/bwk/agents/checkin", 1));
  agent->child().signal(SIGTERM);
  EXPECT_EQ(agent->child().wait(30s).exitStatus, 0);
  EXPECT_FALSE(fs::exists(outboxPath()));
  EXPECT_EQ(fleet_->count(std::string(kHeartbeatPath)), 0);
  EXPECT_EQ(fleet_->count(std::string(kEventsPath)), 1);

  // Not enrolled: nothing at all goes to the fleet.
  fleet_->clearRequests();
  testing::writeText(data_ / "config.json", "{}");
  auto local = startAgent();
  local->child().signal(SIGTERM);
  EXPECT_EQ(local->child().wait(30s).exitStatus, 0);
  EXPECT_TRUE(fleet_->requests().empty());
}

// ---- What the sensors observe through -----------------------------------------------

// With "nativeObservation" on, a burst of modified files reaches the fleet as
// it happens (from inotify), long before the next polling pass 45 s after the
// first; with the switch off the sensors start as a polling sensor always has.
TEST_F(MonitorE2ETest, NativeObservationReportsABurstAsItHappens) {
  fs::create_directories(home_ / "Documents");
  {
    writeConfig();
    auto polling = startAgent();
    ASSERT_TRUE(polling->child().waitForOutput("sensor: started", 30s)) << polling->child().out();
    polling->child().signal(SIGTERM);
    EXPECT_EQ(polling->child().wait(30s).exitStatus, 0);
    EXPECT_NE(polling->child().out().find(
                  " INFO  sensor: started (defense=true admin=true mass=true canary=true dirs=1)\n"),
              std::string::npos)
        << polling->child().out();
  }
  fleet_->clearRequests();
  auto config = nlohmann::json::parse(enrolledConfig(fleet_->base()));
  config["platform"] = {{"nativeObservation", true}};
  testing::writeText(data_ / "config.json", config.dump());
  auto agent = startAgent();
  ASSERT_TRUE(agent->child().waitForOutput(
      " INFO  sensor: started (defense=true admin=true mass=true canary=true dirs=1 files=inotify)\n", 30s))
      << agent->child().out();
  const auto touched = std::chrono::steady_clock::now();
  touchManyFiles();
  const auto burstArrived = [&] {
    for (const auto& [id, event] : received()) {
      if (event["type"] == "MASS_FILE_CHANGE") {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(burstArrived, 30s)) << agent->child().out();
  EXPECT_LT(std::chrono::steady_clock::now() - touched, 30s);
  agent->child().signal(SIGTERM);
  EXPECT_EQ(agent->child().wait(30s).exitStatus, 0);
}

}  // namespace
}  // namespace bw::subscriber
