// A mutex the compiler can check: members say which mutex guards them
// (QL_GUARDED_BY), functions say which they need held (QL_REQUIRES, the
// "...Locked" ones) or must not hold (QL_EXCLUDES), and clang's
// -Wthread-safety proves it at every call. Under g++ the attributes vanish and
// this is a plain std::mutex. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define QL_TSA(x) __attribute__((x))
#else
#define QL_TSA(x)
#endif

#define QL_CAPABILITY(x) QL_TSA(capability(x))
#define QL_SCOPED_CAPABILITY QL_TSA(scoped_lockable)
#define QL_GUARDED_BY(x) QL_TSA(guarded_by(x))
#define QL_PT_GUARDED_BY(x) QL_TSA(pt_guarded_by(x))
#define QL_REQUIRES(...) QL_TSA(requires_capability(__VA_ARGS__))
#define QL_EXCLUDES(...) QL_TSA(locks_excluded(__VA_ARGS__))
#define QL_ACQUIRE(...) QL_TSA(acquire_capability(__VA_ARGS__))
#define QL_RELEASE(...) QL_TSA(release_capability(__VA_ARGS__))
#define QL_TRY_ACQUIRE(...) QL_TSA(try_acquire_capability(__VA_ARGS__))
#define QL_ASSERT_HELD(x) QL_TSA(assert_capability(x))
#define QL_NO_THREAD_SAFETY_ANALYSIS QL_TSA(no_thread_safety_analysis)

namespace core {

class QL_CAPABILITY("mutex") Mutex {
 public:
  void lock() QL_ACQUIRE() { m_.lock(); }
  void unlock() QL_RELEASE() { m_.unlock(); }
  bool try_lock() QL_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis the caller holds the lock (inside condition-variable
  // predicates, which it cannot follow).
  void AssertHeld() const QL_ASSERT_HELD(this) {}

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex for its scope; Unlock/Lock for a stretch without it.
class QL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QL_ACQUIRE(m) : lk_(m.m_) {}
  // Takes over a lock the caller already holds (after a try_lock).
  MutexLock(Mutex& m, std::adopt_lock_t) QL_REQUIRES(m) : lk_(m.m_, std::adopt_lock) {}
  ~MutexLock() QL_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void Unlock() QL_RELEASE() { lk_.unlock(); }
  void Lock() QL_ACQUIRE() { lk_.lock(); }

 private:
  friend class CondVar;
  friend class StopCondVar;
  friend class FakeClock;
  std::unique_lock<std::mutex> lk_;
};

// A mutex its holder may take again: the store's transactions run operations
// that lock it themselves.
class QL_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() QL_ACQUIRE() { m_.lock(); }
  void unlock() QL_RELEASE() { m_.unlock(); }
  void AssertHeld() const QL_ASSERT_HELD(this) {}

 private:
  friend class RecursiveMutexLock;
  std::recursive_mutex m_;
};

class QL_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& m) QL_ACQUIRE(m) : lk_(m.m_) {}
  ~RecursiveMutexLock() QL_RELEASE() {}
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lk_;
};

// A condition variable over a MutexLock. Predicates run with the lock held;
// begin them with `mu.AssertHeld()` when they read guarded members.
class CondVar {
 public:
  void Wait(MutexLock& l) { cv_.wait(l.lk_); }
  template <class Pred>
  void Wait(MutexLock& l, Pred pred) {
    cv_.wait(l.lk_, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& l, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(l.lk_, d, std::move(pred));
  }
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(MutexLock& l, std::chrono::time_point<Clock, Dur> t, Pred pred) {
    return cv_.wait_until(l.lk_, t, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(MutexLock& l, std::chrono::duration<Rep, Period> d) {
    return cv_.wait_for(l.lk_, d);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A CondVar whose waits also end when a stop token fires; Wait then returns
// the predicate's value at that moment.
class StopCondVar {
 public:
  template <class Pred>
  bool Wait(MutexLock& l, std::stop_token st, Pred pred) {
    return cv_.wait(l.lk_, std::move(st), std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& l, std::stop_token st, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(l.lk_, std::move(st), d, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& l, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(l.lk_, d, std::move(pred));
  }
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(MutexLock& l, std::stop_token st, std::chrono::time_point<Clock, Dur> t, Pred pred) {
    return cv_.wait_until(l.lk_, std::move(st), t, std::move(pred));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  friend class FakeClock;
  std::condition_variable_any cv_;
};

}  // namespace core
