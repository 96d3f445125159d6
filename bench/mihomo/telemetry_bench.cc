// One telemetry frame: decode a /connections message and account it
// (convert, updateLive, publish), at 1,000 / 10,000 / 50,000 connections.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "mihomo/connstream.h"
#include "mihomo/feedmsg.h"

namespace {

std::string Message(int n, int hosts, int64_t bytes) {
  std::string s = R"({"downloadTotal":1,"uploadTotal":1,"memory":0,"connections":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    const char* chain = i % 4 == 0   ? R"("up-0001")"
                        : i % 4 == 1 ? R"("res-abc","resource-pool")"
                        : i % 4 == 2 ? R"("DIRECT")"
                                     : R"("up-0002")";
    s += fmt::format(
        R"J({{"id":"{:08x}-9c1e-4b7a-8d2f-{:012x}","upload":{},"download":{},)J"
        R"J("start":"2025-06-01T10:00:00.123456789+07:00","chains":[{}],"rule":"SubRules",)J"
        R"J("rulePayload":"(IN-USER,port-{:04d})","metadata":{{"network":"tcp","type":"Socks5",)J"
        R"J("sourceIP":"127.0.0.1","sourcePort":"{}","destinationIP":"","destinationPort":"443",)J"
        R"J("inboundName":"go-edge-inbound","inboundUser":"port-{:04d}","host":"h{}.example.com",)J"
        R"J("sniffHost":"","remoteDestination":"203.0.113.9"}}}})J",
        i, i, bytes + i, bytes * 3 + i, chain, 8000 + i % 200, 20000 + i % 40000, 8000 + i % 200,
        i % hosts);
  }
  s += "]}";
  return s;
}

void BM_TelemetryFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int hosts = static_cast<int>(state.range(1));
  const std::string a = Message(n, hosts, 1000), b = Message(n, hosts, 5000);
  int64_t now = 1'700'000'000'000;
  mihomo::ConnStream cs(nullptr, [&] { return now; });
  cs.WatchPort("port-8000");
  bool flip = false;
  for (auto _ : state) {
    auto msg = mihomo::ParseConnectionsMsg(flip ? b : a);
    cs.HandleMessage(std::move(*msg));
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

}  // namespace

namespace {

void BM_ParseOnly(benchmark::State& state) {
  const std::string a = Message(static_cast<int>(state.range(0)), 1500, 1000);
  for (auto _ : state) {
    auto msg = mihomo::ParseConnectionsMsg(a);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_ParseOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
