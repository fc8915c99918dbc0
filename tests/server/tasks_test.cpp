/*
 * Tests TaskGroup, which runs each named task with a Context whose wait() returns only when the
 * group is cancelled. stop() cancels every task, waits up to the given deadline and reports
 * whether all of them ended, and after it start() refuses new work. running() counts live tasks:
 * tasks that end, normally or by throwing, drop out of that count, and a task still running when
 * the group is destroyed is joined by the destructor.
 */
#include "server/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/wait.h"

namespace bw::server {
namespace {

using std::chrono::milliseconds;

TEST(TaskGroup, RunsTasksAndStopCancelsAndWaits) {
  TaskGroup tasks;
  std::atomic<int> finished = 0;
  std::atomic<int> cancelled = 0;
  ASSERT_TRUE(tasks.start("quick", [&](const Context&) { ++finished; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.start("waits", [&](const Context& ctx) {
      ctx.wait();  // only the group's cancellation ends it
      ++cancelled;
    }));
  }
  // Proves the quick task has already ended and been reaped while the three waiting tasks are
  // still counted, before stop is tried.
  ASSERT_TRUE(testing::waitUntil([&] { return finished == 1 && tasks.running() == 3; }));
  // stop returns true only because every waiter's wait() ended on the cancellation well inside the
  // ten seconds.
  EXPECT_TRUE(tasks.stop(std::chrono::seconds(10)));
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(tasks.running(), 0);
  // A stopped group starts nothing.
  EXPECT_FALSE(tasks.start("late", [&](const Context&) { ++finished; }));
  EXPECT_EQ(finished, 1);
}

TEST(TaskGroup, StopGivesUpAtTheDeadlineAndTheGroupStillJoins) {
  std::atomic<bool> release = false;
  {
    TaskGroup tasks;
    ASSERT_TRUE(tasks.start("stubborn", [&](const Context&) {
      testing::waitUntil([&] { return release.load(); }, std::chrono::seconds(30));
    }));
    // The task ignores its Context, so the 20 ms deadline passes: stop gives up and returns false,
    // and the task is still counted as running.
    EXPECT_FALSE(tasks.stop(milliseconds(20)));
    EXPECT_EQ(tasks.running(), 1);
    // Without this release the destructor's join would block for up to the 30 s the task waits.
    release = true;  // the destructor joins it
  }
  SUCCEED();
}

TEST(TaskGroup, AnEscapingExceptionEndsOnlyItsTask) {
  TaskGroup tasks;
  std::atomic<int> after = 0;
  ASSERT_TRUE(tasks.start("throws", [](const Context&) { throw std::runtime_error("boom"); }));
  // Once the throwing task has been reaped, the group must still accept and run new work.
  ASSERT_TRUE(testing::waitUntil([&] { return tasks.running() == 0; }));
  ASSERT_TRUE(tasks.start("next", [&](const Context&) { ++after; }));
  EXPECT_TRUE(tasks.stop(std::chrono::seconds(10)));
  EXPECT_EQ(after, 1);
}

TEST(TaskGroup, EndedTasksAreReaped) {
  TaskGroup tasks;
  // Two hundred short tasks, all reaped, so running() falls back to zero.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(tasks.start("short", [](const Context&) {}));
  }
  EXPECT_TRUE(testing::waitUntil([&] { return tasks.running() == 0; }));
  EXPECT_TRUE(tasks.stop(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace bw::server
