// accounting_mem: the memory the edge accounting holds, and its time per
// report, when every port sees many distinct hosts. Drives the telemetry's
// accounting (ConnStream::AccountRelayed) directly with closing reports of
// connections the core never listed (their routes come from a profile-shaped
// rule plan, as in the service), on a simulated clock that moves a minute
// per round, so the per-host minute history fills as a day of traffic would.
//
//   accounting_mem [PORTS [HOSTS_PER_PORT [ROUNDS]]]   (defaults 4 10000 30)
//
// Prints the heap in use (mallinfo2) before and after, per host seen, and
// the nanoseconds per report. The figures of a round are printed so that a
// growth that does not level off shows.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fake_clock.h"
#include "mihomo/connstream.h"
#include "mihomo/route_plan.h"
#include "model/model.h"

namespace {

size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

mihomo::RoutePlan Plan(int ports) {
  mihomo::RoutePlan plan;
  for (const char* list : {"never-bypass", "P-reject", "P-resource", "P-direct", "P-proxy"}) {
    auto& prov = plan.providers[list];
    prov.behavior = "classical";
    for (int i = 0; i < 1000; ++i) prov.entries.push_back(fmt::format("DOMAIN-SUFFIX,{}-{}.example", list, i));
  }
  plan.providers["auto-bypass"] = {"domain", {"+.big.example"}};
  for (int p = 0; p < ports; ++p) {
    const std::string set = fmt::format("p-{:04d}", 10000 + p);
    plan.subRules[set] = {"RULE-SET,never-bypass,up-0001", "RULE-SET,P-reject,REJECT",
                          "RULE-SET,P-resource,resource-pool", "RULE-SET,P-direct,DIRECT",
                          "RULE-SET,P-proxy,up-0001", "RULE-SET,auto-bypass,DIRECT",
                          "MATCH,up-0001"};
    plan.rules.push_back(fmt::format("SUB-RULE,(IN-USER,{}),{}", model::PortIdentity(10000 + p), set));
  }
  plan.rules.push_back("MATCH,REJECT");
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  const int ports = argc > 1 ? std::atoi(argv[1]) : 4;
  const int hosts = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 30;
  if (ports < 1 || hosts < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [PORTS [HOSTS_PER_PORT [ROUNDS]]]\n", argv[0]);
    return 2;
  }
  int64_t now = 1'750'000'000'000;
  const size_t base = HeapInUse();
  const core::WallFromMs clock(now);
  mihomo::ConnStream stream(nullptr, clock);
  stream.SetEdgeAccounting(true);
  stream.SetRoutes(mihomo::RouteDecider::Compile(Plan(ports)));
  // One watched port keeps its closed hosts too, as the panel's port page does.
  stream.WatchPort(model::PortIdentity(10000));
  const size_t withPlan = HeapInUse();
  std::printf("ports %d, distinct hosts per port %d, rounds (simulated minutes) %d\n", ports, hosts,
              rounds);
  std::printf("heap: empty stream %zu B; with the rule plan %zu B\n", base, withPlan);

  std::vector<mihomo::RelayedBytes> batch(256);
  uint64_t id = 0;
  double nsTotal = 0;
  int64_t reports = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    size_t n = 0;
    for (int p = 0; p < ports; ++p) {
      const std::string port = model::PortIdentity(10000 + p);
      for (int h = 0; h < hosts; ++h) {
        mihomo::RelayedBytes& r = batch[n++];
        r.port_id = port;
        r.host = fmt::format("h{}-{}.example", p, h);
        r.conn_id = ++id;
        r.core_port = static_cast<uint16_t>(1024 + id % 60000);
        r.dst_port = 443;
        r.up = r.total_up = 500;
        r.down = r.total_down = 5000;
        r.closed = true;
        if (n == batch.size()) {
          stream.AccountRelayed(batch);
          n = 0;
        }
      }
    }
    if (n > 0) stream.AccountRelayed(std::span(batch.data(), n));
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    nsTotal += ns;
    reports += static_cast<int64_t>(ports) * hosts;
    now += 60'000;
    if (round == 0 || round + 1 == rounds || (round + 1) % 10 == 0) {
      const size_t heap = HeapInUse();
      std::printf("after round %3d: heap %8.2f MB over the plan, %6.0f B per host seen, %6.0f ns/report this round\n",
                  round + 1, static_cast<double>(heap - withPlan) / 1e6,
                  static_cast<double>(heap - withPlan) / (static_cast<double>(ports) * hosts),
                  ns / (static_cast<double>(ports) * hosts));
    }
  }
  const auto report = stream.DomainStats(0);
  std::printf("hosts kept in the domain statistics: %zu; %.0f ns/report over the run\n",
              report.Domains.size(), nsTotal / static_cast<double>(reports));
  return 0;
}
