// The clock seam: a fake clock wakes exactly the waits its Advance reached,
// a stop cuts any wait short, an event wakes a wait on a condition before
// its deadline, and the real clock behaves the same way on the host's time.
#include "core/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "core/queue.h"

namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceWakesTheWaitsItReachedAndNoOthers) {
  core::FakeClock clock;
  const auto t0 = clock.Steady();
  const auto wall0 = clock.Now();
  std::stop_source last;
  std::vector<std::future<bool>> woke;
  for (auto d : {1s, 2s, 3s}) {
    std::stop_token st = d == 3s ? last.get_token() : std::stop_token{};
    woke.push_back(std::async(std::launch::async, [&clock, t0, d, st] { return clock.WaitUntil(t0 + d, st); }));
  }
  ASSERT_TRUE(clock.AwaitSleepers(3));
  clock.Advance(2s);
  EXPECT_TRUE(woke[0].get());
  EXPECT_TRUE(woke[1].get());
  EXPECT_EQ(clock.Sleepers(), 1u) << "the 3 s wait is still asleep";
  EXPECT_EQ(clock.Now() - wall0, 2s) << "wall time moves with the monotonic time";
  last.request_stop();
  EXPECT_FALSE(woke[2].get()) << "a stop ends a wait early and says so";
  EXPECT_EQ(clock.Steady() - t0, 2s);

  clock.SetWall(wall0 - 24h);  // the host's clock set back
  EXPECT_EQ(clock.Now(), wall0 - 24h);
  EXPECT_EQ(clock.Steady() - t0, 2s) << "deadlines do not follow the wall clock";
}

TEST(FakeClock, AnEventEndsAWaitOnAConditionBeforeItsDeadline) {
  core::FakeClock clock;
  core::DropOldestQueue<int> q(4);
  auto got = std::async(std::launch::async,
                        [&] { return q.PopUntil(clock, clock.Steady() + 1h, std::stop_token{}); });
  ASSERT_TRUE(clock.AwaitSleepers());
  q.Push(7);
  EXPECT_EQ(got.get(), 7);

  // With nothing pushed, the deadline on the clock ends it.
  auto none = std::async(std::launch::async,
                         [&] { return q.PopUntil(clock, clock.Steady() + 1h, std::stop_token{}); });
  ASSERT_TRUE(clock.AwaitSleepers());
  clock.Advance(1h);
  EXPECT_EQ(none.get(), std::nullopt);
}

TEST(RealClock, WaitsEndAtTheDeadlineOrAtOnceWhenStopped) {
  const core::Clock& clock = core::SystemClock();
  EXPECT_TRUE(clock.WaitFor(1ms, std::stop_token{}));
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return clock.WaitFor(24h, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(waiting.get());
  core::DropOldestQueue<int> q(1);
  q.Push(3);
  EXPECT_EQ(q.PopUntil(clock, clock.Steady() + 24h, stop.get_token()), 3)
      << "an item already there is taken even under a stop";
}

}  // namespace
