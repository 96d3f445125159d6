// A firewall::Runner that records every call and answers from a script:
// per argument line, a queue of outcomes (output or error); calls with no
// scripted outcome succeed with empty output. A held argument line blocks its
// calls until the test releases them, as a hung nft would. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firewall/firewall.h"

namespace fwtest {

struct Call {
  std::string args;  // joined by single spaces
  std::string stdin_text;
};

class ScriptedRunner : public firewall::Runner {
 public:
  // Queues one outcome for calls whose joined arguments equal `args`.
  void Answer(const std::string& args, core::Result<std::string> outcome) {
    std::lock_guard lk(mu_);
    script_[args].push_back(std::move(outcome));
  }
  // Every call with these arguments fails with `err` until cleared.
  void FailAlways(const std::string& args, std::string err) {
    std::lock_guard lk(mu_);
    always_.insert_or_assign(args, std::move(err));
  }
  void Clear() {
    std::lock_guard lk(mu_);
    script_.clear();
    always_.clear();
  }
  // Calls with these arguments block, once recorded, until Release (or, so a
  // broken test still ends, for a minute).
  void Hold(const std::string& args) {
    std::lock_guard lk(mu_);
    hold_ = args;
    released_ = false;
  }
  // Waits until a call is blocked on the hold; false after a minute without.
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(1), [this] { return blocked_ > 0; });
  }
  // Whether a call is blocked on the hold right now.
  bool Blocked() {
    std::lock_guard lk(mu_);
    return blocked_ > 0;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_.reset();
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void ResetCalls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  core::Result<std::string> Run(const core::Context&, const std::string& stdin_text,
                                const std::vector<std::string>& args) override {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    std::unique_lock lk(mu_);
    calls_.push_back({joined, stdin_text});
    if (hold_ && *hold_ == joined) {
      ++blocked_;
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::minutes(1), [this] { return released_; });
      --blocked_;
    }
    if (auto it = always_.find(joined); it != always_.end()) {
      return core::Fail(core::Error(it->second));
    }
    auto& q = script_[joined];
    if (q.empty()) return std::string();
    auto out = std::move(q.front());
    q.pop_front();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> hold_;
  bool released_ = false;
  int blocked_ = 0;
  std::map<std::string, std::deque<core::Result<std::string>>> script_;
  std::map<std::string, std::string> always_;
  std::vector<Call> calls_;
};

}  // namespace fwtest
