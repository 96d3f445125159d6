// Store benchmarks over real SQLite files in a temporary directory:
// ListPorts with 5,000 sealed passwords (and the cost of opening them alone),
// InsertRouteBandwidth of one minute (5 samples) and of a 20,000-sample
// backlog, ListProfiles with 1,000 profiles and 50,000 domain rules.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "common/text.h"
#include "common/seal.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// Each instance owns a fresh directory and the database inside it. Any set-up failure aborts,
// since timings without a working store would mean nothing.
struct Env {
  std::string dir;
  std::unique_ptr<store::Store> st;
  config::Config cfg;

  Env() {
    std::string tmpl = (fs::temp_directory_path() / "storebench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, and tmpl holds
    // the real path only after this call.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    cfg.DataDir = dir;
    cfg.DBPath = dir + "/quenlar.db";
    cfg.AESKey = *common::RandomBytes(32);
    store::OpenOptions o;
    // 4 is the lowest cost bcrypt accepts, which keeps any password hashing out of the way.
    o.bcrypt_cost = 4;
    auto s = store::Store::Open(cfg, o);
    if (!s) std::abort();
    st = std::move(*s);
  }
  ~Env() {
    st->Close();
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Env& PortsEnv() {
  // The lambda runs on the first call only, so repetitions reuse the filled database and the
  // inserts stay outside the timed loop.
  static Env* env = [] {
    auto* e = new Env;
    for (int i = 0; i < 5000; ++i) {
      model::Port p{.PortNumber = 20000 + i, .UpstreamID = "up-0123456789ab",
                    .ProfileID = "prof-1", .AuthMode = "userpass",
                    .Username = "user" + std::to_string(i), .Password = *common::RandomHex(8),
                    .Enabled = true, .Status = "idle"};
      if (!e->st->UpsertPort(p)) std::abort();
    }
    return e;
  }();
  return *env;
}

void BM_ListPorts5000(benchmark::State& state) {
  Env& env = PortsEnv();
  for (auto _ : state) {
    auto r = env.st->ListPorts();
    // A failed or short list would look fast, so it is reported as an error. SkipWithError does
    // not leave the loop body itself.
    if (!r || r->size() != 5000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListPorts5000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// The opening of 5,000 sealed values alone: its share of ListPorts.
void BM_Open5000Sealed(benchmark::State& state) {
  const std::string key = *common::RandomBytes(32);
  std::vector<std::string> sealed;
  for (int i = 0; i < 5000; ++i) sealed.push_back(*common::Seal(key, *common::RandomHex(8)));
  for (auto _ : state) {
    // Built inside the timed loop, so each pass pays for one key set-up per 5,000 opens.
    common::SealOpener opener(key);  // as the lists do
    for (const auto& s : sealed) benchmark::DoNotOptimize(opener.Open(s));
  }
}
BENCHMARK(BM_Open5000Sealed)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

std::vector<model::RouteBandwidthSample> Samples(int n) {
  static const char* routes[] = {"upstream", "resource", "direct", "reject", "unknown"};
  std::vector<model::RouteBandwidthSample> out;
  for (int i = 0; i < n; ++i) {
    // Integer division puts five consecutive samples, one per route, in the same minute: i = 7
    // gives time 60000, "direct", 1007 and 2007.
    out.push_back({int64_t{i / 5} * 60000, routes[i % 5], 1000 + i, 2000 + i});
  }
  return out;
}

void BM_InsertRouteBandwidth(benchmark::State& state) {
  // Shared by both sizes and all repetitions. Every pass sends the same times and routes again, so
  // later passes meet a database that has already received them.
  static Env env;
  auto samples = Samples(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!env.st->InsertRouteBandwidth(samples)) state.SkipWithError("insert failed");
  }
  // Counts samples rather than calls, making the rates for 5 and 20,000 comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertRouteBandwidth)->Arg(5)->Arg(20000)->Unit(benchmark::kMillisecond)
    ->Repetitions(7)->ReportAggregatesOnly(true);

Env& ProfilesEnv() {
  static Env* env = [] {
    auto* e = new Env;
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
      auto p = e->st->UpsertProfile({.Name = "profile " + std::to_string(i), .Mode = "bypass_list"});
      if (!p) std::abort();
      ids.push_back(p->ID);
    }
    for (int i = 0; i < 50000; ++i) {
      // The modulo deals rules out in turn, 50 to each profile: rule 1234 goes to ids[234].
      auto r = e->st->UpsertDomainRule({.ProfileID = ids[i % ids.size()],
                                        .Pattern = "host" + std::to_string(i) + ".example",
                                        .Kind = "suffix", .Action = "direct"});
      if (!r) std::abort();
    }
    return e;
  }();
  return *env;
}

void BM_ListProfiles1000With50000Rules(benchmark::State& state) {
  Env& env = ProfilesEnv();
  for (auto _ : state) {
    auto r = env.st->ListProfiles();
    // Expects three profiles beyond the 1,000 inserted by ProfilesEnv.
    if (!r || r->size() != 1003) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListProfiles1000With50000Rules)->Unit(benchmark::kMillisecond)->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
