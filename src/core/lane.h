// A single-consumer lane: one thread that runs the jobs handed to it one
// after another, in the order they came. Work that must never run twice at
// once and may block for long (child processes, files another program reads,
// nftables) belongs to the lane of the component that owns it, so no lock is
// ever held across that work: the component's locks guard its state only, and
// a caller waits, holding nothing, for its own job's result. State that only
// lane jobs touch is marked QL_GUARDED_BY(lane_), and the thread-safety build
// checks that only code running on the lane (QL_REQUIRES(lane_), or a job that
// begins with lane_.AssertHeld()) touches it. Any thread may call.
#pragma once

#include <cassert>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "core/mutex.h"

namespace core {

class QL_CAPABILITY("lane") Lane {
 public:
  Lane() : thread_([this] { run(); }) {}
  // Runs the jobs already handed in, then ends the thread.
  ~Lane() { Shutdown(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues `fn` behind the jobs already queued; the future carries its result
  // (or what it threw).
  template <class F>
  auto Post(F fn) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    {
      MutexLock lk(mu_);
      if (quit_) return fut;  // dropping the task breaks its promise
      q_.push_back([task] { (*task)(); });
    }
    cv_.NotifyOne();
    return fut;
  }

  // Runs `fn` on the lane and waits for its result. A job that calls in
  // again runs `fn` at once (waiting for itself would never end).
  template <class F>
  auto Call(F fn) -> std::invoke_result_t<F&> {
    if (OnLane()) return fn();
    return Post(std::move(fn)).get();
  }

  // Runs `fn` on the lane, then `after` once `fn` has returned (not when it
  // throws), and waits for `fn`'s result. Owners pass their publishing step
  // as `after`, so every job that changes state leaves a fresh snapshot
  // before its caller sees the result.
  template <class F, class After>
  auto CallThen(F fn, After after) -> std::invoke_result_t<F&> {
    return Call([&fn, &after]() -> std::invoke_result_t<F&> {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        after();
      } else {
        auto r = fn();
        after();
        return r;
      }
    });
  }

  // Finishes the queued jobs and ends the thread; jobs handed in later never
  // run (their futures report a broken promise). Owners call it first in their
  // destructor, before the state their jobs use goes away.
  void Shutdown() {
    {
      MutexLock lk(mu_);
      quit_ = true;
    }
    cv_.NotifyAll();
    if (thread_.joinable() && !OnLane()) thread_.join();
  }

  bool OnLane() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Tells the analysis that the caller runs on the lane (a job's first line).
  void AssertHeld() const QL_ASSERT_HELD(this) { assert(OnLane()); }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lk(mu_);
        cv_.Wait(lk, [this] {
          mu_.AssertHeld();
          return quit_ || !q_.empty();
        });
        if (q_.empty()) return;
        job = std::move(q_.front());
        q_.pop_front();
      }
      job();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> q_ QL_GUARDED_BY(mu_);
  bool quit_ QL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: it starts with everything above in place
};

}  // namespace core
