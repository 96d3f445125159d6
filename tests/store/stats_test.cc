// Route statistics (additive, all-or-nothing batches) and the audit log.
#include "fixture.h"

namespace storetest {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// One minute in milliseconds, the unit of the stored timestamps: 10 * M is kept as 600000.
constexpr int64_t M = 60'000;

TEST_F(StoreTest, RouteBandwidthAddsUp) {
  ASSERT_TRUE(st_->InsertRouteBandwidth({{10 * M, "direct", 100, 10}}));
  // A row with the same time and route is added to, not replaced: 100 + 50 gives 150 and 10 + 5
  // gives 15. The upstream entry starts a row of its own.
  ASSERT_TRUE(st_->InsertRouteBandwidth({{10 * M, "direct", 50, 5}, {10 * M, "upstream", 7, 3}}));
  ASSERT_TRUE(st_->InsertRouteBandwidth({}));
  EXPECT_EQ(sql("SELECT * FROM stats_route ORDER BY route"),
            "600000|direct|150|15\n600000|upstream|7|3");
}

TEST_F(StoreTest, FailedBatchStoresNothing) {
  ASSERT_TRUE(st_->InsertRouteBandwidth({{M, "direct", 1, 1}}));
  // The trigger refuses the third of four entries, after one that adds to an existing row and one
  // that creates a row. ABORT by itself undoes only the statement that raised it, so the earlier
  // writes disappear only if the batch runs in a transaction.
  sql("CREATE TRIGGER stats_fail BEFORE INSERT ON stats_route WHEN NEW.route='fail' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto r = st_->InsertRouteBandwidth(
      {{M, "direct", 5, 5}, {2 * M, "upstream", 1, 1}, {3 * M, "fail", 1, 1}, {4 * M, "reject", 1, 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "injected");
  // The row still reads 1|1, so the 5|5 addition was undone as well.
  EXPECT_EQ(sql("SELECT * FROM stats_route"), "60000|direct|1|1");
  // The connection is usable again afterwards (no transaction left open).
  ASSERT_TRUE(st_->InsertRouteBandwidth({{2 * M, "upstream", 1, 1}}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM stats_route"), "2");
}

TEST_F(StoreTest, RouteSeriesAndSummary) {
  ASSERT_TRUE(st_->InsertRouteBandwidth({
      {2 * M, "upstream", 1, 2},
      {2 * M, "direct", 3, 4},
      {1 * M, "reject", 5, 6},
      {2 * M, "bogus", 7, 8},
      {3 * M, "unknown", 9, 10},
      {3 * M, "resource", 11, 12},
  }));
  // The start time is inclusive: entries at 2 * M are returned and the reject entry at 1 * M is
  // left out.
  auto series = st_->QueryRouteSeries(2 * M);
  ASSERT_TRUE(series);
  std::vector<std::string> got;
  for (const auto& p : *series) got.push_back(std::to_string(p.TS / M) + p.Route);
  // Ordered by time and then by route name, whatever the insertion order. Unrecognised names such
  // as "bogus" are kept as they are here, while the summary below folds them into Unknown.
  EXPECT_EQ(got, (std::vector<std::string>{"2bogus", "2direct", "2upstream", "3resource", "3unknown"}));
  EXPECT_EQ((*series)[1].Up, 3);
  EXPECT_EQ((*series)[1].Down, 4);
  EXPECT_TRUE(st_->QueryRouteSeries(100 * M)->empty());

  auto sum = st_->QueryRouteSummary(2 * M);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Upstream.Up, 1);
  EXPECT_EQ(sum->Direct.Down, 4);
  EXPECT_EQ(sum->Reject.Up, 0);  // before the window
  EXPECT_EQ(sum->Resource.Up, 11);
  EXPECT_EQ(sum->Unknown.Up, 7 + 9);  // "bogus" counts as unknown
  EXPECT_EQ(sum->Unknown.Down, 8 + 10);
  auto none = st_->QueryRouteSummary(100 * M);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->TotalBytes(), 0);
}

TEST_F(StoreTest, Prunes) {
  ASSERT_TRUE(st_->InsertRouteBandwidth({{M, "direct", 1, 1}, {2 * M, "direct", 1, 1}}));
  sql("INSERT INTO stats_bw VALUES('p',60000,1,1),('p',120000,1,1)");
  // The cutoff itself is kept: only rows older than 120000 are deleted.
  ASSERT_TRUE(st_->PruneRouteBandwidth(2 * M));
  ASSERT_TRUE(st_->PruneBandwidth(2 * M));
  EXPECT_EQ(sql("SELECT ts FROM stats_route"), "120000");
  EXPECT_EQ(sql("SELECT ts FROM stats_bw"), "120000");
}

TEST_F(StoreTest, AuditNewestFirstWithLimit) {
  clock_.Advance(123ms);
  // ID and TS are left empty, so the store fills them in: a generated ID and the test clock's
  // time, including the 123 ms advance.
  ASSERT_TRUE(st_->AppendAudit({.Actor = "admin", .Action = "port.create", .Detail = "30001"}));
  auto first = st_->ListAudit(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].TS, "2027-01-15T08:00:00.123Z");
  EXPECT_THAT((*first)[0].ID, MatchesRegex("au-[0-9a-f]{12}"));

  // Same whole-second text: the later insertion is listed first.
  ASSERT_TRUE(st_->AppendAudit({.ID = "au-a", .TS = "2027-01-15T09:00:00Z", .Action = "x"}));
  ASSERT_TRUE(st_->AppendAudit({.ID = "au-b", .TS = "2027-01-15T09:00:00Z", .Action = "y"}));
  // Inserted last but dated 2020, these must sort behind the others, which shows that time decides
  // before insertion order. They bring the total to 1 + 2 + 210 = 213, above the default limit of
  // 200.
  for (int i = 0; i < 210; ++i) {
    ASSERT_TRUE(st_->AppendAudit({.TS = "2020-01-01T00:00:00Z", .Action = "old"}));
  }
  auto five = st_->ListAudit(5);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 5u);
  EXPECT_EQ((*five)[0].ID, "au-b");
  EXPECT_EQ((*five)[1].ID, "au-a");
  EXPECT_EQ((*five)[2].Action, "port.create");
  // Zero and negative limits fall back to 200. A larger limit is honoured, so 1000 returns all 213
  // entries.
  EXPECT_EQ(st_->ListAudit(0)->size(), 200u);
  EXPECT_EQ(st_->ListAudit(-3)->size(), 200u);
  EXPECT_EQ(st_->ListAudit(1000)->size(), 213u);

  // With no milliseconds to show, the text has no fraction. The time is also later than the 2027
  // entries, so a limit of 1 returns this one.
  clock_.SetWall(common::SysTime(std::chrono::seconds(1'900'000'000)));  // a whole second
  ASSERT_TRUE(st_->AppendAudit({.Action = "z"}));
  EXPECT_EQ((*st_->ListAudit(1))[0].TS, "2030-03-17T17:46:40Z");
}

}  // namespace
}  // namespace storetest
