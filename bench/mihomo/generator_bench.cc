// BuildConfig for a large installation: 5,000 ports, 500 upstreams and
// 20,000 domain rules over 20 profiles, 50 resource proxies in 5 groups.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "fakes/fake_store.h"
#include "mihomo/generator.h"

namespace {

void BM_BuildConfig(benchmark::State& state) {
  fakes::FakeStore st;
  for (int i = 0; i < 500; ++i) {
    model::Upstream u;
    u.ID = fmt::format("up-{:012x}", i * 7919);
    u.Type = i % 2 ? "http" : "socks5";
    u.Host = fmt::format("10.{}.{}.1", i / 250, i % 250);
    u.Port = 1080;
    u.Username = "user";
    u.Password = "pass";
    (void)st.UpsertUpstream(u);
  }
  for (int i = 0; i < 20; ++i) {
    model::RuleProfile p;
    p.ID = fmt::format("prof-{:012x}", i);
    p.Mode = i % 2 ? "bypass_list" : "proxy_list";
    (void)st.UpsertProfile(p);
  }
  for (int i = 0; i < 50; ++i) {
    model::ResourceProxy r;
    r.ID = fmt::format("rp-{:012x}", i);
    r.Type = "http";
    r.Host = "10.9.9.9";
    r.Port = 3128;
    r.Group = fmt::format("grp{}", i % 5);
    (void)st.UpsertResourceProxy(r);
  }
  const char* actions[] = {"direct", "proxy", "resource", "reject"};
  for (int i = 0; i < 20000; ++i) {
    model::DomainRule d;
    d.ID = fmt::format("dr-{:012x}", i);
    d.ProfileID = fmt::format("prof-{:012x}", i % 20);
    d.Pattern = i % 3 ? fmt::format("*.site{}.example", i) : fmt::format("10.{}.{}.0/24", i / 256 % 256, i % 256);
    d.Action = actions[i % 4];
    if (i % 8 == 2) d.ResourceGroup = fmt::format("grp{}", i % 5);
    (void)st.UpsertDomainRule(d);
  }
  for (int i = 0; i < 5000; ++i) {
    model::Port p;
    p.ID = fmt::format("port-{:012x}", i);
    p.PortNumber = 10000 + i;
    p.UpstreamID = fmt::format("up-{:012x}", i % 500 * 7919);
    p.ProfileID = i % 10 == 0 ? "" : fmt::format("prof-{:012x}", i % 20);
    p.Enabled = true;
    p.AuthMode = "userpass";
    (void)st.UpsertPort(p);
  }
  config::Config cfg;
  cfg.UseEdge = true;
  cfg.MihomoSocksAddr = "127.0.0.1:7890";
  cfg.MihomoController = "127.0.0.1:9090";
  cfg.EdgeInternalSecret = "0123456789abcdef";
  cfg.MihomoSecret = "fedcba9876543210";
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = mihomo::BuildConfig(st, cfg);
    bytes = out->config.size();
    for (const auto& [k, v] : out->providers) bytes += v.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BuildConfig)->Unit(benchmark::kMillisecond);

}  // namespace
