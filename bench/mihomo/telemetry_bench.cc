// One telemetry frame: decode a /connections message and account it
// (decode into entries, updateLive, publish), at 1,000 / 10,000 / 50,000 connections;
// and the decode alone, with the earlier Boost.JSON decoder beside the
// current one. Compare the CPU column (other work shares the machine).
#include <benchmark/benchmark.h>

#include "feed_frames.h"
#include "core/fake_clock.h"
#include "mihomo/connstream.h"
#include "mihomo/feedmsg.h"
#include "reference_feed.h"

namespace {

// A message as the feed hands it over: in its read buffer, with slack after
// the text, so the decoder parses it in place.
std::string Padded(std::string s) {
  s.reserve(s.size() + 64);
  return s;
}

void BM_TelemetryFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int hosts = static_cast<int>(state.range(1));
  const std::string a = Padded(mihomo_test::SteadyMessage(n, hosts, 1000));
  const std::string b = Padded(mihomo_test::SteadyMessage(n, hosts, 5000));
  int64_t now = 1'700'000'000'000;
  const core::WallFromMs clock(now);
  mihomo::ConnStream cs(nullptr, clock);
  cs.WatchPort("port-8000");
  bool flip = false;
  for (auto _ : state) {
    const std::string& m = flip ? b : a;
    auto msg = mihomo::ParseConnectionEntries(m, m.capacity(), cs.Attribution());
    cs.HandleEntries(std::move(*msg));
    // The engine's queue is drained elsewhere; keep it from holding frames.
    state.PauseTiming();
    while (cs.Snapshots().TryPop()) {
    }
    state.ResumeTiming();
    now += 1000;
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["msg_MB"] = static_cast<double>(a.size()) / 1e6;
}
BENCHMARK(BM_TelemetryFrame)
    ->Args({1000, 500})
    ->Args({10000, 1500})
    ->Args({10000, 5000})
    ->Args({50000, 2000})
    ->Unit(benchmark::kMillisecond);

template <class Parse>
void ParseOnly(benchmark::State& state, Parse parse) {
  const std::string a = Padded(mihomo_test::SteadyMessage(static_cast<int>(state.range(0)), 1500, 1000));
  for (auto _ : state) {
    auto msg = parse(a);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}

void BM_ParseOnly(benchmark::State& state) {
  ParseOnly(state, [](const std::string& s) {
    return mihomo::ParseConnectionEntries(s, s.capacity(), mihomo::PortAttribution::kUserThenName);
  });
}
BENCHMARK(BM_ParseOnly)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ParseOnlyReference(benchmark::State& state) {
  ParseOnly(state, [](const std::string& s) { return mihomo_test::ReferenceParseConnectionsMsg(s); });
}
BENCHMARK(BM_ParseOnlyReference)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
