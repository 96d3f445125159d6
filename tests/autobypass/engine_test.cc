// The auto-bypass engine: the measuring step as a pure function, the rule
// matching tables, and the engine's store/controller steps over the fakes.
#include "autobypass/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "core/fake_clock.h"
#include "fakes/fake_mihomo.h"
#include "fakes/fake_store.h"
#include "metrics/instruments.h"
#include "support/test_support.h"

namespace {

// The message of a log line, without its time stamp, prefix and line end.
std::string Message(std::string_view line) {
  std::string s(line);
  if (auto p = s.find("] "); p != std::string::npos) s.erase(0, p + 2);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

using autobypass::globMatch;
using autobypass::hostMatches;
using autobypass::Process;
using namespace std::chrono_literals;

// The texts of the entries built here live as long as the test program.
model::TextArena& Texts() {
  static model::TextArena arena;
  return arena;
}

model::ConnEntry Conn(std::string_view id, std::string_view host, int64_t down, int64_t up = 0,
                      std::vector<std::string_view> chains = {"up-0000"}) {
  model::ConnEntry e;
  e.ID = Texts().Keep(id);
  e.Host = Texts().Keep(host);
  e.Download = down;
  e.Upload = up;
  e.Chains = Texts().KeepList(chains);
  return e;
}

model::AutoBypassConfig Seeded() { return {true, 3, 20, false, 24}; }

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "example.com", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"cdn*", "cdn7.x.org", true},
      {"*x", "abx", true},
      {"*x", "abxy", false},
      {"", "", true},
      {"", "a", false},
      {"a**b", "ab", true},
      {"?", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

TEST(HostMatches, KindsTable) {
  struct Case {
    const char* pattern;
    const char* kind;
    const char* host;
    bool want;
  } cases[] = {
      {"Example.COM", "domain", "example.com", true},
      {"example.com", "domain", "a.example.com", false},
      {"*.b.c", "suffix", "x.b.c", true},
      {"*.b.c", "suffix", "b.c", true},
      {"*.b.c", "suffix", "xb.c", false},
      {"b.c", "suffix", "deep.x.b.c", true},
      {"b.c", "suffix", "deep.x.B.C", false},  // the core compares the host as sent
      {"*video*", "keyword", "myvideos.net", true},
      {"video", "keyword", "audio.net", false},
      {"*.cdn-??.net", "wildcard", "a.cdn-01.net", true},
      {"*.cdn-??.net", "wildcard", "a.cdn-1.net", false},
      {"^dl[0-9]+\\.", "regex", "dl42.example.org", true},
      {"^dl[0-9]+\\.", "regex", "www.example.org", false},
      {"(unclosed", "regex", "anything.org", true},  // broken rule protects all
      {"10.0.0.0/8", "ipcidr", "10.1.2.3", true},
      {"10.0.0.0/8", "ipcidr", "11.1.2.3", false},
      {"10.0.0.0/8", "ipcidr", "host.example", false},
      {"10.1.2.3", "ipcidr", "10.1.2.3", true},
      {"2001:db8::1", "ipcidr", "2001:db8::1", true},
      {"not-a-net", "ipcidr", "10.1.2.3", true},
      {"not-a-net", "ipcidr", "host.example", false},
      {"whatever", "geosite", "any.host", true},  // unknown kind protects all
      {"*.auto.org", "", "x.auto.org", true},     // empty kind: detected as suffix
      {"10.0.0.0/8", "", "10.9.9.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostMatches(c.pattern, c.kind, c.host), c.want)
        << c.pattern << " [" << c.kind << "] vs " << c.host;
  }
}

// Two frames one second apart: the first only sets the counters.
std::vector<autobypass::BypassAction> TwoFrames(autobypass::State& st, int64_t down,
                                                int64_t up = 0,
                                                const model::AutoBypassConfig& s = Seeded(),
                                                std::vector<model::NeverBypassRule> rules = {}) {
  Process(st, {Conn("c1", "dl.example", 0, 0)}, 1000, rules, s);
  return Process(st, {Conn("c1", "dl.example", down, up)}, 2000, rules, s);
}

TEST(Process, ThresholdIsExceededOnlyAboveTheRate) {
  autobypass::State a;
  auto acts = TwoFrames(a, 61000000);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].host, "dl.example");
  EXPECT_DOUBLE_EQ(acts[0].peakMbps, 3.05);
  EXPECT_EQ(acts[0].connIDs, std::vector<std::string>{"c1"});

  autobypass::State b;
  EXPECT_TRUE(TwoFrames(b, 60000000).empty()) << "a rate equal to the threshold is not above it";
}

TEST(Process, UploadNeverCountsAndFirstFrameCountsNothing) {
  autobypass::State st;
  EXPECT_TRUE(TwoFrames(st, 0, 500000000).empty());
  autobypass::State fresh;
  // A connection listed in the very first frame may be old: nothing counts.
  EXPECT_TRUE(Process(fresh, {Conn("c1", "h", 900000000)}, 1000, {}, Seeded()).empty());
}

TEST(Process, AConnectionCountsFromItsFirstReport) {
  // A heavy download that opened after the first frame is noticed in the
  // frame that first lists it, counters and all.
  autobypass::State st;
  Process(st, {Conn("old", "idle.example", 0)}, 1000, {}, Seeded());
  auto acts = Process(st, {Conn("new", "dl.example", 61000000)}, 2000, {}, Seeded());
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].host, "dl.example");
  EXPECT_EQ(acts[0].connIDs, std::vector<std::string>{"new"});
  // A first frame with no connections at all still counts as the first.
  autobypass::State empty_first;
  Process(empty_first, {}, 1000, {}, Seeded());
  EXPECT_EQ(Process(empty_first, {Conn("n", "dl.example", 61000000)}, 2000, {}, Seeded()).size(),
            1u);
}

TEST(Process, DeltasAddUpAcrossConnectionsAndFramesAndLeaveTheWindow) {
  autobypass::State st;
  auto s = Seeded();
  Process(st, {Conn("a", "h", 0), Conn("b", "h", 0)}, 0, {}, s);
  // 2 x 15 MB at t=1s, 2 x 15.5 MB at t=2s: 61 MB in the window.
  EXPECT_TRUE(Process(st, {Conn("a", "h", 15000000), Conn("b", "h", 15000000)}, 1000, {}, s).empty());
  auto acts = Process(st, {Conn("a", "h", 30500000), Conn("b", "h", 30500000)}, 2000, {}, s);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_DOUBLE_EQ(acts[0].peakMbps, 3.05);
  // 20 s later the t=1s entry has left the window: 31 MB / 20 s is below 3 Mbps.
  EXPECT_TRUE(Process(st, {Conn("a", "h", 30500000), Conn("b", "h", 30500000)}, 21001, {}, s).empty());
  EXPECT_EQ(st.hosts.size(), 1u);
  Process(st, {}, 22001, {}, s);
  EXPECT_TRUE(st.hosts.empty()) << "empty windows are removed";
  EXPECT_TRUE(st.prev.empty()) << "counters of vanished connections are forgotten";
}

TEST(Process, ReturningConnectionIdStartsOverAndShrinkingCountersCountNothing) {
  autobypass::State st;
  auto s = Seeded();
  Process(st, {Conn("c", "h", 0)}, 0, {}, s);
  Process(st, {}, 1000, {}, s);  // c gone: its counter is forgotten
  // Listed again, it counts like a new connection: from zero.
  EXPECT_EQ(Process(st, {Conn("c", "h", 10000000)}, 2000, {}, s).size(), 0u);
  EXPECT_EQ(st.hosts.at("h").sum, 10000000);
  EXPECT_TRUE(Process(st, {Conn("c", "h", 5)}, 3000, {}, s).empty());
  EXPECT_EQ(st.hosts.at("h").sum, 10000000) << "a shrinking counter adds nothing";
}

TEST(Process, IdleSettingsReturnNothingAndDisabledWindowsDrain) {
  autobypass::State st;
  auto s = Seeded();
  Process(st, {Conn("c", "h", 0)}, 0, {}, s);
  Process(st, {Conn("c", "h", 10000000)}, 1000, {}, s);
  ASSERT_EQ(st.hosts.size(), 1u);
  auto off = s;
  off.Enabled = false;
  EXPECT_TRUE(Process(st, {Conn("c", "h", 900000000)}, 2000, {}, off).empty());
  EXPECT_EQ(st.hosts.at("h").sum, 10000000) << "no new bytes while disabled";
  Process(st, {Conn("c", "h", 900000000)}, 21001, {}, off);
  EXPECT_TRUE(st.hosts.empty()) << "old windows drain while disabled";

  for (auto idle : {model::AutoBypassConfig{true, 0, 20, false, 24},
                    model::AutoBypassConfig{true, 3, 0, false, 24},
                    model::AutoBypassConfig{true, -1, -5, false, 24}}) {
    autobypass::State t;
    Process(t, {Conn("c", "h", 0)}, 0, {}, idle);
    EXPECT_TRUE(Process(t, {Conn("c", "h", 900000000)}, 1000, {}, idle).empty());
  }
}

TEST(Process, NeverBypassRulesProtectMatchingHostsOnly) {
  std::vector<model::NeverBypassRule> rules = {{"nb-1", "*.b.c", "suffix", ""}};
  for (auto [host, protected_] : {std::pair{"x.b.c", true}, {"b.c", true}, {"xb.c", false}}) {
    autobypass::State st;
    Process(st, {Conn("c", host, 0)}, 0, rules, Seeded());
    auto acts = Process(st, {Conn("c", host, 100000000)}, 1000, rules, Seeded());
    EXPECT_EQ(acts.empty(), protected_) << host;
  }
  std::vector<model::NeverBypassRule> broken = {{"nb-2", "([", "regex", ""}};
  autobypass::State st;
  Process(st, {Conn("c", "any.org", 0)}, 0, broken, Seeded());
  EXPECT_TRUE(Process(st, {Conn("c", "any.org", 100000000)}, 1000, broken, Seeded()).empty());
}

TEST(Process, SniffedHostWinsAndOnlyMeteredConnectionsAreClosed) {
  autobypass::State st;
  auto up = Conn("up1", "1.2.3.4", 0);
  up.SniffHost = "video.cdn";
  auto direct = Conn("d1", "video.cdn", 0, 0, {"DIRECT"});
  auto res = Conn("r1", "video.cdn", 0, 0, {"res-rp-1", "resource-pool"});
  Process(st, {up, direct, res}, 0, {}, Seeded());
  up.Download = 40000000;
  direct.Download = 40000000;
  auto acts = Process(st, {up, direct, res}, 1000, {}, Seeded());
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].host, "video.cdn");
  EXPECT_DOUBLE_EQ(acts[0].peakMbps, 4.0) << "direct bytes are still measured";
  EXPECT_EQ(acts[0].connIDs, (std::vector<std::string>{"up1", "r1"}));
}

// ---- the engine over the fakes ----

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(log_mu);
      lines.push_back(Message(line));
    });
    ASSERT_TRUE(store.SaveAutoBypassConfig(Seeded()));
  }
  void TearDown() override { common::SetLogSink(nullptr); }

  std::unique_ptr<autobypass::Engine> Make(autobypass::EngineOptions o = {}) {
    return std::make_unique<autobypass::Engine>(store, mh, config::Config{}, o, clock);
  }
  // Frame 1 sets the counters, frame 2 moves `down` bytes.
  void Heavy(autobypass::Engine& e, const std::string& host, int64_t down,
             std::vector<std::string_view> chains = {"up-0000"}, int64_t at = 1000) {
    e.tick({at, {Conn("c-" + host, host, 0, 0, chains)}}, at);
    e.tick({at + 1000, {Conn("c-" + host, host, down, 0, chains)}}, at + 1000);
  }
  std::vector<std::string> Logged() {
    std::lock_guard lk(log_mu);
    return lines;
  }
  std::vector<model::AutoBypassedDomain> Records() { return *store.ListAutoBypassed(); }
  static std::chrono::system_clock::time_point At(const char* rfc) {
    return *common::ParseRFC3339(rfc);
  }

  fakes::CallLog calls;
  fakes::FakeStore store;
  fakes::FakeMihomo mh{&calls};
  core::FakeClock clock{At("2030-01-02T03:04:05Z")};
  std::mutex log_mu;
  std::vector<std::string> lines;
};

TEST_F(EngineTest, FirstCrossingRecordsReloadsAndCloses) {
  auto e = Make();
  const uint64_t events = metrics::Global().bypass_events.Value();
  Heavy(*e, "dl.example", 61000000);
  EXPECT_EQ(metrics::Global().bypass_events.Value(), events + 1);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Host, "dl.example");
  EXPECT_EQ(recs[0].Scope, "global");
  EXPECT_DOUBLE_EQ(recs[0].PeakMbps, 3.05);
  EXPECT_EQ(recs[0].AddedAt, "2030-01-02T03:04:05Z");
  EXPECT_EQ(recs[0].ExpiresAt, "2030-01-03T03:04:05Z");
  EXPECT_FALSE(recs[0].Pinned);
  EXPECT_TRUE(recs[0].ID.starts_with("ab-"));
  EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"ReloadProvider:auto-bypass",
                                                     "DeleteConnection:c-dl.example"}));
}

TEST_F(EngineTest, PinTimeZeroMeansADayAndCustomTimesAreHonoured) {
  for (auto [hours, want] : {std::pair{0, "2030-01-03T03:04:05Z"}, {-3, "2030-01-03T03:04:05Z"},
                             {2, "2030-01-02T05:04:05Z"}}) {
    fakes::FakeStore s;
    auto cfg = Seeded();
    cfg.PinTtlHours = hours;
    ASSERT_TRUE(s.SaveAutoBypassConfig(cfg));
    autobypass::Engine e(s, mh, {}, {}, clock);
    Heavy(e, "h.example", 100000000);
    ASSERT_EQ(s.ListAutoBypassed()->size(), 1u);
    EXPECT_EQ(s.ListAutoBypassed()->front().ExpiresAt, want) << hours;
  }
}

TEST_F(EngineTest, LowerPeakOnlyClosesAgainAndHigherPeakRefreshes) {
  auto e = Make();
  Heavy(*e, "h.example", 80000000);  // 4 Mbps
  auto first = Records().at(0);
  ASSERT_TRUE(store.SetAutoBypassedPinned(first.ID, true));
  calls.Clear();
  clock.SetWall(At("2030-01-02T04:00:00Z"));
  // Same window, no new bytes: still 4 Mbps, not higher.
  const uint64_t events = metrics::Global().bypass_events.Value();
  e->tick({3000, {Conn("c-h.example", "h.example", 80000000)}}, 3000);
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{"DeleteConnection:c-h.example"});
  EXPECT_EQ(metrics::Global().bypass_events.Value(), events) << "closing again is no new event";
  EXPECT_EQ(Records().at(0).AddedAt, first.AddedAt);

  calls.Clear();
  e->tick({4000, {Conn("c-h.example", "h.example", 120000000)}}, 4000);  // 6 Mbps
  auto now = Records();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].ID, first.ID);
  EXPECT_TRUE(now[0].Pinned) << "a refresh keeps the pin";
  EXPECT_DOUBLE_EQ(now[0].PeakMbps, 6.0);
  EXPECT_EQ(now[0].AddedAt, "2030-01-02T04:00:00Z");
  EXPECT_EQ(metrics::Global().bypass_events.Value(), events + 1) << "a refresh is an event";
  EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"ReloadProvider:auto-bypass",
                                                     "DeleteConnection:c-h.example"}));
}

TEST_F(EngineTest, ExpiredRecordIsRenewedWithItsIdAndPin) {
  ASSERT_TRUE(store.Seed(std::vector<model::AutoBypassedDomain>{
      {"ab-000000000001", "h.example", "global", 99.0, "2029-01-01T00:00:00Z",
       "2029-01-02T00:00:00Z", true}}));
  auto e = Make();
  Heavy(*e, "h.example", 80000000);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ID, "ab-000000000001");
  EXPECT_TRUE(recs[0].Pinned);
  EXPECT_DOUBLE_EQ(recs[0].PeakMbps, 4.0);
  EXPECT_EQ(recs[0].ExpiresAt, "2030-01-03T03:04:05Z");
}

// A bypassed host's direct download keeps its window above the threshold, but
// the engine must not cut the very download it moved off the upstream.
TEST_F(EngineTest, DirectDownloadOfBypassedHostIsNeverClosed) {
  auto e = Make();
  Heavy(*e, "h.example", 80000000);
  calls.Clear();
  int64_t down = 0;
  e->tick({3000, {Conn("d", "h.example", down, 0, {"DIRECT"})}}, 3000);
  for (int64_t t = 4000; t < 30000; t += 1000) {
    down += 8000000;  // 8 Mbps direct, peak keeps growing at first
    e->tick({t, {Conn("d", "h.example", down, 0, {"DIRECT"})}}, t);
  }
  for (const auto& c : calls.Calls()) EXPECT_FALSE(c.starts_with("DeleteConnection")) << c;
}

TEST_F(EngineTest, StoreAndCoreFailuresAreLoggedAndSkipped) {
  auto e = Make();
  store.FailOn("GetAutoBypassConfig", core::Error("db gone"), 1);
  e->tick({1000, {Conn("c", "h", 0)}}, 1000);
  // The failed frame was not measured: this one is the counters' first.
  e->tick({2000, {Conn("c", "h", 100000000)}}, 2000);
  EXPECT_TRUE(Records().empty());

  store.FailOn("ListNeverBypass", core::Error("db gone"), 1);
  e->tick({3000, {Conn("c", "h", 200000000)}}, 3000);
  EXPECT_TRUE(Records().empty());

  store.FailOn("UpsertAutoBypassed", core::Error("disk full"), 1);
  const uint64_t events = metrics::Global().bypass_events.Value();
  e->tick({4000, {Conn("c", "h", 300000000)}}, 4000);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(metrics::Global().bypass_events.Value(), events) << "nothing recorded, no event";

  mh.FailOn("ReloadProvider", core::ErrMihomoNotRunning());
  mh.FailOn("DeleteConnection", core::Wrap("delete", core::ErrMihomoNotRunning()));
  e->tick({5000, {Conn("c", "h", 400000000)}}, 5000);
  EXPECT_EQ(Records().size(), 1u) << "records are written while the core is down";

  mh.FailOn("ReloadProvider", core::Error("boom"));
  mh.FailOn("DeleteConnection", core::Error("gone"));
  e->tick({6000, {Conn("c", "h", 900000000)}}, 6000);

  std::vector<std::string> want = {
      "autobypass: get config: db gone", "autobypass: list never-bypass: db gone",
      "autobypass: upsert h: disk full", "autobypass: reload provider: boom",
      "autobypass: delete conn c: gone"};
  auto got = Logged();
  for (const auto& w : want) {
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
  }
  for (const auto& l : got) EXPECT_EQ(l.find("not running"), std::string::npos) << l;
}

TEST_F(EngineTest, SweepRemovesOnlyExpiredUnpinnedRecords) {
  ASSERT_TRUE(store.Seed(std::vector<model::AutoBypassedDomain>{
      {"ab-1", "old.example", "global", 5, "2030-01-01T00:00:00Z", "2030-01-02T03:04:04Z", false},
      {"ab-2", "pinned.example", "global", 5, "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z", true},
      {"ab-3", "fresh.example", "global", 5, "2030-01-02T00:00:00Z", "2030-01-02T03:04:05Z", false},
      {"ab-4", "forever.example", "global", 5, "2030-01-02T00:00:00Z", "", false}}));
  auto e = Make();
  e->sweepExpired();
  std::vector<std::string> hosts;
  for (const auto& r : Records()) hosts.push_back(r.Host);
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"forever.example", "fresh.example", "pinned.example"}));
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{"ReloadProvider:auto-bypass"});

  calls.Clear();
  e->sweepExpired();
  EXPECT_TRUE(calls.Calls().empty()) << "nothing deleted, nothing reloaded";

  clock.SetWall(At("2031-01-01T00:00:00Z"));
  store.FailOn("DeleteAutoBypassed", core::Error("locked"), 1);
  e->sweepExpired();
  EXPECT_EQ(Records().size(), 3u) << "a failed delete keeps the record";
  auto got = Logged();
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "autobypass: delete expired fresh.example (ab-3): locked"),
            got.end());
}

TEST_F(EngineTest, RunMeasuresFramesSweepsOnItsTickerAndStops) {
  const model::AutoBypassedDomain expired{"ab-1", "old.example", "global", 5, "2020-01-01T00:00:00Z",
                                          "2020-01-02T00:00:00Z", false};
  ASSERT_TRUE(store.Seed(std::vector<model::AutoBypassedDomain>{expired}));
  auto e = Make();
  std::jthread runner([&](std::stop_token st) { e->Run(st); });
  auto& q = mh.ConnSnapshots();
  q.Push({1000, {Conn("c", "run.example", 0)}});
  q.Push({2000, {Conn("c", "run.example", 100000000)}});
  ASSERT_TRUE(test_support::Eventually([&] { return Records().size() == 2; }, 10s))
      << "the frame was measured";
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_EQ(Records().size(), 2u) << "no sweep before its period";
  clock.Advance(5min);
  ASSERT_TRUE(clock.AwaitSleepers());
  ASSERT_EQ(Records().size(), 1u) << "the sweep came after five minutes";
  EXPECT_EQ(Records()[0].Host, "run.example");

  q.Close();  // a closed queue leaves only the sweep
  ASSERT_TRUE(store.Seed(std::vector<model::AutoBypassedDomain>{expired}));
  clock.Advance(5min);
  EXPECT_TRUE(test_support::Eventually([&] { return Records().size() == 1; }, 10s))
      << "the sweep goes on without frames";
  runner.request_stop();
  runner.join();
}

}  // namespace
