// End to end: the real agent binary replaces an executable that is still
// running, and the "update" command installs a release from the local
// server. The restart is always in tray mode, so no service manager is
// involved.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "cli.h"
#include "fixture.h"
#include "support/process.h"

namespace bw::updater {
namespace {

using bw::testing::goneOrZombie;
using bw::testing::readText;
using bw::testing::runningFrom;
using bw::testing::waitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stops the agents started from `exe` (by pid) once the test is done.
struct StopRunning {
  fs::path exe;
  ~StopRunning() {
    for (const pid_t pid : runningFrom(exe)) {
      ::kill(pid, SIGTERM);
      if (!waitUntil([&] { return goneOrZombie(pid); }, 5s)) {
        ::kill(pid, SIGKILL);
      }
    }
  }
};

bw::testing::ProcessOptions withDataDir(const fs::path& data) {
  bw::testing::ProcessOptions options;
  options.env["BW_DATA_DIR"] = data.string();
  return options;
}

std::string agentBytes() { return readText(bw::testing::agentBinary()); }

// The log of the agent run with BW_DATA_DIR `data` shows a start in tray
// mode (whether that agent then keeps running depends on its port being
// free, which is not the point here).
bool startedInTray(const fs::path& data) {
  return waitUntil([&] { return readText(data / "logs/agent.log").find(" cmd=tray ") != std::string::npos; }, 15s);
}

TEST(ApplierE2ETest, ReplacesARunningExecutableAndStartsIt) {
  bw::testing::TempDir dir;
  const fs::path target = dir / "bin/brackenwatch-agent";
  fs::create_directories(target.parent_path());
  fs::copy_file("/bin/sleep", target);
  fs::permissions(target, fs::perms(0750));
  bw::testing::Child old(target.string(), {"60"});  // the old agent, still running
  ASSERT_TRUE(waitUntil([&] { return !runningFrom(target).empty(); }));

  const StopRunning stop{target};
  const auto data = dir / "data";
  const auto applied = bw::testing::runAgent({"apply-update", "--mode", "tray", "--target", target.string()},
                                             withDataDir(data));
  ASSERT_EQ(applied.exitStatus, 0) << applied.err;
  EXPECT_EQ(readText(target), agentBytes());
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0750));
  // The start-up line comes from the new file: the old one was `sleep`.
  EXPECT_TRUE(startedInTray(data)) << readText(data / "logs/agent.log");
  // Nothing is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(ApplierE2ETest, UnwritableTargetFails) {
  bw::testing::TempDir dir;
  const auto applied = bw::testing::runAgent(
      {"apply-update", "--target", (dir / "missing/agent").string()}, withDataDir(dir.path()));
  EXPECT_EQ(applied.exitStatus, 1);
  EXPECT_TRUE(applied.err.starts_with("error: ")) << applied.err;
  EXPECT_NE(applied.err.find("no such file or directory"), std::string::npos) << applied.err;
}

class UpdateCommandTest : public bw::testing::ReleaseTest {
 protected:
  cli::UpdateSteps steps() {
    return {
        .check = [this] { return Check(ctx, server.base(), "0.6.0", client()); },
        .apply =
            [this](const Result& result) {
              return Apply(ctx, result,
                           {.target = target.string(), .mode = "tray", .folder = (dir / "update").string(),
                            .base = server.base()},
                           client());
            },
    };
  }

  std::pair<bw::Result<void>, std::string> runUpdate() {
    ::testing::internal::CaptureStdout();
    auto result = cli::runUpdate(steps());
    return {result, ::testing::internal::GetCapturedStdout()};
  }

  fs::path target = dir / "bin/brackenwatch-agent";
};

TEST_F(UpdateCommandTest, InstallsTheReleaseAndRestartsIt) {
  const std::string release = agentBytes();
  serveDownload("latest.json", R"({"version":"0.7.0","minVersion":"0.6.1","assets":{"linux-amd64":{)"
                               R"("file":"brackenwatch-agent-linux-amd64"}}})");
  serveDownload("SHA256SUMS", bw::testing::sha256Hex(release) + "  brackenwatch-agent-linux-amd64\n");
  serveDownload("brackenwatch-agent-linux-amd64", release);
  bw::testing::writeText(target, "#!/bin/sh\nexit 0\n");
  fs::permissions(target, fs::perms(0755));
  const auto data = dir / "data";
  ::setenv("BW_DATA_DIR", data.c_str(), 1);  // inherited by the applier and the restarted agent

  const StopRunning stop{target};
  const auto [result, out] = runUpdate();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out,
            "Updating v0.6.0 -> v0.7.0 (mandatory) ...\n"
            "Update downloaded + verified; the agent will stop, swap, and restart momentarily.\n");
  EXPECT_TRUE(startedInTray(data)) << readText(data / "logs/agent.log");
  EXPECT_EQ(readText(target), release);
  ::unsetenv("BW_DATA_DIR");
}

TEST_F(UpdateCommandTest, ConsoleTexts) {
  serveDownload("latest.json", R"({"version":"0.6.0"})");
  auto [current, out] = runUpdate();
  ASSERT_TRUE(current);
  EXPECT_EQ(out, "Already up to date (v0.6.0).\n");

  serveDownload("latest.json", R"({"version":"0.7.0","assets":{"linux-amd64":{"sha256":"ab"}}})");
  auto [missing, missingOut] = runUpdate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "update failed: download: binary HTTP 404");
  EXPECT_EQ(missingOut, "Updating v0.6.0 -> v0.7.0 ...\n");

  server.serve("/downloads/latest.json", "", 404);
  auto [failed, failedOut] = runUpdate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "update check failed: manifest HTTP 404");
  EXPECT_EQ(failedOut, "");
}

}  // namespace
}  // namespace bw::updater
