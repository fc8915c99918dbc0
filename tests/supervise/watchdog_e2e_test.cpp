// The agent binary (the test build) under a stand-in service manager: its
// notification socket is one the test reads. Readiness once it serves, the
// keep-alive while it works, none once its event loop or one of its loops
// hangs (the test build's hang hook), and the stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "support/agent.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace bw::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKeepAlive = "WATCHDOG=1";

class WatchdogE2E : public ::testing::Test {
 protected:
  // Starts the agent with a watchdog of `periodUsec`; `hangFirst` is written
  // to the hang file before the start.
  void start(const std::string& hangFirst = "", const std::string& watchdogPid = "") {
    if (!hangFirst.empty()) {
      hang(hangFirst);
    }
    ProcessOptions options;
    options.env["NOTIFY_SOCKET"] = manager_.address();
    options.env["WATCHDOG_USEC"] = "400000";  // a keep-alive every 200 ms
    options.env["WATCHDOG_PID"] = watchdogPid.empty() ? std::nullopt : std::optional<std::string>(watchdogPid);
    options.env["BW_TEST_HANG_FILE"] = (dir_.path() / "hang").string();
    options.env["BW_TEST_LONGEST_PASS_MS"] = "1500";
    agent_ = std::make_unique<RunningAgent>("{}", options);
  }
  void hang(const std::string& part) { std::ofstream(dir_.path() / "hang") << part << '\n'; }
  void release() { std::filesystem::remove(dir_.path() / "hang"); }

  TempDir dir_;
  NotifySocket manager_{(dir_.path() / "notify").string()};
  std::unique_ptr<RunningAgent> agent_;
};

TEST_F(WatchdogE2E, ReadyWithTheStatusThenKeepAlivesThenStopping) {
  start();
  const auto ready = manager_.waitFor("READY=1", 10s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "READY=1\nSTATUS=serving https://127.0.0.1:" + std::to_string(agent_->port()) +
                        "; not enrolled; no isolation");
  EXPECT_GE(manager_.count(kKeepAlive, 2s), 4);
  const auto finished = agent_->stop();
  EXPECT_EQ(finished.exitStatus, 0);
  while (manager_.receive(100ms)) {
  }
  EXPECT_NE(std::find(manager_.received().begin(), manager_.received().end(), "STOPPING=1"),
            manager_.received().end())
      << "no STOPPING=1 after SIGTERM";
}

TEST_F(WatchdogE2E, AHungEventLoopGetsNoKeepAlive) {
  start();
  ASSERT_TRUE(manager_.waitFor("READY=1", 10s));
  ASSERT_GE(manager_.count(kKeepAlive, 1s), 2);
  hang("event loop");
  // One keep-alive may already be on its way.
  manager_.count(kKeepAlive, 600ms);
  EXPECT_EQ(manager_.count(kKeepAlive, 2s), 0);
  release();
  EXPECT_GE(manager_.count(kKeepAlive, 2s), 2) << "keep-alives come back once the loop answers";
  EXPECT_TRUE(agent_->child().waitForOutput("server: the event loop does not answer; the watchdog keep-alive is withheld",
                                            1s));
}

TEST_F(WatchdogE2E, AStuckLoopGetsNoKeepAlive) {
  // The sampling loop hangs the first time it comes by to wait: its pass
  // never ends.
  start("sampling");
  ASSERT_TRUE(manager_.waitFor("READY=1", 10s));
  // Until the pass has run longer than 1.5 s keep-alives may still come.
  manager_.count(kKeepAlive, 2500ms);
  EXPECT_EQ(manager_.count(kKeepAlive, 2s), 0);
  EXPECT_TRUE(agent_->child().waitForOutput("server: loop sampling is stuck; the watchdog keep-alive is withheld", 1s));
  // The hang ends with the run.
  EXPECT_EQ(agent_->stop().exitStatus, 0);
}

TEST_F(WatchdogE2E, AWatchdogForAnotherProcessIsNotFed) {
  start("", "1");
  ASSERT_TRUE(manager_.waitFor("READY=1", 10s));
  EXPECT_EQ(manager_.count(kKeepAlive, 1500ms), 0);
}

}  // namespace
}  // namespace bw::testing
