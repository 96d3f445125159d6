// The plan keeper over the fake store and core: what it counts, when it
// refuses and cuts, its warnings, periods, resets and saved figures, with a
// clock the test moves.
#include "stats/plans.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "common/text.h"
#include "core/fake_clock.h"
#include "fakes/fake_mihomo.h"
#include "fakes/fake_store.h"

namespace {

int64_t ms(const char* t) { return common::UnixMilli(*common::ParseRFC3339(t)); }

model::RouteTotals bytes(int64_t upstream, int64_t direct, int64_t unattributed = 0) {
  model::RouteTotals t;
  t.Upstream.Down = upstream;
  t.Direct.Down = direct;
  t.Unattributed.Up = unattributed;
  return t;
}

class PlanKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  std::string AddPort(int number, model::PortPlan plan) {
    model::Port p{.PortNumber = number, .AuthMode = "open", .Enabled = true};
    p.Plan = plan;
    return store_.UpsertPort(p)->ID;
  }
  std::unique_ptr<stats::PlanKeeper> Keeper(bool native = false) {
    stats::PlanKeeperOptions o;
    o.hold_listeners = native;
    o.reload = [this] {
      reloads_++;
      return true;
    };
    o.save_every = std::chrono::milliseconds(0);
    o.publish_refused = [this](std::set<std::string> ids) { refused_.push_back(std::move(ids)); };
    o.notify = [this](const std::string& json) { notices_.push_back(json); };
    return std::make_unique<stats::PlanKeeper>(store_, core_, o, clock_);
  }
  std::vector<std::string> Deleted() {
    std::vector<std::string> out;
    for (const auto& c : core_.Log().Calls()) {
      if (c.starts_with("DeleteConnection:")) out.push_back(c.substr(17));
    }
    return out;
  }

  fakes::FakeStore store_;
  fakes::FakeMihomo core_;
  // Wall time in Unix milliseconds.
  void SetNow(int64_t t) { clock_.SetWall(core::Clock::WallTime(std::chrono::milliseconds(t))); }
  core::FakeClock clock_{core::Clock::WallTime(std::chrono::milliseconds(ms("2024-05-10T12:00:00Z")))};
  std::vector<std::set<std::string>> refused_;
  std::vector<std::string> notices_;
  int reloads_ = 0;
  std::string Held() { return store_.GetSetting("plan-held")->value_or("<none>"); }
};

// What counts towards the quota, from the first tick's baseline on.
TEST_F(PlanKeeperTest, CountsThePaidUpstreamOrEverything) {
  struct Case {
    const char* counts;
    int64_t want;
  } cases[] = {{"upstream", 300 + 60}, {"all", 300 + 5000 + 60}, {"", 300 + 60}};
  int number = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counts);
    const std::string identity = "port-" + std::to_string(++number);
    const std::string id = AddPort(number, {});
    core_.SetPortRouteTotals({{identity, bytes(1000, 1000, 10)}});  // before the plan: not counted
    auto k = Keeper();
    k->Tick();
    auto p = *store_.GetPort(id);
    p.Plan = model::PortPlan{.QuotaBytes = 1 << 20, .QuotaCounts = c.counts};
    ASSERT_TRUE(store_.UpsertPort(p));
    k->Tick();
    // Bytes of unknown route count as paid: they may have been.
    core_.SetPortRouteTotals({{identity, bytes(1300, 6000, 70)}});
    k->Tick();
    EXPECT_EQ(k->States().at(id).UsedBytes, c.want);
  }
  // Every second it reads the plans alone, never each port's password.
  EXPECT_EQ(store_.Calls("ListPorts"), 0);
}

// Crossing: refused from the edge (unless bypass-only), the port's live
// upstream connections closed (and no other), each warning once with its
// notice; a reset lets the port serve again.
TEST_F(PlanKeeperTest, CrossingRefusesCutsWarnsOnceAndResetServesAgain) {
  const std::string refuse = AddPort(9001, {.QuotaBytes = 1000, .Period = "monthly"});
  const std::string bypass = AddPort(9002, {.QuotaBytes = 1000, .AtLimit = "bypass-only"});
  core_.SetPortConnectionIDs("port-9001", "upstream", {"c1", "c2"});
  core_.SetPortConnectionIDs("port-9001", "direct", {"d1"});
  core_.SetPortConnectionIDs("port-9002", "upstream", {"c3"});
  auto k = Keeper();
  k->Tick();
  ASSERT_EQ(refused_.size(), 1u);
  EXPECT_TRUE(refused_.back().empty());

  core_.SetPortRouteTotals({{"port-9001", bytes(850, 0)}, {"port-9002", bytes(100, 0)}});
  k->Tick();
  EXPECT_EQ(k->States().at(refuse).Warning, "near");
  EXPECT_TRUE(Deleted().empty());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find(R"("event":"quota.warning")"), std::string::npos) << notices_[0];
  EXPECT_NE(notices_[0].find(R"("percent":80)"), std::string::npos);
  EXPECT_NE(notices_[0].find(R"("periodEndMs":)" + std::to_string(ms("2024-06-01T00:00:00Z"))),
            std::string::npos)
      << notices_[0];

  core_.SetPortRouteTotals({{"port-9001", bytes(1000, 0)}, {"port-9002", bytes(5000, 0)}});
  k->Tick();
  k->Tick();  // nothing new: no second warning
  EXPECT_EQ(refused_.back(), (std::set<std::string>{refuse}));
  EXPECT_TRUE(k->States().at(refuse).OverQuota);
  EXPECT_TRUE(k->States().at(bypass).OverQuota);
  // 9001 gets 80 and 100; 9002 jumps past both at once.
  EXPECT_EQ(notices_.size(), 4u);
  std::vector<std::string> deleted = Deleted();
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), "c1"), 2);  // once per tick while over
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), "c3"), 2);
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), "d1"), 0) << "a direct connection was cut";
  int warns = 0;
  for (const auto& a : store_.Audit()) warns += a.Action == "port.plan.warn";
  EXPECT_EQ(warns, 4);

  auto st = k->Reset(refuse);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->UsedBytes, 0);
  EXPECT_EQ(refused_.back(), std::set<std::string>{});
  k->Tick();
  EXPECT_FALSE(k->States().at(refuse).OverQuota);
  EXPECT_TRUE(core::Is(k->Reset("port-none").error(), core::ErrKind::kNotFound));
  const std::string plain = AddPort(9003, {});
  EXPECT_TRUE(core::Is(k->Reset(plain).error(), core::ErrKind::kValidation));
}

// The figure is saved and read back by a new keeper (a restart); a new
// period starts it at 0 and is audited; a clock set back keeps it.
TEST_F(PlanKeeperTest, FigureSurvivesRestartAndResetsWithItsPeriod) {
  const std::string id = AddPort(9001, {.QuotaBytes = 1000, .Period = "daily"});
  {
    auto k = Keeper();
    ASSERT_TRUE(k->Load());
    k->Tick();
    core_.SetPortRouteTotals({{"port-9001", bytes(900, 0)}});
    k->Tick();
    ASSERT_TRUE(k->Save());
  }
  // The new process's counters start at 0 again.
  core_.SetPortRouteTotals({});
  auto k = Keeper();
  ASSERT_TRUE(k->Load());
  k->Tick();
  EXPECT_EQ(k->States().at(id).UsedBytes, 900);
  EXPECT_EQ(k->States().at(id).WarnedPercent, 80) << "the warning would be sent again";
  SetNow(ms("2024-05-09T12:00:00Z"));  // clock set back a day
  k->Tick();
  EXPECT_EQ(k->States().at(id).UsedBytes, 900);
  SetNow(ms("2024-05-11T00:00:00Z"));
  k->Tick();
  EXPECT_EQ(k->States().at(id).UsedBytes, 0);
  EXPECT_EQ(k->States().at(id).PeriodStartMs, ms("2024-05-11T00:00:00Z"));
  bool audited = false;
  for (const auto& a : store_.Audit()) audited |= a.Action == "port.plan.period";
  EXPECT_TRUE(audited);
  EXPECT_EQ(store_.ListPlanUsage()->at(id).UsedBytes, 0) << "the new period was not saved";
}

// A plan that limits only by time or by caps still shows its expiry.
TEST_F(PlanKeeperTest, ExpiryShowsWithoutAQuota) {
  const std::string id = AddPort(9001, {.ExpiresAt = "2024-05-10T11:00:00Z"});
  const std::string later = AddPort(9002, {.ExpiresAt = "2030-01-01T00:00:00Z"});
  auto k = Keeper();
  k->Tick();
  EXPECT_TRUE(k->States().at(id).Expired);
  EXPECT_EQ(k->States().at(id).Warning, "over");
  EXPECT_FALSE(k->States().at(later).Expired);
  EXPECT_EQ(k->States().at(later).Warning, "");
  EXPECT_FALSE(k->States().contains("port-none"));
}

// What the core's configuration must hold back, stored for the generator,
// with one reload per change: a "bypass only" port's paid route once its
// quota is spent (both modes); in native mode, where no edge refuses, the
// listener of an expired port and of one whose spent quota refuses. Expiry
// closes every connection of a native port; a spent quota only the paid
// ones. An expired "bypass only" port is refused whole, not held to its free
// routes.
class PlanHolds : public PlanKeeperTest {
 protected:
  void Check(bool native, const std::string& want_held, std::vector<std::string> want_deleted) {
    auto port = [&](const char* id, int number, model::PortPlan plan) {
      model::Port p{.ID = id, .PortNumber = number, .AuthMode = "open", .Enabled = true};
      p.Plan = plan;
      ASSERT_TRUE(store_.Seed({p}));
      const std::string identity = "port-" + std::to_string(number);
      core_.SetPortConnectionIDs(identity, "upstream", {std::string("up-") + id});
      core_.SetPortConnectionIDs(identity, "", {std::string("any-") + id});
    };
    port("A", 9001, {.QuotaBytes = 1000});
    port("B", 9002, {.QuotaBytes = 1000, .AtLimit = "bypass-only"});
    port("E", 9003, {.ExpiresAt = "2024-05-10T12:00:05Z", .AtLimit = "bypass-only"});
    auto k = Keeper(native);
    ASSERT_TRUE(k->Load());
    k->Tick();
    EXPECT_EQ(reloads_, 0) << "nothing is held yet: no reload";
    core_.SetPortRouteTotals({{"port-9001", bytes(1000, 0)}, {"port-9002", bytes(1000, 0)}});
    clock_.Advance(std::chrono::seconds(10));  // E expires meanwhile
    k->Tick();
    k->Tick();
    EXPECT_EQ(Held(), want_held);
    EXPECT_EQ(reloads_, 1);
    std::vector<std::string> deleted = Deleted();
    std::sort(deleted.begin(), deleted.end());
    deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
    EXPECT_EQ(deleted, want_deleted);

    // A restart finds the same holds: no reload. A reset gives back the
    // paid route (or the listener) at once, with one reload; an expired
    // port stays held.
    k = Keeper(native);
    ASSERT_TRUE(k->Load());
    k->Tick();
    EXPECT_EQ(reloads_, 1);
    ASSERT_TRUE(k->Reset("B"));
    ASSERT_TRUE(k->Reset("A"));
    EXPECT_EQ(Held(), native ? R"({"E":"closed"})" : "{}");
    EXPECT_EQ(reloads_, native ? 3 : 2);
    k->Tick();
    EXPECT_EQ(reloads_, native ? 3 : 2);
  }
};

TEST_F(PlanHolds, EdgeHoldsOnlyTheBypassOnlyPaidRoute) {
  Check(false, R"({"B":"paid"})", {"up-A", "up-B"});
}

TEST_F(PlanHolds, NativeAlsoClosesExpiredAndRefusingListeners) {
  Check(true, R"({"A":"closed","B":"paid","E":"closed"})", {"any-E", "up-A", "up-B"});
}

// Bytes no plan preceded count from the first: those of a port created with
// its plan before the keeper first saw it, and a new process's first ones.
TEST_F(PlanKeeperTest, ANewPortAndANewProcessCountFromTheFirstByte) {
  auto k = Keeper();
  ASSERT_TRUE(k->Load());
  k->Tick();
  const std::string id = AddPort(9005, {.QuotaBytes = 1 << 20});
  core_.SetPortRouteTotals({{"port-9005", bytes(700, 0)}});
  k->Tick();
  EXPECT_EQ(k->States().at(id).UsedBytes, 700);
  ASSERT_TRUE(k->Save());
  core_.SetPortRouteTotals({{"port-9005", bytes(50, 0)}});  // the new process's counters
  auto again = Keeper();
  ASSERT_TRUE(again->Load());
  again->Tick();
  EXPECT_EQ(again->States().at(id).UsedBytes, 750);
}

// A new period gives a held paid route back, with one reload.
TEST_F(PlanKeeperTest, ANewPeriodGivesThePaidRouteBack) {
  const std::string id =
      AddPort(9004, {.QuotaBytes = 1000, .Period = "daily", .AtLimit = "bypass-only"});
  auto k = Keeper();
  ASSERT_TRUE(k->Load());
  k->Tick();
  core_.SetPortRouteTotals({{"port-9004", bytes(1000, 0)}});
  k->Tick();
  EXPECT_EQ(Held(), R"({")" + id + R"(":"paid"})");
  EXPECT_EQ(reloads_, 1);
  SetNow(ms("2024-05-11T00:00:01Z"));
  k->Tick();
  k->Tick();
  EXPECT_EQ(Held(), "{}");
  EXPECT_EQ(reloads_, 2);
}

// Limits a mode cannot enforce are named in the port's state, and only
// those its plan sets.
TEST_F(PlanKeeperTest, StateNamesTheLimitsNotEnforced) {
  const std::string caps = AddPort(9001, {.MaxConnections = 2, .MaxClients = 3});
  const std::string quota = AddPort(9002, {.QuotaBytes = 1000, .MaxClients = 1});
  stats::PlanKeeperOptions o;
  o.enforcement = "core";
  o.not_enforced = {"maxConnections", "maxClients"};
  stats::PlanKeeper k(store_, core_, o, clock_);
  k.Tick();
  using V = std::vector<std::string>;
  EXPECT_EQ(k.States().at(caps).NotEnforced, (V{"maxConnections", "maxClients"}));
  EXPECT_EQ(k.States().at(quota).NotEnforced, (V{"maxClients"}));
  EXPECT_EQ(k.States().at(quota).Enforcement, "core");
}

}  // namespace
