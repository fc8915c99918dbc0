// The dashboard's update trigger against the test build of the agent, whose
// release origin is https://127.0.0.1:47651: a release server on that port,
// trusted through SSL_CERT_FILE, stands in for the real one. These tests
// carry the ctest resource lock "release-port".

#include <gtest/gtest.h>

#include "core/json.h"
#include "release_server.h"
#include "support/agent.h"
#include "support/test_build.h"
#include "support/wait.h"

namespace bw::testing {
namespace {

constexpr const char* kBinary = "/downloads/brackenwatch-agent-linux-amd64";

json::Map parsed(const HttpsAnswer& answer) {
  auto doc = json::parse(answer.body);
  return doc ? *doc : json::Map();
}

// The test build on a free port, trusting the release server's test CA.
class UpdateTriggerE2E : public ::testing::Test {
 protected:
  RunningAgent start() {
    ProcessOptions options;
    options.env["SSL_CERT_FILE"] = server.caFile();
    return RunningAgent("{}", options);
  }

  TempDir pki;
  ReleaseServer server{pki.path(), kTestReleasePort};
};

TEST_F(UpdateTriggerE2E, AnswersForEachCheckOutcome) {
  RunningAgent agent = start();
  EXPECT_EQ(agent.get("/v1/update").status, 405);
  const struct {
    int manifestStatus;
    std::string manifest;
    int status;
    std::string body;
  } cases[] = {
      {404, "", 502,
       R"({"applying":false,"from":"0.6.0","message":"update check failed: manifest HTTP 404"})"
       "\n"},
      {200, "{", 502, R"({"applying":false,"from":"0.6.0","message":"update check failed: json: )"},
      {200, R"({"version":"0.6.0"})", 200, R"({"applying":false,"from":"0.6.0","message":"already up to date"})" "\n"},
      {200, R"({"version":"v0.5.9"})", 200, R"({"applying":false,"from":"0.6.0","message":"already up to date"})" "\n"},
  };
  for (const auto& c : cases) {
    server.serve("/downloads/latest.json", c.manifest, c.manifestStatus);
    const auto answer = agent.send("POST", "/v1/update");
    EXPECT_EQ(answer.status, c.status) << c.manifest;
    // A whole answer, or the start of one whose cause is the JSON reader's.
    EXPECT_TRUE(c.body.ends_with("\n") ? answer.body == c.body : answer.body.starts_with(c.body))
        << c.manifest << ": " << answer.body;
  }
  // Nothing was applied.
  EXPECT_EQ(server.hits(kBinary), 0);
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

TEST_F(UpdateTriggerE2E, AppliesAfterAnsweringAndLogsAFailedApply) {
  RunningAgent agent = start();
  server.serve("/downloads/latest.json", R"({"version":"0.7.0"})");
  const auto answer = agent.send("POST", "/v1/update");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"applying\":true,\"from\":\"0.6.0\",\"to\":\"0.7.0\"}\n");
  // The download finds no release binary: the apply fails, the agent runs on.
  EXPECT_TRUE(agent.child().waitForOutput(
      "ERROR self-update (dashboard-triggered) failed: download: binary HTTP 404\n", std::chrono::seconds(20)))
      << agent.child().out();
  EXPECT_EQ(server.hits(kBinary), 1);
  EXPECT_EQ(parsed(agent.get("/v1/health"))["version"], "0.6.0");
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

TEST_F(UpdateTriggerE2E, ShutdownCancelsAnApplyInProgress) {
  RunningAgent agent = start();
  server.serve("/downloads/latest.json", R"({"version":"0.7.0"})");
  server.stall(kBinary);
  ASSERT_EQ(agent.send("POST", "/v1/update").status, 200);
  ASSERT_TRUE(waitUntil([&] { return server.hits(kBinary) == 1; }));
  // The stalled download ends with the run instead of holding it.
  const auto stopped = agent.stop();
  EXPECT_EQ(stopped.exitStatus, 0);
  EXPECT_NE(stopped.out.find("ERROR self-update (dashboard-triggered) failed: download: "), std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("context canceled"), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.out.find("still running at shutdown"), std::string::npos) << stopped.out;
}

TEST(UpdateTriggerWithoutServerE2E, ReportsAFailedCheck) {
  // Nothing listens on the test build's release port.
  RunningAgent agent;
  const auto answer = agent.send("POST", "/v1/update");
  EXPECT_EQ(answer.status, 502);
  const auto doc = parsed(answer);
  EXPECT_EQ(doc["applying"], false);
  EXPECT_EQ(doc["from"], "0.6.0");
  EXPECT_TRUE(doc["message"].get<std::string>().starts_with("update check failed: ")) << answer.body;
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

}  // namespace
}  // namespace bw::testing
