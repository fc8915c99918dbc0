// GET /v1/health-watch on the real agent over HTTPS: watches of every kind
// and severity after the first pass, the pending state of watches not yet
// evaluated, profile and preset imports reaching the running engine, and
// snapshots kept across a restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/json.h"
#include "support/agent.h"

namespace bw::testing {
namespace {

using namespace std::chrono_literals;

// The test build on a free port over a data folder the caller keeps, so
// that a second run finds the first one's files.
class AgentOn {
 public:
  // Writes the configuration before starting the child, points it at the data folder through
  // BW_DATA_DIR and lets it take any free port. Waits up to 20 s for the listening line and throws
  // with the output if that line never appears.
  AgentOn(const TempDir& dir, const std::string& configJson) : dir_(dir) {
    writeText(dir / "config.json", configJson);
    ProcessOptions options;
    options.env["BW_DATA_DIR"] = dir.path().string();
    options.env["BW_TEST_ANY_PORT"] = "1";
    child_ = std::make_unique<Child>(testAgentBinary(), std::vector<std::string>{"run"}, options);
    constexpr std::string_view kListening = "INFO  listening on https://127.0.0.1:";
    if (!child_->waitForOutput(std::string(kListening), 20s)) {
      throw std::runtime_error("agent did not start: " + child_->out());
    }
    const std::string out = child_->out();
    // atoi reads the digits right after the prefix and stops at the first character that is not a
    // digit.
    port_ = std::atoi(out.c_str() + out.find(kListening) + kListening.size());
  }

  // Requests go to localhost and are verified against the CA file in the folder's certs. Only a
  // non-empty body is sent, and always as JSON.
  HttpsAnswer send(const std::string& method, const std::string& path, const std::string& body = "") const {
    HttpsRequest request;
    request.method = method;
    request.url = "https://localhost:" + std::to_string(port_) + path;
    request.caFile = (dir_ / "certs/bw-local-ca.pem").string();
    if (!body.empty()) {
      request.headers = {"Content-Type: application/json"};
      request.body = body;
      request.sendBody = true;
    }
    return fetch(request);
  }

  // A body that does not parse gives an empty map, so the checks fail instead of throwing.
  json::Map view() const {
    const auto answer = send("GET", "/v1/health-watch");
    EXPECT_EQ(answer.status, 200) << answer.error;
    return json::parse(answer.body).value_or(json::Map());
  }

  // The view once no listed watch is pending any more (bounded wait).
  json::Map viewAfterFirstPass() const {
    json::Map doc;
    // At most 200 tries, 25 ms apart, which is about five seconds. Past that the last view is
    // returned as it is, and callers assert on pending themselves.
    for (int i = 0; i < 200; ++i) {
      doc = view();
      if (!doc["summary"].contains("pending")) {
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    return doc;
  }

  [[nodiscard]] std::string out() const { return child_->out(); }

  // Sends SIGTERM, then waits up to 20 seconds for the exit.
  Finished stop() {
    child_->signal(SIGTERM);
    return child_->wait(20s);
  }

 private:
  // Holds only a reference, so the TempDir must outlive this object; each test declares it first.
  const TempDir& dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// The document without its build time, which must be RFC 3339 in UTC.
json::Map withoutTime(json::Map doc) {
  // A missing field is read as empty and fails the match.
  EXPECT_TRUE(std::regex_match(doc.value("generatedAt", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  doc.erase("generatedAt");
  return doc;
}

constexpr const char* kEveryKind = R"({
  "monitoring": {
    "healthPollSeconds": 0,
    "watchedServices": [
      {"name": "sshd", "severity": "high"},
      {"name": "cron", "severity": "warning", "notify": "silent"},
      {"name": "chrony", "severity": "low", "notify": "critical-only"},
      {"name": "odd", "severity": "Critical"},
      {"name": ""},
      {"name": "sshd"}
    ],
    "watchedTasks": [
      {"name": " Backup ", "severity": "low", "maxRunAgeMinutes": 60},
      {"name": "\\Vendor\\Nightly", "severity": "warning"},
      {"name": "  "}
    ]
  }
})";

TEST(HealthWatchE2E, EveryKindAndSeverityReadsUnknownAfterTheFirstPass) {
  TempDir dir;
  AgentOn agent(dir, kEveryKind);
  const json::Map doc = agent.viewAfterFirstPass();
  ASSERT_FALSE(doc["summary"].contains("pending")) << doc.dump();
  // The newest lastChecked across all watches; it must be a Unix time past 1.7e9 seconds, and
  // every watch is then expected to carry it.
  std::int64_t checked = 0;
  for (const auto& watch : doc["watches"]) {
    checked = std::max(checked, watch["lastChecked"].get<std::int64_t>());
  }
  EXPECT_GT(checked, 1'700'000'000);
  // Expected after the configuration is read: the empty and blank names are dropped, the duplicate
  // sshd is kept, "Critical" reads as high, " Backup " is trimmed and prefixed with a backslash,
  // and poll 0 shows as 60. That gives 5 services plus 2 tasks, the 7 unknown.
  json::Map expected = json::parse(R"({"enabled":true,"pollSeconds":60,"summary":{"unknown":7},"watches":[
    {"name":"sshd","kind":"service","status":"unknown","detail":"unknown","severity":"high","alertedAt":0},
    {"name":"cron","kind":"service","status":"unknown","detail":"unknown","severity":"warning","alertedAt":0},
    {"name":"chrony","kind":"service","status":"unknown","detail":"unknown","severity":"low","alertedAt":0},
    {"name":"odd","kind":"service","status":"unknown","detail":"unknown","severity":"high","alertedAt":0},
    {"name":"sshd","kind":"service","status":"unknown","detail":"unknown","severity":"high","alertedAt":0},
    {"name":"\\Backup","kind":"task","status":"unknown","detail":"unknown","severity":"low","alertedAt":0},
    {"name":"\\Vendor\\Nightly","kind":"task","status":"unknown","detail":"unknown","severity":"warning",
     "alertedAt":0}]})")
                           .value();
  // lastChecked is filled in from the observed value, since the time of the pass is not known
  // beforehand.
  for (auto& watch : expected["watches"]) {
    watch["lastChecked"] = checked;
  }
  EXPECT_EQ(withoutTime(doc), expected);
  // The raw body keeps the document's field order.
  EXPECT_TRUE(agent.send("GET", "/v1/health-watch")
                  .body.starts_with("{\"enabled\":true,\"pollSeconds\":60,\"summary\":{\"unknown\":7},\"watches\":[{"
                                    "\"name\":\"sshd\",\"kind\":\"service\",\"status\":\"unknown\",\"detail\":"
                                    "\"unknown\",\"severity\":\"high\",\"lastChecked\":"));
  const auto finished = agent.stop();
  EXPECT_EQ(finished.exitStatus, 0);
  // The start line counts the configured entries, blanks included (6 plus 3), while the view lists
  // 7.
  EXPECT_NE(finished.out.find(" INFO  healthwatch: started (6 service + 3 task watch(es), poll=1m0s)\n"),
            std::string::npos)
      << finished.out;
  EXPECT_EQ(finished.out.find("DEVIATION"), std::string::npos) << "this platform raises nothing";
}

TEST(HealthWatchE2E, PendingUntilEvaluatedAndImportsReachTheEngine) {
  TempDir dir;
  // With an hour-long period no second pass runs during the test, so the watches added later stay
  // pending.
  AgentOn agent(dir, R"({"monitoring": {"healthPollSeconds": 3600, "watchedServices": [{"name": "sshd"}]}})");
  ASSERT_EQ(agent.viewAfterFirstPass()["watches"][0]["status"], "unknown");

  // A profile import adds a watch: the running engine has it at once, and it
  // stays pending until the next pass (an hour away).
  const auto imported = agent.send(
      "POST", "/v1/profile",
      R"({"kind": "brackenwatch.profile", "health": {"watchedServices": [{"name": "cups", "severity": "low"}],
          "watchedTasks": [{"name": "Nightly"}]}})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  json::Map doc = agent.view();
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_EQ(doc["pollSeconds"], 3600);
  // sshd is unknown from the first pass; cups and the task are pending.
  EXPECT_EQ(doc["summary"], json::parse(R"({"pending":2,"unknown":1})").value());
  EXPECT_EQ(doc["watches"][1]["name"], "cups");
  EXPECT_EQ(doc["watches"][1]["status"], "pending");
  EXPECT_EQ(doc["watches"][1]["detail"], "not yet checked");
  EXPECT_EQ(doc["watches"][1]["lastChecked"], 0);
  EXPECT_EQ(doc["watches"][1]["alertedAt"], 0);
  // A task name without a leading backslash gets one.
  EXPECT_EQ(doc["watches"][2]["name"], "\\Nightly");

  // A preset merges its services in; the engine and the file both have them.
  ASSERT_EQ(agent.send("POST", "/v1/profile/preset/server").status, 200);
  doc = agent.view();
  std::vector<std::string> names;
  for (const auto& watch : doc["watches"]) {
    names.push_back(watch["name"].get<std::string>() + "/" + watch["status"].get<std::string>());
  }
  // The preset's services follow the existing ones and come before the tasks.
  EXPECT_EQ(names, (std::vector<std::string>{"sshd/unknown", "cups/pending", "LanmanServer/pending", "W32Time/pending",
                                             "wuauserv/pending", "MSSQLSERVER/pending", "\\Nightly/pending"}));
  EXPECT_EQ(doc["pollSeconds"], 3600) << "the running engine keeps its period";
  const auto saved = json::parse(readText(dir / "config.json")).value();
  // The saved file holds the 6 services, and its poll reads 60 although the agent started with
  // 3600.
  EXPECT_EQ(saved["monitoring"]["watchedServices"].size(), 6u);
  EXPECT_EQ(saved["monitoring"]["healthPollSeconds"], 60);

  const auto finished = agent.stop();
  EXPECT_EQ(finished.exitStatus, 0);
  // Each import logs the updated counts: 2 plus 1 after the profile, 6 plus 1 after the preset.
  EXPECT_NE(finished.out.find("healthwatch: watchlist updated by fleet (2 service + 1 task watch(es))\n"),
            std::string::npos);
  EXPECT_NE(finished.out.find("healthwatch: watchlist updated by fleet (6 service + 1 task watch(es))\n"),
            std::string::npos);
}

TEST(HealthWatchE2E, DisabledShowsTheConfigurationAndSnapshotsSurviveARestart) {
  TempDir dir;
  std::int64_t checked = 0;
  {
    // The first run leaves its snapshots in the shared folder for the second run to read.
    AgentOn first(dir, kEveryKind);
    const json::Map doc = first.viewAfterFirstPass();
    checked = doc["watches"][0]["lastChecked"].get<std::int64_t>();
    ASSERT_GT(checked, 0);
    EXPECT_EQ(first.stop().exitStatus, 0);
  }
  // Switched off, with one more watch never evaluated: no engine runs, the
  // view comes from the configuration and the stored snapshots.
  auto config = json::parse(kEveryKind).value();
  // The switch and one more service are added to the same configuration as the first run.
  config["monitoring"]["healthWatchDisabled"] = true;
  config["monitoring"]["watchedServices"].push_back(json::Map{{"name", "later"}});
  AgentOn second(dir, config.dump());
  const json::Map doc = second.view();
  EXPECT_EQ(doc["enabled"], false);
  EXPECT_EQ(doc["pollSeconds"], 60);
  // Seven watches keep their stored snapshot, unknown with the first run's time, and the new one
  // is pending.
  EXPECT_EQ(doc["summary"], json::parse(R"({"pending":1,"unknown":7})").value());
  for (const auto& watch : doc["watches"]) {
    if (watch["name"] == "later") {
      EXPECT_EQ(watch["status"], "pending");
      EXPECT_EQ(watch["lastChecked"], 0);
    } else {
      EXPECT_EQ(watch["status"], "unknown") << watch.dump();
      EXPECT_EQ(watch["lastChecked"], checked) << watch.dump();
    }
  }
  const auto finished = second.stop();
  EXPECT_EQ(finished.exitStatus, 0);
  // No started line is logged: the disabled agent runs no engine.
  EXPECT_EQ(finished.out.find("healthwatch: started"), std::string::npos);
}

TEST(HealthWatchE2E, NoWatchesNoEngine) {
  TempDir dir;
  AgentOn agent(dir, "{}");
  // With no watches the document is disabled, with an empty summary and an empty list.
  EXPECT_TRUE(agent.send("GET", "/v1/health-watch")
                  .body.starts_with("{\"enabled\":false,\"pollSeconds\":60,\"summary\":{},\"watches\":[],"));
  // A fleet-less agent without an engine saves imported lists but has no
  // engine to hand them to.
  ASSERT_EQ(agent.send("POST", "/v1/profile/preset/clinic-workstation").status, 200);
  const json::Map doc = agent.view();
  // The preset's three services then show as pending, and enabled is read from the saved
  // configuration.
  EXPECT_EQ(doc["enabled"], true) << "from the configuration";
  EXPECT_EQ(doc["summary"], json::parse(R"({"pending":3})").value());
  const auto finished = agent.stop();
  // No healthwatch line is logged at all, since there is no engine to hand the list to.
  EXPECT_EQ(finished.out.find("healthwatch:"), std::string::npos) << finished.out;
}

}  // namespace
}  // namespace bw::testing
