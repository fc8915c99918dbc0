// The loop table: which loops a run starts, in which order.

#include <gtest/gtest.h>

#include <algorithm>

#include "server/server.h"

namespace bw::server {
namespace {

TEST(LoopTable, IsolatorLoopRunsAlwaysAfterSampling) {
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
  EXPECT_GT(row - table.begin(), 2);
  EXPECT_EQ(row->startsWhen, "health watch not switched off, and watches configured or the agent enrolled");
  EXPECT_EQ(row->period, "one pass at start, then healthPollSeconds (60 s)");
}

}  // namespace
}  // namespace bw::server
