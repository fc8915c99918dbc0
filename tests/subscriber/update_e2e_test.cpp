// End to end: a running agent (the test build, started from a copy that the
// update replaces) installs a release from a stand-in release server on the
// test build's download port and restarts in its own mode. Afterwards
// exactly one agent runs, the new one, under the supervisor the old one had;
// the old agent's stop is not reported to the fleet as tampering.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/json.h"
#include "crypto/crypto.h"
#include "subscriber/monitor.h"
#include "subscriber/monitor_support.h"
#include "support/agent.h"
#include "support/https_client.h"
#include "support/process.h"
#include "support/test_build.h"

namespace bw::subscriber {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::FleetServer;
using testing::goneOrZombie;
using testing::runningFrom;
namespace fs = std::filesystem;

fs::path madeDir(const fs::path& path) {
  fs::create_directories(path);
  return path;
}

std::string sha256Hex(const std::string& bytes) {
  const auto digest = crypto::sha256(bytes).value();
  return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

class SelfUpdateE2ETest : public ::testing::Test {
 protected:
  SelfUpdateE2ETest() {
    fs::create_directories(target_.parent_path());
    fs::copy_file(testing::testAgentBinary(), target_);
    fs::permissions(target_, fs::perms(0755));
    // The release: the same program with a few bytes after it, so that the
    // two files differ.
    release_ = testing::readText(testing::testAgentBinary()) + "\nrelease 0.7.0\n";
    FleetServer::Options options;
    options.port = testing::kTestReleasePort;
    releases_ = std::make_unique<FleetServer>(madeDir(dir_ / "release"), options);
    releases_->reply("GET", "/downloads/latest.json",
                     {.body = nlohmann::json{{"version", "0.7.0"},
                                             {"mandatory", false},
                                             {"assets",
                                              {{"linux-amd64",
                                                {{"file", "brackenwatch-agent-linux-amd64"},
                                                 {"sha256", sha256Hex(release_)}}}}}}
                                  .dump()});
    releases_->reply("GET", "/downloads/brackenwatch-agent-linux-amd64",
                     {.body = release_, .contentType = "application/octet-stream"});
    testing::writeText(dir_ / "trusted.pem",
                       testing::readText(fleet_.caFile()) + testing::readText(releases_->caFile()));
    testing::writeText(data_ / "config.json",
                       json::file(json::Map{{"port", port_},
                                            {"subscriber",
                                             {{"enrolled", true},
                                              {"apiBaseUrl", fleet_.base()},
                                              {"agentGuid", "agent-update"}}},
                                            {"monitoring", {{"enabled", true}, {"sensorsDisabled", true}}}}));
  }

  ~SelfUpdateE2ETest() override {
    for (const pid_t pid : runningFrom(target_)) {
      ::kill(pid, SIGTERM);
      if (!eventually([&] { return goneOrZombie(pid); }, 10s)) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  std::unique_ptr<Child> startFromTarget(const std::string& command) {
    testing::ProcessOptions options;
    options.env["BW_DATA_DIR"] = data_.string();
    options.env["HOME"] = (dir_ / "home").string();
    options.env["SSL_CERT_FILE"] = (dir_ / "trusted.pem").string();
    options.env["PATH"] = (dir_ / "bin").string() + ":" + std::getenv("PATH");
    for (const char* name : {"BW_TEST_ANY_PORT", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      options.env[name] = std::nullopt;
    }
    auto child = std::make_unique<Child>(target_.string(), std::vector<std::string>{command}, options);
    EXPECT_TRUE(child->waitForOutput("INFO  listening on https://127.0.0.1:" + std::to_string(port_), 30s))
        << child->out();
    return child;
  }

  testing::HttpsAnswer api(const std::string& method, const std::string& path) const {
    testing::HttpsRequest request;
    request.method = method;
    request.url = "https://localhost:" + std::to_string(port_) + path;
    request.caFile = (data_ / "certs/bw-local-ca.pem").string();
    return testing::fetch(request);
  }

  // The dashboard asks the agent to update itself.
  void requestUpdate() {
    const auto answer = api("POST", "/v1/update");
    ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
    EXPECT_EQ(json::parse(answer.body).value()["to"], "0.7.0") << answer.body;
  }

  [[nodiscard]] int stopEvents() const {
    int stops = 0;
    for (const auto& request : fleet_.requests(std::string(kEventsPath))) {
      const auto body = request.json();
      for (const auto& event : body["events"]) {
        stops += event["type"] == "TAMPER_STOP" ? 1 : 0;
      }
    }
    return stops;
  }

  testing::TempDir dir_;
  fs::path target_ = dir_ / "bin/brackenwatch-agent";
  fs::path data_ = dir_ / "data";
  int port_ = testing::kTestSelfUpdateAgentPort;
  std::string release_;
  FleetServer fleet_{madeDir(dir_ / "fleet")};
  std::unique_ptr<FleetServer> releases_;
};

// Started by hand (or by a user unit that restarts it): the old agent ends
// cleanly once the executable is replaced, and the applier starts the new
// one, which finds the port free.
TEST_F(SelfUpdateE2ETest, ARunOfItsOwnMakesWayForTheNewAgent) {
  auto old = startFromTarget("run");
  requestUpdate();
  const auto finished = old->wait(60s);
  EXPECT_EQ(finished.exitStatus, 0) << finished.out;
  EXPECT_NE(finished.out.find("handing over to it (tray mode)"), std::string::npos) << finished.out;
  EXPECT_EQ(testing::readText(target_), release_);

  // Exactly one agent runs afterwards, the new one, on the same port.
  ASSERT_TRUE(eventually([&] { return api("GET", "/v1/health").status == 200; }, 30s))
      << testing::readText(data_ / "logs/agent.log");
  const auto running = runningFrom(target_);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0], old->pid());
  EXPECT_NE(testing::readText(data_ / "logs/agent.log").find(" cmd=tray "), std::string::npos);
  EXPECT_EQ(stopEvents(), 0) << "a stop for an update is no tampering";
}

// As the system service: the applier hands the restart to the unit
// ("systemctl restart brackenwatch-agent"); the old agent keeps running
// until the unit stops it, starts no other agent, and does not report that
// stop as tampering.
TEST_F(SelfUpdateE2ETest, AServiceLeavesTheRestartToItsUnit) {
  testing::writeText(dir_ / "bin/systemctl",
                     "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "systemctl.log").string() + "'\n");
  fs::permissions(dir_ / "bin/systemctl", fs::perms(0755));
  auto old = startFromTarget("service");
  requestUpdate();
  ASSERT_TRUE(eventually([&] { return testing::readText(dir_ / "systemctl.log") == "restart brackenwatch-agent\n"; },
                         60s))
      << old->out();
  EXPECT_EQ(testing::readText(target_), release_);
  ASSERT_TRUE(eventually([&] { return old->out().find("handing over to it (service mode)") != std::string::npos; }))
      << old->out();
  // Still there a while later, and alone.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(goneOrZombie(old->pid())) << old->out();
  EXPECT_TRUE(runningFrom(target_).empty()) << "no agent beside the unit's";

  // The unit's restart: a stop, then the new executable.
  old->signal(SIGTERM);
  EXPECT_EQ(old->wait(30s).exitStatus, 0);
  EXPECT_EQ(stopEvents(), 0) << "a stop for an update is no tampering";
  auto restarted = startFromTarget("service");
  EXPECT_EQ(runningFrom(target_), std::vector<pid_t>{restarted->pid()});
  restarted->signal(SIGTERM);
  const auto finished = restarted->wait(30s);
  EXPECT_EQ(finished.exitStatus, 0);
  EXPECT_EQ(stopEvents(), 1) << "an ordinary stop is reported again\n" << finished.out;
}

}  // namespace
}  // namespace bw::subscriber
