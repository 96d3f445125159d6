// Turns the stored state into the core's configuration: config.yaml and one
// rule file per provider. Reads the store, writes nothing, keeps no state;
// safe to call from several threads at once (each call reads on its own).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "contracts/contracts.h"
#include "core/error.h"
#include "firewall/egress.h"
#include "mihomo/self_guard.h"

namespace mihomo {

// What a configuration holds, for the reload log line.
struct BuildCounts {
  int64_t ports = 0;  // ports the core serves
  int64_t upstreams = 0;
  int64_t resourceProxies = 0;
  int64_t domainRules = 0;
  int64_t autoBypassed = 0;
  bool operator==(const BuildCounts&) const = default;
};

// "ports 3 (+1), upstreams 2, ..." with the change from `before` where a
// figure moved; `before` absent on the first load.
std::string DescribeCounts(const BuildCounts& now, const BuildCounts* before);

// The routing a configuration gives the core, as the lists its texts are
// written from: the service decides the routes of connections the core never
// listed from this (route_plan.h), so it cannot disagree with the files.
struct RoutePlan {
  std::vector<std::string> rules;                           // `rules`
  std::map<std::string, std::vector<std::string>> subRules;  // `sub-rules`
  struct Provider {
    std::string behavior;              // "classical" or "domain"
    std::vector<std::string> entries;  // the file's payload, item by item
  };
  std::map<std::string, Provider> providers;  // by provider name
  bool edge = true;  // ports are told apart by inbound user (else by listener)
  // Destination ports on which the core may sniff a name for an address
  // destination; empty with the sniffer off.
  std::vector<uint16_t> sniffPorts;
};

struct BuildOutput {
  std::string config;                            // config.yaml
  std::map<std::string, std::string> providers;  // "<provider>.yaml" -> text
  BuildCounts counts;
  // What the kernel guard needs for this configuration: the own addresses
  // read for this build, the upstreams and resource proxies given as
  // addresses, the local-access switch and the gateway's own ports. The
  // group is left for the caller.
  firewall::EgressSpec egress;
  RoutePlan routes;
};

struct BuildOptions {
  RuleGuard guard = RuleGuard::kResolving;
};

core::Result<BuildOutput> BuildConfig(contracts::Store& store, const config::Config& cfg,
                                      const BuildOptions& opts = {});

// One core rule line (without target) for a stored pattern and its kind.
std::string MapPattern(std::string_view pattern, std::string_view kind);

// The fixed rule list of the simple-setup profile.
std::vector<std::string> buildSimpleSubRules(const std::string& up, std::string_view mode,
                                             bool reject, bool rules2, const std::string& pool1,
                                             const std::string& pool2);

// A "domain" behaviour provider file from rule lines.
std::string buildDomainProvider(const std::vector<std::string>& lines);
// The payload entries of that file, one per line.
std::vector<std::string> DomainProviderEntries(const std::vector<std::string>& lines);
// A "classical" behaviour provider file.
std::string buildClassicalProvider(const std::vector<std::string>& lines);

}  // namespace mihomo
