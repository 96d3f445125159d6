// Report watchdog driven by an injected clock and fake hooks.
#include "mihomo/watchdog.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using mihomo::ReportWatchdog;

constexpr int64_t kSec = 1000;
constexpr int64_t kMin = 60 * kSec;

// Hooks over plain fields: a test sets the marks and outcomes, calls Tick with a time of its
// choice, then reads the counters. The lambdas capture `this`, so a Fake must stay where it was
// built; a copy's hooks would still act on the original.
struct Fake {
  bool running = true;
  int64_t traffic_at = 0;
  int64_t conn_at = 0;
  bool version_ok = true;
  bool kick_ok = true;
  int version_calls = 0;
  int kicks = 0;
  int zeroed = 0;
  // Declared last so that the fields its hooks touch are initialised before it and destroyed after
  // it.
  ReportWatchdog wd{mihomo::WatchdogHooks{
      .running = [this] { return running; },
      .traffic_at = [this] { return traffic_at; },
      .conn_at = [this] { return conn_at; },
      .mark_fresh = [this](int64_t t) { traffic_at = conn_at = t; },
      .version =
          [this]() -> core::Result<void> {
        // Counted before the outcome is chosen, so failed probes count too.
        ++version_calls;
        if (!version_ok) return core::Failf("connection refused");
        return {};
      },
      .kick =
          [this] {
            // Counts attempts, including those that report failure through kick_ok.
            ++kicks;
            return kick_ok;
          },
      .zero_traffic = [this] { ++zeroed; },
  }};
};

// The tests compare these texts exactly, so a change of wording in the watchdog must be repeated
// here.
const char* kStalled = "báo cáo tạm gián đoạn — đang tự nối lại";
const char* kRestarted = "đã tự khởi động lại mihomo để làm mới báo cáo";
const char* kSpacing = "báo cáo vẫn gián đoạn — đang chờ hết thời gian giãn cách khởi động lại";
const char* kCooling = "báo cáo vẫn gián đoạn — tạm hoãn khởi động lại (quá số lần/giờ)";

TEST(MihomoWatchdog, StallLevels) {
  mihomo_test::LogCapture logs;
  Fake f;
  int64_t t0 = 1'000'000 * kSec;
  f.traffic_at = f.conn_at = t0;
  f.wd.Tick(t0 + 14 * kSec);
  EXPECT_EQ(f.wd.Get().reason, "");
  // Connections are now 10 s old and traffic 20 s: one silent feed is enough for the stalled
  // reason, but not yet for a restart.
  f.conn_at = t0 + 10 * kSec;
  f.wd.Tick(t0 + 20 * kSec);
  EXPECT_EQ(f.wd.Get().reason, kStalled);
  EXPECT_EQ(logs.Matching("[mihomo/watchdog] report stalled (traffic 20s, conns 10s) — awaiting WS "
                          "reconnect")
                .size(),
            1u);
  EXPECT_EQ(f.kicks, 0);
  // Not running: fresh marks and an empty reason, whatever the ages.
  f.running = false;
  // Without the running check the ages would be 100 s and 90 s, well past the point where the
  // other tests see a restart.
  f.wd.Tick(t0 + 100 * kSec);
  EXPECT_EQ(f.wd.Get().reason, "");
  EXPECT_EQ(f.traffic_at, t0 + 100 * kSec);
  EXPECT_EQ(f.kicks, 0);
}

TEST(MihomoWatchdog, FrozenReportRestartsOnceThenWaits) {
  mihomo_test::LogCapture logs;
  Fake f;
  int64_t t0 = 1'000'000 * kSec;
  f.traffic_at = t0;
  f.conn_at = t0 + 50 * kSec;  // connections fresh, traffic silent for 50 s
  int64_t now = t0 + 50 * kSec;
  f.wd.Tick(now);
  EXPECT_EQ(f.version_calls, 1);
  EXPECT_EQ(f.kicks, 1);
  EXPECT_EQ(f.zeroed, 1);
  auto rep = f.wd.Get();
  EXPECT_EQ(rep.restarts, 1);
  EXPECT_EQ(rep.lastResetMs, now);
  EXPECT_EQ(rep.reason, kRestarted);
  EXPECT_EQ(logs.Matching("[mihomo/watchdog] report frozen 50s but /version OK — restarting "
                          "mihomo to reset telemetry")
                .size(),
            1u);
  // Still frozen for the next five minutes: no second kill.
  for (int64_t t = now + 5 * kSec; t < now + 5 * kMin; t += 5 * kSec) f.wd.Tick(t);
  EXPECT_EQ(f.kicks, 1);
  EXPECT_EQ(f.wd.Get().reason, kSpacing);
  f.version_ok = false;
  // Exactly five minutes after the first kick, so the spacing limit is inclusive.
  f.wd.Tick(now + 5 * kMin);
  EXPECT_EQ(f.kicks, 2);
  EXPECT_EQ(logs.Matching("/version failing (connection refused) — restarting mihomo").size(), 1u);
}

TEST(MihomoWatchdog, AtMostThreeRestartsPerHour) {
  mihomo_test::LogCapture logs;
  Fake f;
  int64_t t0 = 1'000'000 * kSec;
  f.traffic_at = f.conn_at = t0;
  std::vector<int64_t> kicksAt;
  // Frozen all the time: tick every 5 s for 70 minutes, never refreshing.
  for (int64_t t = t0 + 45 * kSec; t <= t0 + 70 * kMin; t += 5 * kSec) {
    int before = f.kicks;
    // The min undoes any refresh by the watchdog: a mark moved up to the last tick is pulled back
    // to 45 s before this one, while an older mark stays.
    f.traffic_at = f.conn_at = std::min(f.traffic_at, t - 45 * kSec);
    f.wd.Tick(t);
    if (f.kicks != before) kicksAt.push_back(t);
  }
  ASSERT_GE(kicksAt.size(), 4u);
  // Equality can hold because five minutes is a whole number of 5 s ticks.
  EXPECT_EQ(kicksAt[1] - kicksAt[0], 5 * kMin);
  EXPECT_EQ(kicksAt[2] - kicksAt[1], 5 * kMin);
  // The fourth waits until the first is an hour old.
  EXPECT_GE(kicksAt[3] - kicksAt[0], 60 * kMin);
  // One tick of slack, as a restart can only happen on a tick.
  EXPECT_LE(kicksAt[3] - kicksAt[0], 60 * kMin + 5 * kSec);
  EXPECT_FALSE(logs.Matching("[mihomo/watchdog] report still stalled but 3 restarts in the last "
                             "hour — cooling off")
                   .empty());
  // The reported count is a running total; it does not drop as restarts leave the one-hour window.
  EXPECT_EQ(f.wd.Get().restarts, static_cast<int64_t>(kicksAt.size()));
}

TEST(MihomoWatchdog, CoolingReasonAndNoChild) {
  Fake f;
  int64_t t = 1'000'000 * kSec;
  for (int i = 0; i < 3; ++i) {
    f.traffic_at = f.conn_at = t - 50 * kSec;
    f.wd.Tick(t);
    // Six minutes clears the five-minute spacing, so all three ticks restart. The fourth, 18
    // minutes after the first, can then be held back only by the hourly cap.
    t += 6 * kMin;
  }
  EXPECT_EQ(f.kicks, 3);
  f.traffic_at = f.conn_at = t - 50 * kSec;
  f.wd.Tick(t);
  EXPECT_EQ(f.kicks, 3);
  EXPECT_EQ(f.wd.Get().reason, kCooling);

  Fake g;
  g.kick_ok = false;
  g.traffic_at = g.conn_at = t - 46 * kSec;
  g.wd.Tick(t);
  EXPECT_EQ(g.wd.Get().reason, "mihomo không chạy — đang chờ khôi phục");
  EXPECT_EQ(g.wd.Get().restarts, 0);
  // A failed kick adds no restart, yet both marks move to the tick's time, so the age starts again
  // from zero.
  EXPECT_EQ(g.traffic_at, t);
}

// Unset (zero or negative) marks and marks ahead of now all give age 0; 1000 against 2000 yields
// 0, not -1000.
TEST(MihomoWatchdog, AgeSince) {
  EXPECT_EQ(mihomo::ageSince(1000, 0), 0);
  EXPECT_EQ(mihomo::ageSince(1000, -5), 0);
  EXPECT_EQ(mihomo::ageSince(1000, 400), 600);
  EXPECT_EQ(mihomo::ageSince(1000, 2000), 0);
}

}  // namespace
