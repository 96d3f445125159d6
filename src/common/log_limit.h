// Keeping repeated log lines in check: ChangeNotes says a condition once per
// change (a state that every reload finds again), LogLimiter lets a burst of
// alike lines through up to a budget per window and counts the rest, so an
// attack cannot flood the log. Both are thread-safe (one lock each).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/mutex.h"

namespace common {

class ChangeNotes {
 public:
  // True when `text` is new or differs from what was last noted for `key`;
  // the caller logs it then.
  bool Changed(const std::string& key, const std::string& text) QL_EXCLUDES(mu_);
  // Forgets every key that is not in `keep` (conditions that went away), so
  // that their return is said again.
  void Retain(const std::set<std::string>& keep) QL_EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  std::map<std::string, std::string> last_ QL_GUARDED_BY(mu_);
};

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // At most `burst` lines per `window`; `now` replaces the clock in tests.
  LogLimiter(int burst, std::chrono::seconds window, std::function<Clock::time_point()> now = {});

  // Empty when this line is to be suppressed; otherwise the number of lines
  // suppressed since the last one let through (0 when none), which the
  // caller appends so that the log still tells how many there were.
  std::optional<int64_t> Admit() QL_EXCLUDES(mu_);

 private:
  const int burst_;
  const std::chrono::seconds window_;
  std::function<Clock::time_point()> now_;
  core::Mutex mu_;
  Clock::time_point window_start_ QL_GUARDED_BY(mu_);
  int used_ QL_GUARDED_BY(mu_) = 0;
  int64_t suppressed_ QL_GUARDED_BY(mu_) = 0;
  bool started_ QL_GUARDED_BY(mu_) = false;
};

// " (N similar lines suppressed)" for N > 0, else empty: the tail of a line
// let through by a LogLimiter.
std::string SuppressedTail(int64_t n);

}  // namespace common
