// An ordered, thread-safe record of calls shared by several fakes, so tests can
// check the order in which components were driven and wait for background work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

class CallLog {
 public:
  void Add(std::string call) {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  // Waits until at least n calls were recorded; false on timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace fakes
