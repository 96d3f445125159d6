// A port's plan: the limits an operator sells a port with (traffic quota over
// a period, expiry, concurrent connections, distinct client addresses) and
// the pure arithmetic of its periods. No state and no I/O; the keeper of the
// used figures and the edge's admission build on these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "core/error.h"

namespace model {

using PlanPeriod = std::string;
inline constexpr std::string_view kPeriodNone = "none";
inline constexpr std::string_view kPeriodDaily = "daily";
inline constexpr std::string_view kPeriodWeekly = "weekly";
inline constexpr std::string_view kPeriodMonthly = "monthly";

// What a quota counts: every byte, or only the paid upstream's.
inline constexpr std::string_view kQuotaCountsUpstream = "upstream";
inline constexpr std::string_view kQuotaCountsAll = "all";

// What a port does once its quota is used up.
inline constexpr std::string_view kAtLimitRefuse = "refuse";
inline constexpr std::string_view kAtLimitBypassOnly = "bypass-only";

// How the core is told to hold back a port whose plan is at its limit:
// "paid" sends the port's upstream route to REJECT (its direct and resource
// routes serve on), "closed" leaves the port's native listener out.
inline constexpr std::string_view kHoldPaid = "paid";
inline constexpr std::string_view kHoldClosed = "closed";

inline constexpr int64_t kDefaultClientWindowSec = 300;
inline constexpr int64_t kMaxClientWindowSec = 7 * 86400;

struct PortPlan {
  int64_t QuotaBytes = 0;       // 0: no quota
  std::string QuotaCounts;      // kQuotaCounts*; empty reads as "upstream"
  PlanPeriod Period;            // kPeriod*; empty reads as "none" (lifetime)
  int64_t ResetDay = 0;         // monthly: day of the month 1-31; 0 reads as 1
  std::string ExpiresAt;        // RFC 3339; empty: never
  int64_t MaxConnections = 0;   // concurrent client connections; 0: no cap
  int64_t MaxClients = 0;       // distinct client addresses within the window; 0: no cap
  int64_t ClientWindowSec = 0;  // 0 reads as kDefaultClientWindowSec
  std::string AtLimit;          // kAtLimit*; empty reads as "refuse"
  std::vector<int64_t> WarnPercents;  // empty reads as {80, 100}

  static constexpr auto kFields = std::make_tuple(
      common::FOmit("quotaBytes", &PortPlan::QuotaBytes),
      common::FOmit("quotaCounts", &PortPlan::QuotaCounts),
      common::FOmit("period", &PortPlan::Period), common::FOmit("resetDay", &PortPlan::ResetDay),
      common::FOmit("expiresAt", &PortPlan::ExpiresAt),
      common::FOmit("maxConnections", &PortPlan::MaxConnections),
      common::FOmit("maxClients", &PortPlan::MaxClients),
      common::FOmit("clientWindowSec", &PortPlan::ClientWindowSec),
      common::FOmit("atLimit", &PortPlan::AtLimit),
      common::FOmit("warnPercents", &PortPlan::WarnPercents));

  core::Result<void> Validate() const;
  // The same plan with every default spelled out and the expiry in UTC
  // ("Z"); call after Validate.
  PortPlan Normalized() const;
  // No limit set at all: the port behaves as one without a plan.
  bool Empty() const;
  // Unix milliseconds of the expiry; nullopt when none (or unreadable).
  std::optional<int64_t> ExpiresAtMs() const;
  bool CountsAll() const { return QuotaCounts == kQuotaCountsAll; }
  bool BypassOnly() const { return AtLimit == kAtLimitBypassOnly; }
  int64_t ClientWindow() const {
    return ClientWindowSec > 0 ? ClientWindowSec : kDefaultClientWindowSec;
  }
  // "monthly:15", "daily", ...: which period the used figure belongs to.
  std::string PeriodKey() const;
};

// The current quota period: [StartMs, EndMs) in Unix milliseconds; EndMs 0
// means the period never ends (a lifetime quota).
struct PeriodWindow {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  bool operator==(const PeriodWindow&) const = default;
};

// The period of `plan` that holds `now_ms`, in the server's local time zone
// (the process's TZ): daily from local midnight, weekly from Monday's,
// monthly from the reset day's midnight, where a reset day past the month's
// end means its last day. A lifetime plan's window starts at 0 and never ends.
PeriodWindow PlanPeriodAt(const PortPlan& plan, int64_t now_ms);

// A port's used figure as kept across restarts.
struct PlanUsage {
  int64_t UsedBytes = 0;
  int64_t PeriodStartMs = 0;
  int64_t PeriodEndMs = 0;   // 0: the period never ends
  std::string PeriodKey;     // the plan's PeriodKey the window was computed for
  int64_t WarnedPercent = 0; // the highest warning sent in this period
  int64_t ResetAtMs = 0;     // the last reset, by time or by an operator
};

// A port's plan as the panel shows it: the used figure against the quota,
// the period, the expiry, the warning reached, and how the plan is enforced
// ("edge": the edge refuses and cuts; "observe": figures and warnings only)
// with the delay after which a crossing takes effect.
struct PlanState {
  int64_t UsedBytes = 0;
  int64_t QuotaBytes = 0;
  int64_t Percent = 0;  // of the quota, whole percent; 0 without a quota
  int64_t PeriodStartMs = 0;
  int64_t PeriodEndMs = 0;  // 0: the period never ends
  int64_t ExpiresAtMs = 0;  // 0: never
  bool Expired = false;
  bool OverQuota = false;
  // "", "near" (a warning below 100% reached) or "over" (quota spent or expired)
  std::string Warning;
  int64_t WarnedPercent = 0;
  int64_t ResetAtMs = 0;
  std::string Enforcement;
  int64_t EnforcementLagMs = 0;
  // The limits the plan sets that this inbound mode does not enforce
  // (PortPlan JSON keys, such as "maxConnections"); empty when all are.
  std::vector<std::string> NotEnforced;

  static constexpr auto kFields = std::make_tuple(
      common::F("usedBytes", &PlanState::UsedBytes),
      common::F("quotaBytes", &PlanState::QuotaBytes), common::F("percent", &PlanState::Percent),
      common::F("periodStartMs", &PlanState::PeriodStartMs),
      common::F("periodEndMs", &PlanState::PeriodEndMs),
      common::F("expiresAtMs", &PlanState::ExpiresAtMs),
      common::F("expired", &PlanState::Expired), common::F("overQuota", &PlanState::OverQuota),
      common::F("warning", &PlanState::Warning),
      common::F("warnedPercent", &PlanState::WarnedPercent),
      common::F("resetAtMs", &PlanState::ResetAtMs),
      common::F("enforcement", &PlanState::Enforcement),
      common::F("enforcementLagMs", &PlanState::EnforcementLagMs),
      common::F("notEnforced", &PlanState::NotEnforced));
};

// Brings a stored figure up to `now_ms`: a period that has ended starts
// afresh (used 0, no warnings sent); a changed period kind recomputes the
// window and keeps the figure. A clock that went back keeps the stored
// period, and a clock that jumped forward starts one period at `now_ms`,
// never a burst of them. Sets *reset when the figure went to 0.
PlanUsage RollPlanUsage(const PortPlan& plan, PlanUsage u, int64_t now_ms, bool* reset = nullptr);

// The warning thresholds (percent of the quota) that `used` crossed and
// that are above `warned`, lowest first.
std::vector<int64_t> PlanWarningsDue(const PortPlan& plan, int64_t used, int64_t warned);

}  // namespace model
