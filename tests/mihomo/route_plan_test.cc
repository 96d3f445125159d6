// The routes the service decides for connections the core never listed: the
// plan they come from is exactly what the core's files say, and the decisions
// follow the core's rule order and matching, leaving "unattributed" wherever
// the core's DNS, its sniffer or an unmodelled rule could change the answer.
#include "mihomo/route_plan.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "fakes/fake_store.h"
#include "mihomo/generator.h"
#include "model/model.h"

namespace {

using fakes::FakeStore;

config::Config Cfg(bool edge = true) {
  config::Config c;
  c.EdgeInternalSecret = "edgesecret";
  c.MihomoSocksAddr = "127.0.0.1:7890";
  c.MihomoController = "127.0.0.1:9090";
  c.MihomoSecret = "ctlsecret";
  c.ProxyBindHost = "0.0.0.0";
  c.PanelAddr = ":8443";
  c.UseEdge = edge;
  return c;
}

model::DomainRule Rule(std::string id, std::string pattern, std::string kind, std::string action,
                       std::string group = "") {
  model::DomainRule d;
  d.ID = std::move(id);
  d.ProfileID = "P";
  d.Pattern = std::move(pattern);
  d.Kind = std::move(kind);
  d.Action = std::move(action);
  d.ResourceGroup = std::move(group);
  return d;
}

// One port (8080) on a bypass-list profile with a rule of every action, a
// resource group with a member, a never-bypass suffix and an auto-bypassed
// host.
void Seed(FakeStore& st) {
  model::Upstream u;
  u.ID = "u1";
  u.Type = "socks5";
  u.Host = "10.0.0.1";
  u.Port = 1080;
  ASSERT_TRUE(st.Seed({u}).has_value());
  model::RuleProfile p;
  p.ID = "P";
  p.Mode = "bypass_list";
  ASSERT_TRUE(st.Seed({p}).has_value());
  model::ResourceProxy r;
  r.ID = "r1";
  r.Type = "http";
  r.Host = "10.1.1.1";
  r.Port = 3128;
  r.Group = "A";
  ASSERT_TRUE(st.Seed({r}).has_value());
  ASSERT_TRUE(st.Seed({Rule("d1", "ads.test", "domain", "reject"),
                       Rule("d2", "*.cdn.test", "suffix", "resource", "A"),
                       Rule("d3", "img.test", "domain", "resource"),
                       Rule("d4", "local.test", "domain", "direct"),
                       Rule("d5", "203.0.113.0/24", "ipcidr", "direct"),
                       Rule("d6", "*video*", "keyword", "proxy"),
                       Rule("d7", "^st[0-9]+\\.", "regex", "direct")})
                  .has_value());
  model::NeverBypassRule nb;
  nb.ID = "nb1";
  nb.Pattern = "*.bank.test";
  nb.Kind = "suffix";
  ASSERT_TRUE(st.Seed({nb}).has_value());
  model::AutoBypassedDomain ab;
  ab.ID = "ab1";
  ab.Host = "big.test";
  ab.Scope = "global";
  ASSERT_TRUE(st.Seed({ab}).has_value());
  model::Port port;
  port.ID = "port-id-8080";
  port.PortNumber = 8080;
  port.UpstreamID = "u1";
  port.ProfileID = "P";
  port.AuthMode = "open";
  port.Enabled = true;
  ASSERT_TRUE(st.Seed({port}).has_value());
}

mihomo::BuildOutput Build(FakeStore& st, mihomo::RuleGuard guard, bool edge = true) {
  auto out = mihomo::BuildConfig(st, Cfg(edge), {.guard = guard});
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out ? *out : mihomo::BuildOutput{};
}

std::vector<std::string> Seq(const YAML::Node& n) {
  std::vector<std::string> out;
  for (const auto& x : n) out.push_back(x.as<std::string>());
  return out;
}

// The decider reads the plan, the core reads the texts: they must say the
// same, line for line and entry for entry.
TEST(RoutePlan, IsWhatTheCoreFilesSay) {
  FakeStore st;
  ASSERT_NO_FATAL_FAILURE(Seed(st));
  ASSERT_TRUE(st.SetSetting("sniffer-config", R"({"enable":true})").has_value());
  for (bool edge : {true, false}) {
    SCOPED_TRACE(edge ? "edge" : "native");
    const auto out = Build(st, mihomo::RuleGuard::kResolving, edge);
    const YAML::Node doc = YAML::Load(out.config);
    EXPECT_EQ(Seq(doc["rules"]), out.routes.rules);
    std::map<std::string, std::vector<std::string>> sub;
    for (const auto& kv : doc["sub-rules"]) sub[kv.first.as<std::string>()] = Seq(kv.second);
    EXPECT_EQ(sub, out.routes.subRules);
    ASSERT_EQ(doc["rule-providers"].size(), out.routes.providers.size());
    for (const auto& [name, prov] : out.routes.providers) {
      SCOPED_TRACE(name);
      EXPECT_EQ(doc["rule-providers"][name]["behavior"].as<std::string>(), prov.behavior);
      const YAML::Node file = YAML::Load(out.providers.at(name + ".yaml"));
      EXPECT_EQ(Seq(file["payload"]), prov.entries);
    }
    std::vector<uint16_t> sniffed;
    for (const char* proto : {"HTTP", "TLS"}) {
      for (const auto& p : doc["sniffer"]["sniff"][proto]["ports"]) sniffed.push_back(p.as<uint16_t>());
    }
    EXPECT_EQ(sniffed, out.routes.sniffPorts);
    EXPECT_EQ(out.routes.edge, edge);
  }
}

struct Case {
  const char* host;
  uint16_t dst_port;
  bool answered;
  std::string_view want;
};

void Check(const mihomo::RouteDecider& d, std::string_view port, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const size_t got = d.Decide({port, c.host, c.dst_port, c.answered});
    EXPECT_EQ(model::AllRoutes[got], c.want)
        << c.host << ":" << c.dst_port << (c.answered ? " answered" : " unanswered");
  }
}

TEST(RouteDecider, FollowsThePortsRulesInOrder) {
  FakeStore st;
  ASSERT_NO_FATAL_FAILURE(Seed(st));
  auto d = mihomo::RouteDecider::Compile(Build(st, mihomo::RuleGuard::kLiteral).routes);
  Check(*d, "port-8080",
        {
            // never-bypass comes before every profile list
            {"www.bank.test", 443, true, "upstream"},
            {"bank.test", 443, true, "upstream"},
            {"xbank.test", 443, true, "upstream"},  // no list: the final target
            {"ads.test", 443, false, "reject"},
            // REJECT never answers: the rules changed under this connection
            {"ads.test", 443, true, "unattributed"},
            {"a.cdn.test", 443, true, "resource"},  // a resource group
            {"img.test", 443, true, "resource"},
            {"local.test", 80, true, "direct"},
            {"local.test.", 80, true, "direct"},  // trailing dots go, as the core does
            // the core lower-cases rule payloads, never the host
            {"Local.test", 80, true, "upstream"},
            {"myvideo.example", 443, true, "upstream"},
            {"st12.example", 443, true, "direct"},  // regex, unanchored
            {"a.big.test", 443, true, "direct"},    // auto-bypassed, sub-domains too
            {"BIG.test", 443, true, "direct"},      // domain files ignore case
            {"203.0.113.4", 443, true, "direct"},
            {"198.51.100.4", 443, true, "upstream"},
            {"2001:db8::1", 443, true, "upstream"},
            {"[2001:db8::1]", 443, true, "upstream"},
            // domain rules never match an address destination
            {"198.51.100.4", 80, true, "upstream"},
        });
  // A port the configuration does not route: the final MATCH,REJECT.
  Check(*d, "port-9999", {{"local.test", 80, false, "reject"}});
}

// A resolving guard makes the core look every name up before the port's
// rules, and its answer then feeds the address rules; an enabled sniffer
// may replace an address destination's (empty) name on its ports.
TEST(RouteDecider, LeavesWhatOnlyTheCoreKnowsUnattributed) {
  FakeStore st;
  ASSERT_NO_FATAL_FAILURE(Seed(st));
  auto resolving = mihomo::RouteDecider::Compile(Build(st, mihomo::RuleGuard::kResolving).routes);
  Check(*resolving, "port-8080",
        {
            {"ads.test", 443, false, "reject"},         // every way ends rejected
            {"www.bank.test", 443, true, "upstream"},   // decided before any address rule
            {"local.test", 80, true, "direct"},         // listed by name in the same list
            {"other.test", 443, true, "unattributed"},  // its address may be in the direct list
            {"198.51.100.4", 443, true, "upstream"},    // an address needs no lookup
        });
  ASSERT_TRUE(st.SetSetting("sniffer-config", R"({"enable":true})").has_value());
  auto sniffing = mihomo::RouteDecider::Compile(Build(st, mihomo::RuleGuard::kLiteral).routes);
  Check(*sniffing, "port-8080",
        {
            {"198.51.100.4", 443, true, "unattributed"},
            {"198.51.100.4", 22, true, "upstream"},
            {"203.0.113.4", 8443, true, "unattributed"},
            {"local.test", 80, true, "direct"},  // names are never sniffed
        });
}

TEST(RouteDecider, RulesItCannotReadOrAnswerLeaveTheRouteOpen) {
  mihomo::RoutePlan plan;
  plan.subRules["p-0001"] = {"RULE-SET,missing,up-0001", "MATCH,DIRECT"};
  plan.subRules["p-0002"] = {"GEOIP,CN,DIRECT", "DOMAIN,x.test,up-0001", "MATCH,up-0001"};
  plan.subRules["p-0003"] = {"NOT,((DOMAIN,x.test)),up-0001",
                             "OR,((DST-PORT,22/8000-8999),(DOMAIN-KEYWORD,ssh)),REJECT",
                             "MATCH,res-abc"};
  plan.subRules["p-0004"] = {"DOMAIN,x.test,DIRECT"};  // falls through when nothing matches
  plan.rules = {"SUB-RULE,(IN-USER,port-0001),p-0001", "SUB-RULE,(IN-USER,port-0002),p-0002",
                "SUB-RULE,(IN-USER,port-0003),p-0003", "SUB-RULE,(IN-USER,port-0004),p-0004",
                "match,up-0001"};
  auto d = mihomo::RouteDecider::Compile(plan);
  Check(*d, "port-0001", {{"x.test", 80, true, "unattributed"}});
  Check(*d, "port-0002", {{"x.test", 80, true, "unattributed"}, {"y.test", 80, true, "unattributed"}});
  Check(*d, "port-0003", {{"y.test", 80, true, "upstream"},
                          {"x.test", 80, true, "resource"},
                          {"x.test", 8080, false, "reject"}});
  Check(*d, "port-0004", {{"x.test", 80, true, "direct"}, {"y.test", 80, true, "upstream"}});

  // Native mode: ports are listeners, and user names are the clients' own.
  plan.rules = {"SUB-RULE,(IN-NAME,port-0004),p-0004", "SUB-RULE,(IN-USER,port-0001),p-0001",
                "MATCH,REJECT"};
  plan.edge = false;
  d = mihomo::RouteDecider::Compile(plan);
  Check(*d, "port-0004", {{"x.test", 80, true, "direct"}, {"y.test", 80, true, "unattributed"}});
}

}  // namespace
