// The report watchdog: notices when the live report (traffic and connection
// feeds) has frozen and restarts the core, at most three times an hour and
// never twice within five minutes. Tick runs on the watchdog task; Get may be
// called from any thread (lock `whMu_`). Time comes in as arguments.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/mutex.h"

namespace mihomo {

struct WatchdogHooks {
  std::function<bool()> running;            // the core process is up
  std::function<int64_t()> traffic_at;      // last traffic message, Unix ms (0 never)
  std::function<int64_t()> conn_at;         // last connections frame, Unix ms (0 never)
  std::function<void(int64_t)> mark_fresh;  // both feeds count as fresh at this time
  std::function<core::Result<void>()> version;  // GET /version with a short limit
  std::function<bool()> kick;               // kill the core so it restarts
  std::function<void()> zero_traffic;       // forget the last traffic rates
};

// Milliseconds since `at`, 0 when `at` is unset (0 or less) or in the future.
int64_t ageSince(int64_t now_ms, int64_t at_ms);

class ReportWatchdog {
 public:
  static constexpr int64_t kStallMs = 15'000;
  static constexpr int64_t kFrozenMs = 45'000;
  static constexpr int64_t kWindowMs = 3'600'000;
  static constexpr int64_t kSpacingMs = 300'000;
  static constexpr size_t kMaxPerWindow = 3;

  explicit ReportWatchdog(WatchdogHooks h) : h_(std::move(h)) {}

  void Tick(int64_t now_ms);

  struct Report {
    std::string reason;
    int64_t lastResetMs = 0;
    int64_t restarts = 0;
  };
  Report Get();

  void setReportReason(const std::string& reason);
  void recordReportReset(int64_t t_ms);

 private:
  WatchdogHooks h_;
  std::deque<int64_t> restarts_;  // only touched by Tick

  core::Mutex whMu_;
  std::string whReason_ QL_GUARDED_BY(whMu_);
  int64_t whLastReset_ QL_GUARDED_BY(whMu_) = 0;
  int64_t whRestarts_ QL_GUARDED_BY(whMu_) = 0;
};

}  // namespace mihomo
