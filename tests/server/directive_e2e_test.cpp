// The directive loop of the real agent binary (the test build, whose command
// anchor is the RFC 8032 test-1 key) against the stand-in fleet.

#include <gtest/gtest.h>

#include <thread>

#include "../command/signer.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "support/agent.h"
#include "support/fleet_server.h"
#include "support/temp_dir.h"
#include "support/test_build.h"

namespace bw::testing {
namespace {

using namespace std::chrono_literals;
using command::testing::anchorPair;
using command::testing::signedBy;
using command::testing::strangerPair;

// The fleet endpoints the agent uses. It polls the pending one for directive documents and posts
// each action outcome to the result one; the last two count connection and process uploads.
constexpr const char* kPending = "/api/bwk/agents/connections/pending";
constexpr const char* kResult = "/api/bwk/agents/process-action-result";
constexpr const char* kConnections = "/api/bwk/agents/connections";
constexpr const char* kProcesses = "/api/bwk/agents/processes";

// The GUID "agent-e2e" must match TargetAgentGUID in signedJson and the query checked later. The
// API base points at the local fleet started for each test.
std::string enrolled(const FleetServer& fleet) {
  json::Map subscriber = {{"enrolled", true}, {"apiBaseUrl", fleet.base()}, {"agentGuid", "agent-e2e"},
                          {"heartbeatSeconds", 3600}};
  return json::compact(json::Map{{"subscriber", subscriber}});
}

ProcessOptions env(const FleetServer& fleet) {
  ProcessOptions options;
  // The agent child trusts the fleet's test CA. Giving both spellings of the proxy variable
  // nullopt keeps a proxy from the test's own environment from applying.
  options.env["SSL_CERT_FILE"] = fleet.caFile();
  options.env["HTTPS_PROXY"] = std::nullopt;
  options.env["https_proxy"] = std::nullopt;
  return options;
}

// A directive signed by `key` as the fleet sends it.
nlohmann::json signedJson(const command::testing::KeyPair& key, std::string id, std::uint64_t counter,
                          std::string action) {
  // Expiry is one hour past the real wall clock, so a directive stays unexpired for the whole run,
  // while IssuedAt is a fixed earlier instant.
  const auto expiry = std::chrono::system_clock::now() + 1h;
  // Sig starts empty; signedBy signs the other fields with the given key and returns the directive
  // with Sig filled.
  auto d = signedBy(key, command::SignedDirective{.DirectiveID = std::move(id),
                                                  .TargetAgentGUID = "agent-e2e",
                                                  .EnrollEpoch = 1,
                                                  .Counter = counter,
                                                  .Nonce = "n",
                                                  .IssuedAt = "2026-01-01T00:00:00Z",
                                                  .Expiry = formatRFC3339(expiry),
                                                  .Action = std::move(action),
                                                  .Args = {},
                                                  .Target = {},
                                                  .Sig = {}});
  // The signed fields are mapped to the fleet's camelCase keys. The target identity is all zeros,
  // and Args and Target are not sent.
  return {{"directiveId", d.DirectiveID}, {"targetAgentGuid", d.TargetAgentGUID},
          {"enrollEpoch", d.EnrollEpoch}, {"counter", d.Counter},
          {"nonce", d.Nonce},             {"issuedAt", d.IssuedAt},
          {"expiry", d.Expiry},           {"action", d.Action},
          {"targetIdentity", {{"pid", 0}, {"startTimeUnixMs", 0}, {"imageSha256", ""}, {"name", ""}}},
          {"sig", d.Sig}};
}

// The result reports received so far, one line each: "<id> <ok> <message>".
std::vector<std::string> reports(const FleetServer& fleet) {
  std::vector<std::string> out;
  for (const auto& request : fleet.requests(kResult)) {
    const auto body = request.json();
    // Process-action reports carry "id" and signed-directive reports carry "directiveId". Taking
    // whichever is present gives both kinds the same line format, in the order the fleet received
    // them.
    const std::string id = body.contains("id") ? body["id"].get<std::string>() : body["directiveId"].get<std::string>();
    out.push_back(id + " " + (body["ok"].get<bool>() ? "true" : "false") + " " + body["message"].get<std::string>());
  }
  return out;
}

TEST(DirectiveLoopE2E, ASequenceOfDocumentsDrivesEveryStep) {
  TempDir dir;
  FleetServer fleet(dir.path());
  // Counters rise 1, 2, 3. "forged" is signed by a key other than the anchor, so only its
  // signature check fails.
  const nlohmann::json signedActions = nlohmann::json::array({
      signedJson(anchorPair(), "un", 1, "un-isolate"),
      signedJson(strangerPair(), "forged", 2, "un-isolate"),
      signedJson(anchorPair(), "iso", 3, "host-isolate"),
  });
  const nlohmann::json first = {
      {"checkIntervalSec", 1},
      {"uploadIntervalSec", 3600},
      {"tagUpdates", {{{"remoteHost", "10.0.0.5"}, {"tags", {"nas"}}}}},
      {"processActions",
       {{{"id", "a-kill"}, {"pid", 4242}, {"action", "kill"}, {"name", "worker"}},
        {{"id", "a-Kill"}, {"pid", 4242}, {"action", "Kill"}, {"name", "worker"}},
        {{"id", "a-init"}, {"pid", 1}, {"action", "suspend"}, {"name", "systemd"}},
        {{"id", "a-ev"}, {"pid", 0}, {"action", "evidence-snapshot"}, {"name", ""}}}},
      {"signedActions", signedActions},
      {"rules", {{{"matchType", "host"}, {"matchValue", "example.com"}, {"tags", {"web"}}}}},
      {"healthConfig", nlohmann::json::parse(R"({"watchedServices":[{"name":"Spooler","severity":"high"}],"watchedTasks":[]})")},
  };
  // The same signed directives again; no rules (clears them); asks for a
  // fresh upload.
  const nlohmann::json second = {{"checkIntervalSec", 1},
                                 {"signedActions", signedActions},
                                 {"tagUpdates", {{{"remoteHost", "10.0.0.5"}, {"tags", nlohmann::json::array()}}}},
                                 {"refreshConnections", true}};
  const nlohmann::json quiet = {{"checkIntervalSec", 1}};
  // The three documents answer successive fetches of the pending endpoint in the order given.
  fleet.script("GET", kPending, {{.body = first.dump()}, {.body = second.dump()}, {.body = quiet.dump()}});

  RunningAgent agent(enrolled(fleet), env(fleet));
  // Waiting for five fetches ensures both scripted documents have been handled before the reports
  // are compared.
  ASSERT_TRUE(fleet.waitFor(kPending, 5));
  // Outcomes of the first document come in order: its process actions in list order, then its
  // signed actions in list order.
  const std::vector<std::string> want = {
      "a-kill false COMMAND_UNSIGNED",
      "a-Kill false unknown action",
      "a-init false refused: protected/critical process",
      "a-ev true evidence snapshot uploaded",
      "un false host isolation is only supported on Windows",
      "forged false COMMAND_BAD_SIG",
      "iso false host isolation is only supported on Windows",
      // The second document: the recorded outcomes again, nothing run.
      "un false host isolation is only supported on Windows",
      "forged false COMMAND_BAD_SIG",
      "iso false host isolation is only supported on Windows",
  };
  EXPECT_EQ(reports(fleet), want);
  // Evidence, first pass, refreshConnections: three; the quiet passes after
  // it upload nothing (interval 3600 s).
  EXPECT_EQ(fleet.count(kConnections), 3);
  EXPECT_EQ(fleet.count(kProcesses), 3);
  // The agent identifies itself by GUID in the query string of each fetch.
  EXPECT_EQ(fleet.requests(kPending)[0].query, "agentGuid=agent-e2e");

  auto& out = agent.child();
  for (const char* line : {
           "INFO  refusing unsigned destructive action \"kill\" pid=4242: COMMAND_UNSIGNED",
           "INFO  fleet process action \"Kill\" pid=4242 ok=false: unknown action",
           "INFO  fleet evidence-snapshot collected (dir=a-ev)",
           "INFO  signed action \"un-isolate\" refused (dir=forged): COMMAND_BAD_SIG",
           "INFO  signed node action \"host-isolate\" ok=false (dir=iso): host isolation is only supported on Windows",
       }) {
    EXPECT_TRUE(out.waitForOutput(line, 5s)) << line;
  }
  // The agent's own health-watch answer naming "Spooler" shows the healthConfig from the first
  // document was applied.
  const auto health = agent.get("/v1/health-watch");
  EXPECT_NE(health.body.find("Spooler"), std::string::npos) << health.body;
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

TEST(DirectiveLoopE2E, FailedStalledOrMalformedFetchesChangeNothing) {
  TempDir dir;
  FleetServer fleet(dir.path());
  const nlohmann::json first = {{"checkIntervalSec", 1}, {"uploadIntervalSec", 1}};
  // In order, the fleet answers with a good document, a server error, a fractional interval, a
  // string pid, and finally an empty body held back for 9 s.
  fleet.script("GET", kPending,
               {{.body = first.dump()},
                {.status = 500, .body = "down"},
                {.body = R"({"checkIntervalSec": 1.5, "refreshConnections": true})"},
                {.body = R"({"processActions": [{"id": "x", "pid": "12", "action": "kill"}]})"},
                {.body = "", .delay = 9s}});
  RunningAgent agent(enrolled(fleet), env(fleet));
  ASSERT_TRUE(fleet.waitFor(kPending, 3, 10s));
  // The one connections upload comes from the first, valid document with its upload interval of 1
  // s.
  ASSERT_TRUE(fleet.waitFor(kConnections, 1));
  // After the first pass every fetch fails and the pause stays at 1 s.
  ASSERT_TRUE(fleet.waitFor(kPending, 5, 20s));
  // The malformed third document asks for refreshConnections, yet no further upload happens, and
  // the string pid produces no result report.
  EXPECT_EQ(fleet.count(kConnections), 1);
  EXPECT_EQ(fleet.count(kResult), 0);
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

}  // namespace
}  // namespace bw::testing

namespace bw::testing {
namespace {

// The test build's release origin is 127.0.0.1:47651: a stand-in there whose
// manifest never comes keeps the first fleet-requested update running.
TEST(DirectiveLoopE2E, UpdateRequestedTwiceWhileTheReleaseServerStallsRunsOneUpdate) {
  TempDir dir;
  FleetServer fleet(dir.path());
  TempDir releaseDir;
  FleetServer release(releaseDir.path(), {.port = kTestReleasePort});
  // The release server accepts the manifest request but never answers, so the first update stays
  // in flight for the rest of the test.
  release.reply("GET", "/downloads/latest.json", {.hang = true});
  // One file trusting both test CAs.
  const auto bundle = dir / "cas.pem";
  // The agent reads a single CA file, so both test CAs are joined into one bundle to let it verify
  // the fleet and the release server.
  writeText(bundle, readText(fleet.caFile()) + readText(release.caFile()));
  auto options = env(fleet);
  options.env["SSL_CERT_FILE"] = bundle.string();
  // reply, unlike script, gives this same answer to every fetch, so updateRequested repeats about
  // once a second.
  fleet.reply("GET", kPending, {.body = R"({"checkIntervalSec": 1, "updateRequested": true})"});
  RunningAgent agent(enrolled(fleet), options);
  // Three fetches mean at least a second update request arrived while the first update was still
  // stalled.
  ASSERT_TRUE(fleet.waitFor(kPending, 3, 15s));
  EXPECT_TRUE(agent.child().waitForOutput("INFO  fleet-requested update already running; request dropped", 5s));
  // Exactly one manifest request shows the repeated request was dropped and not started again.
  EXPECT_EQ(release.count("/downloads/latest.json"), 1);
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

}  // namespace
}  // namespace bw::testing
