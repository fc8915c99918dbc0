// The fleet link of the real agent binary against the stand-in fleet: the
// enroll and unenroll commands, the check-in loop of a running agent, the tag
// sync from the dashboard, and enrollment changes made while an agent runs.

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "core/json.h"
#include "crypto/crypto.h"
#include "support/agent.h"
#include "support/fleet_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_build.h"

namespace bw::testing {
namespace {

using namespace std::chrono_literals;

// Fleet endpoints that the commands and the running agent call.
constexpr const char* kEnroll = "/api/bwk/agents/enroll";
constexpr const char* kCheckin = "/api/bwk/agents/checkin";
// The escaped quotes in the company name test quoting in the command's output; the secret value is
// searched for later to prove it never appears in clear text.
constexpr const char* kAccepted =
    R"({"enrollment":{"agentGuid":"g-1","companyId":"c-1","companyName":"Acme \"North\""},)"
    R"("agentSecret":"top-secret-value","commandPubkey":"PK"})";

// The enroll command sends the host name as hostname and as the first tag, so expectations compare
// against the value read here.
std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name);
  return name;
}

// The environment of a command run against `fleet`: a data folder, the test
// CA trusted, no proxy, no enrollment variables from outside.
ProcessOptions commandEnv(const TempDir& data, const FleetServer& fleet, bool withBase = true) {
  ProcessOptions options;
  options.env["BW_DATA_DIR"] = data.path().string();
  options.env["SSL_CERT_FILE"] = fleet.caFile();
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "BW_SUBSCRIBER_KEY", "BW_ORG_TOKEN",
                           "BW_AGENT_NAME", "BW_AGENT_TAGS", "BW_DEVICE_CLASS", "BW_API_BASE"}) {
    options.env[name] = std::nullopt;
  }
  if (withBase) {
    options.env["BW_API_BASE"] = fleet.base();
  }
  return options;
}

Finished runTestAgent(const std::vector<std::string>& args, const ProcessOptions& options) {
  return run(testAgentBinary(), args, options);
}

// A config that fails to parse yields an empty map, so key checks fail as assertions instead of
// aborting.
json::Map fileOf(const TempDir& data) {
  auto parsed = json::parse(readText(data / "config.json"));
  return parsed ? *parsed : json::Map();
}

TEST(EnrollCommand, JoinsTheFleetAndSaysSo) {
  TempDir dir;
  TempDir data;
  FleetServer fleet(dir.path());
  fleet.reply("POST", kEnroll, {.body = kAccepted});
  writeText(data / "config.json", R"({"port": 47999, "token": "t0k", "consent": {"version": 1}})");
  auto options = commandEnv(data, fleet);
  options.env["BW_DEVICE_CLASS"] = "server";
  const auto done = runTestAgent({"enroll", "--subscriber-key", "BWA-1", "-o", "COMP-2", "--name", "-node",
                                  "--tags", " a, ,b ,"},
                                 options);
  EXPECT_EQ(done.exitStatus, 0) << done.out << done.err;
  // The company name is printed with its inner quotes escaped.
  EXPECT_NE(done.out.find("Enrolled in org \"Acme \\\"North\\\"\" (agent g-1).\n"
                          "Subscriber mode is ON \u2014 the agent now sends heartbeat + inventory to your fleet.\n"
                          "Run `brackenwatch-agent unenroll` to stop and return to local-only.\n"),
            std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find("INFO  enrolled: agent g-1 in org \"Acme \\\"North\\\"\" via " + fleet.base()),
            std::string::npos)
      << done.out;

  const auto requests = fleet.requests(kEnroll);
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].json();
  EXPECT_EQ(body["subscriberAgentKey"], "BWA-1");
  EXPECT_EQ(body["orgToken"], "COMP-2");
  EXPECT_EQ(body["agentName"], "-node");
  EXPECT_EQ(body["tags"], json::Map({hostName(), "a", "b"}));
  EXPECT_EQ(body["hostname"], hostName());

  const json::Map saved = fileOf(data);
  EXPECT_EQ(saved["port"], 47999);
  EXPECT_EQ(saved["token"], "t0k");
  EXPECT_EQ(saved["consent"]["version"], 1);
  EXPECT_EQ(saved["subscriber"]["agentGuid"], "g-1");
  EXPECT_EQ(saved["subscriber"]["apiBaseUrl"], fleet.base());
  EXPECT_EQ(saved["subscriber"]["agentSecretEnc"], crypto::encodeBase64("top-secret-value"));
  // The PostHog values are absent from kAccepted, so they come from the test build itself.
  EXPECT_EQ(saved["subscriber"]["posthogKey"], "phc_test");
  EXPECT_EQ(saved["subscriber"]["posthogHost"], "https://127.0.0.1:47653");
  EXPECT_EQ(saved["agent"]["deviceClass"], "server");
  EXPECT_EQ(saved["monitoring"], json::Map({{"enabled", true}, {"heartbeatSeconds", 60}}));
  // The secret shows up nowhere in the clear.
  EXPECT_EQ(done.out.find("top-secret-value"), std::string::npos);
  EXPECT_EQ(done.err.find("top-secret-value"), std::string::npos);
  EXPECT_EQ(readText(data / "logs/agent.log").find("top-secret-value"), std::string::npos);
  EXPECT_EQ(readText(data / "config.json").find("top-secret-value"), std::string::npos);
}

// Cases: positional key, token and name, with a surplus argument ignored. Environment variables
// fill in when flags are missing or valueless ("--name" alone). A positional value beats
// BW_ORG_TOKEN. The name defaults to the host name, which is always the first tag.
TEST(EnrollCommand, PositionalValuesAndTheEnvironment) {
  TempDir dir;
  FleetServer fleet(dir.path());
  fleet.reply("POST", kEnroll, {.body = R"({"enrollment":{"agentGuid":"g"}})"});
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string key, token, name;
    json::Map tags;
  };
  const std::vector<Case> cases = {
      {{"enroll", "BWA-p", "COMP-p", "node-p", "extra"}, {}, "BWA-p", "COMP-p", "node-p", {hostName()}},
      {{"enroll", "--name"},
       {{"BW_SUBSCRIBER_KEY", "BWA-e"}, {"BW_ORG_TOKEN", "COMP-e"}, {"BW_AGENT_NAME", "node-e"},
        {"BW_AGENT_TAGS", "x,y"}},
       "BWA-e", "COMP-e", "node-e", {hostName(), "x", "y"}},
      // "--tags=x" is a positional value: it fills the empty org token.
      {{"enroll", "-s", "BWA-f", "--tags=x", "-t", "z"}, {{"BW_ORG_TOKEN", "COMP-e"}}, "BWA-f", "--tags=x", hostName(),
       {hostName(), "z"}},
      {{"enroll", "-s", "BWA-f", "-o", "COMP-f"}, {}, "BWA-f", "COMP-f", hostName(), {hostName()}},
  };
  for (const auto& c : cases) {
    TempDir data;
    fleet.clearRequests();
    auto options = commandEnv(data, fleet);
    for (const auto& [name, value] : c.env) {
      options.env[name] = value;
    }
    const auto done = runTestAgent(c.args, options);
    EXPECT_EQ(done.exitStatus, 0) << done.err;
    const auto requests = fleet.requests(kEnroll);
    ASSERT_EQ(requests.size(), 1u);
    const auto body = requests[0].json();
    EXPECT_EQ(body["subscriberAgentKey"], c.key);
    EXPECT_EQ(body["orgToken"], c.token);
    EXPECT_EQ(body["agentName"], c.name);
    EXPECT_EQ(body["tags"], c.tags);
  }
}

// Each failure exits 1, prints "error: " plus the message on stderr, logs it, and leaves the
// file's bytes unchanged. Missing credentials are caught before any request, and the org token is
// checked before the key.
TEST(EnrollCommand, FailuresExitOneAndLeaveTheFileByteForByte) {
  TempDir dir;
  FleetServer fleet(dir.path());
  // Hand-formatted JSON, so any rewrite of the file, even one keeping the same values, would
  // change its bytes.
  const std::string original = "{\n  \"port\": 47999,\n  \"mode\": \"background\"\n}";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<FleetReply> reply;
    std::string error;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"no credentials", {"enroll"}, std::nullopt,
       "an org token is required (e.g. COMP-XXXXXXXX) \u2014 copy it from your fleet profile", false},
      {"no key", {"enroll", "-o", "COMP-1"}, std::nullopt,
       "a subscriber agent key is required (e.g. BWA-\u2026) \u2014 copy it from your fleet profile", false},
      {"refused", {"enroll", "BWA-1", "COMP-1"}, FleetReply{.status = 401, .body = R"({"error":"unknown key"})"},
       R"(enroll failed: HTTP 401: {"error":"unknown key"})", true},
      {"no agent id", {"enroll", "BWA-1", "COMP-1"}, FleetReply{.body = R"({"agentSecret":"s"})"},
       "enroll returned no agent id (check the org token + subscriber key)", true},
  };
  for (const auto& c : cases) {
    TempDir data;
    writeText(data / "config.json", original);
    fleet.clearRequests();
    if (c.reply) {
      fleet.reply("POST", kEnroll, *c.reply);
    }
    const auto done = runTestAgent(c.args, commandEnv(data, fleet));
    EXPECT_EQ(done.exitStatus, 1) << c.name;
    EXPECT_EQ(done.err, "error: " + c.error + "\n") << c.name;
    EXPECT_NE(done.out.find("ERROR command \"enroll\" failed: " + c.error), std::string::npos) << c.name;
    EXPECT_EQ(readText(data / "config.json"), original) << c.name;
    EXPECT_EQ(fleet.count(kEnroll), c.sent ? 1 : 0) << c.name;
  }
}

TEST(EnrollCommand, WithoutApiBaseTheBuiltInBaseIsUsedAndSaved) {
  TempDir dir;
  TempDir data;
  FleetServer fleet(dir.path(), {.port = kTestFleetPort});
  fleet.reply("POST", kEnroll, {.body = R"({"enrollment":{"agentGuid":"g"}})"});
  const auto done = runTestAgent({"enroll", "BWA-1", "COMP-1"}, commandEnv(data, fleet, false));
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_EQ(fleet.count(kEnroll), 1);
  EXPECT_EQ(fileOf(data)["subscriber"]["apiBaseUrl"], "https://127.0.0.1:47652");
}

TEST(UnenrollCommand, RemovesTheSubscriberSectionAndKeepsTheRest) {
  TempDir dir;
  FleetServer fleet(dir.path());
  for (const bool wasEnrolled : {true, false}) {
    TempDir data;
    writeText(data / "config.json",
              wasEnrolled ? R"({"port": 47999, "subscriber": {"enrolled": true, "agentGuid": "g"}})"
                          : R"({"port": 47999})");
    const auto done = runTestAgent({"unenroll"}, commandEnv(data, fleet));
    EXPECT_EQ(done.exitStatus, 0);
    EXPECT_NE(done.out.find("Left subscriber mode \u2014 the agent is local-only again (no outbound).\n"),
              std::string::npos);
    const json::Map saved = fileOf(data);
    EXPECT_FALSE(saved.contains("subscriber"));
    EXPECT_EQ(saved["port"], 47999);
  }
  EXPECT_TRUE(fleet.requests().empty());
}

// A running agent enrolled with the stand-in fleet as fleet and analytics.
std::string enrolledConfig(const FleetServer& fleet, const std::string& agent = "agent-e2e") {
  json::Map subscriber = {{"enrolled", true},         {"apiBaseUrl", fleet.base()}, {"agentGuid", agent},
                          {"companyId", "c-1"},       {"posthogKey", "phc_test"},   {"posthogHost", fleet.base()},
                          {"projectKey", "brackenwatcher"}, {"heartbeatSeconds", 300}};
  return json::compact(json::Map{{"subscriber", subscriber}});
}

ProcessOptions agentEnv(const FleetServer& fleet) {
  ProcessOptions options;
  options.env["SSL_CERT_FILE"] = fleet.caFile();
  options.env["HTTPS_PROXY"] = std::nullopt;
  options.env["https_proxy"] = std::nullopt;
  return options;
}

// At start the agent posts one check-in with an exact body, one inventory and analytics captures,
// and logs the check-in.
TEST(RunningAgent, ChecksInAtStartAndSyncsTags) {
  TempDir dir;
  FleetServer fleet(dir.path());
  RunningAgent agent(enrolledConfig(fleet), agentEnv(fleet));
  ASSERT_TRUE(fleet.waitFor(kCheckin, 1));
  ASSERT_TRUE(fleet.waitFor("/capture/", 2));
  EXPECT_EQ(fleet.requests(kCheckin)[0].body, R"({"agentGuid":"agent-e2e","online":true})");
  EXPECT_EQ(fleet.count("/api/bwk/agents/inventory"), 1);
  EXPECT_TRUE(agent.child().waitForOutput("INFO  heartbeat checkin ok (agent agent-e2e)", 5s));

  const auto posted = agent.send("POST", "/v1/connections/tags", {"Content-Type: application/json"},
                                 R"({"remoteHost": "10.0.0.5", "tags": ["nas"]})", true);
  EXPECT_EQ(posted.status, 200);
  ASSERT_TRUE(fleet.waitFor("/api/bwk/agents/connection-tags", 1));
  EXPECT_EQ(agent.send("DELETE", "/v1/connections/tags?host=10.0.0.5").status, 200);
  ASSERT_TRUE(fleet.waitFor("/api/bwk/agents/connection-tags", 2));
  const auto synced = fleet.requests("/api/bwk/agents/connection-tags");
  EXPECT_EQ(synced[0].body, R"({"agentGuid":"agent-e2e","country":"","remoteHost":"10.0.0.5","tags":["nas"]})");
  EXPECT_EQ(synced[1].json()["tags"], nullptr);
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

TEST(RunningAgent, AFleetThatNeverAnswersDoesNotHoldUpTheStop) {
  TempDir dir;
  FleetServer fleet(dir.path());
  fleet.reply("POST", kCheckin, {.hang = true});
  RunningAgent agent(enrolledConfig(fleet), agentEnv(fleet));
  ASSERT_TRUE(fleet.waitFor(kCheckin, 1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.stop().exitStatus, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

// Without enrollment the local tag API still answers 200, but nothing is synced.
TEST(RunningAgent, NotEnrolledSendsNothing) {
  TempDir dir;
  FleetServer fleet(dir.path());
  RunningAgent agent("{}", agentEnv(fleet));
  EXPECT_EQ(agent.send("POST", "/v1/connections/tags", {"Content-Type: application/json"},
                       R"({"remoteHost": "10.0.0.5", "tags": ["nas"]})", true)
                .status,
            200);
  // The one-second wait gives a sync the chance to show up before the fleet's request list is
  // checked.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(fleet.requests().empty());
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

// A command-line unenroll or enroll rewrites the running agent's config file. The agent's next
// save (here a profile import) must keep that change rather than write its old subscriber section
// back.
TEST(RunningAgent, EnrollmentChangesFromTheCommandLineSurviveItsSaves) {
  TempDir dir;
  FleetServer fleet(dir.path());
  fleet.reply("POST", kEnroll, {.body = R"({"enrollment":{"agentGuid":"g-new"},"agentSecret":"s2"})"});
  const auto importProfile = [](const RunningAgent& agent, const std::string& service) {
    return agent
        .send("POST", "/v1/profile", {"Content-Type: application/json"},
              R"({"kind": "brackenwatch.profile", "health": {"watchedServices": [{"name": ")" + service + R"("}]}})",
              true)
        .status;
  };
  {
    // unenroll while an enrolled agent runs, then the agent saves.
    RunningAgent agent(enrolledConfig(fleet, "g-old"), agentEnv(fleet));
    // The command runs on the running agent's own data folder, so both edit the same config.json.
    ProcessOptions options = commandEnv(agent.dir(), fleet);
    ASSERT_EQ(runTestAgent({"unenroll"}, options).exitStatus, 0);
    EXPECT_EQ(importProfile(agent, "cups"), 200);
    const json::Map saved = fileOf(agent.dir());
    // After the import, the saved file holds the imported monitoring but not the subscriber
    // section the agent started with.
    EXPECT_FALSE(saved.contains("subscriber")) << saved.dump();
    EXPECT_EQ(saved["monitoring"]["watchedServices"][0]["name"], "cups");
    EXPECT_EQ(agent.stop().exitStatus, 0);
  }
  {
    // enroll while an agent runs, then the agent saves.
    RunningAgent agent(enrolledConfig(fleet, "g-old"), agentEnv(fleet));
    ProcessOptions options = commandEnv(agent.dir(), fleet);
    ASSERT_EQ(runTestAgent({"enroll", "BWA-1", "COMP-1"}, options).exitStatus, 0);
    EXPECT_EQ(importProfile(agent, "sshd"), 200);
    const json::Map saved = fileOf(agent.dir());
    EXPECT_EQ(saved["subscriber"]["agentGuid"], "g-new");
    EXPECT_EQ(saved["subscriber"]["agentSecretEnc"], crypto::encodeBase64("s2"));
    // The role and monitoring switch written by enroll survive the agent's later save alongside
    // the new enrollment.
    EXPECT_EQ(saved["agent"]["role"], "defensive");
    EXPECT_EQ(saved["monitoring"]["enabled"], true);
    EXPECT_EQ(saved["monitoring"]["watchedServices"][0]["name"], "sshd");
    EXPECT_EQ(agent.stop().exitStatus, 0);
  }
}

}  // namespace
}  // namespace bw::testing
