// The route bandwidth collector over the fakes, driven with its own times:
// minute buckets, retries of refused batches, the backlog cap, pruning and
// the final flush; and the loop itself on a fake clock.
#include "stats/collector.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "core/fake_clock.h"
#include "fakes/fake_mihomo.h"
#include "fakes/fake_store.h"
#include "support/test_support.h"

namespace {

// The message of a log line, without its time stamp, prefix and line end.
std::string Message(std::string_view line) {
  std::string s(line);
  // Cuts at the first "] ", so a later one inside the message survives; a line without it is kept
  // whole.
  if (auto p = s.find("] "); p != std::string::npos) s.erase(0, p + 2);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

using namespace std::chrono_literals;

// 2030-01-02 12:00:00 UTC in Unix milliseconds.
constexpr int64_t kNoon = 1893585600000;
constexpr int64_t kSec = 1000;

// Each test builds its own collector over these fakes and moves time by the values it passes to
// tick, or by a fake clock when the loop itself runs.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetLogSink([this](std::string_view l) {
      // The last test runs the collector on a second thread, so the captured lines are guarded
      // here and in Logged.
      std::lock_guard lk(mu);
      lines.push_back(Message(l));
    });
    cfg.BandwidthRetentionDays = 7;
  }
  // The sink captures this fixture, so it must be removed before the fixture goes, or a later log
  // line would write into destroyed members.
  void TearDown() override { common::SetLogSink(nullptr); }

  // Grows every route's totals by the given bytes.
  void Grow(std::string_view route, int64_t up, int64_t down) {
    // The totals are running sums, as the collector expects: it stores the growth between two
    // ticks, so tests add to them and never set a per-tick amount.
    totals.Of(route).Up += up;
    totals.Of(route).Down += down;
    mh.SetTotals(totals);
  }
  // Grows five routes (the counts below are written for five).
  void GrowAll(int64_t n) {
    for (auto r : {"upstream", "resource", "direct", "reject", "unattributed"}) Grow(r, n, n);
  }
  std::vector<model::RouteBandwidthPoint> Stored() { return *store.QueryRouteSeries(0); }
  std::vector<std::string> Logged() {
    std::lock_guard lk(mu);
    return lines;
  }

  config::Config cfg;
  fakes::FakeStore store;
  fakes::FakeMihomo mh;
  model::RouteTotals totals;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(CollectorTest, BytesLandInTheMinuteOfTheirTick) {
  stats::Collector c(store, mh, cfg);
  Grow("direct", 5000, 5000);  // before the first tick: never stored
  c.tick(kNoon + 5 * kSec);
  Grow("direct", 1000, 0);
  c.tick(kNoon + 15 * kSec);
  EXPECT_TRUE(Stored().empty()) << "the minute is written when the next one starts";
  c.tick(kNoon + 59 * kSec + 999);
  Grow("upstream", 0, 300);  // moved between 12:00:59.999 and 12:01:00: the new minute
  // This tick closes 12:00 and opens 12:01. The 300 bytes are first seen now, so they belong to
  // 12:01, and the row written for 12:00 holds just the 1000 from the tick at 12:00:15.
  c.tick(kNoon + 60 * kSec);
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TS, kNoon);
  EXPECT_EQ(rows[0].Route, "direct");
  EXPECT_EQ(rows[0].Up, 1000);
  EXPECT_EQ(rows[0].Down, 0);

  c.tick(kNoon + 120 * kSec);
  rows = Stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].TS, kNoon + 60 * kSec);
  EXPECT_EQ(rows[1].Route, "upstream");
  EXPECT_EQ(rows[1].Down, 300);

  // Bytes nobody could route are kept as their own class.
  Grow("unattributed", 7, 70);
  // Puts the 7 and 70 bytes into 12:02; the tick at 12:03:00 then writes that minute.
  c.tick(kNoon + 130 * kSec);
  c.tick(kNoon + 180 * kSec);
  rows = Stored();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].TS, kNoon + 120 * kSec);
  EXPECT_EQ(rows[2].Route, "unattributed");
  EXPECT_EQ(rows[2].Down, 70);
}

TEST_F(CollectorTest, QuietMinutesAndShrinkingTotalsWriteNothing) {
  stats::Collector c(store, mh, cfg);
  c.tick(kNoon);
  c.tick(kNoon + 60 * kSec);
  c.tick(kNoon + 120 * kSec);
  // A minute without growth makes no insert call at all, not even an empty one.
  EXPECT_EQ(store.Calls("InsertRouteBandwidth"), 0);
  Grow("reject", 100, 100);
  c.tick(kNoon + 130 * kSec);
  totals.Of("reject").Up -= 50;  // a shrinking total counts as zero for that tick
  mh.SetTotals(totals);
  c.tick(kNoon + 140 * kSec);
  c.tick(kNoon + 180 * kSec);
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Route, "reject");
  // 100 from the first tick plus 0 for the fall to 50; a signed difference would have left 50.
  EXPECT_EQ(rows[0].Up, 100);
  EXPECT_EQ(rows[0].Down, 100);
}

TEST_F(CollectorTest, RefusedBatchesAreRetriedWholeAtTheNextFlush) {
  stats::Collector c(store, mh, cfg);
  c.tick(kNoon);
  // Without a count the fault stays until ClearFaults, so each flush in between is refused.
  store.FailOn("InsertRouteBandwidth", core::Error("database is locked"));
  // Each turn's growth lands in the minute its own tick opens. The first turn therefore has
  // nothing to write, and the second and third each add 5 refused rows, one per route, making 10.
  for (int m = 1; m <= 3; m++) {
    GrowAll(10);
    c.tick(kNoon + m * 60 * kSec);
  }
  EXPECT_EQ(c.PendingSize(), 10u);  // minutes 0 and 1 (minute 2 is still open)
  GrowAll(10);
  c.tick(kNoon + 4 * 60 * kSec);
  EXPECT_EQ(c.PendingSize(), 15u);
  EXPECT_TRUE(Stored().empty());
  store.ClearFaults();
  GrowAll(10);
  c.tick(kNoon + 5 * 60 * kSec);
  // The growth just before this tick sits in the minute still open, so the count is 20 and not 25.
  EXPECT_EQ(Stored().size(), 20u) << "three failed flushes of 5 plus the fourth's 5";
  EXPECT_EQ(c.PendingSize(), 0u);
  auto got = Logged();
  // The 15 is the whole backlog after the failed flush, not just the 5 rows that flush added.
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "stats: InsertRouteBandwidth: database is locked — retrying 15 sample(s) "
                      "next flush"),
            got.end());
}

TEST_F(CollectorTest, BacklogKeepsTheNewest20000Samples) {
  stats::Collector c(store, mh, cfg);
  c.tick(kNoon);
  store.FailOn("InsertRouteBandwidth", core::Error("disk I/O error"));
  // Minutes 1 to 4,001 of 5 routes: 20,005 samples, minute 1 must go.
  int64_t t = kNoon;
  for (int m = 1; m <= 4001; m++) {
    GrowAll(1);
    t = kNoon + m * 60 * kSec;
    c.tick(t);
  }
  // After the loop the last minute is still open and the backlog is exactly full: 4,000 closed
  // minutes of 5 rows. This flush adds the last 5, and the cap drops the 5 oldest.
  c.flushFinal();
  EXPECT_EQ(c.PendingSize(), stats::kMaxPending);
  auto got = Logged();
  EXPECT_EQ(got.back(), "stats: InsertRouteBandwidth: disk I/O error — backlog capped at 20000 sample(s)");
  store.ClearFaults();
  // No bytes have moved since, so this writes the backlog alone.
  c.flushFinal();
  auto rows = Stored();
  ASSERT_EQ(rows.size(), stats::kMaxPending);
  EXPECT_EQ(rows.front().TS, kNoon + 2 * 60 * kSec) << "the oldest minute was dropped";
}

TEST_F(CollectorTest, PruneCutsAtTheRetentionAndRunsBothPrunes) {
  stats::Collector c(store, mh, cfg);
  // Seven days after noon with a retention of 7 days puts the cutoff exactly at kNoon: the row at
  // the cutoff stays and the one a minute older goes.
  const int64_t now = kNoon + 7 * 24 * 3600 * kSec;
  ASSERT_TRUE(store.InsertRouteBandwidth(
      {{kNoon - 60 * kSec, "direct", 1, 1}, {kNoon, "direct", 2, 2}, {now, "direct", 3, 3}}));
  // The 1 makes the fault fire once, so the first prune fails and removes nothing while the second
  // goes through.
  store.FailOn("PruneRouteBandwidth", core::Error("busy"), 1);
  c.prune(now);
  EXPECT_EQ(store.Calls("PruneBandwidth"), 1) << "runs whatever the first prune did";
  EXPECT_EQ(Stored().size(), 3u);
  c.prune(now);
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 2u) << "older than 168 hours is gone";
  EXPECT_EQ(rows[0].TS, kNoon);
  auto got = Logged();
  EXPECT_NE(std::find(got.begin(), got.end(), "stats: PruneRouteBandwidth: busy"), got.end());
}

TEST_F(CollectorTest, RunTicksPrunesAndFlushesThePartialMinuteAtStop) {
  core::FakeClock clock{core::Clock::WallTime(std::chrono::milliseconds(kNoon))};
  stats::Collector c(store, mh, cfg, {}, clock);
  std::jthread runner([&](std::stop_token st) { c.Run(st); });
  // AwaitSleepers returns once the loop is asleep again, so its work for the last step is done. It
  // must come before each Advance and each check, or they would race with the runner thread.
  ASSERT_TRUE(clock.AwaitSleepers());
  clock.Advance(10s);  // the first tick only takes the totals in
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_EQ(store.Calls("PruneBandwidth"), 0) << "no prune at start";
  // With the 10 seconds already passed this reaches exactly one hour, 13:00:00.
  clock.Advance(1h - 10s);
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_EQ(store.Calls("PruneBandwidth"), 1) << "the first prune comes an hour in";
  // Grown after the 13:00:00 tick, so the tick at 13:00:10 takes it into the 13:00 minute, whose
  // start is the time stamp checked below.
  Grow("resource", 70, 700);
  clock.Advance(10s);
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_TRUE(Stored().empty()) << "the minute is still open";
  runner.request_stop();
  // Run does its final flush before it returns, so the rows may be read only after the join.
  runner.join();
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u) << "shutdown writes the current minute";
  EXPECT_EQ(rows[0].TS, kNoon + 3600 * kSec);
  EXPECT_EQ(rows[0].Route, "resource");
  EXPECT_EQ(rows[0].Up, 70);
  EXPECT_EQ(rows[0].Down, 700);
}

}  // namespace
