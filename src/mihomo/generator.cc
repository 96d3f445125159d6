#include "mihomo/generator.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "common/json_read.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "mihomo/self_guard.h"
#include "mihomo/yaml.h"
#include "model/model.h"
#include "model/pattern.h"
#include "store/settings.h"

namespace mihomo {

namespace {

constexpr std::string_view kSimpleProfile = "simple-1";

struct ActionLines {
  std::vector<std::string> direct, proxy, resource, reject;
  std::map<std::string, std::vector<std::string>> resourceByGroup;
};

struct ProvMeta {
  std::string behavior;
  std::string content;
};

YNode ProxyNode(const std::string& name, const std::string& type, const std::string& host,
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

YNode GroupNode(const std::string& name, const std::vector<std::string>& members) {
  YNode m = YNode::Map();
  m.Set("name", YNode::Str(name));
  m.Set("proxies", YNode::StrList(members));
  m.Set("strategy", YNode::Str("round-robin"));
  m.Set("type", YNode::Str("load-balance"));
  return m;
}

YNode UserNode(const std::string& user, const std::string& pass) {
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

std::string UpName(size_t index) { return fmt::format("up-{:04d}", index + 1); }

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

std::string buildDomainProvider(const std::vector<std::string>& lines) {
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
  YNode doc = YNode::Map();
  doc.Set("payload", YNode::StrList(entries));
  return doc.Emit();
}

std::string buildClassicalProvider(const std::vector<std::string>& lines) {
  YNode doc = YNode::Map();
  doc.Set("payload", YNode::StrList(lines));
  return doc.Emit();
}

core::Result<BuildOutput> BuildConfig(core::Store& store, const config::Config& cfg) {
  // 1. Load.
  auto ups = store.ListUpstreams();
  if (!ups) return core::Fail(core::Wrap("list upstreams", ups.error()));
  auto ports = store.ListPorts();
  if (!ports) return core::Fail(core::Wrap("list ports", ports.error()));
  auto res = store.ListResourceProxies();
  if (!res) return core::Fail(core::Wrap("list resource proxies", res.error()));
  auto rules = store.ListAllDomainRules();
  if (!rules) return core::Fail(core::Wrap("list domain rules", rules.error()));
  auto never = store.ListNeverBypass();
  if (!never) return core::Fail(core::Wrap("list never-bypass", never.error()));
  auto autob = store.ListAutoBypassed();
  if (!autob) return core::Fail(core::Wrap("list auto-bypassed", autob.error()));

  std::stable_sort(ups->begin(), ups->end(),
                   [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::stable_sort(ports->begin(), ports->end(),
                   [](const auto& a, const auto& b) { return a.PortNumber < b.PortNumber; });
  // Upstream ID -> "up-%04d". The positions count every upstream; one the
  // core would refuse is left out and its ports count as having none.
  std::map<std::string, std::string> upName;
  std::vector<bool> upOK(ups->size());
  for (size_t i = 0; i < ups->size(); ++i) {
    const auto& u = (*ups)[i];
    if (auto why = proxyProblem(u.Type, u.Host, u.Port, {&u.Host, &u.Username, &u.Password})) {
      common::Logf("[generator] skipping upstream {}: {}", u.ID, *why);
      continue;
    }
    upOK[i] = true;
    upName[u.ID] = UpName(i);
  }
  // Resource proxies the core would refuse are left out everywhere.
  std::erase_if(*res, [](const model::ResourceProxy& r) {
    auto why = proxyProblem(r.Type, r.Host, r.Port, {&r.Host, &r.Username, &r.Password});
    if (why) common::Logf("[generator] skipping resource proxy {}: {}", r.ID, *why);
    return why.has_value();
  });

  // 2. Settings.
  // A flag that cannot be read counts as off, like one never set.
  bool sniffer = store::ReadEnableSetting(store, store::kSettingSniffer).value_or(false);
  bool rules2 = store::ReadEnableSetting(store, store::kSettingRules2).value_or(false);
  bool directAll = store::ReadEnableSetting(store, store::kSettingDirectAll).value_or(false);
  // Off unless the operator lets proxy clients reach the server's own addresses.
  bool localAccess = store::ReadEnableSetting(store, store::kSettingLocalAccess).value_or(false);

  // 3. Proxies.
  YNode proxies = YNode::Seq();
  for (size_t i = 0; i < ups->size(); ++i) {
    if (!upOK[i]) continue;
    const auto& u = (*ups)[i];
    proxies.Push(ProxyNode(UpName(i), proxyType(u.Type), std::string(model::CoreHost(u.Host)),
                           u.Port, u.Username, u.Password));
  }
  for (const auto& r : *res) {
    proxies.Push(ProxyNode("res-" + r.ID, proxyType(r.Type), std::string(model::CoreHost(r.Host)),
                           r.Port, r.Username, r.Password));
  }

  // 4. Groups.
  YNode groups = YNode::Seq();
  if (!res->empty()) {
    std::vector<std::string> all;
    for (const auto& r : *res) all.push_back("res-" + r.ID);
    groups.Push(GroupNode("resource-pool", all));
  }
  std::set<std::string> groupSet;
  for (const auto& r : *res) {
    if (!r.Group.empty()) groupSet.insert(r.Group);
  }
  for (const auto& d : *rules) {
    if (d.Action == model::kActionResource && !d.ResourceGroup.empty()) {
      groupSet.insert(d.ResourceGroup);
    }
  }
  std::vector<std::string> groupNames(groupSet.begin(), groupSet.end());
  std::map<std::string, std::string> alias;
  std::set<std::string> groupHasMembers;
  for (size_t i = 0; i < groupNames.size(); ++i) {
    const auto& g = groupNames[i];
    alias[g] = fmt::format("g{}", i);
    std::vector<std::string> members;
    for (const auto& r : *res) {
      if (r.Group == g) members.push_back("res-" + r.ID);
    }
    if (!members.empty()) {
      groupHasMembers.insert(g);
      groups.Push(GroupNode("resource-pool-" + alias[g], members));
    }
  }

  // 5. Simple pools.
  std::vector<std::string> pool1, pool2;
  for (const auto& r : *res) {
    if (r.Group == "simple-pool-1") pool1.push_back(r.ID);
    if (r.Group == "simple-pool-2") pool2.push_back(r.ID);
  }
  std::sort(pool1.begin(), pool1.end());
  std::sort(pool2.begin(), pool2.end());

  // 6. Profiles.
  auto profiles = store.ListProfiles();
  if (!profiles) return core::Fail(core::Wrap("list profiles", profiles.error()));
  std::map<std::string, model::RuleProfile> profileByID;
  for (const auto& p : *profiles) profileByID[p.ID] = p;

  // 7. Usable ports.
  auto usable = [&](const model::Port& p) {
    return p.Enabled && upName.contains(p.UpstreamID) &&
           (p.ProfileID.empty() || profileByID.contains(p.ProfileID));
  };

  // 8. Inbound users.
  YNode users = YNode::Seq();
  for (const auto& p : *ports) {
    if (usable(p)) users.Push(UserNode(model::PortIdentity(p.PortNumber), cfg.EdgeInternalSecret));
  }

  // 9. Domain rules.
  std::vector<std::string> simple1, simple2;
  std::map<std::string, ActionLines> byProfile;
  for (const auto& d : *rules) {
    if (auto why = model::PatternProblem(d.Pattern, d.Kind)) {
      common::Logf("[generator] skipping domain rule {}: {}", d.ID, *why);
      continue;
    }
    std::string line = MapPattern(d.Pattern, d.Kind);
    if (d.ProfileID == kSimpleProfile) {
      (d.Note == "simple:rules2" ? simple2 : simple1).push_back(std::move(line));
      continue;
    }
    ActionLines& al = byProfile[d.ProfileID];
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

  // 10. Global lines.
  std::vector<std::string> neverLines, autoLines;
  for (const auto& n : *never) {
    if (auto why = model::PatternProblem(n.Pattern, n.Kind)) {
      common::Logf("[generator] skipping never-bypass rule {}: {}", n.ID, *why);
      continue;
    }
    neverLines.push_back(MapPattern(n.Pattern, n.Kind));
  }
  for (const auto& a : *autob) {
    std::string_view host = model::CoreHost(a.Host);
    if (auto why = autoHostProblem(host)) {
      common::Logf("[generator] skipping auto-bypassed host {}: {}", common::Quote(a.Host), *why);
      continue;
    }
    autoLines.push_back("DOMAIN-SUFFIX," + std::string(host));
  }

  // 11. Providers.
  std::map<std::string, ProvMeta> provs;
  provs["never-bypass"] = {"classical", buildClassicalProvider(neverLines)};
  provs["auto-bypass"] = {"domain", buildDomainProvider(autoLines)};
  provs["simple-1-rules1"] = {"classical", buildClassicalProvider(simple1)};
  provs["simple-1-rules2"] = {"classical", buildClassicalProvider(simple2)};
  static const ActionLines kNoLines;
  for (const auto& p : *profiles) {
    if (p.ID == kSimpleProfile) continue;
    auto it = byProfile.find(p.ID);
    const ActionLines& al = it == byProfile.end() ? kNoLines : it->second;
    provs[p.ID + "-direct"] = {"classical", buildClassicalProvider(al.direct)};
    provs[p.ID + "-proxy"] = {"classical", buildClassicalProvider(al.proxy)};
    provs[p.ID + "-resource"] = {"classical", buildClassicalProvider(al.resource)};
    provs[p.ID + "-reject"] = {"classical", buildClassicalProvider(al.reject)};
    for (const auto& [g, lines] : al.resourceByGroup) {
      provs[p.ID + "-resource-" + alias[g]] = {"classical", buildClassicalProvider(lines)};
    }
  }
  BuildOutput out;
  YNode ruleProviders = YNode::Map();
  for (const auto& [name, meta] : provs) {
    YNode e = YNode::Map();
    e.Set("type", YNode::Str("file"));
    e.Set("behavior", YNode::Str(meta.behavior));
    e.Set("format", YNode::Str("yaml"));
    e.Set("path", YNode::Str("./rules/" + name + ".yaml"));
    ruleProviders.Set(name, std::move(e));
    out.providers[name + ".yaml"] = meta.content;
  }

  // 12. Sub-rules and rules.
  auto reserved = cfg.ReservedProxyPorts();
  std::map<std::string, std::vector<std::string>> subRules;
  std::vector<std::string> topRules;
  for (const auto& p : *ports) {
    if (!p.Enabled) continue;
    if (!cfg.UseGoEdge && reserved.contains(static_cast<int>(p.PortNumber))) continue;
    if (!usable(p)) continue;
    const std::string& up = upName[p.UpstreamID];
    const model::RuleProfile* prof = nullptr;
    if (!p.ProfileID.empty()) prof = &profileByID[p.ProfileID];
    std::string mode = prof ? prof->Mode : std::string(model::kModeProxyList);
    std::string catchAll = prof ? prof->CatchAll : std::string();
    std::vector<std::string> lines;
    if (p.ProfileID == kSimpleProfile) {
      auto pick = [&](const std::vector<std::string>& pool) {
        if (pool.empty()) return std::string("DIRECT");
        return "res-" + pool[static_cast<size_t>(p.PortNumber) % pool.size()];
      };
      lines = buildSimpleSubRules(up, mode, catchAll == model::kActionReject, rules2,
                                  pick(pool1), pick(pool2));
    } else {
      std::string action(mode == model::kModeBypassList ? model::kActionProxy
                                                        : model::kActionDirect);
      if (catchAll == model::kActionProxy || catchAll == model::kActionDirect ||
          catchAll == model::kActionReject) {
        action = catchAll;
      }
      std::string final = action == model::kActionProxy    ? up
                          : action == model::kActionReject ? std::string("REJECT")
                                                           : std::string("DIRECT");
      lines.push_back("RULE-SET,never-bypass," + up);
      if (prof) {
        const std::string& id = prof->ID;
        lines.push_back("RULE-SET," + id + "-reject,REJECT");
        lines.push_back("RULE-SET," + id + "-resource," +
                        (res->empty() ? up : std::string("resource-pool")));
        auto it = byProfile.find(id);
        if (it != byProfile.end()) {
          for (const auto& g : groupNames) {
            if (!it->second.resourceByGroup.contains(g)) continue;
            lines.push_back("RULE-SET," + id + "-resource-" + alias[g] + "," +
                            (groupHasMembers.contains(g) ? "resource-pool-" + alias[g] : up));
          }
        }
        lines.push_back("RULE-SET," + id + "-direct,DIRECT");
        lines.push_back("RULE-SET," + id + "-proxy," + up);
      }
      if (action == model::kActionProxy) lines.push_back("RULE-SET,auto-bypass,DIRECT");
      lines.push_back("MATCH," + final);
    }
    std::string ident = model::PortIdentity(p.PortNumber);
    std::string set = fmt::format("p-{:04d}", p.PortNumber);
    subRules[set] = std::move(lines);
    topRules.push_back(fmt::format("SUB-RULE,({},{}),{}", cfg.UseGoEdge ? "IN-USER" : "IN-NAME",
                                   ident, set));
  }
  topRules.push_back("MATCH,REJECT");
  // The core ignores `rules` in "direct" mode, which would also drop the
  // guard; with the guard on, "everything direct" is written as rules.
  bool directMode = directAll && localAccess;
  if (directAll && !localAccess) topRules = {"MATCH,DIRECT"};
  if (!localAccess) {
    auto guard = SelfGuardRules(LocalInterfaceAddrs());
    topRules.insert(topRules.begin(), guard.begin(), guard.end());
  }

  // 13. Listeners.
  YNode listeners = YNode::Seq();
  if (cfg.UseGoEdge) {
    // The edge dials MihomoSocksAddr, so the core listens exactly there.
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
    listeners.Push(std::move(l));
  } else {
    for (const auto& p : *ports) {
      if (!usable(p)) continue;
      if (auto it = reserved.find(static_cast<int>(p.PortNumber)); it != reserved.end()) {
        common::Logf("[generator] skipping native listener on reserved port {} ({})",
                     p.PortNumber, it->second);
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
        u.Push(UserNode(p.Username, p.Password));
        l.Set("users", std::move(u));
      }
      listeners.Push(std::move(l));
    }
  }

  // 14. The document, keys in ascending order.
  YNode doc = YNode::Map();
  {
    YNode dns = YNode::Map();
    dns.Set("default-nameserver", YNode::StrList({"1.1.1.1", "8.8.8.8"}));
    dns.Set("enable", YNode::Bool(true));
    dns.Set("enhanced-mode", YNode::Str("normal"));
    dns.Set("nameserver", YNode::StrList({"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
    dns.Set("prefer-h3", YNode::Bool(false));
    doc.Set("dns", std::move(dns));
  }
  doc.Set("external-controller", YNode::Str(cfg.MihomoController));
  doc.Set("find-process-mode", YNode::Str("off"));
  doc.Set("listeners", std::move(listeners));
  doc.Set("log-level", YNode::Str("warning"));
  doc.Set("mode", YNode::Str(directMode ? "direct" : "rule"));
  doc.Set("proxies", std::move(proxies));
  if (!groups.Empty()) doc.Set("proxy-groups", std::move(groups));
  doc.Set("rule-providers", std::move(ruleProviders));
  doc.Set("rules", YNode::StrList(topRules));
  doc.Set("secret", YNode::Str(cfg.MihomoSecret));
  {
    YNode sn = YNode::Map();
    sn.Set("enable", YNode::Bool(sniffer));
    if (sniffer) {
      sn.Set("override-destination", YNode::Bool(true));
      YNode sniff = YNode::Map();
      auto ports = [](std::initializer_list<int64_t> ps) {
        YNode m = YNode::Map();
        YNode s = YNode::Seq();
        for (auto p : ps) s.Push(YNode::Int(p));
        m.Set("ports", std::move(s));
        return m;
      };
      sniff.Set("HTTP", ports({80, 8080, 8880}));
      sniff.Set("QUIC", ports({443}));
      sniff.Set("TLS", ports({443, 8443}));
      sn.Set("sniff", std::move(sniff));
    }
    doc.Set("sniffer", std::move(sn));
  }
  {
    YNode sr = YNode::Map();
    for (const auto& [k, v] : subRules) sr.Set(k, YNode::StrList(v));
    doc.Set("sub-rules", std::move(sr));
  }
  doc.Set("tcp-concurrent", YNode::Bool(true));
  out.config = doc.Emit();
  return out;
}

}  // namespace mihomo
