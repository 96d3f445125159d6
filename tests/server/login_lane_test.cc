// The login lane on its own, with jobs the test holds at a gate: who is
// queued, who is refused at once, and in which order the queued ones run.
#include "server/login_lane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Admit = server::LoginLane::Admit;

// Jobs that record their name when they run and then wait until the test
// lets them finish, one at a time.
class Gate {
 public:
  server::LoginLane::Work Job(std::string name) {
    return [this, name] {
      std::unique_lock lk(mu_);
      ran_.push_back(name);
      cv_.notify_all();
      cv_.wait(lk, [&] { return permits_ > 0; });
      --permits_;
      return std::function<void()>([this, name] {
        std::lock_guard lk(mu_);
        delivered_.push_back(name);
        cv_.notify_all();
      });
    };
  }
  // Lets that many jobs (the running one first) finish.
  void Release(int permits = 1) {
    std::lock_guard lk(mu_);
    permits_ += permits;
    cv_.notify_all();
  }
  bool WaitStarted(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return ran_.size() >= n; });
  }
  bool WaitDelivered(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return delivered_.size() >= n; });
  }
  std::vector<std::string> Ran() {
    std::lock_guard lk(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ran_;
  std::vector<std::string> delivered_;
  int permits_ = 0;
};

TEST(LoginLane, OneLoginPerAddressAndBoundedQueues) {
  Gate gate;
  server::LoginLane lane(3);
  ASSERT_EQ(lane.Submit("10.0.0.1", false, gate.Job("a1")), Admit::kQueued);
  ASSERT_TRUE(gate.WaitStarted(1));
  // The same address again, running or not: refused at once, never run.
  EXPECT_EQ(lane.Submit("10.0.0.1", false, gate.Job("a1-again")), Admit::kInProgress);
  EXPECT_EQ(lane.Submit("10.0.0.1", true, gate.Job("a1-preferred")), Admit::kInProgress);
  EXPECT_EQ(lane.Submit("10.0.0.2", false, gate.Job("a2")), Admit::kQueued);
  EXPECT_EQ(lane.Submit("10.0.0.3", false, gate.Job("a3")), Admit::kQueued);
  // Three ordinary logins wait or run: the fourth address is turned away...
  EXPECT_EQ(lane.Submit("10.0.0.4", false, gate.Job("a4")), Admit::kFull);
  // ...but preferred addresses have places of their own, up to the same bound.
  EXPECT_EQ(lane.Submit("192.0.2.1", true, gate.Job("p1")), Admit::kQueued);
  EXPECT_EQ(lane.Submit("192.0.2.2", true, gate.Job("p2")), Admit::kQueued);
  EXPECT_EQ(lane.Submit("192.0.2.3", true, gate.Job("p3")), Admit::kQueued);
  EXPECT_EQ(lane.Submit("192.0.2.4", true, gate.Job("p4")), Admit::kFull);

  // Preferred logins run before every waiting ordinary one, each kind in order.
  gate.Release();
  // a1's answer is out, and by then its address and its place are free again.
  ASSERT_TRUE(gate.WaitDelivered(1));
  EXPECT_EQ(lane.Submit("10.0.0.1", false, gate.Job("a1-later")), Admit::kQueued);
  ASSERT_TRUE(gate.WaitStarted(2));
  gate.Release(10);
  ASSERT_TRUE(gate.WaitStarted(7));
  lane.Stop();
  EXPECT_EQ(gate.Ran(), (std::vector<std::string>{"a1", "p1", "p2", "p3", "a2", "a3", "a1-later"}));
  EXPECT_EQ(lane.Submit("10.0.0.9", true, gate.Job("late")), Admit::kFull);
}

TEST(LoginLane, StopRunsWhatIsQueued) {
  Gate gate;
  gate.Release(3);
  {
    server::LoginLane lane(8);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(lane.Submit("10.0.0." + std::to_string(i), i == 2, gate.Job(std::to_string(i))),
                Admit::kQueued);
    }
  }  // the destructor stops the lane once every queued job has run
  EXPECT_EQ(gate.Ran().size(), 3u);
}

}  // namespace
