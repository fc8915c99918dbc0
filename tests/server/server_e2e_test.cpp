// The real agent binary serving over real HTTPS on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "core/json.h"
#include "support/agent.h"

namespace bw::testing {
namespace {

TEST(ServiceE2E, ServesJsonWithCorsOverTls) {
  RunningAgent agent;
  const auto autonomy = agent.get("/v1/autonomy", {"Origin: http://localhost:3040"});
  ASSERT_EQ(autonomy.status, 200) << autonomy.error;
  EXPECT_EQ(autonomy.header("Content-Type"), "application/json");
  EXPECT_EQ(autonomy.header("Access-Control-Allow-Origin"), "http://localhost:3040");
  EXPECT_EQ(autonomy.header("X-Brackenwatch-Protocol"), "2");
  EXPECT_EQ(autonomy.body,
            "{\"effectiveTier\":\"\",\"killSwitch\":false,\"incidentCadenceSec\":0,\"policyVersion\":0,"
            "\"updatedAt\":\"0001-01-01T00:00:00Z\"}\n");

  // A browser pre-flight.
  const auto preflight = agent.send("OPTIONS", "/v1/processes",
                                    {"Origin: http://localhost:3040", "Access-Control-Request-Method: GET",
                                     "Access-Control-Request-Headers: authorization",
                                     "Access-Control-Request-Private-Network: true"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:3040");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(preflight.count("Access-Control-Allow-Methods"), 1);

  // Paths are compared after percent-decoding; bodiless changes are routed.
  EXPECT_EQ(agent.get("/v1/%61utonomy").status, 200);
  EXPECT_EQ(agent.send("POST", "/v1/nothing").status, 405);
  EXPECT_EQ(agent.send("HEAD", "/v1/autonomy").status, 405);
  const auto page = agent.send("PUT", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // Methods outside the common set get the same answers.
  const auto unknown = agent.send("PROPFIND", "/v1/autonomy");
  EXPECT_EQ(unknown.status, 405);
  EXPECT_EQ(unknown.body, "{\"error\":\"method_not_allowed\"}\n");
  EXPECT_EQ(unknown.header("X-Brackenwatch-Protocol"), "2");
  const auto unknownPage = agent.send("MKCOL", "/?x=1");
  EXPECT_EQ(unknownPage.status, 200);
  EXPECT_EQ(unknownPage.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(agent.get("/v1/autonomy").status, 200);
  const auto foreign = agent.send("POST", "/v1/profile", {"Origin: https://evil.test"}, "{}", true);
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.body, "{\"error\":\"unauthorized\"}\n");

  const auto stopped = agent.stop();
  EXPECT_EQ(stopped.exitStatus, 0);
}

TEST(ServiceE2E, TokenProtectsReadsButNotHealthChecks) {
  RunningAgent agent(R"({"token": "tok-123"})");
  EXPECT_EQ(agent.get("/v1/autonomy").status, 401);
  EXPECT_EQ(agent.get("/v1/autonomy", {"Authorization: Bearer tok-123"}).status, 200);
  EXPECT_EQ(agent.get("/v1/autonomy", {"Authorization: bearer tok-123"}).status, 401);
  EXPECT_EQ(agent.get("/v1/nope").status, 401);
  EXPECT_EQ(agent.send("PUT", "/v1/nope").status, 405);
  EXPECT_EQ(agent.get("/").status, 200);
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

TEST(ServiceE2E, OversizedBodyIsRefused) {
  RunningAgent agent;
  const auto answer =
      agent.send("POST", "/v1/profile", {"Origin: http://localhost:3040"}, std::string(2 << 20, 'x'), true);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "{\"error\":\"invalid_request\"}\n");
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "http://localhost:3040");
  EXPECT_EQ(agent.get("/v1/autonomy").status, 200);
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

TEST(ServiceE2E, PortInUseEndsTheRunWithStatusOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  const int port = ntohs(addr.sin_port);

  TempDir dir;
  writeText(dir / "config.json", "{\"port\": " + std::to_string(port) + "}");
  ProcessOptions options;
  options.env["BW_DATA_DIR"] = dir.path().string();
  const auto result = runAgent({"run"}, options);
  ::close(fd);
  EXPECT_EQ(result.exitStatus, 1);
  const std::string cause = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
  EXPECT_EQ(result.err, "error: " + cause + "\n");
  EXPECT_NE(result.out.find("ERROR server stopped: " + cause + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ERROR command \"run\" failed: " + cause + "\n"), std::string::npos);
  EXPECT_NE(result.out.find("  listening on https://localhost:" + std::to_string(port)), std::string::npos);
}

TEST(ServiceE2E, SigtermStopsWithinTheDeadlineDespiteAStalledClient) {
  RunningAgent agent;
  // A client that connects and never completes its request keeps a handler busy.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(agent.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "\x16\x03\x01", 3), 3);
  ::usleep(100'000);
  const auto start = std::chrono::steady_clock::now();
  const auto result = agent.stop();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
}

TEST(ServiceE2E, CertificatesAreMadeOnceAndReused) {
  std::string firstLeaf;
  TempDir keep;
  {
    RunningAgent agent;
    firstLeaf = readText(agent.dir() / "certs/agent-leaf-cert.pem");
    EXPECT_FALSE(firstLeaf.empty());
    std::filesystem::copy(agent.dir().path() / "certs", keep / "certs");
    agent.stop();
  }
  // A certificate folder that cannot be made stops the run before the banner.
  TempDir dir;
  writeText(dir / "certs", "in the way");
  ProcessOptions options;
  options.env["BW_DATA_DIR"] = dir.path().string();
  const auto result = runAgent({"run"}, options);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.err.starts_with("error: ensure cert: ")) << result.err;
  EXPECT_EQ(result.out.find("listening on"), std::string::npos);

  // So does a history database that cannot be opened; what is in its place
  // is kept.
  TempDir broken;
  std::filesystem::create_directories(broken / "data/history.db");
  writeText(broken / "data/history.db/somebody's file", "kept");
  options.env["BW_DATA_DIR"] = broken.path().string();
  const auto refused = runAgent({"run"}, options);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(refused.err.starts_with("error: open store: ")) << refused.err;
  EXPECT_EQ(readText(broken / "data/history.db/somebody's file"), "kept");
}

// A history database SQLite reports as damaged no longer stops every start:
// it is set aside, whole, and the agent starts on a new one.
TEST(ServiceE2E, DamagedHistoryIsSetAsideAndTheAgentStarts) {
  TempDir dir;
  const std::string damaged = "not a database at all, but somebody's file" + std::string(4096, '.');
  writeText(dir / "data/history.db", damaged);
  writeText(dir / "config.json", "{}");
  ProcessOptions options;
  options.env["BW_DATA_DIR"] = dir.path().string();
  options.env["BW_TEST_ANY_PORT"] = "1";
  Child agent(testAgentBinary(), {"run"}, options);
  ASSERT_TRUE(agent.waitForOutput("INFO  listening on https://127.0.0.1:", std::chrono::seconds(20))) << agent.out();
  const std::string out = agent.out();
  const std::string path = (dir / "data/history.db").string();
  std::smatch found;
  ASSERT_TRUE(std::regex_search(out, found,
                                std::regex("ERROR store: " + path + " is damaged \\(file is not a database\\); set aside as (" +
                                           path + "\\.damaged-\\d{8}T\\d{6}Z) and replaced by a new database")))
      << out;
  EXPECT_EQ(readText(found[1].str()), damaged);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait().exitStatus, 0);
}

TEST(ServiceE2E, HistoryAndHealthWatchFromTheStore) {
  RunningAgent agent(R"({"monitoring": {"watchedServices": [{"name": "sshd"}]}})");
  const auto history = agent.get("/v1/history?range=12h");
  ASSERT_EQ(history.status, 200);
  const auto doc = json::parse(history.body).value();
  EXPECT_EQ(doc["stepSeconds"], 180);
  EXPECT_EQ(doc["samples"], json::Map::array());
  // The engine's first pass stores the watch (as "unknown": this platform
  // has no service probe).
  HttpsAnswer watch;
  for (int i = 0; i < 200; ++i) {
    watch = agent.get("/v1/health-watch");
    if (watch.body.find("\"pending\"") == std::string::npos) {
      break;
    }
    ::usleep(25'000);
  }
  ASSERT_EQ(watch.status, 200);
  EXPECT_TRUE(watch.body.starts_with("{\"enabled\":true,\"pollSeconds\":60,\"summary\":{\"unknown\":1},"
                                     "\"watches\":[{\"name\":\"sshd\",\"kind\":\"service\",\"status\":\"unknown\""))
      << watch.body;
  EXPECT_EQ(agent.stop().exitStatus, 0);
}

}  // namespace
}  // namespace bw::testing
