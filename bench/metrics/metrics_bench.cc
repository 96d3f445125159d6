// The metrics page for a gateway with 1,000 ports (every port with bytes on
// all five routes and its edge counters), and what the instruments cost the
// threads that bump them.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "metrics/exposition.h"
#include "metrics/instruments.h"
#include "metrics_wiring.h"
#include "model/model.h"

namespace {

constexpr int kPorts = 1000;

std::map<std::string, model::RouteTotals> portTotals() {
  std::map<std::string, model::RouteTotals> t;
  for (int i = 0; i < kPorts; ++i) {
    auto& r = t[model::PortIdentity(20000 + i)];
    r.Upstream = {int64_t(i) * 1000, int64_t(i) * 90000};
    r.Direct = {int64_t(i) * 700, int64_t(i) * 50000};
    r.Resource = {1, 2};
    r.Reject = {0, 0};
    r.Unknown = {3, 4};
  }
  return t;
}

metrics::Instruments& filled() {
  static metrics::Instruments* in = [] {
    auto* p = new metrics::Instruments();
    for (int i = 0; i < kPorts; ++i) {
      auto* c = p->ports.Get(static_cast<uint16_t>(20000 + i));
      c->accepted.Add(i);
      c->Refuse(metrics::Refusal::kAuthFailed);
    }
    return p;
  }();
  return *in;
}

// What a scrape does after reading the components: labels, layout, text.
void BM_Render1000Ports(benchmark::State& state) {
  const auto totals = portTotals();
  metrics::Instruments& in = filled();
  const metrics::ProcessStats proc = metrics::ReadProcessStats();
  std::string page;  // handed back each time, as the endpoint does
  for (auto _ : state) {
    metrics::ScrapeView v;
    v.edge_mode = true;
    quenlar::addPortRouteBytes(totals, v);
    for (int i = 0; i < kPorts; ++i) v.port_connections.emplace_back(std::to_string(20000 + i), 2);
    page = metrics::Render(v, in, proc, std::move(page));
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_Render1000Ports)->Unit(benchmark::kMillisecond);

void BM_ReadProcessStats(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::ReadProcessStats());
}
BENCHMARK(BM_ReadProcessStats)->Unit(benchmark::kMicrosecond);

// The data plane's share: a connection bumps a few counters of its port and
// observes one duration. Threads share one port, the worst case for the
// cache line.
void BM_ConnectionInstruments(benchmark::State& state) {
  static metrics::PortCounters* c = filled().ports.Get(20000);
  for (auto _ : state) {
    c->accepted.Add();
    c->active.fetch_add(1, std::memory_order_relaxed);
    filled().edge_handshake.Observe(std::chrono::microseconds(700));
    c->active.fetch_sub(1, std::memory_order_relaxed);
  }
}
BENCHMARK(BM_ConnectionInstruments)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
