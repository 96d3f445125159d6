/*
 * Compares the age of the staler feed with two thresholds on every tick, then clears the reason,
 * reports a wait or kills the core through the hooks. Kick times queue up in a deque that only
 * Tick uses, and they enforce both the hourly cap and the spacing. What Get returns is kept
 * separately under whMu_, which is never held while a hook runs.
 */
#include "mihomo/watchdog.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "common/text.h"

namespace mihomo {

namespace {

// A duration in whole seconds, rounded half away from zero, as "%v" prints it.
std::string secsText(int64_t ms) {
  // Ages are never negative here, so adding 500 before the truncating division rounds to nearest:
  // 44,499 ms gives 44 s and 44,500 ms gives 45 s.
  int64_t s = (ms + 500) / 1000;
  return common::FormatDuration(std::chrono::seconds(s));
}

}  // namespace

int64_t ageSince(int64_t now_ms, int64_t at_ms) {
  if (at_ms <= 0 || now_ms <= at_ms) return 0;
  return now_ms - at_ms;
}

void ReportWatchdog::setReportReason(const std::string& reason) {
  core::MutexLock lk(whMu_);
  whReason_ = reason;
}

void ReportWatchdog::recordReportReset(int64_t t_ms) {
  core::MutexLock lk(whMu_);
  whLastReset_ = t_ms;
  whRestarts_++;
}

ReportWatchdog::Report ReportWatchdog::Get() {
  core::MutexLock lk(whMu_);
  return {whReason_, whLastReset_, whRestarts_};
}

void ReportWatchdog::Tick(int64_t now) {
  // Downtime must not count as a stall, or a core that has just come back would look frozen at
  // once.
  if (!h_.running()) {
    h_.mark_fresh(now);
    setReportReason("");
    return;
  }
  int64_t traffic = ageSince(now, h_.traffic_at());
  int64_t conns = ageSince(now, h_.conn_at());
  // One silent feed is enough, but a feed that never delivered has age 0 and cannot trigger a
  // restart by itself.
  int64_t stall = std::max(traffic, conns);
  if (stall < kStallMs) {
    setReportReason("");
    return;
  }
  if (stall < kFrozenMs) {
    setReportReason("báo cáo tạm gián đoạn — đang tự nối lại");
    common::Logf("[mihomo/watchdog] report stalled (traffic {}, conns {}) — awaiting WS reconnect",
                 secsText(traffic), secsText(conns));
    return;
  }
  while (!restarts_.empty() && restarts_.front() <= now - kWindowMs) restarts_.pop_front();
  if (restarts_.size() >= kMaxPerWindow) {
    setReportReason("báo cáo vẫn gián đoạn — tạm hoãn khởi động lại (quá số lần/giờ)");
    common::Logf("[mihomo/watchdog] report still stalled but {} restarts in the last hour — "
                 "cooling off",
                 restarts_.size());
    return;
  }
  if (!restarts_.empty() && now - restarts_.back() < kSpacingMs) {
    setReportReason("báo cáo vẫn gián đoạn — đang chờ hết thời gian giãn cách khởi động lại");
    return;
  }
  // The probe only chooses the log text; both outcomes go on to the kick.
  if (auto v = h_.version(); !v) {
    common::Logf("[mihomo/watchdog] report frozen {} and /version failing ({}) — restarting mihomo",
                 secsText(stall), v.error().Text());
  } else {
    common::Logf("[mihomo/watchdog] report frozen {} but /version OK — restarting mihomo to reset "
                 "telemetry",
                 secsText(stall));
  }
  // Only a successful kick uses up the quota. Either way the feeds are marked fresh, so the next
  // attempt needs another full kFrozenMs of silence.
  if (h_.kick()) {
    restarts_.push_back(now);
    h_.zero_traffic();
    h_.mark_fresh(now);
    recordReportReset(now);
    setReportReason("đã tự khởi động lại mihomo để làm mới báo cáo");
  } else {
    h_.mark_fresh(now);
    setReportReason("mihomo không chạy — đang chờ khôi phục");
  }
}

}  // namespace mihomo
