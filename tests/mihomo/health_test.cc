// Health monitor: the carrier choice with its hold-down, and rounds over a
// fake store with scripted check outcomes and a hand-driven clock.
#include "mihomo/health.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "core/fake_clock.h"
#include "fakes/fake_store.h"
#include "store/settings.h"

namespace {

using namespace std::chrono_literals;
using mihomo::Candidate;
using mihomo::ChooseCarrier;

Candidate Up(std::string id, std::chrono::seconds up_for) { return {std::move(id), true, up_for}; }
Candidate Down(std::string id) { return {std::move(id), false, {}}; }

TEST(HealthCarrier, ChoiceTable) {
  const auto H = 60s;
  const auto kLong = std::chrono::steady_clock::duration::max();
  struct Case {
    std::string name;
    std::vector<Candidate> ordered;
    std::string current;
    std::chrono::steady_clock::duration since_move;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"primary healthy stays", {Up("a", 600s), Up("b", 600s)}, "a", kLong, "a"},
      {"primary down moves to backup", {Down("a"), Up("b", 600s)}, "a", kLong, "b"},
      {"primary down skips a down backup", {Down("a"), Down("b"), Up("c", 1s)}, "a", kLong, "c"},
      {"a held backup beats a fresh one", {Down("a"), Up("b", 1s), Up("c", 600s)}, "a", kLong, "c"},
      {"nothing answers: stay", {Down("a"), Down("b")}, "b", kLong, "b"},
      {"nothing answers and carrier unlisted: primary", {Down("a"), Down("b")}, "x", kLong, "a"},
      {"primary back but not held: stay on backup", {Up("a", 59s), Up("b", 600s)}, "b", kLong, "b"},
      {"primary held: return", {Up("a", 60s), Up("b", 600s)}, "b", kLong, "a"},
      {"primary held but port just moved: stay", {Up("a", 600s), Up("b", 600s)}, "b", 30s, "b"},
      {"backup down while primary not held: primary anyway",
       {Up("a", 5s), Down("b")}, "b", 5s, "a"},
      {"second backup returns to first held backup",
       {Down("a"), Up("b", 60s), Up("c", 600s)}, "c", kLong, "b"},
      {"unlisted carrier moves to first listed up", {Up("a", 1s), Up("b", 600s)}, "x", kLong, "b"},
      {"no hold-down: return at once", {Up("a", 0s), Up("b", 0s)}, "b", 0s, "a"},
  };
  for (const auto& c : cases) {
    const auto hold = c.name == "no hold-down: return at once" ? std::chrono::steady_clock::duration{} : H;
    EXPECT_EQ(ChooseCarrier(c.ordered, c.current, c.since_move, hold), c.want) << c.name;
  }
  EXPECT_EQ(ChooseCarrier({}, "a", kLong, H), "a");
}

// A store with two upstreams (a primary and its backup) and one port, and a
// monitor whose checks answer from `up`.
class HealthRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    model::Upstream a, b;
    a.ID = "up-a";
    a.Name = "A";
    a.Type = "socks5";
    a.Host = "127.0.0.1";
    a.Port = 1;
    b = a;
    b.ID = "up-b";
    b.Name = "B";
    ASSERT_TRUE(store_.Seed({a, b}).has_value());
    model::ResourceProxy r;
    r.ID = "rp-1";
    r.Type = "http";
    r.Host = "127.0.0.1";
    r.Port = 2;
    ASSERT_TRUE(store_.Seed({r}).has_value());
    model::Port p;
    p.ID = "port-x";
    p.PortNumber = 8080;
    p.UpstreamID = "up-a";
    p.BackupUpstreamIDs = {"up-b"};
    p.Enabled = true;
    ASSERT_TRUE(store_.Seed({p}).has_value());
    model::HealthCheckConfig cfg;
    cfg.HoldDownSec = 60;
    ASSERT_TRUE(store_.SetSetting(store::kSettingHealthCheck, common::ToJSON(cfg)));
    up_ = {{"up-a", true}, {"up-b", true}, {"rp-1", true}};
  }

  std::unique_ptr<mihomo::HealthMonitor> Monitor() {
    mihomo::HealthOptions o;
    // A round checks several proxies at once: the fake's records take a lock.
    o.check = [this](const model::Upstream& u, const model::HealthCheckConfig&) -> core::Result<int64_t> {
      std::lock_guard lk(check_mu_);
      checked_.insert(u.ID);
      checks_[u.ID]++;
      if (auto s = script_.find(u.ID); s != script_.end() && !s->second.empty()) {
        const bool ok = s->second.front();
        s->second.pop_front();
        if (ok) return 7;
        return core::Failf("connection refused");
      }
      if (auto it = up_.find(u.ID); it != up_.end() && it->second) return 7;
      return core::Failf("connection refused");
    };
    o.on_route_change = [this] { reloads_++; };
    clock_.AutoAdvance(true);  // the pause before a confirming probe passes at once
    return std::make_unique<mihomo::HealthMonitor>(store_, std::move(o), clock_);
  }

  std::string Carrier(const mihomo::HealthMonitor& m) {
    for (const auto& p : m.Report().Ports) {
      if (p.PortID == "port-x") return p.ActiveUpstreamID;
    }
    return "";
  }
  std::string StoredCarrier() {
    auto v = store_.GetSetting(store::kSettingFailoverActive);
    if (!v || !v->has_value()) return "";
    std::map<std::string, std::string> m;
    if (!common::DecodeJSON(**v, m)) return "bad";
    return m.contains("port-x") ? m["port-x"] : "";
  }
  std::string Status(const std::string& id) {
    auto u = store_.GetUpstream(id);
    return u ? u->Status : "";
  }

  fakes::FakeStore store_;
  std::mutex check_mu_;
  std::map<std::string, bool> up_;
  std::set<std::string> checked_;
  std::map<std::string, int> checks_;                // by ID: how many probes
  std::map<std::string, std::deque<bool>> script_;  // by ID: outcomes before `up_` applies
  int reloads_ = 0;
  core::FakeClock clock_;
};

TEST_F(HealthRounds, StatesFailoverHoldDownAndReturn) {
  auto m = Monitor();
  // Before any round, nothing is known.
  EXPECT_TRUE(m->Report().Proxies.empty());

  m->Round();
  EXPECT_EQ(checked_, (std::set<std::string>{"up-a", "up-b", "rp-1"}));
  EXPECT_EQ(Status("up-a"), "online");
  EXPECT_EQ(Carrier(*m), "up-a");
  EXPECT_EQ(StoredCarrier(), "");  // on its primary: nothing to write
  EXPECT_EQ(reloads_, 0);
  auto rep = m->Report();
  ASSERT_EQ(rep.Proxies.size(), 3u);
  for (const auto& p : rep.Proxies) {
    EXPECT_EQ(p.Status, "online") << p.ID;
    EXPECT_EQ(p.LatencyMs, 7) << p.ID;
    EXPECT_FALSE(p.ChangedAt.empty()) << p.ID;
  }

  // The primary fails: the next round moves the port at once.
  up_["up-a"] = false;
  clock_.Advance(30s);
  m->Round();
  EXPECT_EQ(Status("up-a"), "offline");
  EXPECT_EQ(Carrier(*m), "up-b");
  EXPECT_EQ(StoredCarrier(), "up-b");
  EXPECT_EQ(reloads_, 1);
  const std::string moved_at = m->Report().Ports.at(0).MovedAt;
  EXPECT_FALSE(moved_at.empty());

  // It answers again, flaps, answers: the port stays on the backup until
  // the primary has answered for the whole hold-down.
  up_["up-a"] = true;
  clock_.Advance(30s);
  m->Round();
  EXPECT_EQ(Status("up-a"), "online");
  EXPECT_EQ(Carrier(*m), "up-b");
  up_["up-a"] = false;
  clock_.Advance(30s);
  m->Round();
  up_["up-a"] = true;
  clock_.Advance(10s);
  m->Round();
  clock_.Advance(59s);
  m->Round();
  EXPECT_EQ(Carrier(*m), "up-b");
  EXPECT_EQ(reloads_, 1);
  clock_.Advance(1s);
  m->Round();
  EXPECT_EQ(Carrier(*m), "up-a");
  EXPECT_EQ(StoredCarrier(), "");
  EXPECT_EQ(reloads_, 2);

  // A new monitor (a restarted service) goes on from the stored carrier.
  up_["up-a"] = false;
  clock_.Advance(30s);
  m->Round();
  ASSERT_EQ(StoredCarrier(), "up-b");
  auto again = Monitor();
  up_["up-a"] = true;
  again->Round();  // the primary answers at once, but has no hold-down behind it
  EXPECT_EQ(Carrier(*again), "up-b");
}

TEST_F(HealthRounds, FailedDialsCheckTheCarrierAtOnceAtMostOncePerGap) {
  model::Port alone;  // no backup: an early check could move nothing
  alone.ID = "port-y";
  alone.PortNumber = 8081;
  alone.UpstreamID = "up-a";
  alone.Enabled = true;
  ASSERT_TRUE(store_.Seed({alone}).has_value());
  auto m = Monitor();
  m->Round();
  checks_.clear();
  using Ids = std::vector<std::string>;

  // Nothing to check: an unknown port, a port without a backup.
  for (const char* id : {"port-9999", "port-8081", ""}) m->Hint(id);
  EXPECT_EQ(m->CheckHinted(), Ids{});

  // Many failed connections at once ask for one check of the carrier; it
  // answers, so nothing moves.
  for (int i = 0; i < 5; ++i) m->Hint("port-8080");
  EXPECT_EQ(m->CheckHinted(), Ids{"up-a"});
  EXPECT_EQ(checks_, (std::map<std::string, int>{{"up-a", 1}}));
  EXPECT_EQ(m->CheckHinted(), Ids{});

  // Within the gap further hints are dropped, even with the upstream dead.
  up_["up-a"] = false;
  clock_.Advance(mihomo::HealthMonitor::kHintGap - 1ms);
  m->Hint("port-8080");
  EXPECT_EQ(m->CheckHinted(), Ids{});
  EXPECT_EQ(Carrier(*m), "up-a");

  // After it, the check runs, is confirmed once, and the port moves.
  clock_.Advance(1ms);
  m->Hint("port-8080");
  EXPECT_EQ(m->CheckHinted(), Ids{"up-a"});
  EXPECT_EQ(checks_["up-a"], 3);
  EXPECT_EQ(checks_.count("up-b"), 0u);
  EXPECT_EQ(Status("up-a"), "offline");
  EXPECT_EQ(Carrier(*m), "up-b");
  EXPECT_EQ(reloads_, 1);

  // The gap is per upstream: the new carrier is checked at once when its
  // dials fail too.
  m->Hint("port-8080");
  EXPECT_EQ(m->CheckHinted(), Ids{"up-b"});
  EXPECT_EQ(Carrier(*m), "up-b");

  // The primary answers again: hints about the backup never bring the port
  // back before the hold-down.
  up_["up-a"] = true;
  m->Round();
  clock_.Advance(10s);
  m->Hint("port-8080");
  EXPECT_EQ(m->CheckHinted(), Ids{"up-b"});
  EXPECT_EQ(Carrier(*m), "up-b");
  EXPECT_EQ(reloads_, 1);
}

TEST_F(HealthRounds, OneLostProbeAfterAHintMovesNothing) {
  auto m = Monitor();
  m->Round();
  checks_.clear();
  script_["up-a"] = {false, true};  // the confirming probe answers
  m->Hint("port-8080");
  EXPECT_EQ(m->CheckHinted(), std::vector<std::string>{"up-a"});
  EXPECT_EQ(checks_["up-a"], 2);
  EXPECT_EQ(Status("up-a"), "online");
  EXPECT_EQ(Carrier(*m), "up-a");
  EXPECT_EQ(reloads_, 0);
}

TEST_F(HealthRounds, EditedListsAndDeletedProxies) {
  auto m = Monitor();
  up_["up-a"] = false;
  m->Round();
  ASSERT_EQ(Carrier(*m), "up-b");

  // The operator drops the backup: the port goes back to its own upstream,
  // even though that one is down, and the stored carrier is cleared.
  auto p = store_.GetPort("port-x");
  ASSERT_TRUE(p);
  p->BackupUpstreamIDs.clear();
  ASSERT_TRUE(store_.UpsertPort(*p));
  m->Round();
  EXPECT_EQ(Carrier(*m), "up-a");
  EXPECT_EQ(StoredCarrier(), "");

  // A deleted resource proxy leaves the report.
  ASSERT_TRUE(store_.DeleteResourceProxy("rp-1"));
  m->Round();
  for (const auto& h : m->Report().Proxies) EXPECT_NE(h.ID, "rp-1");
}

TEST_F(HealthRounds, ProxiesSayCheckingUntilTheirFirstAnswer) {
  // A check that never returns within this test would block; instead look at
  // the store as the first round begins.
  std::vector<std::string> seen;
  mihomo::HealthOptions o;
  o.check = [&](const model::Upstream& u, const model::HealthCheckConfig&) -> core::Result<int64_t> {
    seen.push_back(u.ID + "=" + (u.ID.starts_with("up-") ? Status(u.ID) : std::string("?")));
    return 1;
  };
  mihomo::HealthMonitor m(store_, std::move(o));
  model::HealthCheckConfig one;
  one.Concurrency = 1;  // the log above is written by one thread
  ASSERT_TRUE(store_.SetSetting(store::kSettingHealthCheck, common::ToJSON(one)));
  m.Round();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "up-a=checking"), 1) << ::testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "up-b=checking"), 1);
  EXPECT_EQ(Status("up-a"), "online");
}

}  // namespace
