// A bounded queue between threads that drops the oldest item when full, so a
// slow consumer never blocks the producer. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"

namespace core {

template <class T>
class DropOldestQueue {
  // The waits' predicate: an item or the close. The waits run it under mu_,
  // which the analysis cannot follow into them.
  auto ready() const {
    return [this] {
      mu_.AssertHeld();
      return !q_.empty() || closed_;
    };
  }

 public:
  explicit DropOldestQueue(size_t capacity) : cap_(capacity) {}

  // Returns true when an older item had to be dropped to make room.
  bool Push(T item) {
    bool dropped = false;
    {
      MutexLock lk(mu_);
      if (closed_) return false;
      if (q_.size() >= cap_) {
        q_.pop_front();
        dropped = true;
      }
      q_.push_back(std::move(item));
    }
    cv_.NotifyOne();
    return dropped;
  }

  // Like Push, but hands back the item dropped to make room.
  std::optional<T> PushDropping(T item) {
    std::optional<T> dropped;
    {
      MutexLock lk(mu_);
      if (closed_) return std::nullopt;
      if (q_.size() >= cap_) {
        dropped.emplace(std::move(q_.front()));
        q_.pop_front();
      }
      q_.push_back(std::move(item));
    }
    cv_.NotifyOne();
    return dropped;
  }

  // Waits up to `d` for an item, then moves up to `max` items onto `out`;
  // returns how many.
  template <class Rep, class Period>
  size_t PopSomeFor(std::stop_token st, std::chrono::duration<Rep, Period> d, std::vector<T>& out,
                    size_t max) {
    MutexLock lk(mu_);
    cv_.WaitFor(lk, st, d, ready());
    size_t n = 0;
    while (n < max && !q_.empty()) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
      ++n;
    }
    return n;
  }

  // Waits up to `d` for an item; nullopt when the time passes, the queue is
  // closed and empty, or stop fires.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
    MutexLock lk(mu_);
    cv_.WaitFor(lk, st, d, ready());
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // Waits until `clock` reaches `deadline` for an item; nullopt when the
  // deadline passes, the queue is closed and empty, or stop fires.
  std::optional<T> PopUntil(const Clock& clock, Clock::Time deadline, const std::stop_token& st) {
    MutexLock lk(mu_);
    clock.WaitUntil(lk, cv_, deadline, st, ready());
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // True once Close() was called (items may still be waiting).
  bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }

  std::optional<T> TryPop() {
    MutexLock lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  void Close() {
    {
      MutexLock lk(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  size_t Size() const {
    MutexLock lk(mu_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable Mutex mu_;
  StopCondVar cv_;
  std::deque<T> q_ QL_GUARDED_BY(mu_);
  bool closed_ QL_GUARDED_BY(mu_) = false;
};

}  // namespace core
