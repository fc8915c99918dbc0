// The loop table: which loops a run starts, in which order.

#include <gtest/gtest.h>

#include <algorithm>

#include "server/server.h"

namespace bw::server {
namespace {

TEST(LoopTable, IsolatorLoopRunsAlwaysAfterSampling) {
  // The first three rows are fixed: priming, then sampling, then the isolator, which always
  // starts.
  const auto& table = Server::loopTable();
  ASSERT_GE(table.size(), 3U);
  EXPECT_EQ(table[0].name, "process-list priming");
  EXPECT_EQ(table[1].name, "sampling");
  EXPECT_EQ(table[2].name, "isolator dead-man");
  EXPECT_EQ(table[2].startsWhen, "always");
  EXPECT_EQ(table[2].period, "recovery at start, then every 60 s");
}

TEST(LoopTable, HealthWatchRowFollowsTheIsolator) {
  const auto& table = Server::loopTable();
  const auto row = std::find_if(table.begin(), table.end(),
                                [](const Loop& loop) { return loop.name == "health-watch engine"; });
  ASSERT_NE(row, table.end());
  // An index greater than 2 puts the health-watch row after the isolator row.
  EXPECT_GT(row - table.begin(), 2);
  EXPECT_EQ(row->startsWhen, "health watch not switched off, and watches configured or the agent enrolled");
  EXPECT_EQ(row->period, "one pass at start, then healthPollSeconds (60 s)");
}

// The monitor's rows come after the check-in and before the health watch,
// whose event callback the first of them makes.
TEST(LoopTable, MonitorRowsSitBetweenCheckInAndHealthWatch) {
  const auto& table = Server::loopTable();
  std::vector<std::string_view> names;
  for (const Loop& loop : table) {
    names.push_back(loop.name);
  }
  // Returns the row's index, or names.size() when the name is missing; the ASSERT_LT below uses
  // this to check that each row is present.
  const auto at = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  const std::vector<std::string_view> monitor = {"monitor: heartbeat", "monitor: outbox drain", "monitor: auto-update",
                                                 "sensors and outbox close"};
  for (std::size_t i = 0; i < monitor.size(); ++i) {
    ASSERT_LT(at(monitor[i]), static_cast<std::ptrdiff_t>(names.size())) << monitor[i];
    // Monitor row i must sit exactly i + 1 rows after check-in. If check-in is at 5, the heartbeat
    // is at 6, the outbox drain at 7, the auto-update at 8 and the close at 9.
    EXPECT_EQ(at(monitor[i]), at("fleet check-in and inventory") + 1 + static_cast<std::ptrdiff_t>(i)) << monitor[i];
  }
  // The closing row must come before the health-watch engine row.
  EXPECT_LT(at("sensors and outbox close"), at("health-watch engine"));
  EXPECT_EQ(table[at("monitor: outbox drain")].period, "every 5 s, up to 50 due events");
  EXPECT_EQ(table[at("monitor: auto-update")].period, "30 s after start, then every 6 h");
}

}  // namespace
}  // namespace bw::server
