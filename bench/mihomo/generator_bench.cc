// BuildConfig for a large installation: 5,000 ports, 500 upstreams and
// 20,000 domain rules over 20 profiles, 50 resource proxies in 5 groups; and
// for a reseller's server: 10,000 ports over 20 upstreams and 3 profiles
// (QL_GEN_OUT=dir also writes that configuration there, for timing the
// core's check on it).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/fake_store.h"
#include "mihomo/generator.h"

namespace {

// Rows refer to one another only through formatted ID strings, so the formats here, in the rule
// loop and in the port loop must stay identical. The store is filled before the timed loop, which
// leaves BuildConfig as the work being measured.
void BM_BuildConfig(benchmark::State& state) {
  fakes::FakeStore st;
  for (int i = 0; i < 500; ++i) {
    model::Upstream u;
    // The port loop repeats the factor 7919 to reach the same ID: port 501 takes 501 % 500 = 1,
    // hence 7919, which prints as up-000000001eef, the ID of upstream 1.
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
    // Each profile gets 1,000 rules. Since 20 is a multiple of 4, all rules of one profile share
    // an action: profile 2 holds rules 2, 22, 42 and so on, each with i % 4 == 2, "resource".
    d.ProfileID = fmt::format("prof-{:012x}", i % 20);
    d.Pattern = i % 3 ? fmt::format("*.site{}.example", i) : fmt::format("10.{}.{}.0/24", i / 256 % 256, i % 256);
    d.Action = actions[i % 4];
    // i % 8 == 2 implies i % 4 == 2, so a group is set only on "resource" rules, and on half of
    // them; those with i % 8 == 6 go without one.
    if (i % 8 == 2) d.ResourceGroup = fmt::format("grp{}", i % 5);
    (void)st.UpsertDomainRule(d);
  }
  for (int i = 0; i < 5000; ++i) {
    model::Port p;
    p.ID = fmt::format("port-{:012x}", i);
    p.PortNumber = 10000 + i;
    p.UpstreamID = fmt::format("up-{:012x}", i % 500 * 7919);
    // Every tenth port has no profile. That takes out i % 20 of 0 and 10, so those two profiles
    // have rules but no port using them.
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
    // Assigned, not added, so the counter holds the size of one output however many iterations
    // run.
    bytes = out->config.size();
    for (const auto& [k, v] : out->providers) bytes += v.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BuildConfig)->Unit(benchmark::kMillisecond);

void BM_BuildConfigTenThousandPorts(benchmark::State& state) {
  fakes::FakeStore st;
  for (int i = 0; i < 20; ++i) {
    model::Upstream u;
    u.ID = fmt::format("up-{:012x}", i);
    u.Type = "socks5";
    u.Host = "127.0.0.1";
    u.Port = 7001 + i;
    (void)st.UpsertUpstream(u);
  }
  for (int i = 1; i <= 3; ++i) {
    model::RuleProfile p;
    p.ID = fmt::format("prof-{}", i);
    p.Mode = i == 2 ? "bypass_list" : "proxy_list";
    (void)st.UpsertProfile(p);
  }
  for (int i = 0; i < 10000; ++i) {
    model::Port p;
    p.ID = fmt::format("port-{:012x}", i);
    p.PortNumber = 10000 + i;
    p.UpstreamID = fmt::format("up-{:012x}", i % 20);
    // Profile IDs start at 1, hence the + 1: port 10000 uses prof-1 and port 10002 uses prof-3.
    p.ProfileID = fmt::format("prof-{}", i % 3 + 1);
    p.Enabled = true;
    p.AuthMode = "userpass";
    p.Username = fmt::format("u{}", p.PortNumber);
    p.Password = fmt::format("p{}", p.PortNumber);
    (void)st.UpsertPort(p);
  }
  config::Config cfg;
  cfg.UseEdge = true;
  cfg.MihomoSocksAddr = "127.0.0.1:7890";
  cfg.MihomoController = "127.0.0.1:9090";
  cfg.EdgeInternalSecret = std::string(64, 'e');
  cfg.MihomoSecret = std::string(64, 's');
  size_t config_bytes = 0, provider_bytes = 0;
  for (auto _ : state) {
    auto out = mihomo::BuildConfig(st, cfg);
    config_bytes = out->config.size();
    // Cleared in each iteration; otherwise the counter would grow with the iteration count.
    provider_bytes = 0;
    for (const auto& [k, v] : out->providers) provider_bytes += v.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["config_KB"] = static_cast<double>(config_bytes) / 1e3;
  state.counters["providers_KB"] = static_cast<double>(provider_bytes) / 1e3;
  // Runs after the timed loop, so writing files does not count. The output is built again because
  // the loop's copy is gone by now. Provider keys serve as file names under rules/.
  if (const char* dir = std::getenv("QL_GEN_OUT")) {
    auto out = mihomo::BuildConfig(st, cfg);
    std::filesystem::create_directories(std::string(dir) + "/rules");
    std::ofstream(std::string(dir) + "/config.yaml") << out->config;
    for (const auto& [k, v] : out->providers) std::ofstream(std::string(dir) + "/rules/" + k) << v;
  }
}
BENCHMARK(BM_BuildConfigTenThousandPorts)->Unit(benchmark::kMillisecond);

}  // namespace
