// The watchdog's view of a run: which loops are stuck, and the keep-alive
// withheld while the event loop does not answer or a loop is stuck.

#include "server/supervision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace bw::server {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::TempDir;

// The loop's pass is timed against the 100 ms bound by real sleeps while the fake clock is never
// advanced; the fake clock only serves the loop's wait.
TEST(LoopWatchTest, ALoopIsStuckOnlyWhileAPassRunsTooLong) {
  FakeClock fake;
  LoopWatch watch(fake, 100ms);
  Context run;
  std::atomic<int> phase{0};
  std::thread loop([&] {
    // The second argument marks the loop as watched; the next test passes false for one that never
    // counts.
    watch.enter("sampling", true);
    // While phase is 0 the loop stays inside its pass without ever waiting.
    while (phase.load() == 0) {  // a long pass
      std::this_thread::sleep_for(5ms);
    }
    // A one-hour wait on a fake clock that never moves; only run.cancel() ends it.
    watch.waitFor(run, 1h);  // then a wait, ended by the run
    watch.leave();
  });
  EXPECT_EQ(watch.stuck(), std::nullopt) << "a pass that has just begun";
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(watch.stuck(), "sampling");
  phase = 1;
  // Polls for up to 200 × 5 ms = 1 s until the loop thread is blocked in its wait on the fake
  // clock.
  for (int i = 0; i < 200 && fake.waiters() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // Another 150 ms past the bound shows that time spent waiting does not count toward a stuck
  // pass.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(watch.stuck(), std::nullopt) << "a loop that waits is not stuck, however long it waits";
  run.cancel();
  loop.join();
  // After leave() no watched pass remains.
  EXPECT_EQ(watch.stuck(), std::nullopt);
}

// The first thread is in an unwatched pass that never waits; the second waits without ever having
// entered a loop. Neither may be reported.
TEST(LoopWatchTest, AnUnwatchedLoopAndOtherThreadsNeverCount) {
  FakeClock fake;
  LoopWatch watch(fake, 10ms);
  Context run;
  std::thread closer([&] {
    watch.enter("sensors and outbox close", false);
    run.wait();
    watch.leave();
  });
  std::thread other([&] { watch.waitFor(run, 1h); });
  // Five times the 10 ms bound.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(watch.stuck(), std::nullopt);
  run.cancel();
  closer.join();
  other.join();
}

// Members are built in order, so the manager socket is bound before the notifier is made; the 1 h
// bound keeps these loops from ever counting as stuck.
struct Fixture {
  TempDir dir;
  NotifySocket manager{(dir.path() / "notify").string()};
  supervise::Notifier notifier{supervise::Channel{.socket = manager.address(), .watchdog = 100ms}};
  FakeClock fake;
  LoopWatch loops{fake, 1h};
};

// superviseRun reaches the event loop through `post`; while `answering` is true the posted work
// runs at once, so every ping is answered.
TEST(SuperviseRunTest, KeepAlivesWhileTheEventLoopAnswers) {
  Fixture f;
  Context run;
  std::atomic<bool> answering{true};
  std::string status = "serving; not enrolled; no isolation";
  // The status text is read on the supervisor thread and changed here, hence the mutex.
  std::mutex statusMutex;
  std::thread supervisor([&] {
    superviseRun(run, SupervisorDeps{.notifier = f.notifier,
                                     .loops = f.loops,
                                     .post =
                                         [&](std::function<void()> work) {
                                           if (answering) {
                                             work();
                                           }
                                         },
                                     .status =
                                         [&] {
                                           std::lock_guard lock(statusMutex);
                                           return status;
                                         },
                                     .hang = nullptr});
  });
  // At least 4 keep-alives in 600 ms with a 100 ms watchdog; the bound leaves slack for a slow
  // machine.
  EXPECT_GE(f.manager.count("WATCHDOG=1", 600ms), 4);
  {
    std::lock_guard lock(statusMutex);
    status = "serving; enrolled; isolation in force";
  }
  // The status callback is read again while the run goes on, and the new text reaches the manager.
  EXPECT_TRUE(f.manager.waitFor("STATUS=serving; enrolled; isolation in force", 1s));
  // Posted work is dropped from here on, so the next ping gets no answer.
  answering = false;  // the ping now sent is never answered
  // Drains for 150 ms whatever keep-alives were already under way; the count is discarded.
  f.manager.count("WATCHDOG=1", 150ms);
  EXPECT_EQ(f.manager.count("WATCHDOG=1", 500ms), 0);
  // Cancelling the run is what ends superviseRun.
  run.cancel();
  supervisor.join();
}

// A bound of 50 ms of its own; the thread below enters a watched loop and then blocks in run.wait,
// which is not a wait of the LoopWatch, so its pass never ends.
TEST(SuperviseRunTest, AStuckLoopStopsTheKeepAlives) {
  Fixture f;
  LoopWatch loops(f.fake, 50ms);
  Context run;
  std::thread stuck([&] {
    loops.enter("fleet directive", true);
    run.wait();
    loops.leave();
  });
  std::thread supervisor([&] {
    superviseRun(run, SupervisorDeps{.notifier = f.notifier,
                                     .loops = loops,
                                     .post = [](std::function<void()> work) { work(); },
                                     .status = [] { return std::string("s"); },
                                     .hang = nullptr});
  });
  f.manager.count("WATCHDOG=1", 150ms);
  EXPECT_EQ(f.manager.count("WATCHDOG=1", 500ms), 0);
  run.cancel();
  supervisor.join();
  // Joined after the supervisor; cancelling the run freed both.
  stuck.join();
}

// With no channel superviseRun returns at once; the run is never cancelled, so the test would hang
// if it waited on it.
TEST(SuperviseRunTest, WithoutAManagerItReturnsAtOnce) {
  FakeClock fake;
  LoopWatch loops(fake, 1h);
  const supervise::Notifier none;
  Context run;  // never cancelled
  superviseRun(run, SupervisorDeps{.notifier = none,
                                   .loops = loops,
                                   .post = [](std::function<void()>) {},
                                   .status = [] { return std::string(); },
                                   .hang = nullptr});
}

}  // namespace
}  // namespace bw::server
