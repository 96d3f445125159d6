// The saved-bandwidth engine's hot paths, each beside a baseline measured in
// the same run:
// - autobypass::Process over a frame of 10,000 connections on 5,000 hosts
//   (quiet, and with 1% of the hosts above the threshold), beside a plain
//   pass that hashes every connection id of the frame;
// - autobypass::hostMatches for one host, per never-bypass rule kind;
// - GET /api/stats/bw and /api/stats/route-series with range=7d over a full
//   week of samples (7 x 1,440 minutes x 5 routes) in a real SQLite store,
//   beside the bare QueryRouteSeries call they are built on;
// - one /api/ws/live message with 1,000 ports, beside encoding the list of
//   1,000 stored ports.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <unordered_set>

#include "autobypass/engine.h"
#include "any_auth.h"
#include "common/log.h"
#include "common/text.h"
#include "fakes/fake_mihomo.h"
#include "fakes/fake_store.h"
#include "server/api.h"
#include "server/insight.h"
#include "server/jobs.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// ---- Process ----

struct Frame {
  model::TextArena texts;
  std::vector<model::ConnEntry> entries;
  Frame(int conns, int hosts) {
    for (int i = 0; i < conns; i++) {
      model::ConnEntry e;
      e.ID = texts.Keep("0b6f3c1e-2a44-4c9b-9e1d-" + std::to_string(100000000000 + i));
      e.Host = texts.Keep("host-" + std::to_string(i % hosts) + ".cdn.example.com");
      e.PortID = texts.Keep(model::PortIdentity(20000 + i % 1000));
      const std::string_view chain = i % 3 == 0 ? "DIRECT" : "up-0000";
      e.Chains = texts.KeepList({&chain, 1});
      entries.push_back(std::move(e));
    }
  }
  // Every connection downloads `quiet` bytes per second; every hundredth
  // host's connections download `heavy`.
  void Advance(int hosts, int64_t quiet, int64_t heavy) {
    for (size_t i = 0; i < entries.size(); i++) {
      entries[i].Download += (i % hosts) % 100 == 0 ? heavy : quiet;
      entries[i].Upload += 100;
    }
  }
};

std::vector<model::NeverBypassRule> SeedRules() {
  return {{"nb-seed1", "accounts.google.com", "suffix", ""},
          {"nb-seed2", "paypal.com", "suffix", ""},
          {"nb-seed3", "bank", "keyword", ""}};
}

void BM_Process(benchmark::State& state) {
  const int hosts = 5000;
  const int64_t heavy = state.range(0) ? 5000000 : 2000;
  Frame f(10000, hosts);
  autobypass::State st;
  auto rules = SeedRules();
  model::AutoBypassConfig cfg{true, 3, 20, false, 24};
  int64_t now = 1893585600000;
  // Fill the 20-second windows first.
  for (int i = 0; i < 25; i++) {
    f.Advance(hosts, 2000, heavy);
    autobypass::Process(st, f.entries, now += 1000, rules, cfg);
  }
  size_t actions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.Advance(hosts, 2000, heavy);
    state.ResumeTiming();
    actions = autobypass::Process(st, f.entries, now += 1000, rules, cfg).size();
    benchmark::DoNotOptimize(actions);
  }
  state.counters["actions"] = static_cast<double>(actions);
}
BENCHMARK(BM_Process)->Arg(0)->Arg(1)->ArgNames({"heavy1pct"})->Unit(benchmark::kMillisecond);

// One never-bypass decision for a host over the threshold, per kind: the
// rule is turned into the core's rule line and matched as the core would.
// Regular expressions (and wildcards, written as such) are compiled per call.
void BM_HostMatches(benchmark::State& state) {
  static const char* const kRules[][2] = {{"paypal.com", "suffix"},
                                          {"*.cdn-??.example.com", "wildcard"},
                                          {"^(?!ads\\.)[a-z0-9-]+\\.cdn\\.example\\.com$", "regex"}};
  const auto& r = kRules[state.range(0)];
  bool hit = false;
  for (auto _ : state) {
    hit = autobypass::hostMatches(r[0], r[1], "host-4711.cdn.example.com");
    benchmark::DoNotOptimize(hit);
  }
  state.SetLabel(r[1]);
}
BENCHMARK(BM_HostMatches)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_FrameHashBaseline(benchmark::State& state) {
  Frame f(10000, 5000);
  for (auto _ : state) {
    std::unordered_set<std::string> ids;
    ids.reserve(f.entries.size());
    for (const auto& e : f.entries) ids.emplace(e.ID);
    benchmark::DoNotOptimize(ids.size());
  }
}
BENCHMARK(BM_FrameHashBaseline)->Unit(benchmark::kMillisecond);

// ---- statistics endpoints over a week of samples ----

using bench::AnyAuth;

struct WeekEnv {
  std::string dir;
  std::unique_ptr<store::Store> st;
  fakes::FakeMihomo mh;
  AnyAuth auth;
  server::Jobs jobs{1};
  std::unique_ptr<server::Api> api;
  int64_t now = 0;

  WeekEnv() {
    common::SetLogSink([](std::string_view) {});
    std::string tmpl = (fs::temp_directory_path() / "insightbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    config::Config cfg;
    cfg.DataDir = dir;
    cfg.DBPath = dir + "/quenlar.db";
    cfg.AESKey = *common::RandomBytes(32);
    store::OpenOptions o;
    o.bcrypt_cost = 4;
    auto s = store::Store::Open(cfg, o);
    if (!s) std::abort();
    st = std::move(*s);
    now = common::NowMs() / 60000 * 60000;
    std::vector<model::RouteBandwidthSample> week;
    for (int64_t m = 7 * 1440 - 1; m >= 0; m--) {
      for (auto r : model::AllRoutes) {
        week.push_back({now - m * 60000, std::string(r), 1000000 + m, 9000000 + m});
      }
    }
    if (!st->InsertRouteBandwidth(week)) std::abort();
    server::Deps d;
    d.Store = st.get();
    d.Mihomo = &mh;
    d.Auth = &auth;
    d.Cfg = cfg;
    api = server::New(d, &jobs);
  }
  ~WeekEnv() {
    st->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static WeekEnv& Get() {
    static WeekEnv e;
    return e;
  }
  size_t Get(const std::string& target) {
    server::Request r;
    r.method = "GET";
    r.target = target;
    r.remote_addr = "127.0.0.1:5000";
    r.headers.emplace_back("Cookie", "ql_session=x");
    server::Response w = api->Serve(r);
    if (w.status != 200) std::abort();
    return w.body.size();
  }
};

void BM_StatsBW7d(benchmark::State& state) {
  auto& e = WeekEnv::Get();
  size_t bytes = 0;
  for (auto _ : state) bytes = e.Get("/api/stats/bw?range=7d");
  state.counters["bodyKB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_StatsBW7d)->Unit(benchmark::kMillisecond);

void BM_StatsRouteSeries7d(benchmark::State& state) {
  auto& e = WeekEnv::Get();
  size_t bytes = 0;
  for (auto _ : state) bytes = e.Get("/api/stats/route-series?range=7d");
  state.counters["bodyKB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_StatsRouteSeries7d)->Unit(benchmark::kMillisecond);

void BM_QueryRouteSeries7dBaseline(benchmark::State& state) {
  auto& e = WeekEnv::Get();
  size_t rows = 0;
  for (auto _ : state) rows = e.st->QueryRouteSeries(e.now - 7 * 1440 * 60000)->size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_QueryRouteSeries7dBaseline)->Unit(benchmark::kMillisecond);

// ---- one live feed message with 1,000 ports ----

struct LiveEnv {
  fakes::FakeStore store;
  fakes::FakeMihomo mh;
  server::Env env;
  LiveEnv() {
    model::LiveStats live;
    for (int n = 0; n < 1000; n++) {
      model::Port p;
      p.PortNumber = 20000 + n;
      p.UpstreamID = "up-0123456789ab";
      p.ProfileID = "simple-1";
      p.AuthMode = "userpass";
      p.Enabled = true;
      (void)store.UpsertPort(p);
      live.PerPort[model::PortIdentity(p.PortNumber)] = {1000 + n, 50000 + n, 1LL << 30, 1LL << 31,
                                                         n % 7, true};
    }
    live.UpBps = 123456;
    live.DownBps = 9876543;
    live.Connections = 4321;
    mh.SetLive(live);
    env.deps.Store = &store;
    env.deps.Mihomo = &mh;
  }
};

void BM_LiveMessage1000Ports(benchmark::State& state) {
  LiveEnv e;
  size_t bytes = 0;
  server::LiveFeedNotes notes;
  for (auto _ : state) bytes = server::liveMessage(e.env, notes).size();
  state.counters["bodyKB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_LiveMessage1000Ports)->Unit(benchmark::kMillisecond);

void BM_PortListJSON1000Baseline(benchmark::State& state) {
  LiveEnv e;
  for (auto _ : state) {
    auto ports = e.store.ListPorts();
    benchmark::DoNotOptimize(common::ToJSON(*ports).size());
  }
}
BENCHMARK(BM_PortListJSON1000Baseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
