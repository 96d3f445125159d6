// A small queue between a feed task and its consumer: the feed offers messages
// without waiting (dropped when full) and reports its end once; the consumer
// waits for either, or for its own stop. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>

#include "core/error.h"
#include "core/mutex.h"

namespace mihomo {

template <class T>
class FeedQueue {
 public:
  explicit FeedQueue(size_t capacity) : cap_(capacity) {}

  // False when the queue was full and the message was dropped.
  bool Offer(T v) {
    {
      core::MutexLock lk(mu_);
      if (q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.NotifyAll();
    return true;
  }

  // The feed's final outcome; later calls are ignored.
  void Finish(core::Result<void> r) {
    {
      core::MutexLock lk(mu_);
      if (end_) return;
      end_ = std::move(r);
    }
    cv_.NotifyAll();
  }

  enum class Event { kMessage, kEnded, kStopped };

  // Waits for a message (queued ones come before the end), the feed's end, or
  // `st`. On kMessage `msg` is filled; on kEnded `end` holds the outcome.
  Event Wait(std::stop_token st, std::optional<T>& msg, core::Result<void>& end) {
    core::MutexLock lk(mu_);
    cv_.Wait(lk, st, [&] {
      mu_.AssertHeld();
      return !q_.empty() || end_.has_value();
    });
    if (!q_.empty()) {
      msg = std::move(q_.front());
      q_.pop_front();
      return Event::kMessage;
    }
    if (end_) {
      end = *end_;
      return Event::kEnded;
    }
    return Event::kStopped;
  }

  size_t Size() const {
    core::MutexLock lk(mu_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable core::Mutex mu_;
  core::StopCondVar cv_;
  std::deque<T> q_ QL_GUARDED_BY(mu_);
  std::optional<core::Result<void>> end_ QL_GUARDED_BY(mu_);
};

}  // namespace mihomo
