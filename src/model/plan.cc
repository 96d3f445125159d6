#include "model/plan.h"

#include <algorithm>
#include <ctime>

#include "common/text.h"

namespace model {

namespace {

constexpr size_t kMaxWarnings = 5;
constexpr const char* kLastExpiryYear = "2200";

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

int daysIn(int year, int month0) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month0 == 1) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month0];
}

// Midnight of a local calendar day (tm_year/tm_mon/tm_mday as in struct tm;
// out-of-range days roll over as mktime does).
int64_t localMidnightMs(int year_since_1900, int month0, int mday) {
  struct tm t {};
  t.tm_year = year_since_1900;
  t.tm_mon = month0;
  t.tm_mday = mday;
  t.tm_isdst = -1;  // whatever the zone says for that day
  return static_cast<int64_t>(mktime(&t)) * 1000;
}

// The reset day as it falls in a month: a day past the month's end is its last day.
int resetDayIn(int64_t reset_day, int year_since_1900, int month0) {
  const int last = daysIn(year_since_1900 + 1900, month0);
  return static_cast<int>(std::min<int64_t>(reset_day, last));
}

}  // namespace

core::Result<void> PortPlan::Validate() const {
  if (QuotaBytes < 0) return core::Failf("hạn mức dữ liệu không được âm");
  if (!QuotaCounts.empty() && !oneOf(QuotaCounts, {kQuotaCountsUpstream, kQuotaCountsAll})) {
    return core::Failf("cách tính hạn mức không hợp lệ: {}", common::Quote(QuotaCounts));
  }
  if (!Period.empty() &&
      !oneOf(Period, {kPeriodNone, kPeriodDaily, kPeriodWeekly, kPeriodMonthly})) {
    return core::Failf("chu kỳ không hợp lệ: {}", common::Quote(Period));
  }
  if (ResetDay < 0 || ResetDay > 31) return core::Failf("ngày đặt lại phải trong khoảng 1–31");
  if (!ExpiresAt.empty() && !common::ParseRFC3339(ExpiresAt)) {
    return core::Failf("thời điểm hết hạn không hợp lệ: {}", common::Quote(ExpiresAt));
  }
  // Times are kept in nanoseconds, which end in 2262: a later expiry would
  // read as long past and close the port at once.
  if (!ExpiresAt.empty() && ExpiresAt.substr(0, 4) > std::string_view(kLastExpiryYear)) {
    return core::Failf("thời điểm hết hạn không được sau năm {}", kLastExpiryYear);
  }
  if (MaxConnections < 0) return core::Failf("số kết nối tối đa không được âm");
  if (MaxClients < 0) return core::Failf("số địa chỉ khách tối đa không được âm");
  if (ClientWindowSec < 0 || ClientWindowSec > kMaxClientWindowSec) {
    return core::Failf("cửa sổ đếm địa chỉ khách phải trong khoảng 1–{} giây",
                       kMaxClientWindowSec);
  }
  if (!AtLimit.empty() && !oneOf(AtLimit, {kAtLimitRefuse, kAtLimitBypassOnly})) {
    return core::Failf("hành động khi hết hạn mức không hợp lệ: {}", common::Quote(AtLimit));
  }
  if (WarnPercents.size() > kMaxWarnings) {
    return core::Failf("tối đa {} ngưỡng cảnh báo", kMaxWarnings);
  }
  for (int64_t w : WarnPercents) {
    if (w < 1 || w > 100) return core::Failf("ngưỡng cảnh báo phải trong khoảng 1–100%");
  }
  return {};
}

PortPlan PortPlan::Normalized() const {
  PortPlan p = *this;
  if (p.QuotaCounts.empty()) p.QuotaCounts = kQuotaCountsUpstream;
  if (p.Period.empty()) p.Period = kPeriodNone;
  if (p.Period == kPeriodMonthly) {
    if (p.ResetDay == 0) p.ResetDay = 1;
  } else {
    p.ResetDay = 0;  // meaningless outside a monthly period
  }
  if (p.ClientWindowSec == 0) p.ClientWindowSec = kDefaultClientWindowSec;
  if (p.AtLimit.empty()) p.AtLimit = kAtLimitRefuse;
  if (p.WarnPercents.empty()) p.WarnPercents = {80, 100};
  std::sort(p.WarnPercents.begin(), p.WarnPercents.end());
  p.WarnPercents.erase(std::unique(p.WarnPercents.begin(), p.WarnPercents.end()),
                       p.WarnPercents.end());
  if (auto t = common::ParseRFC3339(p.ExpiresAt)) p.ExpiresAt = common::FormatRFC3339(*t);
  return p;
}

bool PortPlan::Empty() const {
  return QuotaBytes == 0 && ExpiresAt.empty() && MaxConnections == 0 && MaxClients == 0;
}

std::optional<int64_t> PortPlan::ExpiresAtMs() const {
  if (ExpiresAt.empty()) return std::nullopt;
  auto t = common::ParseRFC3339(ExpiresAt);
  if (!t) return std::nullopt;
  return common::UnixMilli(*t);
}

std::string PortPlan::PeriodKey() const {
  if (Period == kPeriodMonthly) {
    return "monthly:" + std::to_string(ResetDay == 0 ? 1 : ResetDay);
  }
  if (Period.empty()) return std::string(kPeriodNone);
  return Period;
}

PeriodWindow PlanPeriodAt(const PortPlan& plan, int64_t now_ms) {
  if (plan.Period != kPeriodDaily && plan.Period != kPeriodWeekly &&
      plan.Period != kPeriodMonthly) {
    return {0, 0};
  }
  // Floor division: times before 1970 are not expected, but a negative
  // clock must not round towards the next second.
  const time_t secs = static_cast<time_t>(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
  struct tm lt {};
  localtime_r(&secs, &lt);
  if (plan.Period == kPeriodDaily) {
    return {localMidnightMs(lt.tm_year, lt.tm_mon, lt.tm_mday),
            localMidnightMs(lt.tm_year, lt.tm_mon, lt.tm_mday + 1)};
  }
  if (plan.Period == kPeriodWeekly) {
    const int back = (lt.tm_wday + 6) % 7;  // days since Monday
    return {localMidnightMs(lt.tm_year, lt.tm_mon, lt.tm_mday - back),
            localMidnightMs(lt.tm_year, lt.tm_mon, lt.tm_mday - back + 7)};
  }
  const int64_t day = plan.ResetDay == 0 ? 1 : plan.ResetDay;
  int y = lt.tm_year, m = lt.tm_mon;
  int64_t start = localMidnightMs(y, m, resetDayIn(day, y, m));
  if (start > now_ms) {
    // Before this month's reset day: the period began last month.
    if (--m < 0) m = 11, --y;
    start = localMidnightMs(y, m, resetDayIn(day, y, m));
  }
  int ny = y, nm = m + 1;
  if (nm > 11) nm = 0, ++ny;
  return {start, localMidnightMs(ny, nm, resetDayIn(day, ny, nm))};
}

PlanUsage RollPlanUsage(const PortPlan& plan, PlanUsage u, int64_t now_ms, bool* reset) {
  if (reset) *reset = false;
  const std::string key = plan.PeriodKey();
  if (u.PeriodKey != key) {
    // A new plan, or another kind of period: the figure so far stands and
    // the window is the one that holds now.
    const PeriodWindow w = PlanPeriodAt(plan, now_ms);
    u.PeriodStartMs = w.StartMs;
    u.PeriodEndMs = w.EndMs;
    u.PeriodKey = key;
    return u;
  }
  if (u.PeriodEndMs == 0 || now_ms < u.PeriodEndMs) return u;  // still in it (or the clock went back)
  const PeriodWindow w = PlanPeriodAt(plan, now_ms);
  u.PeriodStartMs = w.StartMs;
  u.PeriodEndMs = w.EndMs;
  u.UsedBytes = 0;
  u.WarnedPercent = 0;
  u.ResetAtMs = now_ms;
  if (reset) *reset = true;
  return u;
}

std::vector<int64_t> PlanWarningsDue(const PortPlan& plan, int64_t used, int64_t warned) {
  std::vector<int64_t> due;
  if (plan.QuotaBytes <= 0) return due;
  std::vector<int64_t> levels = plan.WarnPercents;
  if (levels.empty()) levels = {80, 100};
  std::sort(levels.begin(), levels.end());
  for (int64_t pct : levels) {
    if (pct <= warned) continue;
    // used/quota >= pct/100 without overflow for quotas up to exabytes.
    const long double share = static_cast<long double>(used) * 100.0L;
    if (share >= static_cast<long double>(plan.QuotaBytes) * static_cast<long double>(pct)) {
      due.push_back(pct);
    }
  }
  return due;
}

}  // namespace model
