// Configuration generator: golden text for the worked example, routing shapes,
// naming, pattern mapping and store failures. Every config is also parsed back
// with yaml-cpp so the emitter's output is known to be valid YAML.
#include "mihomo/generator.h"

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/log.h"
#include "common/text.h"
#include "model/model.h"
#include "fakes/fake_store.h"
#include "mihomo/awkward_texts.h"
#include "mihomo/self_guard.h"
#include "mihomo/yaml.h"

namespace {

using fakes::FakeStore;

config::Config EdgeCfg() {
  config::Config c;
  c.EdgeInternalSecret = "edgesecret";
  c.MihomoSocksAddr = "127.0.0.1:7890";
  c.MihomoController = "127.0.0.1:9090";
  c.MihomoSecret = "ctlsecret";
  c.ProxyBindHost = "0.0.0.0";
  c.PanelAddr = ":8443";
  c.UseEdge = true;
  return c;
}

model::Upstream Up(std::string id, std::string host = "10.0.0.1", int64_t port = 1080) {
  model::Upstream u;
  u.ID = std::move(id);
  u.Type = "socks5";
  u.Host = std::move(host);
  u.Port = port;
  return u;
}

model::Port PortRec(int64_t n, std::string up, std::string prof = "") {
  model::Port p;
  p.ID = "port-id-" + std::to_string(n);
  p.PortNumber = n;
  p.UpstreamID = std::move(up);
  p.ProfileID = std::move(prof);
  p.AuthMode = "open";
  p.Enabled = true;
  return p;
}

model::RuleProfile Prof(std::string id, std::string mode, std::string catchAll = "") {
  model::RuleProfile p;
  p.ID = std::move(id);
  p.Mode = std::move(mode);
  p.CatchAll = std::move(catchAll);
  return p;
}

model::ResourceProxy Res(std::string id, std::string group) {
  model::ResourceProxy r;
  r.ID = std::move(id);
  r.Type = "http";
  r.Host = "10.1.1.1";
  r.Port = 3128;
  r.Group = std::move(group);
  return r;
}

model::DomainRule Rule(std::string id, std::string prof, std::string pattern, std::string action,
                       std::string group = "", std::string note = "") {
  model::DomainRule d;
  d.ID = std::move(id);
  d.ProfileID = std::move(prof);
  d.Pattern = std::move(pattern);
  d.Action = std::move(action);
  d.ResourceGroup = std::move(group);
  d.Note = std::move(note);
  return d;
}

mihomo::BuildOutput Build(FakeStore& st, const config::Config& c = EdgeCfg()) {
  auto r = mihomo::BuildConfig(st, c);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  for (const auto& [name, text] : r->providers) {
    EXPECT_TRUE(text.ends_with("\n")) << name;
    EXPECT_NO_THROW(YAML::Load(text)) << name;
  }
  EXPECT_TRUE(r->config.ends_with("\n"));
  return *r;
}

std::vector<std::string> Lines(const std::string& yaml, const std::string& key,
                               const std::string& sub = "") {
  YAML::Node n = YAML::Load(yaml)[key];
  if (!sub.empty()) n = n[sub];
  std::vector<std::string> out;
  if (!n) return out;
  for (const auto& x : n) out.push_back(x.as<std::string>());
  return out;
}

using V = std::vector<std::string>;

// The self-destination guard's lines: local addresses, or (with local access
// on) the server's own ports on them.
bool IsGuardLine(const std::string& l) {
  return (l.starts_with("IP-CIDR,") || l.starts_with("AND,((DST-PORT,")) && l.ends_with(",REJECT");
}

// The configuration without the guard's lines, which depend on this machine's
// addresses (tested on their own below).
std::string WithoutGuard(const std::string& yaml) {
  std::string out;
  size_t pos = 0;
  while (pos < yaml.size()) {
    size_t end = yaml.find('\n', pos);
    end = end == std::string::npos ? yaml.size() : end + 1;
    std::string_view line(yaml.data() + pos, end - pos);
    if (!(line.starts_with("  - ") && IsGuardLine(std::string(common::TrimSpace(line.substr(4)))))) {
      out += line;
    }
    pos = end;
  }
  return out;
}

// The entries of a written provider file.
V ProviderEntries(const mihomo::BuildOutput& out, const std::string& name) {
  V got;
  auto it = out.providers.find(name + ".yaml");
  if (it == out.providers.end()) return got;
  for (const auto& x : YAML::Load(it->second)["payload"]) got.push_back(x.as<std::string>());
  return got;
}

// Rules written the long way, one line per port: each shared set's line
// "SUB-RULE,(RULE-SET,ports-H),route-H" becomes "SUB-RULE,(IN-USER,port-N),p-N"
// for every port the provider ports-H lists (IN-NAME in native mode), so a
// test can say which ports are routed, and how, without the sets' names.
V AsPerPort(const mihomo::BuildOutput& out, const V& rules) {
  static const std::regex shared(R"(SUB-RULE,\(RULE-SET,ports-([0-9a-f-]+)\),route-([0-9a-f-]+))");
  YAML::Node sets = YAML::Load(out.config)["sub-rules"];
  V got;
  for (const auto& l : rules) {
    std::smatch m;
    if (!std::regex_match(l, m, shared)) {
      got.push_back(l);
      continue;
    }
    EXPECT_EQ(m[1], m[2]) << l;
    EXPECT_TRUE(sets["route-" + m[2].str()]) << l;
    V ports = ProviderEntries(out, "ports-" + m[1].str());
    EXPECT_FALSE(ports.empty()) << l;
    for (const auto& e : ports) {
      got.push_back(fmt::format("SUB-RULE,({}),p-{}", e, e.substr(e.find("port-") + 5)));
    }
  }
  return got;
}

// The top-level rules after the self-destination guard that leads them,
// one line per port.
V PortRules(const mihomo::BuildOutput& out) {
  V all = Lines(out.config, "rules");
  auto it = std::find_if(all.begin(), all.end(), [](const auto& l) { return !IsGuardLine(l); });
  return AsPerPort(out, V(it, all.end()));
}

// The rule list port `n` is routed by: the sub-rule set whose provider lists it.
V PortLines(const mihomo::BuildOutput& out, int64_t n) {
  const std::string id = model::PortIdentity(n);
  for (const auto& [name, prov] : out.routes.providers) {
    if (!name.starts_with("ports-")) continue;
    for (const auto& e : ProviderEntries(out, name)) {
      if (e == "IN-USER," + id || e == "IN-NAME," + id) {
        return Lines(out.config, "sub-rules", "route-" + name.substr(6));
      }
    }
  }
  return {};
}

// The worked example: one port on the first upstream, a bypass_list profile P,
// one resource proxy in group A and a resource rule for group A.
TEST(MihomoGenerator, WorkedExampleGolden) {
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
  ASSERT_TRUE(st.Seed({Prof("P", "bypass_list")}).has_value());
  ASSERT_TRUE(st.Seed({Res("r1", "A")}).has_value());
  ASSERT_TRUE(st.Seed({Rule("d1", "P", "*.video.example", "resource", "A")}).has_value());
  ASSERT_TRUE(st.Seed({PortRec(8080, "u1", "P")}).has_value());
  // The guard's lines depend on this machine's addresses; they are tested below.
  ASSERT_TRUE(st.SetSetting("local-access-config", R"({"enable":true})").has_value());
  auto out = Build(st);
  EXPECT_EQ(PortLines(out, 8080),
            (V{"RULE-SET,never-bypass,up-0001", "RULE-SET,P-reject,REJECT",
               "RULE-SET,P-resource,resource-pool", "RULE-SET,P-resource-g0,resource-pool-g0",
               "RULE-SET,P-direct,DIRECT", "RULE-SET,P-proxy,up-0001",
               "RULE-SET,auto-bypass,DIRECT", "MATCH,up-0001"}));
  EXPECT_EQ(PortRules(out), (V{"SUB-RULE,(IN-USER,port-8080),p-8080", "MATCH,REJECT"}));

  const char* kGolden = R"(dns:
  default-nameserver:
    - "1.1.1.1"
    - "8.8.8.8"
  enable: true
  enhanced-mode: normal
  nameserver:
    - "1.1.1.1"
    - "8.8.8.8"
    - "9.9.9.9"
  prefer-h3: false
external-controller: "127.0.0.1:9090"
find-process-mode: "off"
listeners:
  - listen: "127.0.0.1"
    name: go-edge-inbound
    port: 7890
    type: mixed
    udp: false
    users:
      - username: port-8080
        password: edgesecret
log-level: warning
mode: rule
proxies:
  - name: up-0001
    port: 1080
    server: "10.0.0.1"
    type: socks5
    udp: false
  - name: res-r1
    port: 3128
    server: "10.1.1.1"
    type: http
    udp: false
proxy-groups:
  - name: resource-pool
    proxies:
      - res-r1
    strategy: round-robin
    type: load-balance
  - name: resource-pool-g0
    proxies:
      - res-r1
    strategy: round-robin
    type: load-balance
rule-providers:
  P-direct:
    type: file
    behavior: classical
    format: yaml
    path: ./rules/P-direct.yaml
  P-proxy:
    type: file
    behavior: classical
    format: yaml
    path: ./rules/P-proxy.yaml
  P-reject:
    type: file
    behavior: classical
    format: yaml
    path: ./rules/P-reject.yaml
  P-resource:
    type: file
    behavior: classical
    format: yaml
    path: ./rules/P-resource.yaml
  P-resource-g0:
    type: file
    behavior: classical
    format: yaml
    path: ./rules/P-resource-g0.yaml
  auto-bypass:
    type: file
    behavior: domain
    format: yaml
    path: ./rules/auto-bypass.yaml
  never-bypass:
    type: file
    behavior: classical
    format: yaml
    path: ./rules/never-bypass.yaml
  ports-b752596241394df3:
    type: file
    behavior: classical
    format: yaml
    path: ./rules/ports-b752596241394df3.yaml
  simple-1-rules1:
    type: file
    behavior: classical
    format: yaml
    path: ./rules/simple-1-rules1.yaml
  simple-1-rules2:
    type: file
    behavior: classical
    format: yaml
    path: ./rules/simple-1-rules2.yaml
rules:
  - SUB-RULE,(RULE-SET,ports-b752596241394df3),route-b752596241394df3
  - MATCH,REJECT
secret: ctlsecret
sniffer:
  enable: false
sub-rules:
  route-b752596241394df3:
    - RULE-SET,never-bypass,up-0001
    - RULE-SET,P-reject,REJECT
    - RULE-SET,P-resource,resource-pool
    - RULE-SET,P-resource-g0,resource-pool-g0
    - RULE-SET,P-direct,DIRECT
    - RULE-SET,P-proxy,up-0001
    - RULE-SET,auto-bypass,DIRECT
    - MATCH,up-0001
tcp-concurrent: true
)";
  EXPECT_EQ(WithoutGuard(out.config), kGolden);
  EXPECT_EQ(out.providers.at("P-resource-g0.yaml"), "payload:\n  - DOMAIN-SUFFIX,video.example\n");
  EXPECT_EQ(out.providers.at("P-direct.yaml"), "payload: []\n");
  EXPECT_EQ(out.providers.at("ports-b752596241394df3.yaml"), "payload:\n  - IN-USER,port-8080\n");
  // Equal state, equal bytes.
  EXPECT_EQ(Build(st).config, out.config);
  EXPECT_EQ(Build(st).providers, out.providers);
}

TEST(MihomoGenerator, EmptyStore) {
  FakeStore st;
  auto out = Build(st);
  YAML::Node doc = YAML::Load(out.config);
  EXPECT_EQ(PortRules(out), (V{"MATCH,REJECT"}));
  EXPECT_EQ(doc["sub-rules"].size(), 0u);
  EXPECT_EQ(doc["proxies"].size(), 0u);
  EXPECT_FALSE(doc["proxy-groups"]);
  ASSERT_EQ(doc["listeners"].size(), 1u);
  EXPECT_EQ(doc["listeners"][0]["name"].as<std::string>(), "go-edge-inbound");
  EXPECT_TRUE(doc["listeners"][0]["users"].IsSequence());
  EXPECT_EQ(doc["listeners"][0]["users"].size(), 0u);
  std::map<std::string, std::string> want = {{"auto-bypass.yaml", "payload: []\n"},
                                             {"never-bypass.yaml", "payload: []\n"},
                                             {"simple-1-rules1.yaml", "payload: []\n"},
                                             {"simple-1-rules2.yaml", "payload: []\n"}};
  EXPECT_EQ(out.providers, want);
}

// Core addresses moved off their defaults (two instances on one machine):
// the core must listen where the service dials it, and native ports must not
// take the moved addresses' ports.
TEST(MihomoGenerator, CoreAddressesFollowTheConfig) {
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
  ASSERT_TRUE(st.Seed({PortRec(19090, "u1"), PortRec(17890, "u1"), PortRec(9090, "u1")}).has_value());
  config::Config c = EdgeCfg();
  c.MihomoController = "127.0.0.2:19090";
  c.MihomoSocksAddr = "127.0.0.3:17890";
  YAML::Node doc = YAML::Load(Build(st, c).config);
  EXPECT_EQ(doc["external-controller"].as<std::string>(), "127.0.0.2:19090");
  ASSERT_EQ(doc["listeners"].size(), 1u);
  EXPECT_EQ(doc["listeners"][0]["listen"].as<std::string>(), "127.0.0.3");
  EXPECT_EQ(doc["listeners"][0]["port"].as<int>(), 17890);

  c.UseEdge = false;
  common::SetLogSink([](std::string_view) {});
  doc = YAML::Load(Build(st, c).config);
  common::SetLogSink(nullptr);
  EXPECT_EQ(doc["listeners"].size(), 0u) << "every port here is reserved";
}

// Sub-rule shapes decided by mode and catch-all, without resource proxies.
TEST(MihomoGenerator, SubRuleShapes) {
  struct Case {
    std::string name, mode, catchAll;
    V want;
  };
  std::vector<Case> cases = {
      {"no profile", "", "", {"RULE-SET,never-bypass,up-0001", "MATCH,DIRECT"}},
      {"bypass reject", "bypass_list", "reject",
       {"RULE-SET,never-bypass,up-0001", "RULE-SET,X-reject,REJECT", "RULE-SET,X-resource,up-0001",
        "RULE-SET,X-direct,DIRECT", "RULE-SET,X-proxy,up-0001", "MATCH,REJECT"}},
      {"proxy proxy", "proxy_list", "proxy",
       {"RULE-SET,never-bypass,up-0001", "RULE-SET,X-reject,REJECT", "RULE-SET,X-resource,up-0001",
        "RULE-SET,X-direct,DIRECT", "RULE-SET,X-proxy,up-0001", "RULE-SET,auto-bypass,DIRECT",
        "MATCH,up-0001"}},
      {"proxy drop ignored", "proxy_list", "drop",
       {"RULE-SET,never-bypass,up-0001", "RULE-SET,X-reject,REJECT", "RULE-SET,X-resource,up-0001",
        "RULE-SET,X-direct,DIRECT", "RULE-SET,X-proxy,up-0001", "MATCH,DIRECT"}},
  };
  for (const auto& c : cases) {
    FakeStore st;
    ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
    if (!c.mode.empty()) {
      ASSERT_TRUE(st.Seed({Prof("X", c.mode, c.catchAll)}).has_value());
    }
    ASSERT_TRUE(st.Seed({PortRec(8080, "u1", c.mode.empty() ? "" : "X")}).has_value());
    auto out = Build(st);
    EXPECT_EQ(PortLines(out, 8080), c.want) << c.name;
    EXPECT_FALSE(YAML::Load(out.config)["proxy-groups"]) << c.name;
  }
}

TEST(MihomoGenerator, NamingAndUnusablePorts) {
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("c", "h-c"), Up("a", "h-a"), Up("b", "h-b")}).has_value());
  std::vector<model::Port> ports = {PortRec(9001, "c"), PortRec(9002, "missing"),
                                    PortRec(9003, "a", "no-such-prof"), PortRec(9004, "b")};
  ports[3].Enabled = false;
  ASSERT_TRUE(st.Seed(ports).has_value());
  auto out = Build(st);
  YAML::Node doc = YAML::Load(out.config);
  std::map<std::string, std::string> names;
  for (const auto& p : doc["proxies"]) {
    names[p["server"].as<std::string>()] = p["name"].as<std::string>();
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"h-a", "up-0001"}, {"h-b", "up-0002"}, {"h-c", "up-0003"}}));
  EXPECT_EQ(PortRules(out), (V{"SUB-RULE,(IN-USER,port-9001),p-9001", "MATCH,REJECT"}));
  ASSERT_EQ(doc["listeners"][0]["users"].size(), 1u);
  EXPECT_EQ(doc["listeners"][0]["users"][0]["username"].as<std::string>(), "port-9001");
}

// A port is carried by the backup the health monitor chose only when the
// port lists it and the upstream exists; anything else falls back to the
// port's own upstream, so traffic never reaches an upstream the operator
// did not give the port.
TEST(MihomoGenerator, PortCarrierComesOnlyFromItsOwnList) {
  struct Case {
    std::string name;
    std::string carrier_setting;  // the stored JSON, "" for none
    std::string want_match;
  };
  const std::vector<Case> cases = {
      {"no setting", "", "MATCH,up-0001"},
      {"listed backup", R"({"port-id-8080":"u2"})", "MATCH,up-0002"},
      {"second backup", R"({"port-id-8080":"u3"})", "MATCH,up-0003"},
      {"upstream the port does not list", R"({"port-id-8080":"u4"})", "MATCH,up-0001"},
      {"listed but deleted", R"({"port-id-8080":"gone"})", "MATCH,up-0001"},
      {"another port's entry", R"({"port-id-9090":"u2"})", "MATCH,up-0001"},
      {"unreadable setting", "{not json", "MATCH,up-0001"},
  };
  for (const auto& c : cases) {
    FakeStore st;
    ASSERT_TRUE(st.Seed({Up("u1", "h1"), Up("u2", "h2"), Up("u3", "h3"), Up("u4", "h4")}).has_value());
    ASSERT_TRUE(st.Seed({Prof("X", "bypass_list")}).has_value());
    auto port = PortRec(8080, "u1", "X");
    port.BackupUpstreamIDs = {"u2", "gone", "u3"};
    ASSERT_TRUE(st.Seed({port}).has_value());
    if (!c.carrier_setting.empty()) {
      ASSERT_TRUE(st.SetSetting("failover-active", c.carrier_setting));
    }
    auto out = Build(st);
    V lines = PortLines(out, 8080);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), c.want_match) << c.name;
    EXPECT_EQ(lines.front(), "RULE-SET,never-bypass," + c.want_match.substr(6)) << c.name;
  }
}

// A plan's hold, as the plan keeper stores it: "paid" turns every rule that
// would use the port's upstream into REJECT and leaves its direct and
// resource rules alone; "closed" drops the port's native listener (edge mode
// ignores it: the edge refuses those clients itself). A port whose plan is
// gone, or another port's entry, changes nothing.
TEST(MihomoGenerator, PlanHoldsRouteAndListener) {
  struct Case {
    std::string name;
    std::string held;   // the stored JSON, "" for none
    bool with_plan;
    bool native;
    std::string want_never, want_resource, want_direct, want_match;
    bool want_listener;
  };
  const std::string paid = R"({"port-id-8080":"paid"})";
  const std::string closed = R"({"port-id-8080":"closed"})";
  const std::vector<Case> cases = {
      {"no hold", "", true, false, "up-0001", "resource-pool", "DIRECT", "up-0001", true},
      {"paid", paid, true, false, "REJECT", "resource-pool", "DIRECT", "REJECT", true},
      {"paid, native", paid, true, true, "REJECT", "resource-pool", "DIRECT", "REJECT", true},
      {"paid, plan gone", paid, false, false, "up-0001", "resource-pool", "DIRECT", "up-0001", true},
      {"closed, native", closed, true, true, "up-0001", "resource-pool", "DIRECT", "up-0001", false},
      {"closed, plan gone", closed, false, true, "up-0001", "resource-pool", "DIRECT", "up-0001", true},
      {"closed, edge", closed, true, false, "up-0001", "resource-pool", "DIRECT", "up-0001", true},
      {"another port", R"({"port-id-9090":"closed"})", true, true, "up-0001", "resource-pool",
       "DIRECT", "up-0001", true},
      {"unreadable", "{nope", true, true, "up-0001", "resource-pool", "DIRECT", "up-0001", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore st;
    ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
    ASSERT_TRUE(st.Seed({Prof("X", "bypass_list")}).has_value());
    ASSERT_TRUE(st.Seed({Res("r1", "")}).has_value());
    auto port = PortRec(8080, "u1", "X");
    if (c.with_plan) {
      port.Plan = model::PortPlan{};
      port.Plan->QuotaBytes = 1000;
    }
    ASSERT_TRUE(st.Seed({port}).has_value());
    if (!c.held.empty()) {
      ASSERT_TRUE(st.SetSetting("plan-held", c.held));
    }
    config::Config cfg = EdgeCfg();
    cfg.UseEdge = !c.native;
    auto out = Build(st, cfg);
    EXPECT_EQ(PortLines(out, 8080),
              (V{"RULE-SET,never-bypass," + c.want_never, "RULE-SET,X-reject,REJECT",
                 "RULE-SET,X-resource," + c.want_resource, "RULE-SET,X-direct," + c.want_direct,
                 "RULE-SET,X-proxy," + c.want_match, "RULE-SET,auto-bypass,DIRECT",
                 "MATCH," + c.want_match}));
    YAML::Node listeners = YAML::Load(out.config)["listeners"];
    if (c.native) {
      EXPECT_EQ(listeners.size(), c.want_listener ? 1u : 0u);
    } else {
      ASSERT_EQ(listeners.size(), 1u);
      EXPECT_EQ(listeners[0]["users"].size(), 1u);
    }
  }
}

TEST(MihomoGenerator, ProxyCredentialsAndQuoting) {
  FakeStore st;
  model::Upstream u = Up("u1");
  u.Username = "user";
  u.Password = "p: #\"x";
  ASSERT_TRUE(st.Seed({u, Up("u2")}).has_value());
  auto doc = YAML::Load(Build(st).config);
  EXPECT_EQ(doc["proxies"][0]["username"].as<std::string>(), "user");
  EXPECT_EQ(doc["proxies"][0]["password"].as<std::string>(), "p: #\"x");
  EXPECT_FALSE(doc["proxies"][1]["username"]);
  EXPECT_FALSE(doc["proxies"][1]["password"]);
  EXPECT_EQ(doc["proxies"][0]["port"].as<int>(), 1080);
  EXPECT_FALSE(doc["proxies"][0]["udp"].as<bool>());
}

TEST(MihomoGenerator, SimpleProfilePools) {
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
  ASSERT_TRUE(st.Seed({Prof("simple-1", "bypass_list")}).has_value());
  // The store lists newest first (here z, rb, ra, rc); pools sort by ID.
  ASSERT_TRUE(st.Seed({Res("rc", "simple-pool-1"), Res("ra", "simple-pool-1"),
                       Res("rb", "simple-pool-1"), Res("z", "simple-pool-2")})
                  .has_value());
  ASSERT_TRUE(st.Seed({Rule("d1", "simple-1", "a.example", "proxy"),
                       Rule("d2", "simple-1", "b.example", "direct", "", "simple:rules2")})
                  .has_value());
  ASSERT_TRUE(st.SetSetting("rules2-config", R"({"enable":true})").has_value());
  ASSERT_TRUE(st.Seed({PortRec(8080, "u1", "simple-1")}).has_value());
  auto out = Build(st);
  // 8080 % 3 == 1: the second smallest ID of pool 1.
  EXPECT_EQ(PortLines(out, 8080),
            (V{"RULE-SET,never-bypass,up-0001", "RULE-SET,simple-1-rules2,res-z",
               "RULE-SET,simple-1-rules1,res-rb", "RULE-SET,auto-bypass,res-rb", "MATCH,up-0001"}));
  EXPECT_EQ(out.providers.at("simple-1-rules1.yaml"), "payload:\n  - DOMAIN,a.example\n");
  EXPECT_EQ(out.providers.at("simple-1-rules2.yaml"), "payload:\n  - DOMAIN,b.example\n");
  EXPECT_FALSE(out.providers.contains("simple-1-direct.yaml"));
}

TEST(MihomoGenerator, SimpleSubRuleTable) {
  using mihomo::buildSimpleSubRules;
  EXPECT_EQ(buildSimpleSubRules("up", "proxy_list", false, false, "DIRECT", "DIRECT"),
            (V{"RULE-SET,never-bypass,up", "RULE-SET,simple-1-rules1,up", "MATCH,DIRECT"}));
  EXPECT_EQ(buildSimpleSubRules("up", "bypass_list", true, false, "p1", "p2"),
            (V{"RULE-SET,never-bypass,up", "RULE-SET,simple-1-rules1,p1", "MATCH,REJECT"}));
}

TEST(MihomoGenerator, MapPatternTable) {
  struct Case {
    std::string pattern, kind, want;
  };
  std::vector<Case> cases = {
      {"*.a.b", "", "DOMAIN-SUFFIX,a.b"},
      {"*ads*", "", "DOMAIN-KEYWORD,ads"},
      {"**", "", "DOMAIN,**"},
      {"10.0.0.1", "", "IP-CIDR,10.0.0.1/32,no-resolve"},
      {"10.0.0.0/8", "", "IP-CIDR,10.0.0.0/8,no-resolve"},
      {"::1", "", "IP-CIDR,::1/128,no-resolve"},
      {"a.b", "", "DOMAIN,a.b"},
      {"**ads**", "keyword", "DOMAIN-KEYWORD,ads"},
      {"a.b", "suffix", "DOMAIN-SUFFIX,a.b"},
      {"*.a.b", "suffix", "DOMAIN-SUFFIX,a.b"},
      {"^a.*$", "regex", "DOMAIN-REGEX,^a.*$"},
      // The pinned core has no wildcard rule: an anchored regular expression
      // with the same meaning ("*" any run, dots included; "?" one character).
      {"a*.b", "wildcard", "DOMAIN-REGEX,^a.*\\.b$"},
      {"*.x?y.example.", "wildcard", "DOMAIN-REGEX,^.*\\.x.y\\.example$"},
      {"a+b(c)", "wildcard", "DOMAIN-REGEX,^a\\+b\\(c\\)$"},
      // The core trims trailing dots from requested names.
      {"a.b.", "domain", "DOMAIN,a.b"},
      {"*.a.b.", "suffix", "DOMAIN-SUFFIX,a.b"},
      {"*.a.b.", "", "DOMAIN-SUFFIX,a.b"},
      {"x.y.", "", "DOMAIN,x.y"},
      {"1.2.3.4", "ipcidr", "IP-CIDR,1.2.3.4/32,no-resolve"},
      {"fd00::1", "ipcidr", "IP-CIDR,fd00::1/128,no-resolve"},
      {"1.2.0.0/16", "ipcidr", "IP-CIDR,1.2.0.0/16,no-resolve"},
      {"x.y", "domain", "DOMAIN,x.y"},
      {"a/b", "bogus", "DOMAIN,a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mihomo::MapPattern(c.pattern, c.kind), c.want) << c.pattern << " / " << c.kind;
  }
}

TEST(MihomoGenerator, ProvidersContent) {
  FakeStore st;
  model::AutoBypassedDomain a;
  a.ID = "ab-1";
  a.Host = "cdn.example";
  ASSERT_TRUE(st.Seed({a}).has_value());
  model::NeverBypassRule n;
  n.ID = "nb-1";
  n.Pattern = "*.bank.example";
  ASSERT_TRUE(st.Seed({n}).has_value());
  auto out = Build(st);
  EXPECT_EQ(out.providers.at("auto-bypass.yaml"), "payload:\n  - \"+.cdn.example\"\n");
  EXPECT_EQ(out.providers.at("never-bypass.yaml"), "payload:\n  - DOMAIN-SUFFIX,bank.example\n");
  EXPECT_EQ(mihomo::buildDomainProvider({"DOMAIN-KEYWORD,ads", "DOMAIN,a.b", "plain"}),
            "payload:\n  - keyword:ads\n  - a.b\n  - plain\n");
}

TEST(MihomoGenerator, NativeModeReservedPort) {
  std::vector<std::string> logs;
  common::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
  std::vector<model::Port> ports = {PortRec(22, "u1"), PortRec(8080, "u1")};
  ports[1].AuthMode = "userpass";
  ports[1].Username = "alice";
  ports[1].Password = "pw";
  ASSERT_TRUE(st.Seed(ports).has_value());
  config::Config native = EdgeCfg();
  native.UseEdge = false;
  auto out = Build(st, native);
  common::SetLogSink(nullptr);
  YAML::Node doc = YAML::Load(out.config);
  ASSERT_EQ(doc["listeners"].size(), 1u);
  EXPECT_EQ(doc["listeners"][0]["name"].as<std::string>(), "port-8080");
  EXPECT_EQ(doc["listeners"][0]["listen"].as<std::string>(), "0.0.0.0");
  EXPECT_EQ(doc["listeners"][0]["users"][0]["username"].as<std::string>(), "alice");
  // No listener may open the core's unauthenticated SOCKS5 UDP relay.
  EXPECT_FALSE(doc["listeners"][0]["udp"].as<bool>(true));
  EXPECT_FALSE(YAML::Load(Build(st).config)["listeners"][0]["udp"].as<bool>(true));
  EXPECT_EQ(PortRules(out), (V{"SUB-RULE,(IN-NAME,port-8080),p-8080", "MATCH,REJECT"}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("[generator] skipping native listener on reserved port 22 (SSH)"),
            std::string::npos);
  // Edge mode: the same port gets its user and sub-rule set.
  auto edge = Build(st);
  EXPECT_EQ(PortRules(edge).size(), 3u);
  EXPECT_FALSE(PortLines(edge, 22).empty());
}

// A port whose auth mode the service does not know (empty included) gets no
// native listener, rather than one without users or firewall (open to all).
TEST(MihomoGenerator, NativeModeUnknownAuthModeGetsNoListener) {
  std::vector<std::string> logs;
  common::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
  std::vector<model::Port> ports = {PortRec(8080, "u1"), PortRec(8081, "u1"), PortRec(8082, "u1")};
  ports[1].AuthMode = "";
  ports[2].AuthMode = "Open";
  ASSERT_TRUE(st.Seed(ports).has_value());
  config::Config native = EdgeCfg();
  native.UseEdge = false;
  auto out = Build(st, native);
  common::SetLogSink(nullptr);
  YAML::Node doc = YAML::Load(out.config);
  ASSERT_EQ(doc["listeners"].size(), 1u);
  EXPECT_EQ(doc["listeners"][0]["name"].as<std::string>(), "port-8080");
  std::string all;
  for (const auto& l : logs) all += l + "\n";
  EXPECT_NE(all.find("[generator] skipping native listener on port 8081: unknown auth mode \"\""),
            std::string::npos) << all;
  EXPECT_NE(all.find("port 8082: unknown auth mode \"Open\""), std::string::npos) << all;
}

// The core inherits the service's open-file limit: native listeners past
// the budget are left out (lowest numbers first; reserved and disabled ports
// take no place), with one line for all of them.
TEST(MihomoGenerator, NativeListenersStayWithinTheDescriptorBudget) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 258;  // 256 in reserve, 2 listeners
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::string> logs;
  common::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
  std::vector<model::Port> ports = {PortRec(8082, "u1"), PortRec(22, "u1"), PortRec(8079, "u1"),
                                    PortRec(8081, "u1"), PortRec(8080, "u1")};
  ports[2].Enabled = false;
  ASSERT_TRUE(st.Seed(ports).has_value());
  config::Config native = EdgeCfg();
  native.UseEdge = false;
  auto out = Build(st, native);
  common::SetLogSink(nullptr);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  YAML::Node doc = YAML::Load(out.config);
  ASSERT_EQ(doc["listeners"].size(), 2u);
  EXPECT_EQ(doc["listeners"][0]["name"].as<std::string>(), "port-8080");
  EXPECT_EQ(doc["listeners"][1]["name"].as<std::string>(), "port-8081");
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
              return l.find("[generator] 1 enabled ports get no native listener: 2 listeners is "
                            "the budget of the open-file limit 258 (256 descriptors kept in "
                            "reserve)") != std::string::npos;
            }),
            1);
}

TEST(MihomoGenerator, SettingsFlags) {
  FakeStore st;
  ASSERT_TRUE(st.SetSetting("sniffer-config", R"({"enable":true})").has_value());
  ASSERT_TRUE(st.SetSetting("direct-all-config", R"({"enable":true})").has_value());
  ASSERT_TRUE(st.SetSetting("rules2-config", "not json").has_value());
  YAML::Node doc = YAML::Load(Build(st).config);
  // With the self-destination guard on, "everything direct" stays in rule mode
  // (the core skips all rules in direct mode, the guard included).
  EXPECT_EQ(doc["mode"].as<std::string>(), "rule");
  EXPECT_EQ(PortRules(Build(st)), (V{"MATCH,DIRECT"}));
  EXPECT_FALSE(IsGuardLine(Lines(Build(st).config, "rules").back()));
  // So it does with local access on: the server's own ports stay refused.
  ASSERT_TRUE(st.SetSetting("local-access-config", R"({"enable":true})").has_value());
  doc = YAML::Load(Build(st).config);
  EXPECT_EQ(doc["mode"].as<std::string>(), "rule");
  EXPECT_EQ(PortRules(Build(st)), (V{"MATCH,DIRECT"}));
  EXPECT_TRUE(Lines(Build(st).config, "rules").front().starts_with("AND,((DST-PORT,"));
  ASSERT_TRUE(st.SetSetting("local-access-config", "").has_value());
  // The sniffed name never replaces the destination the rules matched.
  EXPECT_FALSE(doc["sniffer"]["override-destination"].as<bool>());
  EXPECT_EQ(doc["sniffer"]["sniff"]["TLS"]["ports"][1].as<int>(), 8443);
  ASSERT_TRUE(st.SetSetting("sniffer-config", "").has_value());
  st.FailOn("GetSetting", core::Error("injected failure"));
  doc = YAML::Load(Build(st).config);
  EXPECT_EQ(doc["mode"].as<std::string>(), "rule");
  EXPECT_EQ(doc["sniffer"].size(), 1u);
}

// Loopback, unspecified, link-local and the server's own addresses are refused
// ahead of every port's rules, matched on the resolved address (no
// "no-resolve"), unless the operator switched the guard off.
TEST(MihomoGenerator, SelfDestinationGuardLeadsTheRules) {
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
  ASSERT_TRUE(st.Seed({PortRec(8080, "u1")}).has_value());
  V rules = Lines(Build(st).config, "rules");
  for (const char* net : {"127.0.0.0/8", "0.0.0.0/8", "169.254.0.0/16", "::1/128", "::/128",
                          "fe80::/10", "::ffff:127.0.0.0/104", "::ffff:0.0.0.0/104",
                          "::ffff:169.254.0.0/112"}) {
    EXPECT_NE(std::find(rules.begin(), rules.end(), std::string("IP-CIDR,") + net + ",REJECT"),
              rules.end())
        << net;
  }
  // Every own address, read at this build, is there as well.
  for (const auto& a : mihomo::LocalInterfaceAddrs()) {
    std::string text = a.String();
    bool found = std::any_of(rules.begin(), rules.end(), [&](const std::string& l) {
      return IsGuardLine(l) && l.find("," + text + "/") != std::string::npos;
    });
    bool fixed = a.IsLoopback() || a.IsUnspecified() || text.starts_with("fe80") ||
                 text.starts_with("169.254.");
    EXPECT_TRUE(found || fixed) << text;
  }
  for (const auto& l : rules) EXPECT_EQ(l.find("no-resolve"), std::string::npos) << l;
  EXPECT_EQ(PortRules(Build(st)), (V{"SUB-RULE,(IN-USER,port-8080),p-8080", "MATCH,REJECT"}));

  // Own addresses, deduplicated; v4 ones also in mapped form; ones inside the
  // fixed ranges add nothing.
  V own = mihomo::SelfGuardRules({*common::ParseIP("203.0.113.7"), *common::ParseIP("203.0.113.7"),
                                  *common::ParseIP("2001:db8::5"), *common::ParseIP("127.0.0.2"),
                                  *common::ParseIP("fe80::1")});
  EXPECT_EQ(V(own.begin() + 9, own.end()),
            (V{"IP-CIDR,203.0.113.7/32,REJECT", "IP-CIDR,::ffff:203.0.113.7/128,REJECT",
               "IP-CIDR,2001:db8::5/128,REJECT"}));

  // Switched off: local addresses are allowed, but not the server's own
  // ports there (proxy ports, panel, the core's controller and inbound);
  // a malformed value keeps the whole guard on.
  ASSERT_TRUE(st.SetSetting("local-access-config", R"({"enable":true})").has_value());
  mihomo::BuildOutput withLocal = Build(st);
  rules = Lines(withLocal.config, "rules");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], mihomo::OwnPortGuardRules({8080, 8443, 9090, 7890}, mihomo::LocalInterfaceAddrs())[0]);
  EXPECT_TRUE(rules[0].starts_with("AND,((DST-PORT,7890/8080/8443/9090),(OR,((IP-CIDR,127.0.0.0/8),"))
      << rules[0];
  EXPECT_EQ(AsPerPort(withLocal, V(rules.begin() + 1, rules.end())),
            (V{"SUB-RULE,(IN-USER,port-8080),p-8080", "MATCH,REJECT"}));
  ASSERT_TRUE(st.SetSetting("local-access-config", "yes").has_value());
  EXPECT_TRUE(IsGuardLine(Lines(Build(st).config, "rules").front()));
}

// With the kernel guard in force the same lines are literal-only, so no
// destination name is looked up for routing; with the fallback "none" there
// are none. The build also says what the kernel guard needs.
TEST(MihomoGenerator, RuleGuardModesAndTheKernelGuardsSpec) {
  FakeStore st;
  model::Upstream named = Up("u2");
  named.Host = "proxy.example";
  model::Upstream local = Up("u3");
  local.Host = "localhost";
  local.Port = 3128;
  model::Upstream v6 = Up("u4");
  v6.Host = "::1";
  v6.Port = 1081;
  ASSERT_TRUE(st.Seed({Up("u1"), named, local, v6}).has_value());
  ASSERT_TRUE(st.Seed({PortRec(8080, "u1")}).has_value());
  ASSERT_TRUE(st.Seed({Res("r1", "")}).has_value());
  auto build = [&](mihomo::RuleGuard g) {
    mihomo::BuildOptions o;
    o.guard = g;
    auto r = mihomo::BuildConfig(st, EdgeCfg(), o);
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  V resolving = Lines(build(mihomo::RuleGuard::kResolving).config, "rules");
  const mihomo::BuildOutput literalOut = build(mihomo::RuleGuard::kLiteral);
  V literal = Lines(literalOut.config, "rules");
  ASSERT_EQ(literal.size(), resolving.size());
  for (size_t i = 0; i + 2 < literal.size(); ++i) EXPECT_EQ(literal[i], resolving[i] + ",no-resolve");
  EXPECT_EQ(AsPerPort(literalOut, V(literal.end() - 2, literal.end())),
            (V{"SUB-RULE,(IN-USER,port-8080),p-8080", "MATCH,REJECT"}));
  const mihomo::BuildOutput none = build(mihomo::RuleGuard::kNone);
  EXPECT_EQ(AsPerPort(none, Lines(none.config, "rules")),
            (V{"SUB-RULE,(IN-USER,port-8080),p-8080", "MATCH,REJECT"}));

  ASSERT_TRUE(st.SetSetting("local-access-config", R"({"enable":true})").has_value());
  mihomo::BuildOutput out = build(mihomo::RuleGuard::kLiteral);
  V rules = Lines(out.config, "rules");
  EXPECT_NE(rules[0].find("(IP-CIDR,127.0.0.0/8,no-resolve),"), std::string::npos) << rules[0];
  EXPECT_EQ(rules[0].find("/8)"), std::string::npos) << "a resolving address test remains";

  // Upstreams and resource proxies given as addresses (localhost as both
  // loopback addresses); a host name is not looked up.
  const firewall::EgressSpec& e = out.egress;
  std::vector<std::string> allow;
  for (const auto& a : e.allow) allow.push_back(common::JoinHostPort(a.addr.String(), std::to_string(a.port)));
  std::sort(allow.begin(), allow.end());
  EXPECT_EQ(allow, (V{"10.0.0.1:1080", "10.1.1.1:3128", "127.0.0.1:3128", "[::1]:1081", "[::1]:3128"}));
  EXPECT_TRUE(e.local_access);
  std::vector<int> ports = e.ports;
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<int>{7890, 8080, 8443, 9090}));
  EXPECT_EQ(e.own, mihomo::LocalInterfaceAddrs());
}

// Own ports become ranges, at most 28 to a line (the core's limit for one
// DST-PORT), each tested on the same local networks as the full guard.
TEST(MihomoGenerator, OwnPortGuardLines) {
  std::vector<common::IPAddr> own = {*common::ParseIP("203.0.113.7")};
  const std::string nets =
      "(OR,((IP-CIDR,127.0.0.0/8),(IP-CIDR,0.0.0.0/8),(IP-CIDR,169.254.0.0/16),(IP-CIDR,::1/128),"
      "(IP-CIDR,::/128),(IP-CIDR,fe80::/10),(IP-CIDR,::ffff:127.0.0.0/104),"
      "(IP-CIDR,::ffff:0.0.0.0/104),(IP-CIDR,::ffff:169.254.0.0/112),(IP-CIDR,203.0.113.7/32),"
      "(IP-CIDR,::ffff:203.0.113.7/128)))";
  EXPECT_EQ(mihomo::OwnPortGuardRules({8082, 8080, 8081, 8443, 8080, 0, 70000, 65535}, own),
            (V{"AND,((DST-PORT,8080-8082/8443/65535)," + nets + "),REJECT"}));
  EXPECT_TRUE(mihomo::OwnPortGuardRules({0}, own).empty());
  std::vector<int> spread;
  for (int i = 0; i < 30; ++i) spread.push_back(10000 + 2 * i);
  V lines = mihomo::OwnPortGuardRules(spread, own);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("AND,((DST-PORT,10000/10002/")) << lines[0];
  EXPECT_TRUE(lines[0].find("/10054)") != std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("AND,((DST-PORT,10056/10058),")) << lines[1];
}

// A proxy stored with a port out of range (before ports were checked) would
// make the core refuse the whole file; it is left out and the rest applies.
TEST(MihomoGenerator, ProxiesWithImpossiblePortsAreLeftOut) {
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("a", "h-a", 70000), Up("b", "h-b", 1080)}).has_value());
  model::ResourceProxy bad = Res("r0", "");
  bad.Port = 99999999999;
  ASSERT_TRUE(st.Seed({bad, Res("r1", "")}).has_value());
  ASSERT_TRUE(st.Seed({PortRec(8080, "a"), PortRec(8081, "b")}).has_value());
  std::vector<std::string> logs;
  common::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  auto out = Build(st);
  common::SetLogSink(nullptr);
  YAML::Node doc = YAML::Load(out.config);
  std::vector<std::string> names;
  for (const auto& p : doc["proxies"]) names.push_back(p["name"].as<std::string>());
  EXPECT_EQ(names, (V{"up-0002", "res-r1"}));  // positions kept
  EXPECT_EQ(PortRules(out), (V{"SUB-RULE,(IN-USER,port-8081),p-8081", "MATCH,REJECT"}));
  EXPECT_EQ(doc["proxy-groups"][0]["proxies"].size(), 1u);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[2].find("[generator] port-8080 left out of the core configuration: upstream a "
                         "is left out (see above)"),
            std::string::npos) << logs[2];
}

TEST(MihomoGenerator, StoreFailures) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"ListUpstreams", "list upstreams: boom"},
      {"ListPorts", "list ports: boom"},
      {"ListResourceProxies", "list resource proxies: boom"},
      {"ListAllDomainRules", "list domain rules: boom"},
      {"ListNeverBypass", "list never-bypass: boom"},
      {"ListAutoBypassed", "list auto-bypassed: boom"},
      {"ListProfiles", "list profiles: boom"},
  };
  for (const auto& [op, want] : cases) {
    FakeStore st;
    st.FailOn(op, core::Error("boom"));
    auto r = mihomo::BuildConfig(st, EdgeCfg());
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().Text(), want);
  }
}

// Records the core would refuse, or rules that would mean something else on
// it, are left out with a log line (once, however often the configuration is
// rebuilt); everything else stays.
TEST(MihomoGenerator, LeavesOutWhatTheCoreWouldRefuse) {
  std::vector<std::string> logs;
  common::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  FakeStore st;
  model::Upstream upper = Up("u0");
  upper.Type = "HTTP";
  model::Upstream dotted = Up("u1", "proxy.example.");
  dotted.Type = "";  // the store's default type
  ASSERT_TRUE(st.Seed({upper, dotted}).has_value());
  model::ResourceProxy badPort = Res("r0", "A");
  badPort.Port = 70000;
  ASSERT_TRUE(st.Seed({badPort, Res("r1", "")}).has_value());
  ASSERT_TRUE(st.Seed({Prof("P", "bypass_list")}).has_value());
  std::vector<model::DomainRule> rules = {
      Rule("d1", "P", "*", "reject"),  Rule("d2", "P", "*.", "reject"),
      Rule("d3", "P", "a,b.example", "reject"), Rule("d4", "P", "ok.example", "reject"),
      Rule("d5", "P", "tab\there", "reject")};
  rules[0].Kind = "keyword";
  ASSERT_TRUE(st.Seed(rules).has_value());
  model::AutoBypassedDomain a1, a2;
  a1.ID = "ab-1", a1.Host = "cdn.example.";
  a2.ID = "ab-2", a2.Host = "a/b";
  ASSERT_TRUE(st.Seed({a1, a2}).has_value());
  ASSERT_TRUE(st.Seed({PortRec(8080, "u0", "P"), PortRec(8081, "u1", "P")}).has_value());
  auto out = Build(st);
  Build(st);  // every reload builds again: nothing new to say
  common::SetLogSink(nullptr);

  YAML::Node doc = YAML::Load(out.config);
  ASSERT_EQ(doc["proxies"].size(), 2u);
  EXPECT_EQ(doc["proxies"][0]["name"].as<std::string>(), "up-0002");  // positions count every upstream
  EXPECT_EQ(doc["proxies"][0]["server"].as<std::string>(), "proxy.example");
  EXPECT_EQ(doc["proxies"][0]["type"].as<std::string>(), "http");
  EXPECT_EQ(doc["proxies"][1]["name"].as<std::string>(), "res-r1");
  EXPECT_EQ(PortRules(out), (V{"SUB-RULE,(IN-USER,port-8081),p-8081", "MATCH,REJECT"}));
  EXPECT_EQ(out.providers.at("P-reject.yaml"), "payload:\n  - DOMAIN,ok.example\n");
  EXPECT_EQ(out.providers.at("auto-bypass.yaml"), "payload:\n  - \"+.cdn.example\"\n");
  std::string all;
  for (const auto& l : logs) all += l + "\n";
  for (const char* want :
       {"skipping upstream u0: unknown proxy type \"HTTP\"",
        "skipping resource proxy r0: port 70000 outside 1-65535",
        "skipping domain rule d1: pattern matches every connection",
        "skipping domain rule d2: pattern matches every connection",
        "skipping domain rule d3: pattern must not contain commas",
        "skipping domain rule d5: pattern must not contain control characters",
        "skipping auto-bypassed host \"a/b\": not a host name",
        "port-8080 left out of the core configuration: upstream u0 is left out (see above)"}) {
    EXPECT_NE(all.find(std::string("[generator] ") + want), std::string::npos) << want << "\n" << all;
  }
  EXPECT_EQ(logs.size(), 8u) << all;
}

// Ports whose upstream or profile is gone are left out with their reason,
// said once however often the configuration is rebuilt, and again when the
// reason changes; the counts describe what the core will serve.
TEST(MihomoGenerator, PortsLeftOutAreLoggedOncePerChange) {
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("u1")}).has_value());
  ASSERT_TRUE(st.Seed({Prof("P", "bypass_list")}).has_value());
  ASSERT_TRUE(st.Seed({PortRec(7101, "u1", "P"), PortRec(7102, "gone"), PortRec(7103, "u1", "lost"),
                       PortRec(7104, "")})
                  .has_value());
  std::vector<std::string> logs;
  common::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  auto first = Build(st);
  auto second = Build(st);
  ASSERT_TRUE(st.Seed({Up("gone")}).has_value());  // 7102 is back
  auto third = Build(st);
  ASSERT_TRUE(st.DeleteUpstream("gone").has_value());  // and gone again
  Build(st);
  common::SetLogSink(nullptr);
  std::vector<std::string> said;
  for (const auto& l : logs) said.push_back(l.substr(l.find("[generator] ")));
  EXPECT_EQ(said, (V{
      "[generator] port-7102 left out of the core configuration: upstream gone does not exist\n",
      "[generator] port-7103 left out of the core configuration: profile lost does not exist\n",
      "[generator] port-7104 left out of the core configuration: no upstream set\n",
      "[generator] port-7102 left out of the core configuration: upstream gone does not exist\n"}));

  EXPECT_EQ(first.counts, (mihomo::BuildCounts{1, 1, 0, 0, 0}));
  EXPECT_EQ(third.counts, (mihomo::BuildCounts{2, 2, 0, 0, 0}));
  EXPECT_EQ(mihomo::DescribeCounts(third.counts, &first.counts),
            "ports 2 (+1), upstreams 2 (+1), resource proxies 0, domain rules 0, "
            "auto-bypassed hosts 0");
  EXPECT_EQ(mihomo::DescribeCounts(first.counts, nullptr),
            "ports 1, upstreams 1, resource proxies 0, domain rules 0, auto-bypassed hosts 0");
}

// Characters the core's YAML reader refuses raw (C1 controls, U+FFFE,
// U+FFFF) or folds into spaces (U+0085, U+2028, U+2029) are written as
// escapes that read back as the same text. The schema test reads these
// texts back with the core's own reader as well.
TEST(MihomoYaml, EscapesWhatReadersRefuseOrFold) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"a\xc2\x80" "b", "\"a\\u0080b\""},
      {"a\xc2\x85" "b", "\"a\\u0085b\""},
      {"a\xc2\x9f", "\"a\\u009F\""},
      {"a\xe2\x80\xa8" "b", "\"a\\u2028b\""},
      {"\xef\xbb\xbf" "x", "\"\\uFEFFx\""},
      {"x\xef\xbf\xbe\xef\xbf\xbf", "\"x\\uFFFE\\uFFFF\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // letters stay raw
      {"a\x7f\x01", "\"a\\x7f\\x01\""},
      {"bad\xff", "\"bad\\uFFFD\""},  // not UTF-8: cannot be written as is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mihomo::YamlScalar(c.in), c.want) << c.in;
    if (c.in.find('\xff') != std::string::npos) continue;
    EXPECT_EQ(YAML::Load("k: " + c.want)["k"].as<std::string>(), c.in);
  }
}

// Whether a YAML 1.1 or 1.2 reader would resolve this plain scalar to
// something other than a string (null, bool, number, date, merge key).
bool ResolvesToNonString(const std::string& plain) {
  static const std::regex kTyped(
      "|~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?(0|[1-9][0-9_]*|0[0-7_]+|0o[0-7]+|0x[0-9a-fA-F_]+|0b[01_]+)"
      "|[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?"
      "|<<");
  return std::regex_match(plain, kTyped);
}

// Every awkward text, written where the generator puts texts (a mapping
// value, a mapping key, a sequence item, a key opening a sequence item, a
// provider entry), reads back unchanged, and as a string: a plain scalar
// is never one a reader would take for a number, bool or null.
TEST(MihomoYaml, AwkwardTextsRoundTrip) {
  for (const std::string& text : testdata::kAwkwardTexts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string scalar = mihomo::YamlScalar(text);
    // The core reads provider files one line at a time.
    EXPECT_EQ(scalar.find_first_of("\r\n"), std::string::npos) << scalar;

    mihomo::YNode entry = mihomo::YNode::Map();
    entry.Set(text, mihomo::YNode::Str(text));
    entry.Set("after", mihomo::YNode::Int(1));
    mihomo::YNode items = mihomo::YNode::Seq();
    items.Push(mihomo::YNode::Str(text));
    items.Push(std::move(entry));
    mihomo::YNode doc = mihomo::YNode::Map();
    doc.Set("value", mihomo::YNode::Str(text));
    doc.Set("items", std::move(items));
    const std::string yaml = doc.Emit();

    YAML::Node read;
    ASSERT_NO_THROW(read = YAML::Load(yaml)) << yaml;
    const YAML::Node value = read["value"];
    ASSERT_TRUE(value.IsScalar()) << yaml;
    EXPECT_EQ(value.Scalar(), text) << yaml;
    if (value.Tag() == "?") {
      EXPECT_FALSE(ResolvesToNonString(value.Scalar())) << yaml;
    }
    ASSERT_TRUE(read["items"].IsSequence()) << yaml;
    ASSERT_EQ(read["items"].size(), 2u) << yaml;
    EXPECT_EQ(read["items"][0].Scalar(), text) << yaml;
    const YAML::Node m = read["items"][1];
    ASSERT_TRUE(m.IsMap()) << yaml;
    ASSERT_EQ(m.size(), 2u) << yaml;
    auto first = m.begin();
    EXPECT_EQ(first->first.Scalar(), text) << yaml;
    EXPECT_EQ(first->second.Scalar(), text) << yaml;
    EXPECT_EQ(m["after"].as<int>(), 1) << yaml;

    const std::string provider = mihomo::buildClassicalProvider({text, "DOMAIN,next.example"});
    auto lines = common::Split(provider, '\n');
    ASSERT_EQ(lines.size(), 4u) << provider;  // payload:, two entries, and the final ""
    EXPECT_EQ(YAML::Load(lines[1])[0].Scalar(), text) << provider;
    EXPECT_EQ(YAML::Load(lines[2])[0].Scalar(), "DOMAIN,next.example") << provider;
  }
}

}  // namespace

// Ports with equal rule lists share one sub-rule set, chosen by a provider
// that lists them. What the core must be told for a one-port change follows
// from the texts: moving a port to a set other ports use rewrites two rule
// files and leaves config.yaml as it was; what only the edge checks changes
// nothing the core reads; a set no port used before changes config.yaml.
TEST(MihomoGenerator, PortsShareRuleSetsSoOnePortChangeTouchesLittle) {
  FakeStore st;
  ASSERT_TRUE(st.Seed({Up("u1"), Up("u2", "10.0.0.2")}).has_value());
  ASSERT_TRUE(st.Seed({Prof("P", "bypass_list")}).has_value());
  ASSERT_TRUE(st.Seed({PortRec(8080, "u1", "P"), PortRec(8081, "u1", "P"), PortRec(8082, "u2", "P"),
                       PortRec(8083, "u2", "P")})
                  .has_value());
  const auto base = Build(st);
  EXPECT_EQ(YAML::Load(base.config)["sub-rules"].size(), 2u);
  V routed = PortRules(base);
  std::sort(routed.begin(), routed.end());
  EXPECT_EQ(routed, (V{"MATCH,REJECT", "SUB-RULE,(IN-USER,port-8080),p-8080",
                       "SUB-RULE,(IN-USER,port-8081),p-8081", "SUB-RULE,(IN-USER,port-8082),p-8082",
                       "SUB-RULE,(IN-USER,port-8083),p-8083"}));
  EXPECT_EQ(PortLines(base, 8081), PortLines(base, 8080));
  EXPECT_EQ(PortLines(base, 8080).back(), "MATCH,up-0001");
  EXPECT_EQ(PortLines(base, 8083).back(), "MATCH,up-0002");

  auto changedFiles = [&](const mihomo::BuildOutput& out) {
    V files;
    for (const auto& [f, text] : out.providers) {
      auto it = base.providers.find(f);
      if (it == base.providers.end() || it->second != text) files.push_back(f);
    }
    for (const auto& [f, text] : base.providers) {
      if (!out.providers.contains(f)) files.push_back(f);
    }
    return files;
  };
  struct Case {
    const char* name;
    std::function<void(model::Port&)> change;  // to port 8082
    bool sameConfig;
    size_t files;  // rule files whose text changes
  };
  const std::vector<Case> cases = {
      {"upstream of a set in use", [](model::Port& p) { p.UpstreamID = "u1"; }, true, 2},
      {"credentials and auth mode",
       [](model::Port& p) {
         p.AuthMode = "userpass";
         p.Username = "new";
         p.Password = "secret";
       },
       true, 0},
      {"a profile no port uses", [](model::Port& p) { p.ProfileID = ""; }, false, 2},
      {"disabled", [](model::Port& p) { p.Enabled = false; }, false, 1},
  };
  for (const auto& c : cases) {
    FakeStore s2;
    ASSERT_TRUE(s2.Seed({Up("u1"), Up("u2", "10.0.0.2")}).has_value());
    ASSERT_TRUE(s2.Seed({Prof("P", "bypass_list")}).has_value());
    std::vector<model::Port> ports = {PortRec(8080, "u1", "P"), PortRec(8081, "u1", "P"),
                                      PortRec(8082, "u2", "P"), PortRec(8083, "u2", "P")};
    c.change(ports[2]);
    ASSERT_TRUE(s2.Seed(ports).has_value());
    auto out = Build(s2);
    EXPECT_EQ(out.config == base.config, c.sameConfig) << c.name;
    EXPECT_EQ(changedFiles(out).size(), c.files) << c.name;
  }
  FakeStore moved;
  ASSERT_TRUE(moved.Seed({Up("u1"), Up("u2", "10.0.0.2")}).has_value());
  ASSERT_TRUE(moved.Seed({Prof("P", "bypass_list")}).has_value());
  ASSERT_TRUE(moved.Seed({PortRec(8080, "u1", "P"), PortRec(8081, "u1", "P"),
                          PortRec(8082, "u1", "P"), PortRec(8083, "u2", "P")})
                  .has_value());
  auto out = Build(moved);
  EXPECT_EQ(PortLines(out, 8082), PortLines(base, 8080));
  EXPECT_EQ(PortLines(out, 8083), PortLines(base, 8083));
}
