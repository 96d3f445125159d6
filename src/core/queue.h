// A bounded queue between threads that drops the oldest item when full, so a
// slow consumer never blocks the producer. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace core {

template <class T>
class DropOldestQueue {
 public:
  explicit DropOldestQueue(size_t capacity) : cap_(capacity) {}

  // Returns true when an older item had to be dropped to make room.
  bool Push(T item) {
    bool dropped = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (q_.size() >= cap_) {
        q_.pop_front();
        dropped = true;
      }
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
    return dropped;
  }

  // Blocks until an item arrives, the queue is closed (nullopt) or stop fires.
  std::optional<T> Pop(std::stop_token st) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, st, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // Like PopFor, but also returns early (nullopt) when stop fires.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, st, d, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // True once Close() was called (items may still be waiting).
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace core
