// edge_bench_server: the edge alone in a process (for RSS and CPU figures),
// over an in-memory store with open ports, relaying into a given core.
//
//   edge_bench_server CORE_ADDR SECRET MODE(splice|copy) THREADS PIPELINED(1|0) PORT...
//
// EDGE_BENCH_ACCOUNTING=1 accounts every relayed connection as the service
// does in edge mode (the report queue, its consumer and the telemetry's
// accounting, with no core frames, so every connection's route comes from
// the configured rules), to measure what that costs.
// EDGE_BENCH_PLAN=1 gives every port a plan that admits every client (a far
// expiry, a quota, and connection and client-address caps that are never
// reached), so each connection takes the plan's admission path.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <memory>

#include "access_log.h"
#include "edge/inbound.h"
#include "fakes/fake_store.h"
#include <fmt/format.h>

#include "mihomo/connstream.h"
#include "mihomo/route_plan.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s CORE_ADDR SECRET splice|copy THREADS PIPELINED PORT...\n",
                 argv[0]);
    return 2;
  }
  rlimit rl{200000, 200000};
  setrlimit(RLIMIT_NOFILE, &rl);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakes::FakeStore store;
  std::vector<model::Port> ports;
  for (int i = 6; i < argc; ++i) {
    model::Port p;
    p.ID = std::string("port-") + argv[i];
    p.PortNumber = std::atoi(argv[i]);
    p.AuthMode = "open";
    p.Enabled = true;
    if (const char* plan = std::getenv("EDGE_BENCH_PLAN"); plan && std::string(plan) == "1") {
      p.Plan = model::PortPlan{.QuotaBytes = int64_t{1} << 60,
                               .ExpiresAt = "2199-01-01T00:00:00Z",
                               .MaxConnections = 1 << 30,
                               .MaxClients = 1000};
    }
    ports.push_back(p);
  }
  if (auto r = store.Replace(ports); !r) {
    std::fprintf(stderr, "edge_bench_server: %s\n", r.error().Text().c_str());
    return 1;
  }
  config::Config cfg;
  cfg.ProxyBindHost = "127.0.0.1";
  cfg.MihomoSocksAddr = argv[1];
  cfg.EdgeInternalSecret = argv[2];
  edge::Options o;
  o.relay = std::string(argv[3]) == "copy" ? edge::RelayMode::kCopy : edge::RelayMode::kSplice;
  o.threads = std::atoi(argv[4]);
  o.core_pipelined_auth = std::string(argv[5]) != "0";
  o.exempt_loopback_handshakes = true;  // the load comes from one loopback address
  o.on_core_error = [](const core::Error& err) { std::fprintf(stderr, "core: %s\n", err.Text().c_str()); };
  const char* acct = std::getenv("EDGE_BENCH_ACCOUNTING");
  mihomo::ConnStream stream(nullptr);
  stream.SetEdgeAccounting(true);
  std::atomic<bool> access_log{false};
  std::unique_ptr<quenlar::ConnReports> reports;
  if (acct != nullptr && std::string(acct) == "1") {
    // The bench core lists nothing, so every connection closes unlisted and
    // takes its route from rules shaped like a profile's: lists of a
    // thousand names each before the final target.
    mihomo::RoutePlan plan;
    for (const char* list : {"never-bypass", "P-reject", "P-resource", "P-direct", "P-proxy"}) {
      auto& prov = plan.providers[list];
      prov.behavior = "classical";
      for (int i = 0; i < 1000; ++i) {
        prov.entries.push_back(fmt::format("DOMAIN-SUFFIX,{}-{}.example", list, i));
      }
      prov.entries.push_back("IP-CIDR,203.0.113.0/24,no-resolve");
    }
    plan.providers["auto-bypass"] = {"domain", {"+.big.example"}};
    for (int i = 6; i < argc; ++i) {
      const std::string set = fmt::format("p-{:04d}", std::atoi(argv[i]));
      plan.subRules[set] = {"RULE-SET,never-bypass,up-0001", "RULE-SET,P-reject,REJECT",
                            "RULE-SET,P-resource,resource-pool", "RULE-SET,P-direct,DIRECT",
                            "RULE-SET,P-proxy,up-0001", "RULE-SET,auto-bypass,DIRECT",
                            "MATCH,up-0001"};
      plan.rules.push_back(fmt::format("SUB-RULE,(IN-USER,{}),{}",
                                       model::PortIdentity(std::atoi(argv[i])), set));
    }
    plan.rules.push_back("MATCH,REJECT");
    stream.SetRoutes(mihomo::RouteDecider::Compile(plan));
    reports = std::make_unique<quenlar::ConnReports>(
        [&stream](std::span<const edge::ClosedConn> batch) {
          return stream.AccountRelayed(quenlar::RelayedOf(batch));
        },
        &access_log);
    o.on_conn_closed = [r = reports.get()](const edge::ClosedConn& c) { r->Report(c); };
  }
  edge::EdgeInbound e(store, cfg, o);
  if (auto r = e.Start(core::Context{}); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // SIGUSR1 prints the allocator's view (live vs free heap bytes), to tell
  // live per-connection memory from heap left free by finished handshakes.
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGUSR1) {
    struct mallinfo2 mi = mallinfo2();
    std::fprintf(stderr, "heap_in_use=%zu heap_free=%zu mmap=%zu conns=%lld\n", mi.uordblks,
                 mi.fordblks, mi.hblkhd, static_cast<long long>(e.ActiveConnections()));
    if (reports) {
      auto [ports, n] = stream.LivePorts();
      int64_t bytes = 0;
      for (const auto& [id, pl] : ports) bytes += pl.UpBytes + pl.DownBytes;
      std::fprintf(stderr, "accounted_bytes=%lld lost_reports=%lld\n",
                   static_cast<long long>(bytes), static_cast<long long>(reports->Lost().reports));
    }
  }
  e.Stop();
  reports.reset();  // accounts what is still queued
  return 0;
}
