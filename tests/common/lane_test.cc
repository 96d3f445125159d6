// The single-consumer lane: jobs never overlap and run in the order they came,
// a job may call in again, what a job throws reaches its caller, and a lane
// that shut down runs what it had queued and nothing after.
#include "core/lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(Lane, JobsRunOneAtATimeInTheOrderTheyCame) {
  core::Lane lane;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::pair<int, int>> ran;  // (poster, sequence); only lane jobs touch it
  std::vector<std::future<void>> done[2];
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < 2; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < 200; ++i) {
          done[p].push_back(lane.Post([&, p, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            ran.emplace_back(p, i);
            std::this_thread::yield();
            inside.fetch_sub(1);
          }));
        }
      });
    }
  }
  for (auto& d : done) {
    for (auto& f : d) f.get();
  }
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(ran.size(), 400u);
  int next[2] = {0, 0};
  for (auto [p, i] : ran) EXPECT_EQ(i, next[p]++) << "poster " << p;
}

TEST(Lane, ReentryRunsInlineAndFailuresReachTheCaller) {
  core::Lane lane;
  EXPECT_EQ(lane.Call([&] { return lane.Call([&] { return lane.OnLane() ? 7 : 0; }); }), 7);
  EXPECT_FALSE(lane.OnLane());
  EXPECT_THROW(lane.Call([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(lane.Call([] { return 1; }), 1) << "a failed job stopped the lane";
}

TEST(Lane, ShutdownRunsWhatWasQueuedAndNothingAfter) {
  core::Lane lane;
  std::promise<void> gate;
  auto first = lane.Post([g = gate.get_future().share()] { g.wait(); });
  std::atomic<int> ran{0};
  auto queued = lane.Post([&] { ++ran; });
  std::jthread closer([&] { lane.Shutdown(); });
  gate.set_value();
  closer.join();
  EXPECT_EQ(ran.load(), 1);
  auto late = lane.Post([&] { ++ran; });
  EXPECT_THROW(late.get(), std::future_error);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
