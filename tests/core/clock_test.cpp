// The fake clock drives waits without sleeping; the seeded source repeats.

#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/random.h"

namespace bw {
namespace {

using namespace std::chrono_literals;

// waitFor returns false when its deadline is reached by advancing the clock, and true when the
// context is cancelled (see the next test); the flag records when the call has returned.
TEST(FakeClockTest, WaitEndsWhenTimeIsMovedPastItsDeadline) {
  FakeClock clock;
  Context ctx;
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    EXPECT_FALSE(clock.waitFor(ctx, 60s));
    done = true;
  });
  // Poll until the waiter is registered, so that the advance below acts on a wait already in
  // progress rather than on one that starts afterwards.
  while (clock.waiters() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  // 59s leaves the 60s deadline one second away. The 20ms of real sleep gives the waiter a chance
  // to return early before the flag is checked.
  clock.advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  clock.advance(1s);
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(FakeClockTest, CancellationEndsAWait) {
  FakeClock clock;
  Context ctx;
  std::thread waiter([&] { EXPECT_TRUE(clock.waitFor(ctx, 3600s)); });
  while (clock.waiters() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  ctx.cancel();
  waiter.join();
}

TEST(FakeClockTest, WallMayGoBackSteadyDoesNot) {
  FakeClock clock;
  const auto wall = clock.now();
  const auto steady = clock.steady();
  // Setting the wall clock back an hour leaves steady time unchanged, while advance moves both.
  clock.setWall(wall - 3600s);
  EXPECT_EQ(clock.now(), wall - 3600s);
  EXPECT_EQ(clock.steady(), steady);
  clock.advance(5s);
  EXPECT_EQ(clock.steady(), steady + 5s);
  // unixSeconds rounds toward negative infinity: 1.5s gives 1, and -0.5s gives -1 rather than 0.
  EXPECT_EQ(unixSeconds(SysTime(1500ms)), 1);
  EXPECT_EQ(unixSeconds(SysTime(-500ms)), -1);
}

// clampedSeconds maps zero and negative input to the fallback (60s here), passes 1 to 2592000 (30
// days) through, and caps anything larger at kMaxOutsidePeriod.
TEST(ClampedSecondsTest, OutsidePeriodsStayConvertible) {
  const struct {
    std::int64_t seconds;
    std::chrono::seconds expected;
  } cases[] = {
      {0, 60s},
      {-5, 60s},
      {std::numeric_limits<std::int64_t>::min(), 60s},
      {1, 1s},
      {300, 300s},
      {30 * 86400, 30 * 86400s},
      {30 * 86400 + 1, kMaxOutsidePeriod},
      {std::numeric_limits<std::int64_t>::max(), kMaxOutsidePeriod},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampedSeconds(c.seconds, 60s), c.expected) << c.seconds;
  }
  // The longest period still adds to a clock reading and to a nanosecond
  // count without overflowing.
  const FakeClock clock;
  // Converting the cap to nanoseconds and adding it to now() checks that the sum stays ahead of
  // now().
  const auto later =
      clock.now() + std::chrono::nanoseconds(clampedSeconds(std::numeric_limits<std::int64_t>::max(), 1s));
  EXPECT_GT(later, clock.now());
}

TEST(SeededRandomTest, SameSeedSameBytes) {
  SeededRandom a(7);
  SeededRandom b(7);
  SeededRandom c(8);
  // The same seed must give the same 19 bytes, and a different seed different ones.
  const auto first = a.bytes(19);
  EXPECT_EQ(first.size(), 19u);
  EXPECT_EQ(first, b.bytes(19));
  EXPECT_NE(first, c.bytes(19));
  for (int i = 0; i < 200; ++i) {
    EXPECT_LT(a.below(3), 3u);
  }
}

}  // namespace
}  // namespace bw
