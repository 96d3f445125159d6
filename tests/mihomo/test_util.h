// Helpers shared by the core-control tests: log capture and small
// executable scripts. Ports, polling and temporary directories come from the
// shared test helpers, included here for every test of this directory.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "core/fake_clock.h"
#include "mihomo/supervisor.h"
#include "support/test_support.h"

namespace mihomo_test {

inline void WriteFile(const std::string& path, const std::string& text, int mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    common::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      if (l.ends_with('\n')) l.remove_suffix(1);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { common::SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Matching(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A clock the test drives, for the supervisor. A wait moves time forward by
// its own length at once, unless its length is held: a held wait blocks until
// Advance reaches its end or its token fires, so a test can act while the
// supervisor is inside that wait.
class FakeClock : public core::FakeClock {
 public:
  using ms = std::chrono::milliseconds;

  void Hold(ms d) {
    std::lock_guard lk(mu_);
    held_.insert(d);
  }
  bool WaitFor(Duration dur, const std::stop_token& st) const override {
    const ms d = std::chrono::duration_cast<ms>(dur);
    // Its end is fixed before the test can see it asleep and advance.
    const auto deadline = Steady() + d;
    bool held = false;
    {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      held = held_.contains(d);
      if (held) ++asleep_[d];
    }
    cv_.notify_all();
    if (!held) {
      const_cast<FakeClock*>(this)->Advance(d);
      return !st.stop_requested();
    }
    const bool woke = core::FakeClock::WaitUntil(deadline, st);
    {
      std::lock_guard lk(mu_);
      --asleep_[d];
      ++(woke ? ended_ : cancelled_)[d];
    }
    cv_.notify_all();
    return woke;
  }

  // Waits (in real time, bounded) until a held wait of length d is under way.
  bool WaitAsleep(ms d, ms limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return asleep_[d] > 0; });
  }
  // Waits (in real time, bounded) until n held waits of length d were cut
  // short by their token.
  bool WaitCancelled(ms d, int n = 1, ms limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return cancelled_[d] >= n; });
  }
  // How many waits of length d were asked for so far.
  int Waits(ms d) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(waits_.begin(), waits_.end(), d));
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::set<ms> held_;
  mutable std::vector<ms> waits_;
  mutable std::map<ms, int> asleep_, ended_, cancelled_;
};

}  // namespace mihomo_test
