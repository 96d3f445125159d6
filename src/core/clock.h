// The service's one source of time. Components read the wall clock (record
// times, minute buckets, expiries) and the monotonic clock (periods,
// deadlines, uptimes) from the Clock they were given, and wait on it, so a
// test can drive every timed loop with a FakeClock instead of real time.
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/mutex.h"

namespace core {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Wall time; may jump when the host's clock is set.
  virtual WallTime Now() const = 0;
  // Monotonic time, for deadlines and periods.
  virtual Time Steady() const = 0;
  // Waits on `cv`, with `l` held around each look at `ready`, until `ready`
  // holds, `stop` fires or Steady() reaches `deadline`; returns `ready`'s
  // last value. Whoever makes `ready` true changes its state under `l`'s
  // mutex and then notifies `cv`.
  virtual bool WaitUntil(MutexLock& l, StopCondVar& cv, Time deadline, const std::stop_token& stop,
                         const std::function<bool()>& ready) const = 0;

  // Sleeps until `deadline`: true when it came, false as soon as `stop` fires.
  bool WaitUntil(Time deadline, const std::stop_token& stop) const {
    Mutex mu;
    StopCondVar cv;
    MutexLock l(mu);
    WaitUntil(l, cv, deadline, stop, [] { return false; });
    return !stop.stop_requested();
  }
  virtual bool WaitFor(Duration d, const std::stop_token& stop) const {
    return WaitUntil(Steady() + d, stop);
  }

  // Wall time in Unix milliseconds.
  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
};

// The host's clocks. (Tests may derive from it to set the wall time alone.)
class RealClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  Time Steady() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(MutexLock& l, StopCondVar& cv, Time deadline, const std::stop_token& stop,
                 const std::function<bool()>& ready) const override {
    return cv.WaitUntil(l, stop, deadline, ready);
  }
  using Clock::WaitUntil;
};

// The one real clock the program hands to every component.
inline const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace core
