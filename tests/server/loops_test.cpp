// The loop table: which loops a run starts, in which order.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bw::server
