#include "mihomo/generator.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "common/fd_budget.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/net.h"
#include "common/text.h"
#include "mihomo/self_guard.h"
#include "mihomo/yaml.h"
#include "model/model.h"
#include "model/pattern.h"
#include "model/simple.h"
#include "store/settings.h"

namespace mihomo {

namespace {

constexpr std::string_view kSimpleProfile = model::kSimpleProfileID;

// What one build leaves out, each with its log line. Every reload builds the
// whole configuration again, so a thing left out is said once, again when the
// reason changes, and again if it comes back after having been fine.
class LeftOut {
 public:
  void Add(std::string key, std::string line) { lines_.emplace_back(std::move(key), std::move(line)); }
  template <class... Args>
  void Addf(std::string key, fmt::format_string<Args...> f, Args&&... args) {
    Add(std::move(key), fmt::format(f, std::forward<Args>(args)...));
  }
  // At the end of a build: logs what is new since the last one.
  void Log() const {
    static common::ChangeNotes notes;
    std::set<std::string> keep;
    for (const auto& [key, line] : lines_) {
      keep.insert(key);
      if (notes.Changed(key, line)) common::LogLine(line);
    }
    notes.Retain(keep);
  }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;  // in build order
};

struct ActionLines {
  std::vector<std::string> direct, proxy, resource, reject;
  std::map<std::string, std::vector<std::string>> resourceByGroup;
};


YNode proxyNode(const std::string& name, const std::string& type, const std::string& host,
                int64_t port, const std::string& user, const std::string& pass) {
  // Keys in ascending order.
  YNode m = YNode::Map();
  m.Set("name", YNode::Str(name));
  if (!pass.empty()) m.Set("password", YNode::Str(pass));
  m.Set("port", YNode::Int(port));
  m.Set("server", YNode::Str(host));
  m.Set("type", YNode::Str(type));
  m.Set("udp", YNode::Bool(false));
  if (!user.empty()) m.Set("username", YNode::Str(user));
  return m;
}

YNode groupNode(const std::string& name, const std::vector<std::string>& members) {
  YNode m = YNode::Map();
  m.Set("name", YNode::Str(name));
  m.Set("proxies", YNode::StrList(members));
  m.Set("strategy", YNode::Str("round-robin"));
  m.Set("type", YNode::Str("load-balance"));
  return m;
}

YNode userNode(const std::string& user, const std::string& pass) {
  YNode m = YNode::Map();
  m.Set("username", YNode::Str(user));
  m.Set("password", YNode::Str(pass));
  return m;
}

// Why the core would refuse this proxy (and with it the whole
// configuration), or nullopt. The type is matched exactly; an empty type is
// the store's default, "http".
std::optional<std::string> proxyProblem(const std::string& type, const std::string& host,
                                        int64_t port, std::initializer_list<const std::string*> texts) {
  if (!type.empty() && type != model::kProxyHTTP && type != model::kProxySOCKS5) {
    return fmt::format("unknown proxy type {}", common::Quote(type));
  }
  if (model::CoreHost(common::TrimSpace(host)).empty()) return "empty host";
  if (port < 1 || port > 65535) return fmt::format("port {} outside 1-65535", port);
  for (const std::string* t : texts) {
    if (auto p = model::TextProblem(*t)) return p;
  }
  return std::nullopt;
}

std::string proxyType(const std::string& type) {
  return type.empty() ? std::string(model::kProxyHTTP) : type;
}

// An auto-bypassed host as a domain-provider entry, or why it cannot be one
// (the core drops entries with slashes or empty labels, and a comma or a
// control character would change the line).
std::optional<std::string> autoHostProblem(std::string_view host) {
  if (host.empty()) return "empty host";
  if (auto p = model::PatternProblem(host, model::kKindDomain)) return p;
  if (host.find_first_of("/*+ ") != std::string_view::npos) return "not a host name";
  if (host.starts_with('.') || host.find("..") != std::string_view::npos) return "empty label";
  return std::nullopt;
}

std::string upstreamName(size_t index) { return fmt::format("up-{:04d}", index + 1); }

}  // namespace

std::string MapPattern(std::string_view pattern, std::string_view kind) {
  return model::PatternRule(pattern, kind).Line();
}

std::vector<std::string> buildSimpleSubRules(const std::string& up, std::string_view mode,
                                             bool reject, bool rules2, const std::string& pool1,
                                             const std::string& pool2) {
  std::vector<std::string> out;
  out.push_back("RULE-SET,never-bypass," + up);
  if (rules2) out.push_back("RULE-SET,simple-1-rules2," + pool2);
  out.push_back("RULE-SET,simple-1-rules1," + (mode == model::kModeProxyList ? up : pool1));
  if (mode == model::kModeBypassList && !reject) out.push_back("RULE-SET,auto-bypass," + pool1);
  if (reject) {
    out.push_back("MATCH,REJECT");
  } else if (mode == model::kModeBypassList) {
    out.push_back("MATCH," + up);
  } else {
    out.push_back("MATCH," + pool1);
  }
  return out;
}

std::vector<std::string> DomainProviderEntries(const std::vector<std::string>& lines) {
  std::vector<std::string> entries;
  entries.reserve(lines.size());
  for (const auto& line : lines) {
    size_t c1 = line.find(',');
    if (c1 == std::string::npos) {
      entries.push_back(line);
      continue;
    }
    std::string first = line.substr(0, c1);
    size_t c2 = line.find(',', c1 + 1);
    std::string second =
        line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (first == "DOMAIN-SUFFIX") {
      entries.push_back("+." + second);
    } else if (first == "DOMAIN-KEYWORD") {
      entries.push_back("keyword:" + second);
    } else {
      entries.push_back(second);
    }
  }
  return entries;
}

std::string buildDomainProvider(const std::vector<std::string>& lines) {
  YNode doc = YNode::Map();
  doc.Set("payload", YNode::StrList(DomainProviderEntries(lines)));
  return doc.Emit();
}

std::string buildClassicalProvider(const std::vector<std::string>& lines) {
  YNode doc = YNode::Map();
  doc.Set("payload", YNode::StrList(lines));
  return doc.Emit();
}

namespace {

// Stage 1: everything the build reads from the store, upstreams in ID order
// and ports in number order so that equal data gives equal bytes.
struct Inputs {
  std::vector<model::Upstream> ups;
  std::vector<model::Port> ports;
  std::vector<model::ResourceProxy> res;
  std::vector<model::DomainRule> rules;
  std::vector<model::NeverBypassRule> never;
  std::vector<model::AutoBypassedDomain> autob;
  std::vector<model::RuleProfile> profiles;
};

template <class T>
core::Result<void> loadInto(std::vector<T>& into, core::Result<std::vector<T>> got,
                            std::string_view what) {
  if (!got) return core::Fail(core::Wrap(fmt::format("list {}", what), got.error()));
  into = std::move(*got);
  return {};
}

core::Result<Inputs> loadInputs(contracts::Store& store) {
  Inputs in;
  core::Result<void> r = loadInto(in.ups, store.ListUpstreams(), "upstreams");
  if (r) r = loadInto(in.ports, store.ListPorts(), "ports");
  if (r) r = loadInto(in.res, store.ListResourceProxies(), "resource proxies");
  if (r) r = loadInto(in.rules, store.ListAllDomainRules(), "domain rules");
  if (r) r = loadInto(in.never, store.ListNeverBypass(), "never-bypass");
  if (r) r = loadInto(in.autob, store.ListAutoBypassed(), "auto-bypassed");
  if (r) r = loadInto(in.profiles, store.ListProfiles(), "profiles");
  if (!r) return core::Fail(r.error());
  std::stable_sort(in.ups.begin(), in.ups.end(),
                   [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::stable_sort(in.ports.begin(), in.ports.end(),
                   [](const auto& a, const auto& b) { return a.PortNumber < b.PortNumber; });
  return in;
}

// Stage 2: the operator's switches.
struct Flags {
  bool sniffer = false;
  bool rules2 = false;
  bool directAll = false;
  // Off unless the operator lets proxy clients reach the server's own addresses.
  bool localAccess = false;
  // Port ID -> the backup upstream that carries it while its primary is down.
  std::map<std::string, std::string> failover;
  // Port ID -> model::kHold*: ports their plans hold back.
  std::map<std::string, std::string> planHeld;
};

Flags readFlags(contracts::Store& store) {
  Flags f;
  // A flag that cannot be read counts as off, like one never set.
  f.sniffer = store::ReadEnableSetting(store, store::kSettingSniffer).value_or(false);
  f.rules2 = store::ReadEnableSetting(store, store::kSettingRules2).value_or(false);
  f.directAll = store::ReadEnableSetting(store, store::kSettingDirectAll).value_or(false);
  f.localAccess = store::ReadEnableSetting(store, store::kSettingLocalAccess).value_or(false);
  f.failover = store::ReadJSONSetting(store, store::kSettingFailoverActive,
                                      std::map<std::string, std::string>{})
                   .value_or(std::map<std::string, std::string>{});
  f.planHeld = store::ReadJSONSetting(store, store::kSettingPlanHeld,
                                      std::map<std::string, std::string>{})
                   .value_or(std::map<std::string, std::string>{});
  return f;
}

// How the port's plan holds it back ("" when it does not). A port whose plan
// is gone is held no longer, whatever the keeper wrote last.
std::string_view planHold(const model::Port& p, const Flags& f) {
  if (!p.Plan || p.Plan->Empty()) return {};
  auto it = f.planHeld.find(p.ID);
  return it == f.planHeld.end() ? std::string_view{} : std::string_view(it->second);
}

// Stage 3: what the core would refuse is left out (with a log line), and the
// names the rest go by. Upstreams are "up-%04d" by position among all of
// them, so a refused one leaves a gap and its ports count as having none.
struct Names {
  std::map<std::string, std::string> up;  // upstream ID -> "up-%04d"
  std::vector<bool> upOK;                 // by position in Inputs::ups
  std::map<std::string, model::RuleProfile> profile;
};

Names nameUpstreams(const Inputs& in, LeftOut& left) {
  Names n;
  n.upOK.resize(in.ups.size());
  for (size_t i = 0; i < in.ups.size(); ++i) {
    const auto& u = in.ups[i];
    if (auto why = proxyProblem(u.Type, u.Host, u.Port, {&u.Host, &u.Username, &u.Password})) {
      left.Addf("upstream " + u.ID, "[generator] skipping upstream {}: {}", u.ID, *why);
      continue;
    }
    n.upOK[i] = true;
    n.up[u.ID] = upstreamName(i);
  }
  for (const auto& p : in.profiles) n.profile[p.ID] = p;
  return n;
}

void dropRefusedResourceProxies(std::vector<model::ResourceProxy>& res, LeftOut& left) {
  std::erase_if(res, [&left](const model::ResourceProxy& r) {
    auto why = proxyProblem(r.Type, r.Host, r.Port, {&r.Host, &r.Username, &r.Password});
    if (why) left.Addf("resource " + r.ID, "[generator] skipping resource proxy {}: {}", r.ID, *why);
    return why.has_value();
  });
}

// A port gets a route only when it is on, its upstream was kept and its
// profile (if any) exists.
bool usable(const model::Port& p, const Names& n) {
  return p.Enabled && n.up.contains(p.UpstreamID) &&
         (p.ProfileID.empty() || n.profile.contains(p.ProfileID));
}

// The upstream that carries a port: its primary, or the backup the health
// monitor moved it to. Only an upstream the port lists, and that the core
// keeps, can ever be chosen.
const std::string& carrierOf(const model::Port& p, const Names& n,
                             const std::map<std::string, std::string>& failover) {
  auto it = failover.find(p.ID);
  if (it == failover.end()) return p.UpstreamID;
  const auto& b = p.BackupUpstreamIDs;
  if (std::find(b.begin(), b.end(), it->second) == b.end()) return p.UpstreamID;
  if (!n.up.contains(it->second)) return p.UpstreamID;
  return it->second;
}

// Stage 4: the outbound proxies, upstreams first.
YNode proxiesNode(const Inputs& in, const Names& n) {
  YNode proxies = YNode::Seq();
  for (size_t i = 0; i < in.ups.size(); ++i) {
    if (!n.upOK[i]) continue;
    const auto& u = in.ups[i];
    proxies.Push(proxyNode(upstreamName(i), proxyType(u.Type), std::string(model::CoreHost(u.Host)),
                           u.Port, u.Username, u.Password));
  }
  for (const auto& r : in.res) {
    proxies.Push(proxyNode("res-" + r.ID, proxyType(r.Type), std::string(model::CoreHost(r.Host)),
                           r.Port, r.Username, r.Password));
  }
  return proxies;
}

// Stage 5: load-balance groups over the resource proxies. Every group name a
// proxy or a resource rule mentions gets a short alias ("g0", "g1"... in name
// order) for the file and group names; a group without proxies gets no
// proxy group, and its rules go to the port's upstream.
struct Groups {
  YNode nodes = YNode::Seq();
  std::vector<std::string> names;  // sorted
  std::map<std::string, std::string> alias;
  std::set<std::string> withMembers;
};

Groups resourceGroups(const Inputs& in) {
  Groups g;
  if (!in.res.empty()) {
    std::vector<std::string> all;
    for (const auto& r : in.res) all.push_back("res-" + r.ID);
    g.nodes.Push(groupNode("resource-pool", all));
  }
  std::set<std::string> named;
  for (const auto& r : in.res) {
    if (!r.Group.empty()) named.insert(r.Group);
  }
  for (const auto& d : in.rules) {
    if (d.Action == model::kActionResource && !d.ResourceGroup.empty()) {
      named.insert(d.ResourceGroup);
    }
  }
  g.names.assign(named.begin(), named.end());
  for (size_t i = 0; i < g.names.size(); ++i) {
    const auto& name = g.names[i];
    g.alias[name] = fmt::format("g{}", i);
    std::vector<std::string> members;
    for (const auto& r : in.res) {
      if (r.Group == name) members.push_back("res-" + r.ID);
    }
    if (!members.empty()) {
      g.withMembers.insert(name);
      g.nodes.Push(groupNode("resource-pool-" + g.alias[name], members));
    }
  }
  return g;
}

// The simple-setup profile's two pools, by resource-proxy ID.
struct Pools {
  std::vector<std::string> pool1, pool2;
};

Pools simplePools(const Inputs& in) {
  Pools p;
  for (const auto& r : in.res) {
    if (r.Group == model::kSimplePool1) p.pool1.push_back(r.ID);
    if (r.Group == model::kSimplePool2) p.pool2.push_back(r.ID);
  }
  std::sort(p.pool1.begin(), p.pool1.end());
  std::sort(p.pool2.begin(), p.pool2.end());
  return p;
}

// Stage 6: the core's rule lines, sorted into the files they go to. Patterns
// the core would misread are left out with a log line.
struct RuleLines {
  std::vector<std::string> simple1, simple2;
  std::map<std::string, ActionLines> byProfile;
  std::vector<std::string> never, autoBypass;
};

RuleLines sortRuleLines(const Inputs& in, LeftOut& left) {
  RuleLines out;
  for (const auto& d : in.rules) {
    if (auto why = model::PatternProblem(d.Pattern, d.Kind)) {
      left.Addf("rule " + d.ID, "[generator] skipping domain rule {}: {}", d.ID, *why);
      continue;
    }
    std::string line = MapPattern(d.Pattern, d.Kind);
    if (d.ProfileID == kSimpleProfile) {
      (d.Note == "simple:rules2" ? out.simple2 : out.simple1).push_back(std::move(line));
      continue;
    }
    ActionLines& al = out.byProfile[d.ProfileID];
    if (d.Action == model::kActionProxy) {
      al.proxy.push_back(std::move(line));
    } else if (d.Action == model::kActionReject) {
      al.reject.push_back(std::move(line));
    } else if (d.Action == model::kActionResource) {
      if (!d.ResourceGroup.empty()) {
        al.resourceByGroup[d.ResourceGroup].push_back(std::move(line));
      } else {
        al.resource.push_back(std::move(line));
      }
    } else {
      al.direct.push_back(std::move(line));
    }
  }
  for (const auto& n : in.never) {
    if (auto why = model::PatternProblem(n.Pattern, n.Kind)) {
      left.Addf("never " + n.ID, "[generator] skipping never-bypass rule {}: {}", n.ID, *why);
      continue;
    }
    out.never.push_back(MapPattern(n.Pattern, n.Kind));
  }
  for (const auto& a : in.autob) {
    std::string_view host = model::CoreHost(a.Host);
    if (auto why = autoHostProblem(host)) {
      left.Addf("auto " + a.Host, "[generator] skipping auto-bypassed host {}: {}",
                common::Quote(a.Host), *why);
      continue;
    }
    out.autoBypass.push_back("DOMAIN-SUFFIX," + std::string(host));
  }
  return out;
}

// Stage 7: one rule file per provider (into `files`), and the
// `rule-providers` mapping that points at them.
void ruleProviders(const Inputs& in, const Groups& g, const RuleLines& lines,
                   std::map<std::string, RoutePlan::Provider>& provs) {
  auto classical = [](const std::vector<std::string>& l) {
    return RoutePlan::Provider{"classical", l};
  };
  provs["never-bypass"] = classical(lines.never);
  provs["auto-bypass"] = {"domain", DomainProviderEntries(lines.autoBypass)};
  provs["simple-1-rules1"] = classical(lines.simple1);
  provs["simple-1-rules2"] = classical(lines.simple2);
  static const ActionLines kNoLines;
  for (const auto& p : in.profiles) {
    if (p.ID == kSimpleProfile) continue;
    auto it = lines.byProfile.find(p.ID);
    const ActionLines& al = it == lines.byProfile.end() ? kNoLines : it->second;
    provs[p.ID + "-direct"] = classical(al.direct);
    provs[p.ID + "-proxy"] = classical(al.proxy);
    provs[p.ID + "-resource"] = classical(al.resource);
    provs[p.ID + "-reject"] = classical(al.reject);
    for (const auto& [group, groupLines] : al.resourceByGroup) {
      provs[p.ID + "-resource-" + g.alias.at(group)] = classical(groupLines);
    }
  }
}

// Each file is written from the entries the route plan keeps.
YNode providersNode(const std::map<std::string, RoutePlan::Provider>& provs,
                    std::map<std::string, std::string>& files) {
  YNode node = YNode::Map();
  for (const auto& [name, prov] : provs) {
    YNode e = YNode::Map();
    e.Set("type", YNode::Str("file"));
    e.Set("behavior", YNode::Str(prov.behavior));
    e.Set("format", YNode::Str("yaml"));
    e.Set("path", YNode::Str("./rules/" + name + ".yaml"));
    node.Set(name, std::move(e));
    YNode doc = YNode::Map();
    doc.Set("payload", YNode::StrList(prov.entries));
    files[name + ".yaml"] = doc.Emit();
  }
  return node;
}

// Stage 8: the sub-rule sets of the routed ports (one per distinct rule
// list), the providers naming each set's ports, and the top-level rules that
// send a port's connections into its set.
struct Routing {
  std::map<std::string, std::vector<std::string>> subRules;  // "route-<hash>" -> lines
  std::vector<std::string> topRules;
  // "ports-<hash>" -> the port identities routed by "route-<hash>".
  std::map<std::string, std::vector<std::string>> members;
  int64_t ports = 0;  // ports routed
};

// A name for a rule list that depends on nothing but its lines (FNV-1a, 64
// bits): a port that moves to a list other ports already use changes only
// which ports the list serves, never the name the configuration knows it by.
std::string listHash(const std::vector<std::string>& lines) {
  uint64_t h = 1469598103934665603ULL;
  for (const std::string& l : lines) {
    for (unsigned char c : l) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ '\n') * 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

std::vector<std::string> simplePortLines(const model::Port& p, const std::string& up,
                                         const model::RuleProfile& prof, const Pools& pools,
                                         bool rules2) {
  auto pick = [&](const std::vector<std::string>& pool) {
    if (pool.empty()) return std::string("DIRECT");
    return "res-" + pool[static_cast<size_t>(p.PortNumber) % pool.size()];
  };
  return buildSimpleSubRules(up, prof.Mode, prof.CatchAll == model::kActionReject, rules2,
                             pick(pools.pool1), pick(pools.pool2));
}

// A port without a profile routes everything through its upstream; with one,
// the profile's files come first, in reject, resource, direct, proxy order.
std::vector<std::string> profilePortLines(const std::string& up, const model::RuleProfile* prof,
                                          const Inputs& in, const Groups& g,
                                          const RuleLines& rl) {
  std::string mode = prof ? prof->Mode : std::string(model::kModeProxyList);
  std::string catchAll = prof ? prof->CatchAll : std::string();
  std::string action(mode == model::kModeBypassList ? model::kActionProxy : model::kActionDirect);
  if (catchAll == model::kActionProxy || catchAll == model::kActionDirect ||
      catchAll == model::kActionReject) {
    action = catchAll;
  }
  std::string final = action == model::kActionProxy    ? up
                      : action == model::kActionReject ? std::string("REJECT")
                                                       : std::string("DIRECT");
  std::vector<std::string> lines;
  lines.push_back("RULE-SET,never-bypass," + up);
  if (prof) {
    const std::string& id = prof->ID;
    lines.push_back("RULE-SET," + id + "-reject,REJECT");
    lines.push_back("RULE-SET," + id + "-resource," +
                    (in.res.empty() ? up : std::string("resource-pool")));
    auto it = rl.byProfile.find(id);
    if (it != rl.byProfile.end()) {
      for (const auto& name : g.names) {
        if (!it->second.resourceByGroup.contains(name)) continue;
        const std::string& alias = g.alias.at(name);
        lines.push_back("RULE-SET," + id + "-resource-" + alias + "," +
                        (g.withMembers.contains(name) ? "resource-pool-" + alias : up));
      }
    }
    lines.push_back("RULE-SET," + id + "-direct,DIRECT");
    lines.push_back("RULE-SET," + id + "-proxy," + up);
  }
  if (action == model::kActionProxy) lines.push_back("RULE-SET,auto-bypass,DIRECT");
  lines.push_back("MATCH," + final);
  return lines;
}

// The gateway's own listening ports: the panel, the core's controller and
// inbound, and every enabled proxy port.
std::vector<int> ownPorts(const config::Config& cfg, const Inputs& in) {
  std::vector<int> own = {config::portOf(cfg.PanelAddr), config::portOf(cfg.MihomoController),
                          config::portOf(cfg.MihomoSocksAddr)};
  for (const auto& p : in.ports) {
    if (p.Enabled) own.push_back(static_cast<int>(p.PortNumber));
  }
  return own;
}

Routing portRouting(const config::Config& cfg, const Inputs& in, const Names& n,
                    const Groups& g, const Pools& pools, const RuleLines& rl,
                    const Flags& flags, RuleGuard guard_mode,
                    const std::vector<common::IPAddr>& own, LeftOut& left) {
  Routing out;
  auto reserved = cfg.ReservedProxyPorts();
  const std::string_view inbound = cfg.UseEdge ? "IN-USER" : "IN-NAME";
  std::map<std::vector<std::string>, std::vector<std::string>> byLines;  // lines -> ports
  std::set<std::string> upExists;
  for (const auto& u : in.ups) upExists.insert(u.ID);
  for (const auto& p : in.ports) {
    if (!p.Enabled) continue;
    if (!cfg.UseEdge && reserved.contains(static_cast<int>(p.PortNumber))) continue;
    if (!usable(p, n)) {
      std::string why = model::PortBrokenReason(
          p, [&](const std::string& id) { return upExists.contains(id); },
          [&](const std::string& id) { return n.profile.contains(id); });
      if (why.empty()) why = "upstream " + p.UpstreamID + " is left out (see above)";
      const std::string identity = model::PortIdentity(p.PortNumber);
      left.Addf("port " + identity, "[generator] {} left out of the core configuration: {}", identity,
                why);
      continue;
    }
    // A spent quota that leaves only the free routes: every rule that would
    // use the paid upstream refuses instead.
    const std::string up = planHold(p, flags) == model::kHoldPaid
                               ? std::string("REJECT")
                               : n.up.at(carrierOf(p, n, flags.failover));
    const model::RuleProfile* prof = p.ProfileID.empty() ? nullptr : &n.profile.at(p.ProfileID);
    byLines[p.ProfileID == kSimpleProfile ? simplePortLines(p, up, *prof, pools, flags.rules2)
                                          : profilePortLines(up, prof, in, g, rl)]
        .push_back(model::PortIdentity(p.PortNumber));
    ++out.ports;
  }
  // Ports with the same rule list share one sub-rule set, selected by a rule
  // provider that lists them: thousands of ports over a few upstreams and
  // profiles make a few dozen sets, and moving one port between existing sets
  // rewrites two provider files instead of the whole configuration.
  std::map<std::string, const std::vector<std::string>*> named;  // hash -> lines
  for (const auto& [lines, ports] : byLines) {
    std::string h = listHash(lines);
    // Two different lists with one hash (never seen in practice) still get
    // names of their own; the map's order of lines makes the suffix stable.
    for (int i = 1; named.contains(h); ++i) h = listHash(lines) + "-" + std::to_string(i);
    named[h] = &lines;
    out.subRules["route-" + h] = lines;
    auto& m = out.members["ports-" + h];
    for (const std::string& id : ports) m.push_back(fmt::format("{},{}", inbound, id));
  }
  for (const auto& [h, lines] : named) {
    out.topRules.push_back(fmt::format("SUB-RULE,(RULE-SET,ports-{}),route-{}", h, h));
  }
  out.topRules.push_back("MATCH,REJECT");
  // The core ignores `rules` in "direct" mode, which would also drop the
  // guard, so "everything direct" is written as rules.
  if (flags.directAll) out.topRules = {"MATCH,DIRECT"};
  // Local access lets clients reach the server, but never its own listening
  // ports there (that would loop back into the gateway).
  std::vector<std::string> guard;
  const bool literal = guard_mode == RuleGuard::kLiteral;
  if (guard_mode == RuleGuard::kNone) {
    // nothing
  } else if (!flags.localAccess) {
    guard = SelfGuardRules(own, literal);
  } else {
    guard = OwnPortGuardRules(ownPorts(cfg, in), own, literal);
  }
  out.topRules.insert(out.topRules.begin(), guard.begin(), guard.end());
  return out;
}

// Stage 9: the core's inbound listeners. Behind the edge the core has one,
// where the edge dials it, and tells ports apart by user name; in native
// mode every usable port is a listener of its own.
YNode edgeListener(const config::Config& cfg, const Inputs& in, const Names& n) {
  YNode users = YNode::Seq();
  for (const auto& p : in.ports) {
    if (usable(p, n)) users.Push(userNode(model::PortIdentity(p.PortNumber), cfg.EdgeInternalSecret));
  }
  int64_t port = 7890;
  std::string host = "127.0.0.1";
  if (auto hp = common::SplitHostPort(cfg.MihomoSocksAddr)) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), v);
    if (ec == std::errc() && ptr == hp->port.data() + hp->port.size()) port = v;
    if (!hp->host.empty()) host = hp->host;
  }
  YNode l = YNode::Map();
  l.Set("listen", YNode::Str(host));
  l.Set("name", YNode::Str("go-edge-inbound"));
  l.Set("port", YNode::Int(port));
  l.Set("type", YNode::Str("mixed"));
  // The core's mixed listener would otherwise also relay SOCKS5 UDP on this
  // port without checking any credentials.
  l.Set("udp", YNode::Bool(false));
  l.Set("users", std::move(users));
  return l;
}

YNode nativeListeners(const config::Config& cfg, const Inputs& in, const Names& n,
                      const Flags& flags, LeftOut& left) {
  YNode listeners = YNode::Seq();
  auto reserved = cfg.ReservedProxyPorts();
  // The core inherits the service's open-file limit: the first enabled ports
  // by number get listeners, as many as the budget allows (the same rule
  // the native front end uses to say which ports stay closed).
  const common::ListenerBudget budget = common::CurrentListenerBudget();
  int64_t ranked = 0, over = 0;
  for (const auto& p : in.ports) {
    if (p.Enabled && !reserved.contains(static_cast<int>(p.PortNumber)) &&
        ranked++ >= budget.listeners) {
      ++over;
      continue;
    }
    if (!usable(p, n)) continue;
    if (auto it = reserved.find(static_cast<int>(p.PortNumber)); it != reserved.end()) {
      left.Addf("native " + std::to_string(p.PortNumber),
                "[generator] skipping native listener on reserved port {} ({})", p.PortNumber,
                it->second);
      continue;
    }
    // A mode the service does not know (empty included) would get neither
    // users nor a firewall filter, a port open to everyone; the edge admits
    // no one on it, and neither does this.
    if (p.AuthMode != model::kAuthOpen && p.AuthMode != model::kAuthUserPass &&
        p.AuthMode != model::kAuthWhitelist && p.AuthMode != model::kAuthWhitelistUserPass) {
      left.Addf("native auth " + std::to_string(p.PortNumber),
                "[generator] skipping native listener on port {}: unknown auth mode {}",
                p.PortNumber, common::Quote(p.AuthMode));
      continue;
    }
    // An expired port, or one whose spent quota refuses, takes no clients.
    if (planHold(p, flags) == model::kHoldClosed) {
      left.Addf("native plan " + std::to_string(p.PortNumber),
                "[generator] no native listener on port {}: its plan has expired or its quota "
                "is spent",
                p.PortNumber);
      continue;
    }
    YNode l = YNode::Map();
    l.Set("listen", YNode::Str(cfg.ProxyBindHost));
    l.Set("name", YNode::Str(model::PortIdentity(p.PortNumber)));
    l.Set("port", YNode::Int(p.PortNumber));
    l.Set("type", YNode::Str("mixed"));
    // No UDP relay: the firewall filters TCP only, and the relay checks no
    // credentials, so it would be open to anyone.
    l.Set("udp", YNode::Bool(false));
    if ((p.AuthMode == model::kAuthUserPass || p.AuthMode == model::kAuthWhitelistUserPass) &&
        !p.Username.empty() && !p.Password.empty()) {
      YNode u = YNode::Seq();
      u.Push(userNode(p.Username, p.Password));
      l.Set("users", std::move(u));
    }
    listeners.Push(std::move(l));
  }
  if (over > 0) {
    left.Addf("native budget",
              "[generator] {} enabled ports get no native listener: {} listeners is the budget of "
              "the open-file limit {} ({} descriptors kept in reserve)",
              over, budget.listeners, budget.limit, budget.reserve);
  }
  return listeners;
}

YNode listenersNode(const config::Config& cfg, const Inputs& in, const Names& n,
                    const Flags& flags, LeftOut& left) {
  if (!cfg.UseEdge) return nativeListeners(cfg, in, n, flags, left);
  YNode listeners = YNode::Seq();
  listeners.Push(edgeListener(cfg, in, n));
  return listeners;
}

// Stage 10: the fixed parts of the document.
YNode dnsNode() {
  YNode dns = YNode::Map();
  dns.Set("default-nameserver", YNode::StrList({"1.1.1.1", "8.8.8.8"}));
  dns.Set("enable", YNode::Bool(true));
  dns.Set("enhanced-mode", YNode::Str("normal"));
  dns.Set("nameserver", YNode::StrList({"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  dns.Set("prefer-h3", YNode::Bool(false));
  return dns;
}

// The ports the sniffer reads names on (QUIC is UDP, which the ports do not
// carry).
constexpr std::initializer_list<int64_t> kSniffHTTP = {80, 8080, 8880};
constexpr std::initializer_list<int64_t> kSniffTLS = {443, 8443};

std::vector<uint16_t> sniffTCPPorts() {
  std::vector<uint16_t> out;
  for (auto l : {kSniffHTTP, kSniffTLS}) {
    for (int64_t p : l) out.push_back(static_cast<uint16_t>(p));
  }
  return out;
}

YNode snifferNode(bool on) {
  YNode sn = YNode::Map();
  sn.Set("enable", YNode::Bool(on));
  if (!on) return sn;
  // The sniffed name must not replace the destination: the core would keep
  // the client's address for matching and then dial the sniffed name, so a
  // connection to a harmless address with the name "127.0.0.1" would pass
  // every address rule and reach the server itself.
  sn.Set("override-destination", YNode::Bool(false));
  auto ports = [](std::initializer_list<int64_t> ps) {
    YNode m = YNode::Map();
    YNode s = YNode::Seq();
    for (auto p : ps) s.Push(YNode::Int(p));
    m.Set("ports", std::move(s));
    return m;
  };
  YNode sniff = YNode::Map();
  sniff.Set("HTTP", ports(kSniffHTTP));
  sniff.Set("QUIC", ports({443}));
  sniff.Set("TLS", ports(kSniffTLS));
  sn.Set("sniff", std::move(sniff));
  return sn;
}

// The addresses the core may dial even on the server itself: upstreams and
// resource proxies the operator gave as addresses ("localhost" as its two
// loopback addresses, as the core's own hosts table has it). A host name is
// not looked up here: the kernel guard judges the address the core dials.
std::vector<firewall::EgressAllow> egressAllow(const Inputs& in, const Names& n) {
  std::vector<firewall::EgressAllow> out;
  auto add = [&out](const std::string& host, int64_t port) {
    std::string_view h = model::CoreHost(common::TrimSpace(host));
    if (port < 1 || port > 65535) return;
    if (common::EqualFold(h, "localhost")) {
      out.push_back({common::IPAddr::V4(127, 0, 0, 1), static_cast<int>(port)});
      out.push_back({*common::ParseIP("::1"), static_cast<int>(port)});
      return;
    }
    if (auto ip = common::ParseIP(h)) out.push_back({*ip, static_cast<int>(port)});
  };
  for (size_t i = 0; i < in.ups.size(); ++i) {
    if (n.upOK[i]) add(in.ups[i].Host, in.ups[i].Port);
  }
  for (const auto& r : in.res) add(r.Host, r.Port);
  return out;
}

}  // namespace

core::Result<BuildOutput> BuildConfig(contracts::Store& store, const config::Config& cfg,
                                      const BuildOptions& opts) {
  auto in = loadInputs(store);
  if (!in) return core::Fail(in.error());
  Flags flags = readFlags(store);
  LeftOut left;
  Names names = nameUpstreams(*in, left);
  dropRefusedResourceProxies(in->res, left);

  YNode proxies = proxiesNode(*in, names);
  Groups groups = resourceGroups(*in);
  Pools pools = simplePools(*in);
  RuleLines lines = sortRuleLines(*in, left);
  BuildOutput out;
  ruleProviders(*in, groups, lines, out.routes.providers);
  const std::vector<common::IPAddr> own = LocalInterfaceAddrs();
  Routing routing =
      portRouting(cfg, *in, names, groups, pools, lines, flags, opts.guard, own, left);
  for (auto& [name, ids] : routing.members) {
    out.routes.providers[name] = RoutePlan::Provider{"classical", std::move(ids)};
  }
  YNode providers = providersNode(out.routes.providers, out.providers);
  YNode listeners = listenersNode(cfg, *in, names, flags, left);
  left.Log();

  // Keys in ascending order.
  YNode doc = YNode::Map();
  doc.Set("dns", dnsNode());
  doc.Set("external-controller", YNode::Str(cfg.MihomoController));
  doc.Set("find-process-mode", YNode::Str("off"));
  doc.Set("listeners", std::move(listeners));
  doc.Set("log-level", YNode::Str("warning"));
  doc.Set("mode", YNode::Str("rule"));
  doc.Set("proxies", std::move(proxies));
  if (!groups.nodes.Empty()) doc.Set("proxy-groups", std::move(groups.nodes));
  doc.Set("rule-providers", std::move(providers));
  doc.Set("rules", YNode::StrList(routing.topRules));
  doc.Set("secret", YNode::Str(cfg.MihomoSecret));
  doc.Set("sniffer", snifferNode(flags.sniffer));
  YNode subRules = YNode::Map();
  for (const auto& [set, setLines] : routing.subRules) subRules.Set(set, YNode::StrList(setLines));
  doc.Set("sub-rules", std::move(subRules));
  doc.Set("tcp-concurrent", YNode::Bool(true));
  out.config = doc.Emit();
  out.egress.own = own;
  out.egress.allow = egressAllow(*in, names);
  out.egress.local_access = flags.localAccess;
  out.egress.ports = ownPorts(cfg, *in);
  out.routes.rules = std::move(routing.topRules);
  out.routes.subRules = std::move(routing.subRules);
  out.routes.edge = cfg.UseEdge;
  if (flags.sniffer) out.routes.sniffPorts = sniffTCPPorts();
  out.counts = BuildCounts{routing.ports,
                           static_cast<int64_t>(names.up.size()),
                           static_cast<int64_t>(in->res.size()),
                           static_cast<int64_t>(in->rules.size()),
                           static_cast<int64_t>(in->autob.size())};
  return out;
}

std::string DescribeCounts(const BuildCounts& now, const BuildCounts* before) {
  std::string out;
  auto add = [&](std::string_view name, int64_t v, int64_t BuildCounts::*field) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", name, v);
    if (before && before->*field != v) out += fmt::format(" ({:+d})", v - before->*field);
  };
  add("ports", now.ports, &BuildCounts::ports);
  add("upstreams", now.upstreams, &BuildCounts::upstreams);
  add("resource proxies", now.resourceProxies, &BuildCounts::resourceProxies);
  add("domain rules", now.domainRules, &BuildCounts::domainRules);
  add("auto-bypassed hosts", now.autoBypassed, &BuildCounts::autoBypassed);
  return out;
}

}  // namespace mihomo
