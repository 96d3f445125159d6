// Time to build the /connections message for 1,000 and 10,000 open
// connections, and to match a connection against a generated-style rule set.
#include <benchmark/benchmark.h>

#include "config.h"
#include "rules.h"
#include "tracker.h"

namespace minicore {
namespace {

// The tracker is filled once, outside the timing; only the building of the message is measured.
void BM_SnapshotJSON(benchmark::State& state) {
  Tracker t;
  std::vector<std::shared_ptr<TrackedConn>> conns;
  for (int i = 0; i < state.range(0); ++i) {
    ConnInfo c;
    c.type = "Socks5";
    c.source_ip = "127.0.0.1";
    // The modulo keeps the port within 20000 to 59999 for any count.
    c.source_port = std::to_string(20000 + i % 40000);
    c.destination_port = "443";
    c.inbound_name = "go-edge-inbound";
    // Connections spread over 200 users: connection 450 belongs to port-8050. The rule payload
    // below repeats the name.
    c.inbound_user = "port-" + std::to_string(8000 + i % 200);
    c.host = "host-" + std::to_string(i) + ".example.com";
    c.remote_destination = "203.0.113.9";
    c.chains = {"res-0123456789ab", "resource-pool"};
    c.rule = "SubRules";
    c.rule_payload = "(IN-USER," + c.inbound_user + ")";
    conns.push_back(t.Add(c, nullptr));
    // Counters differ per connection, so the messages do not repeat one number throughout.
    conns.back()->AddUpload(1000 + i);
    conns.back()->AddDownload(5000 + i);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = t.SnapshotJSON();
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotJSON)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// 200 ports, each with the eight-line sub-rule list the generator writes.
void BM_RouteMatch(benchmark::State& state) {
  // Sub-rules and rules are separate top-level YAML sections but are filled in one loop, so each
  // grows in its own string and they are joined for parsing.
  std::string yaml = "proxies:\n  - {name: up-0001, type: socks5, server: 127.0.0.1, port: 1}\nsub-rules:\n";
  std::string rules = "rules:\n";
  for (int p = 0; p < 200; ++p) {
    std::string n = std::to_string(8000 + p);
    yaml += "  p-" + n + ":\n    - DOMAIN-SUFFIX,bank.example,up-0001\n    - DOMAIN-KEYWORD,ads,REJECT\n"
            "    - DOMAIN,cdn.example,DIRECT\n    - MATCH,up-0001\n";
    rules += "  - SUB-RULE,(IN-USER,port-" + n + "),p-" + n + "\n";
  }
  auto cfg = ParseConfig(yaml + rules + "  - MATCH,REJECT\n");
  RouterOptions o;
  o.home_dir = "/tmp";
  auto r = Router::Build(*cfg, o);
  if (!cfg || !r) {
    state.SkipWithError("config");
    return;
  }
  Metadata m;
  // This host matches none of the three domain lines, so after 199 rules for other users the
  // lookup goes through the whole sub-rule list to its final MATCH.
  m.host = "www.video.example";
  m.inbound_user = "port-8199";  // the last port: worst case
  for (auto _ : state) benchmark::DoNotOptimize((*r)->Match(m).outbound);
}
BENCHMARK(BM_RouteMatch);

}  // namespace
}  // namespace minicore

BENCHMARK_MAIN();
