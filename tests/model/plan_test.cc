#include "model/plan.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/json_read.h"
#include "common/text.h"
#include "model/model.h"

namespace {

int64_t ms(const char* rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? common::UnixMilli(*t) : 0;
}

std::string text(int64_t ms) {
  return common::FormatRFC3339(common::SysTime(std::chrono::milliseconds(ms)));
}

// Sets the process's time zone for the duration of a case (POSIX TZ
// strings, so no zone database is needed) and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

constexpr const char* kUTC = "UTC0";
constexpr const char* kHanoi = "ICT-7";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

model::PortPlan periodic(const char* period, int64_t reset_day = 0) {
  model::PortPlan p;
  p.QuotaBytes = 1000;
  p.Period = period;
  p.ResetDay = reset_day;
  return p;
}

TEST(PlanPeriod, WindowThatHoldsNow) {
  struct Case {
    const char* tz;
    const char* period;
    int64_t reset_day;
    const char* now;
    const char* start;  // empty: no window
    const char* end;
  } cases[] = {
      // Monthly, reset day at or past the month's end.
      {kUTC, "monthly", 1, "2024-02-29T10:00:00Z", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"},
      {kUTC, "monthly", 0, "2024-02-29T10:00:00Z", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"},
      {kUTC, "monthly", 31, "2024-02-15T00:00:00Z", "2024-01-31T00:00:00Z", "2024-02-29T00:00:00Z"},
      {kUTC, "monthly", 31, "2023-02-15T00:00:00Z", "2023-01-31T00:00:00Z", "2023-02-28T00:00:00Z"},
      {kUTC, "monthly", 31, "2023-02-28T05:00:00Z", "2023-02-28T00:00:00Z", "2023-03-31T00:00:00Z"},
      {kUTC, "monthly", 31, "2023-02-27T23:59:59Z", "2023-01-31T00:00:00Z", "2023-02-28T00:00:00Z"},
      {kUTC, "monthly", 30, "2024-03-30T00:00:00Z", "2024-03-30T00:00:00Z", "2024-04-30T00:00:00Z"},
      {kUTC, "monthly", 29, "2100-02-28T12:00:00Z", "2100-02-28T00:00:00Z", "2100-03-29T00:00:00Z"},
      {kUTC, "monthly", 29, "2000-02-29T12:00:00Z", "2000-02-29T00:00:00Z", "2000-03-29T00:00:00Z"},
      // Year boundaries.
      {kUTC, "monthly", 15, "2024-12-20T00:00:00Z", "2024-12-15T00:00:00Z", "2025-01-15T00:00:00Z"},
      {kUTC, "monthly", 15, "2025-01-10T00:00:00Z", "2024-12-15T00:00:00Z", "2025-01-15T00:00:00Z"},
      // Local midnights: UTC+7, and a zone whose offset changes inside the month.
      {kHanoi, "monthly", 1, "2024-03-31T18:00:00Z", "2024-03-31T17:00:00Z", "2024-04-30T17:00:00Z"},
      {kHanoi, "monthly", 1, "2024-03-31T16:59:59Z", "2024-02-29T17:00:00Z", "2024-03-31T17:00:00Z"},
      {kBerlin, "monthly", 1, "2024-03-10T00:00:00Z", "2024-02-29T23:00:00Z", "2024-03-31T22:00:00Z"},
      {kBerlin, "monthly", 1, "2024-04-10T00:00:00Z", "2024-03-31T22:00:00Z", "2024-04-30T22:00:00Z"},
      // Daily, including a 23-hour day.
      {kUTC, "daily", 0, "2024-02-29T23:59:59Z", "2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z"},
      {kBerlin, "daily", 0, "2024-03-31T12:00:00Z", "2024-03-30T23:00:00Z", "2024-03-31T22:00:00Z"},
      {kHanoi, "daily", 0, "2024-01-01T16:30:00Z", "2023-12-31T17:00:00Z", "2024-01-01T17:00:00Z"},
      // Weekly from Monday.
      {kUTC, "weekly", 0, "2024-03-03T12:00:00Z", "2024-02-26T00:00:00Z", "2024-03-04T00:00:00Z"},
      {kUTC, "weekly", 0, "2024-03-04T00:00:00Z", "2024-03-04T00:00:00Z", "2024-03-11T00:00:00Z"},
      {kUTC, "weekly", 0, "2024-12-31T08:00:00Z", "2024-12-30T00:00:00Z", "2025-01-06T00:00:00Z"},
      // Lifetime.
      {kUTC, "none", 0, "2024-03-04T00:00:00Z", "", ""},
      {kUTC, "", 0, "2024-03-04T00:00:00Z", "", ""},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.tz);
    const auto w = model::PlanPeriodAt(periodic(c.period, c.reset_day), ms(c.now));
    const std::string label = std::string(c.tz) + " " + c.period + "/" +
                              std::to_string(c.reset_day) + " at " + c.now;
    if (*c.start == '\0') {
      EXPECT_EQ(w, (model::PeriodWindow{0, 0})) << label;
      continue;
    }
    EXPECT_EQ(text(w.StartMs), c.start) << label;
    EXPECT_EQ(text(w.EndMs), c.end) << label;
    EXPECT_LE(w.StartMs, ms(c.now)) << label;
    EXPECT_GT(w.EndMs, ms(c.now)) << label;
  }
}

TEST(PlanPeriod, RollKeepsResetsAndSurvivesClockJumps) {
  ZoneScope zone(kUTC);
  const model::PortPlan monthly = periodic("monthly", 1);
  model::PlanUsage inMarch;
  inMarch.UsedBytes = 700;
  inMarch.WarnedPercent = 80;
  inMarch.PeriodKey = "monthly:1";
  inMarch.PeriodStartMs = ms("2024-03-01T00:00:00Z");
  inMarch.PeriodEndMs = ms("2024-04-01T00:00:00Z");

  struct Case {
    const char* name;
    model::PortPlan plan;
    model::PlanUsage before;
    const char* now;
    bool want_reset;
    int64_t want_used;
    const char* want_start;
  } cases[] = {
      {"first sight keeps the figure", monthly, {.UsedBytes = 5}, "2024-03-15T00:00:00Z", false, 5,
       "2024-03-01T00:00:00Z"},
      {"inside the period", monthly, inMarch, "2024-03-31T23:59:59Z", false, 700,
       "2024-03-01T00:00:00Z"},
      {"at the period's end", monthly, inMarch, "2024-04-01T00:00:00Z", true, 0,
       "2024-04-01T00:00:00Z"},
      {"clock went back before the period", monthly, inMarch, "2024-01-10T00:00:00Z", false, 700,
       "2024-03-01T00:00:00Z"},
      {"clock jumped months ahead: one reset", monthly, inMarch, "2024-07-20T00:00:00Z", true, 0,
       "2024-07-01T00:00:00Z"},
      {"period kind changed keeps the figure", periodic("daily"), inMarch, "2024-03-20T10:00:00Z",
       false, 700, "2024-03-20T00:00:00Z"},
      {"lifetime never resets", periodic("none"), {.UsedBytes = 9, .PeriodKey = "none"},
       "2030-01-01T00:00:00Z", false, 9, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    bool reset = false;
    const auto after = model::RollPlanUsage(c.plan, c.before, ms(c.now), &reset);
    EXPECT_EQ(reset, c.want_reset) << c.name;
    EXPECT_EQ(after.UsedBytes, c.want_used) << c.name;
    EXPECT_EQ(text(after.PeriodStartMs), c.want_start) << c.name;
    EXPECT_EQ(after.PeriodKey, c.plan.PeriodKey()) << c.name;
    if (reset) {
      EXPECT_EQ(after.WarnedPercent, 0) << c.name;
      EXPECT_EQ(after.ResetAtMs, ms(c.now)) << c.name;
    }
  }
}

TEST(PlanPeriod, ZoneChangeMidPeriodWaitsForTheStoredEnd) {
  // The window was computed in UTC+7; the server moves to UTC. The figure
  // must neither reset early (its start now reads as another instant) nor
  // late: it ends when the stored end says, and the next window is the new
  // zone's.
  model::PlanUsage u;
  {
    ZoneScope zone(kHanoi);
    u = model::RollPlanUsage(periodic("daily"), {.UsedBytes = 42}, ms("2024-05-10T10:00:00Z"));
  }
  ZoneScope zone(kUTC);
  bool reset = true;
  u = model::RollPlanUsage(periodic("daily"), u, ms("2024-05-10T16:59:59Z"), &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(u.UsedBytes, 42);
  u = model::RollPlanUsage(periodic("daily"), u, ms("2024-05-10T17:00:00Z"), &reset);
  EXPECT_TRUE(reset);
  EXPECT_EQ(text(u.PeriodStartMs), "2024-05-10T00:00:00Z");
  EXPECT_EQ(text(u.PeriodEndMs), "2024-05-11T00:00:00Z");
}

TEST(PlanWarnings, EachThresholdOnce) {
  model::PortPlan p = periodic("none");
  p.QuotaBytes = 1000;
  model::PortPlan custom = p;
  custom.WarnPercents = {100, 50};
  struct Case {
    const model::PortPlan* plan;
    int64_t used, warned;
    std::vector<int64_t> want;
  } cases[] = {
      {&p, 799, 0, {}},         {&p, 800, 0, {80}},     {&p, 1000, 0, {80, 100}},
      {&p, 1000, 80, {100}},    {&p, 5000, 100, {}},    {&custom, 600, 0, {50}},
      {&custom, 999, 50, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::PlanWarningsDue(*c.plan, c.used, c.warned), c.want)
        << c.used << " after " << c.warned;
  }
  model::PortPlan no_quota;
  no_quota.MaxConnections = 3;
  EXPECT_TRUE(model::PlanWarningsDue(no_quota, 1 << 30, 0).empty());
}

TEST(PlanRecord, ValidationAndDefaults) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"quotaBytes":5000000,"quotaCounts":"all","period":"monthly","resetDay":31})", true},
      {R"({"expiresAt":"2030-01-01T00:00:00+07:00","maxConnections":2,"maxClients":1})", true},
      {R"({"atLimit":"bypass-only","warnPercents":[50,90,100]})", true},
      {R"({"quotaBytes":-1})", false},
      {R"({"quotaCounts":"paid"})", false},
      {R"({"period":"yearly"})", false},
      {R"({"resetDay":32})", false},
      {R"({"expiresAt":"next tuesday"})", false},
      {R"({"expiresAt":"2199-12-31T23:59:59Z"})", true},
      {R"({"expiresAt":"2999-01-01T00:00:00Z"})", false},
      {R"({"maxConnections":-2})", false},
      {R"({"maxClients":-1})", false},
      {R"({"clientWindowSec":99999999})", false},
      {R"({"atLimit":"drop"})", false},
      {R"({"warnPercents":[0]})", false},
      {R"({"warnPercents":[101]})", false},
      {R"({"warnPercents":[10,20,30,40,50,60]})", false},
  };
  for (const auto& c : cases) {
    model::PortPlan p;
    ASSERT_TRUE(common::DecodeJSON(c.json, p)) << c.json;
    EXPECT_EQ(p.Validate().has_value(), c.ok) << c.json;
  }

  model::PortPlan p;
  ASSERT_TRUE(common::DecodeJSON(
      R"({"quotaBytes":10,"period":"monthly","expiresAt":"2030-01-01T07:00:00+07:00","warnPercents":[100,80,100]})",
      p));
  const auto n = p.Normalized();
  EXPECT_EQ(n.QuotaCounts, "upstream");
  EXPECT_EQ(n.ResetDay, 1);
  EXPECT_EQ(n.AtLimit, "refuse");
  EXPECT_EQ(n.ClientWindowSec, model::kDefaultClientWindowSec);
  EXPECT_EQ(n.ExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(n.WarnPercents, (std::vector<int64_t>{80, 100}));
  EXPECT_FALSE(n.Empty());
  EXPECT_TRUE(model::PortPlan{}.Normalized().Empty());
}

TEST(PlanRecord, PortCarriesItsPlanOnTheWire) {
  model::Port port;
  port.PortNumber = 9000;
  EXPECT_EQ(common::ToJSON(port).find("\"plan\""), std::string::npos);
  ASSERT_TRUE(common::DecodeJSON(R"({"plan":{"quotaBytes":5242880,"maxConnections":2}})", port));
  ASSERT_TRUE(port.Plan);
  EXPECT_EQ(port.Plan->QuotaBytes, 5242880);
  EXPECT_NE(common::ToJSON(port).find(R"("plan":{"quotaBytes":5242880,"maxConnections":2})"),
            std::string::npos);
}

}  // namespace
