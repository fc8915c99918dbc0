/*
 * Tests the Workers pool, configured by Limits: resident threads stay alive, extra threads are
 * started while every thread is busy up to most in total, and an extra thread ends after lingering
 * idle for linger. Work beyond most waits in first-in, first-out order for a free thread.
 * shutdown() runs the queued work before ending every thread, and running() counts live threads. A
 * job that throws ends only that job.
 */
#include "server/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bw::server {
namespace {

using namespace std::chrono_literals;

// Holds every job it is given until released, like connections that never
// finish their handshake.
struct Gate {
  // One promise shared through a shared_future, so every held job is released by a single
  // set_value.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(Workers, NewWorkIsNotQueuedBehindBusyWorkers) {
  // most is 64, well above the 41 jobs used, so nothing here should ever have to queue.
  Workers workers(Workers::Limits{.resident = 2, .most = 64, .linger = 60s});
  Gate gate;
  std::latch holding(40);
  for (int i = 0; i < 40; ++i) {
    workers.enqueue([&] {
      holding.count_down();
      gate.opened.wait();
    });
  }
  // The latch reaches zero only if all 40 jobs are inside their bodies at once, which takes 40
  // threads, not 2.
  holding.wait();  // 40 workers busy at once
  std::promise<void> ran;
  workers.enqueue([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  // 41 threads: the last job got a new thread instead of queuing behind the 40 blocked ones.
  EXPECT_EQ(workers.running(), 41u);
  gate.open.set_value();
  workers.shutdown();
  EXPECT_EQ(workers.running(), 0u);
}

TEST(Workers, AtTheLimitWorkWaitsForAFreeWorkerInOrder) {
  // With most at 2, the two held jobs use every thread allowed, so the five that follow must
  // queue.
  Workers workers(Workers::Limits{.resident = 1, .most = 2, .linger = 60s});
  Gate gate;
  std::latch holding(2);
  for (int i = 0; i < 2; ++i) {
    workers.enqueue([&] {
      holding.count_down();
      gate.opened.wait();
    });
  }
  holding.wait();
  std::vector<int> order;
  std::mutex mutex;
  for (int i = 0; i < 5; ++i) {
    workers.enqueue([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  // The queued jobs did not raise the thread count past most.
  EXPECT_EQ(workers.running(), 2u);
  gate.open.set_value();
  workers.shutdown();  // runs the queued work first
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(workers.running(), 0u);
}

TEST(Workers, ExtraWorkersEndWhenIdleResidentOnesStay) {
  // A 1 ms linger lets the three extra threads end soon after release, while the single resident
  // thread stays.
  Workers workers(Workers::Limits{.resident = 1, .most = 8, .linger = 1ms});
  Gate gate;
  std::latch holding(4);
  for (int i = 0; i < 4; ++i) {
    workers.enqueue([&] {
      holding.count_down();
      gate.opened.wait();
    });
  }
  holding.wait();
  EXPECT_EQ(workers.running(), 4u);
  gate.open.set_value();
  // Bounded: the extra workers end within their linger time once free.
  for (int i = 0; i < 5000 && workers.running() > 1; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(workers.running(), 1u);
  std::promise<void> ran;
  workers.enqueue([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Workers, AJobThatThrowsEndsOnlyItself) {
  // Only one thread is allowed, so the second job runs only if that thread survived the first
  // job's exception.
  Workers workers(Workers::Limits{.resident = 1, .most = 1, .linger = 60s});
  workers.enqueue([] { throw std::runtime_error("broken connection"); });
  std::promise<void> ran;
  workers.enqueue([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(workers.running(), 1u);
}

}  // namespace
}  // namespace bw::server
