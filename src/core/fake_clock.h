// A clock that only moves when told to, for tests of timed loops: Advance
// moves both views forward and wakes every wait whose deadline it passed;
// SetWall moves the wall time alone (a host clock set forward or back).
// Tests synchronise on the waits themselves (AwaitSleepers) rather than on
// real time. Any thread.
#pragma once

#include <chrono>
#include <list>
#include <mutex>

#include "core/clock.h"

namespace core {

class FakeClock : public Clock {
 public:
  // 2030-01-02 03:04:05 UTC, a date no test confuses with today.
  static constexpr WallTime kStart{std::chrono::seconds(1893553445)};

  explicit FakeClock(WallTime wall = kStart) : wall_(wall) {}

  WallTime Now() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  Time Steady() const override {
    std::lock_guard lk(mu_);
    return steady_;
  }

  bool WaitUntil(MutexLock& l, StopCondVar& cv, Time deadline, const std::stop_token& stop,
                 const std::function<bool()>& ready) const override {
    // The caller's lock and ours are held together around each look at the
    // time and at `ready`, and released together inside the wait, so an
    // Advance between the look and the wait cannot be missed. Lock order:
    // the caller's lock, then ours (so `ready` must not read this clock).
    struct BothLocks {
      std::unique_lock<std::mutex>& caller;
      std::mutex& own;
      void lock() {
        caller.lock();
        own.lock();
      }
      void unlock() {
        own.unlock();
        caller.unlock();
      }
    } locks{l.lk_, mu_};
    std::unique_lock own(mu_);
    if (auto_advance_ && !stop.stop_requested() && !ready()) {
      advanceLocked(deadline - steady_);
      return ready();
    }
    auto w = waiters_.insert(waiters_.end(), Waiter{&cv.cv_, deadline});
    changed_.notify_all();
    own.release();
    bool r = cv.cv_.wait(locks, stop, [&] { return ready() || steady_ >= deadline; });
    if (r) r = ready();
    waiters_.erase(w);
    mu_.unlock();
    return r;
  }
  using Clock::WaitUntil;

  // Moves both clocks forward by `d` and wakes the waits that came due.
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    advanceLocked(d);
  }
  // While on, a wait that would block moves the clock to its deadline at
  // once instead: for code that pauses on the test's own thread.
  void AutoAdvance(bool on) {
    std::lock_guard lk(mu_);
    auto_advance_ = on;
  }
  // Sets the wall time alone; waits follow the monotonic time and stay.
  void SetWall(WallTime t) {
    std::lock_guard lk(mu_);
    wall_ = t;
  }

  // How many waits are blocked on a deadline still ahead.
  size_t Sleepers() const {
    std::lock_guard lk(mu_);
    return sleepersLocked();
  }
  // Waits in real time (bounded by `limit`) until at least `n` waits are
  // blocked on a deadline still ahead: the loops under test have done what
  // the last Advance woke them for and gone back to sleep.
  bool AwaitSleepers(size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return sleepersLocked() >= n; });
  }

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    Time deadline;
  };
  void advanceLocked(Duration d) const {
    if (d <= Duration::zero()) return;
    steady_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    for (auto& w : waiters_) w.cv->notify_all();
    changed_.notify_all();
  }
  size_t sleepersLocked() const {
    size_t n = 0;
    for (const auto& w : waiters_) n += w.deadline > steady_ ? 1 : 0;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  mutable WallTime wall_;
  mutable Time steady_{std::chrono::hours(1000)};
  bool auto_advance_ = false;
  mutable std::list<Waiter> waiters_;
};

// The host's monotonic time and waits, with the wall time read from a
// variable the caller moves (Unix milliseconds): for code that runs in real
// time while its time stamps are checked, and for benchmarks that replay
// minutes in a moment.
class WallFromMs final : public RealClock {
 public:
  explicit WallFromMs(const int64_t& ms) : ms_(ms) {}
  WallTime Now() const override { return WallTime(std::chrono::milliseconds(ms_)); }

 private:
  const int64_t& ms_;
};

}  // namespace core
