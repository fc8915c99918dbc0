// The endpoints that change state, and the status page in a real browser,
// against the real agent over HTTPS.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/json.h"
#include "support/agent.h"

namespace bw::testing {
namespace {

json::Map parsed(const HttpsAnswer& answer) {
  auto doc = json::parse(answer.body);
  return doc ? *doc : json::Map();
}

TEST(EndpointsE2E, ConnectionTags) {
  RunningAgent agent;
  const auto post = [&](const std::string& body) {
    return agent.send("POST", "/v1/connections/tags", {"Content-Type: application/json"}, body, true);
  };
  // One row per request: the body sent, then the status and the full answer expected back,
  // trailing newline included.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"remoteHost": "   ", "tags": ["x"]})", 400, "{\"error\":\"invalid_request\"}\n"},
      {R"({"remoteHost": 7})", 400, "{\"error\":\"invalid_request\"}\n"},
      {"not json", 400, "{\"error\":\"invalid_request\"}\n"},
      {R"({"remoteHost": " db.example ", "tags": ["prod", "db"]})", 200,
       "{\"remoteHost\":\" db.example \",\"tags\":[\"prod\",\"db\"]}\n"},
      {R"({"remoteHost": "10.0.0.9", "tags": ["<b>"]} trailing)", 200,
       "{\"remoteHost\":\"10.0.0.9\",\"tags\":[\"\\u003cb\\u003e\"]}\n"},
      {R"({"remoteHost": " db.example "})", 200, "{\"remoteHost\":\" db.example \",\"tags\":[]}\n"},
  };
  // The request body goes into each failure message, so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) {
    const auto answer = post(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // A GET on the tag route is a wrong method (405), while a DELETE without the host query is a bad
  // request (400).
  EXPECT_EQ(agent.get("/v1/connections/tags").status, 405);
  EXPECT_EQ(agent.send("DELETE", "/v1/connections/tags").status, 400);
  // Deleting through the host query answers the host with an empty tag list.
  const auto deleted = agent.send("DELETE", "/v1/connections/tags?host=10.0.0.9");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"remoteHost\":\"10.0.0.9\",\"tags\":[]}\n");
  // A host that was never tagged gets the same answer, so a delete does not tell unknown hosts
  // apart from known ones.
  EXPECT_EQ(agent.send("DELETE", "/v1/connections/tags?host=never-seen").body,
            "{\"remoteHost\":\"never-seen\",\"tags\":[]}\n");
  // The agent must still stop cleanly, with exit status 0, after the rejected bodies.
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

// With native response off, malformed requests are still 400: a zero pid, an empty action, or a
// body that is an array. A well-formed kill is answered 200 with ok false and the refusal text,
// and the attempt is logged.
TEST(EndpointsE2E, ProcessActionsAreRefusedOnThisPlatform) {
  RunningAgent agent;
  const auto act = [&](const std::string& body) {
    return agent.send("POST", "/v1/processes/action", {"Content-Type: application/json"}, body, true);
  };
  EXPECT_EQ(act(R"({"pid": 0, "action": "kill"})").status, 400);
  EXPECT_EQ(act(R"({"pid": 12, "action": ""})").status, 400);
  EXPECT_EQ(act("[]").status, 400);
  // A start without the native-response switch never maps libnftables.
  EXPECT_EQ(readText("/proc/" + std::to_string(agent.child().pid()) + "/maps").find("libnftables"), std::string::npos);
  // The answer echoes the pid and the action with an empty exePath; the name sent appears only in
  // the log line checked below.
  const auto refused = act(R"({"pid": 4242, "action": "kill", "name": "notepad"})");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body,
            "{\"action\":\"kill\",\"exePath\":\"\",\"message\":\"process actions are only supported on Windows\","
            "\"ok\":false,\"pid\":4242}\n");
  // The log is read from the output that stop() returns once the child has finished.
  const auto finished = agent.stop();
  EXPECT_NE(finished.out.find("INFO  process action \"kill\" pid=4242 name=\"notepad\" ok=false: process actions are "
                              "only supported on Windows\n"),
            std::string::npos)
      << finished.out;
}

// The refusal of a change while native response is on and no token is
// configured.
const std::string kNeedsToken =
    "{\"error\":\"unauthorized\",\"message\":\"native response is on: changes need an access token "
    "(\\\"token\\\" in config.json)\"}\n";

// Switched on, the local API acts only with an access token configured; with
// one, a kill ends the process.
TEST(EndpointsE2E, NativeProcessActionsNeedAToken) {
  // A real sleeping process is the target, so the effect of a kill can be observed through the
  // signal it ends with.
  Child target("/bin/sleep", {"60"});
  const std::string body = R"({"pid": )" + std::to_string(target.pid()) + R"(, "action": "kill", "name": "sleep"})";
  {
    // Native response on and no token configured: the kill is refused with 401 and the message
    // that names the token setting.
    RunningAgent agent(R"({"platform": {"nativeResponse": true}})");
    const auto refused = agent.send("POST", "/v1/processes/action", {"Content-Type: application/json"}, body, true);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kNeedsToken);
    agent.stop();
  }
  // Signal 0 only probes the pid; a 0 return shows that the refused request left the target alive.
  EXPECT_EQ(::kill(target.pid(), 0), 0) << "nothing was done";
  // A second agent, with a token configured and sent as a Bearer header, carries the same kill
  // out.
  RunningAgent agent(R"({"token": "s3cret", "platform": {"nativeResponse": true}})");
  const auto killed = agent.send("POST", "/v1/processes/action",
                                 {"Content-Type: application/json", "Authorization: Bearer s3cret"}, body, true);
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(parsed(killed)["ok"], true) << killed.body;
  EXPECT_EQ(parsed(killed)["message"], "process killed");
  // The target must end by SIGKILL within five seconds of the answer.
  EXPECT_EQ(target.wait(std::chrono::seconds(5)).signal, SIGKILL);
  // The agent itself stays protected.
  const auto self = agent.send("POST", "/v1/processes/action",
                               {"Content-Type: application/json", "Authorization: Bearer s3cret"},
                               R"({"pid": )" + std::to_string(agent.child().pid()) + R"(, "action": "kill"})", true);
  // Aimed at the agent's own pid, the same authorised kill gets the protected-process refusal, and
  // the agent then stops with status 0.
  EXPECT_EQ(parsed(self)["message"], "refused: protected/critical process");
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

// With native response on, every route that changes state needs the token:
// without one configured, no local program may switch the sensors off,
// import a profile, apply a preset, tag, act on a process or start an
// update. Reads stay open, and with a token the changes go through. With the
// switch off the same requests are answered as they always were.
TEST(EndpointsE2E, NativeResponseTakesNoChangeWithoutAToken) {
  Child target("/bin/sleep", {"60"});
  // A row whose allowed status is 0 is only checked for refusal; the token run and the switch-off
  // run skip it.
  const struct Change {
    std::string method;
    std::string path;
    std::string body;
    int allowed;  // the status once the change is let through
  } changes[] = {
      {"POST", "/v1/profile", R"({"kind": "brackenwatch.profile", "sensors": {"sensorsDisabled": true}})", 200},
      {"POST", "/v1/profile?mode=replace", R"({"kind": "brackenwatch.profile", "health": {}})", 200},
      {"POST", "/v1/profile/preset/server", "", 200},
      {"POST", "/v1/connections/tags", R"({"remoteHost": "db.example", "tags": ["prod"]})", 200},
      {"DELETE", "/v1/connections/tags?host=db.example", "", 200},
      {"POST", "/v1/processes/action",
       R"({"pid": )" + std::to_string(target.pid()) + R"(, "action": "suspend", "name": "sleep"})", 200},
      {"POST", "/v1/update", "", 0},  // would ask the release origin: refused runs only
  };
  // Every request carries the JSON content type, including those with empty bodies.
  const std::vector<std::string> json{"Content-Type: application/json"};

  {
    // First run: switch on, no token.
    RunningAgent agent(R"({"platform": {"nativeResponse": true}})");
    // The file and the exported profile are taken before the loop, so that afterwards they show
    // that no refused change wrote anything.
    const std::string configBefore = readText(agent.dir() / "config.json");
    const std::string profileBefore = agent.get("/v1/profile").body;
    for (const auto& c : changes) {
      const auto refused = agent.send(c.method, c.path, json, c.body, true);
      EXPECT_EQ(refused.status, 401) << c.method << " " << c.path;
      EXPECT_EQ(refused.body, kNeedsToken) << c.method << " " << c.path;
      // The token refusal is itself JSON and carries the matching content type.
      EXPECT_EQ(refused.header("Content-Type"), "application/json") << c.path;
    }
    EXPECT_EQ(readText(agent.dir() / "config.json"), configBefore);
    EXPECT_EQ(agent.get("/v1/profile").body, profileBefore);
    // Reads and requests that change nothing are answered as before.
    EXPECT_EQ(agent.get("/v1/diagnostics").status, 200);
    EXPECT_EQ(agent.get("/v1/connections/tags").status, 405);
    // A wrong method on a read route keeps its method_not_allowed answer rather than the token
    // refusal, and an unknown path also answers 405.
    EXPECT_EQ(agent.send("POST", "/v1/diagnostics").body, "{\"error\":\"method_not_allowed\"}\n");
    EXPECT_EQ(agent.send("POST", "/v1/nowhere").status, 405);
    agent.stop();
  }
  // In /proc/<pid>/stat the state letter sits two characters after the last ')'. Searching from
  // the right copes with a command name that holds brackets. S means the refused suspend never
  // stopped the target.
  std::string state = readText("/proc/" + std::to_string(target.pid()) + "/stat");
  EXPECT_EQ(state.substr(state.rfind(')') + 2, 1), "S") << "the process was not suspended: " << state;

  {
    // Second run: a token is configured, and each let-through row is sent twice, first without the
    // header and then with it.
    RunningAgent agent(R"({"token": "s3cret", "platform": {"nativeResponse": true}})");
    for (const auto& c : changes) {
      if (c.allowed == 0) {
        continue;
      }
      // The token's own rule: without the header, the plain refusal.
      const auto refused = agent.send(c.method, c.path, json, c.body, true);
      EXPECT_EQ(refused.status, 401) << c.path;
      EXPECT_EQ(refused.body, "{\"error\":\"unauthorized\"}\n") << c.path;
      // The header is added to a copy, so the shared list stays without it for the third run.
      std::vector<std::string> withToken = json;
      withToken.push_back("Authorization: Bearer s3cret");
      const auto done = agent.send(c.method, c.path, withToken, c.body, true);
      EXPECT_EQ(done.status, c.allowed) << c.method << " " << c.path << ": " << done.body;
    }
    // Resumes the target that the authorised suspend just stopped; the answer is not checked.
    agent.send("POST", "/v1/processes/action", {"Content-Type: application/json", "Authorization: Bearer s3cret"},
               R"({"pid": )" + std::to_string(target.pid()) + R"(, "action": "resume"})", true);
    agent.stop();
  }

  {
    RunningAgent agent;  // switch off, no token: every change as it always was
    for (const auto& c : changes) {
      if (c.allowed == 0) {
        continue;
      }
      // With the switch off and no token, each let-through row gets its allowed status with no
      // header at all.
      const auto answer = agent.send(c.method, c.path, json, c.body, true);
      EXPECT_EQ(answer.status, c.allowed) << c.method << " " << c.path << ": " << answer.body;
    }
    agent.stop();
  }
  ::kill(target.pid(), SIGCONT);
}

TEST(EndpointsE2E, ProfilesAndPresets) {
  RunningAgent agent;
  const auto post = [&](const std::string& path, const std::string& body) {
    return agent.send("POST", path, {"Content-Type: application/json"}, body, true);
  };
  // The exported profile carries the brackenwatch.profile kind.
  auto exported = agent.get("/v1/profile");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(parsed(exported)["kind"], "brackenwatch.profile");

  // A foreign kind and unparsable text give two distinct errors, while the next body, which has no
  // kind at all, is accepted as an import.
  EXPECT_EQ(post("/v1/profile", R"({"kind": "something.else"})").body,
            "{\"error\":\"not_a_brackenwatch_profile\"}\n");
  EXPECT_EQ(post("/v1/profile", "{nope").body, "{\"error\":\"invalid_profile\"}\n");
  auto imported = post("/v1/profile", R"({"health": {"watchedServices": [{"name": "sshd"}], "healthPollSeconds": 30}})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(parsed(imported)["health"]["watchedServices"][0]["name"], "sshd");

  // Applying the same preset twice gives identical bodies, so the merge does not add its services
  // a second time.
  const auto first = post("/v1/profile/preset/server", "");
  const auto second = post("/v1/profile/preset/server", "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(parsed(first)["health"]["watchedServices"].size(), 5u);  // sshd merged with the preset's four
  // An unknown preset name is answered unknown_preset, and a GET on a preset path is 405.
  EXPECT_EQ(agent.send("POST", "/v1/profile/preset/nope").body, "{\"error\":\"unknown_preset\"}\n");
  EXPECT_EQ(agent.get("/v1/profile/preset/server").status, 405);

  // "REPLACE" in capitals merges.
  const auto merged = post("/v1/profile?mode=REPLACE", R"({"kind": "brackenwatch.profile", "health": {}})");
  EXPECT_EQ(parsed(merged)["health"]["watchedServices"].size(), 5u);
  // Only the lower-case mode replaces, and an empty health section then leaves no watchedServices
  // key.
  const auto replaced = post("/v1/profile?mode=replace", R"({"kind": "brackenwatch.profile", "health": {}})");
  EXPECT_FALSE(parsed(replaced)["health"].contains("watchedServices")) << replaced.body;

  const auto presets = agent.get("/v1/profile/presets");
  // The preset list has three entries.
  EXPECT_EQ(parsed(presets)["presets"].size(), 3u);
  // The log records the preset merge with 5 service watches and the first import, a merge with 1
  // service watch.
  const auto finished = agent.stop();
  EXPECT_NE(finished.out.find("INFO  preset \"server\" applied (merge): now 5 service + 0 task watch(es)\n"),
            std::string::npos)
      << finished.out;
  EXPECT_NE(finished.out.find("INFO  profile imported (mode=merge): 1 service + 0 task watch(es)\n"),
            std::string::npos);
  // The last import (a replace with an empty health section) was saved.
  const std::string saved = readText(agent.dir() / "config.json");
  // The replace was the last change, so the saved file has no watchedServices key.
  EXPECT_EQ(saved.find("watchedServices"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"port\": 47600"), std::string::npos) << saved;  // the configured port, not the bound one
}

TEST(EndpointsE2E, ImportWhoseSaveFailsAnswersApplyFailed) {
  RunningAgent agent;
  // The configuration file can no longer be replaced.
  std::filesystem::remove(agent.dir() / "config.json");
  // A non-empty directory now stands at the configuration path, so saving the file fails.
  std::filesystem::create_directory(agent.dir() / "config.json");
  writeText(agent.dir() / "config.json" / "keep", "x");
  // A preset applied without a body still goes through the save, and the failure is answered 500
  // with apply_failed.
  const auto answer = agent.send("POST", "/v1/profile/preset/server");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"apply_failed\"}\n");
  // The change is in effect for this run.
  EXPECT_EQ(parsed(agent.get("/v1/profile"))["health"]["watchedServices"].size(), 4u);
  // The failed save does not end the agent: it still stops with status 0.
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

// The keys of a document's top-level object, in the order sent.
std::vector<std::string> keysOf(const std::string& body) {
  std::vector<std::string> keys;
  // The extra arguments ask for no callback and no exception, so malformed text gives a non-object
  // and an empty key list. The order check relies on items() giving the keys in the order they
  // were sent.
  const auto doc = json::Record::parse(body, nullptr, false);
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      keys.push_back(key);
    }
  }
  return keys;
}

using Keys = std::vector<std::string>;

// The documents of the running agent on this machine: their fields in order,
// and the agent itself in its own process list and connection snapshot.
TEST(EndpointsE2E, DocumentsHaveTheirShape) {
  RunningAgent agent;
  // A UTC stamp to the second with a Z suffix; regex_match requires the whole string to fit.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  // Each document must be answered 200 with a JSON content type.
  const auto body = [&](const std::string& path) {
    const auto answer = agent.get(path);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << path;
    return answer.body;
  };

  const std::string healthBody = body("/v1/health");
  EXPECT_EQ(keysOf(healthBody), (Keys{"name", "version", "protocol", "status", "startedAt", "uptimeSeconds", "host",
                                      "capabilities", "mode"}));
  const auto health = json::parse(healthBody).value();
  EXPECT_EQ(health["version"], "0.6.0");
  EXPECT_EQ(health["mode"], "on-demand");
  EXPECT_TRUE(std::regex_match(health["startedAt"].get<std::string>(), stamp));
  EXPECT_EQ(health["host"]["platform"], "linux");

  EXPECT_EQ(keysOf(body("/v1/diagnostics")),
            (Keys{"generatedAt", "os", "uptimeSeconds", "cpu", "memory", "disks", "network"}));

  // The high limit lets the listing reach the agent's own pid; further down, limit=2 must give at
  // most two entries.
  const std::string processesBody = body("/v1/processes?limit=200");
  EXPECT_EQ(keysOf(processesBody), (Keys{"generatedAt", "netMonitored", "processes"}));
  const auto processes = json::parse(processesBody).value();
  EXPECT_TRUE(std::regex_match(processes["generatedAt"].get<std::string>(), stamp));
  // netMonitored is false in this run.
  EXPECT_EQ(processes["netMonitored"], false);
  const json::Map* self = nullptr;
  // Scans every entry, and the last one whose pid matches the child wins.
  for (const auto& p : processes["processes"]) {
    if (p["pid"] == agent.child().pid()) {
      self = &p;
    }
  }
  ASSERT_NE(self, nullptr) << processesBody;
  EXPECT_EQ((*self)["name"], "brackenwatch-agent-test");
  // exePath is compared with the canonical path of the test binary, symlinks resolved.
  EXPECT_EQ((*self)["exePath"], std::filesystem::canonical(testAgentBinary()).string());
  EXPECT_FALSE(self->contains("blocked"));
  EXPECT_LE(json::parse(body("/v1/processes?limit=2")).value()["processes"].size(), 2u);

  const std::string connectionsBody = body("/v1/connections");
  EXPECT_EQ(keysOf(connectionsBody), (Keys{"generatedAt", "connections", "summary"}));
  const auto connections = json::parse(connectionsBody).value();
  bool listening = false;
  // Looks for the agent's own listener: its bound port, direction listen and the child's pid. An
  // entry without a pid counts as 0 and never matches.
  for (const auto& c : connections["connections"]) {
    listening = listening || (c["localPort"] == agent.port() && c["direction"] == "listen" &&
                              c.value("pid", 0) == agent.child().pid());
  }
  EXPECT_TRUE(listening) << connectionsBody;
  EXPECT_GE(connections["summary"]["listening"], 1);

  const std::string baselineBody = body("/v1/baseline");
  EXPECT_EQ(keysOf(baselineBody), (Keys{"generatedAt", "hourOfDay", "windowDays", "threshold", "metrics"}));
  const auto baseline = json::parse(baselineBody).value();
  // The baseline covers a 14-day window with a 0.25 threshold over four metrics.
  EXPECT_EQ(baseline["windowDays"], 14);
  EXPECT_EQ(baseline["threshold"], 0.25);
  EXPECT_EQ(baseline["metrics"].size(), 4u);

  const std::string activityBody = body("/v1/activity");
  EXPECT_EQ(keysOf(activityBody), (Keys{"generatedAt", "entries"}));
  // The first activity entry has the id boot.
  EXPECT_EQ(json::parse(activityBody).value()["entries"][0]["id"], "boot");
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

// The status page in headless Chromium against the running agent.
TEST(StatusPageE2E, LiveAgentInChromium) {
  const std::string script = std::string(BW_TESTS_SOURCE_DIR) + "/statuspage/page_test.mjs";
  const std::string out = std::string(BW_TESTS_BINARY_DIR) + "/statuspage-live";
  // Runs twice: once with no token, then with one configured, passing --token to the page script
  // on the second pass.
  for (const bool token : {false, true}) {
    RunningAgent agent(token ? R"({"token": "page-token"})" : "{}");
    std::vector<std::string> args{script, "--live", "https://127.0.0.1:" + std::to_string(agent.port()), out};
    if (token) {
      args.push_back("--token");
    }
    // node is found through /usr/bin/env, so its install path is not fixed.
    std::vector<std::string> all{"node"};
    all.insert(all.end(), args.begin(), args.end());
    // A browser start can take long on a busy machine.
    Child browser("/usr/bin/env", all);
    const auto result = browser.wait(std::chrono::seconds(150));
    // Either exit status is taken as no browser here, and the test is skipped rather than failed.
    // A skip on the first pass returns from the test, so the token pass does not run.
    if (result.exitStatus == 77 || result.exitStatus == 127) {
      GTEST_SKIP() << "no browser here: " << result.out;
    }
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    agent.stop();
  }
}

}  // namespace
}  // namespace bw::testing
