// Routing decisions of the router: every rule type, both provider behaviours,
// sub-rule selection by user and by listener name, fall-through and MATCH.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config.h"
#include "rules.h"

namespace minicore {
namespace {

// mkdtemp writes the unique suffix into its argument, so the template is a local array and not a
// pointer to a literal. The rules directory is created here because Write opens files but does not
// create directories.
std::string TempHome() {
  char tmpl[] = "/tmp/minicore-rules-XXXXXX";
  std::string d = ::mkdtemp(tmpl);
  std::filesystem::create_directories(d + "/rules");
  return d;
}

// The temporary stream closes at the end of the statement, so the text is on file before a
// following Load reads it. Truncation lets a test replace a provider file with a shorter one.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const char* kConfig = R"(
proxies:
  - {name: up-a, type: socks5, server: 127.0.0.1, port: 1}
  - {name: up-b, type: http, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: pool, type: load-balance, strategy: round-robin, proxies: [up-a, up-b]}
rule-providers:
  cls: {type: file, behavior: classical, format: yaml, path: ./rules/cls.yaml}
  dom: {type: file, behavior: domain, format: yaml, path: ./rules/dom.yaml}
sub-rules:
  s-user:
    - DOMAIN,Exact.Test,up-a
    - DOMAIN-SUFFIX,suffix.test,up-b
    - DOMAIN-KEYWORD,kw,pool
    - DOMAIN-REGEX,^a{1,3}\.re[0-9]+\.test$,DIRECT
    - DOMAIN-REGEX,^.*\.wild.\.test$,up-a
    - IP-CIDR,10.0.0.0/8,up-b,no-resolve
    - RULE-SET,cls,DIRECT
    - RULE-SET,dom,up-b
    - SUB-RULE,(IN-NAME,nested-in),s-nested
  s-nested:
    - DOMAIN,nested.test,up-b
  s-name:
    - DOMAIN,only-name.test,up-b
rules:
  - SUB-RULE,(IN-USER,alice/bob),s-user
  - SUB-RULE,(IN-NAME,port-9000),s-name
  - DOMAIN,top.test,up-a
  - IP-CIDR,192.0.2.0/24,up-b
  - MATCH,REJECT
)";

// Entries carry no target; the RULE-SET line that uses the provider supplies it. The last two
// entries are unusable and must be skipped without failing the whole file. The space in the second
// DOMAIN entry stays part of its payload, so plain "spaced.test" does not match.
const char* kClassical =
    "# comment first\n"
    "payload:\n"
    "  - DOMAIN-SUFFIX,cls.test\n"
    "  - DOMAIN, spaced.test\n"
    "  - IP-CIDR,172.16.0.0/12,no-resolve\n"
    "  - MATCH\n"
    "  - BOGUS,x\n";

// The entries cover the prefixes the table tells apart: "+." matches the name and any depth below
// it, "." only what is below, and "*" exactly one label. The unquoted "*" entry and the one with a
// slash are there to be dropped, while "keyword:" has no special meaning in this behaviour.
const char* kDomain =
    "payload:\n"
    "  - '+.plus.test'\n"
    "  - .dot.test\n"
    "  - '*.star.test'\n"
    "  - Exact-Dom.test\n"
    "  - keyword:ads\n"
    "  - bad/entry.test\n"
    "  - *.alias.test\n";

// Each test gets its own home directory and a newly built router, so rewriting a provider file or
// advancing a group's rotation in one test cannot influence another.
class MinicoreRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = TempHome();
    // Both provider files must exist before Build, which loads them here because load_providers
    // keeps its default.
    Write(home_ + "/rules/cls.yaml", kClassical);
    Write(home_ + "/rules/dom.yaml", kDomain);
    auto cfg = ParseConfig(kConfig);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use router_
    // without checking it for null.
    ASSERT_TRUE(cfg) << cfg.error().Text();
    RouterOptions o;
    o.home_dir = home_;
    auto r = Router::Build(*cfg, o);
    ASSERT_TRUE(r) << r.error().Text();
    router_ = *r;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::string home_;
  std::shared_ptr<Router> router_;
};

// One row of the table: the first field labels failures, the next five describe the connection,
// and the last three are the expected decision. An empty ip means that the destination has no
// address.
struct Case {
  const char* name;
  const char* user;
  const char* inbound;
  const char* host;
  const char* sniff;
  const char* ip;
  const char* want_target;
  const char* want_rule;
  const char* want_payload;
};

TEST_F(MinicoreRouter, MatchesTable) {
  // A match inside a sub-rule is reported with the type and condition of the top-level SUB-RULE,
  // not with the inner rule. A hit on DOMAIN in s-user therefore shows "SubRules" and this
  // payload.
  const char* kUser = "(IN-USER,alice/bob)";
  // Rows that expect REJECT with "Match" prove that nothing earlier applied. For example,
  // "aaaa.re1.test" has four letters where the pattern allows one to three, so it passes through
  // s-user, misses the top-level rules and ends at MATCH. Had the pattern been cut at its comma,
  // the rule could not work as the "AA.Re42.test" row requires.
  const Case cases[] = {
      {"domain exact, payload lower-cased", "alice", "in", "exact.test", "", "", "up-a", "SubRules", kUser},
      {"domain does not lower-case the host", "alice", "in", "EXACT.test", "", "", "REJECT", "Match", ""},
      {"second user of a/b", "bob", "in", "exact.test", "", "", "up-a", "SubRules", kUser},
      {"unknown user skips the sub-rule", "carol", "in", "exact.test", "", "", "REJECT", "Match", ""},
      {"suffix: the name itself", "alice", "in", "suffix.test", "", "", "up-b", "SubRules", kUser},
      {"suffix: a sub-domain", "alice", "in", "a.b.suffix.test", "", "", "up-b", "SubRules", kUser},
      {"suffix: label boundary", "alice", "in", "notsuffix.test", "", "", "REJECT", "Match", ""},
      {"keyword to a group", "alice", "in", "xkwx.test", "", "", "pool", "SubRules", kUser},
      {"regex, unanchored flags, case-insensitive", "alice", "in", "AA.Re42.test", "", "", "DIRECT", "SubRules", kUser},
      {"regex with a comma in its pattern", "alice", "in", "aaaa.re1.test", "", "", "REJECT", "Match", ""},
      {"wildcard star crosses dots", "alice", "in", "a.b.wild1.test", "", "", "up-a", "SubRules", kUser},
      {"wildcard question mark is one char", "alice", "in", "a.wild12.test", "", "", "REJECT", "Match", ""},
      {"ip-cidr no-resolve on an IP", "alice", "in", "", "", "10.1.2.3", "up-b", "SubRules", kUser},
      {"ip-cidr no-resolve skips names", "alice", "in", "ten.test", "", "", "REJECT", "Match", ""},
      {"sniffed host is what domain rules test", "alice", "in", "", "exact.test", "203.0.113.1", "up-a", "SubRules", kUser},
      {"classical provider suffix", "alice", "in", "www.cls.test", "", "", "DIRECT", "SubRules", kUser},
      {"classical provider keeps the space", "alice", "in", "spaced.test", "", "", "REJECT", "Match", ""},
      {"classical provider cidr", "alice", "in", "", "", "172.20.0.1", "DIRECT", "SubRules", kUser},
      {"domain provider +. covers the name", "alice", "in", "plus.test", "", "", "up-b", "SubRules", kUser},
      {"domain provider +. covers depth", "alice", "in", "a.b.plus.test", "", "", "up-b", "SubRules", kUser},
      {"domain provider . excludes the name", "alice", "in", "dot.test", "", "", "REJECT", "Match", ""},
      {"domain provider . covers depth", "alice", "in", "a.b.dot.test", "", "", "up-b", "SubRules", kUser},
      {"domain provider * is one label", "alice", "in", "a.star.test", "", "", "up-b", "SubRules", kUser},
      {"domain provider * not two labels", "alice", "in", "a.b.star.test", "", "", "REJECT", "Match", ""},
      {"domain provider * not the name", "alice", "in", "star.test", "", "", "REJECT", "Match", ""},
      {"domain provider is case-insensitive", "alice", "in", "EXACT-DOM.TEST", "", "", "up-b", "SubRules", kUser},
      {"keyword: entries are literal names", "alice", "in", "ads.test", "", "", "REJECT", "Match", ""},
      {"unquoted * entry is dropped", "alice", "in", "a.alias.test", "", "", "REJECT", "Match", ""},
      {"nested sub-rule by listener name", "alice", "nested-in", "nested.test", "", "", "up-b", "SubRules", kUser},
      {"empty sub-list falls through to top level", "alice", "in", "top.test", "", "", "up-a", "Domain", "top.test"},
      {"sub-rule by listener name", "", "port-9000", "only-name.test", "", "", "up-b", "SubRules", "(IN-NAME,port-9000)"},
      {"listener name does not match IN-USER", "port-9000", "in", "only-name.test", "", "", "REJECT", "Match", ""},
      {"final MATCH", "", "other", "anything.test", "", "", "REJECT", "Match", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m;
    m.inbound_user = c.user;
    m.inbound_name = c.inbound;
    m.host = c.host;
    m.sniff_host = c.sniff;
    // dst_ip stays unset for an empty string, so address rules see a destination known by name
    // only.
    if (*c.ip) m.dst_ip = common::ParseIP(c.ip);
    m.dst_port = 443;
    // The first pass may stop with a request for an address instead of a decision. In that case
    // outbound is not looked at until the second pass.
    Decision d = router_->Match(m);
    if (d.need_resolve) {
      // The top-level IP-CIDR wants an address; these names do not resolve.
      m.resolve_done = true;
      d = router_->Match(m);
    }
    ASSERT_FALSE(d.need_resolve);
    // This check is fatal because the next line dereferences the pointer.
    ASSERT_NE(d.outbound, nullptr);
    EXPECT_EQ(d.outbound->name, c.want_target);
    EXPECT_EQ(d.rule, c.want_rule);
    EXPECT_EQ(d.payload, c.want_payload);
  }
}

// No user or listener name is set, so both SUB-RULE lines are passed over, "top.test" does not
// match, and the top-level IP-CIDR is the rule that asks.
TEST_F(MinicoreRouter, ResolvingCidrAsksForTheAddressOnce) {
  Metadata m;
  m.host = "resolve.test";
  Decision d = router_->Match(m);
  ASSERT_TRUE(d.need_resolve);
  m.resolve_done = true;
  m.resolved_ip = common::ParseIP("192.0.2.7");
  d = router_->Match(m);
  ASSERT_FALSE(d.need_resolve);
  EXPECT_EQ(d.outbound->name, "up-b");
  EXPECT_EQ(d.rule, "IPCIDR");
  // A failed resolution does not ask again and falls through.
  m.resolved_ip.reset();
  // resolve_done is still true while the address is gone. The flag, not the presence of an
  // address, is what keeps the router from asking again.
  d = router_->Match(m);
  EXPECT_FALSE(d.need_resolve);
  EXPECT_EQ(d.outbound->name, "REJECT");
}

// The address resolved for the first rule that wants one is the
// destination's from then on: later "no-resolve" rules match it, earlier
// ones never saw it.
TEST(MinicoreResolve, ResolvedAddressServesTheRulesAfterIt) {
  auto cfg = ParseConfig(
      "proxies:\n"
      "  - {name: up-a, type: socks5, server: 127.0.0.1, port: 1}\n"
      "  - {name: up-b, type: socks5, server: 127.0.0.1, port: 2}\n"
      "rules:\n"
      "  - IP-CIDR,10.0.0.0/8,up-a,no-resolve\n"
      "  - DOMAIN,first.test,up-a\n"
      "  - IP-CIDR,127.0.0.0/8,REJECT\n"
      "  - DOMAIN,late.test,up-a\n"
      "  - IP-CIDR,10.0.0.0/8,up-b,no-resolve\n"
      "  - MATCH,DIRECT\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  RouterOptions o;
  o.load_providers = false;
  auto r = Router::Build(*cfg, o);
  ASSERT_TRUE(r) << r.error().Text();
  const struct {
    const char* host;
    const char* resolved;  // "" for a failed lookup
    const char* want;
  } cases[] = {
      {"x.test", "10.1.1.1", "up-b"},        // the later no-resolve rule
      {"x.test", "127.0.0.9", "REJECT"},     // the resolving rule itself
      {"x.test", "192.0.2.1", "DIRECT"},
      {"x.test", "", "DIRECT"},              // a failed lookup skips the address rules
      {"late.test", "10.1.1.1", "up-a"},     // rules after the lookup still test the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " as " + c.resolved);
    Metadata m;
    m.host = c.host;
    Decision d = (*r)->Match(m);
    ASSERT_TRUE(d.need_resolve);
    m.resolve_done = true;
    m.resume_at = d.resume_at;
    if (*c.resolved) m.resolved_ip = common::ParseIP(c.resolved);
    d = (*r)->Match(m);
    ASSERT_FALSE(d.need_resolve);
    EXPECT_EQ(d.outbound->name, c.want);
  }
  // This name matches the second rule, before any rule that needs an address, so a single pass
  // already holds the outbound.
  Metadata early;
  early.host = "first.test";
  EXPECT_EQ((*r)->Match(early).outbound->name, "up-a") << "a name rule before the lookup needs none";
}

// The fixture's router is new, so the rotation starts at the first member, and four picks go
// through the two members twice. The position is kept between calls. Each chain lists the chosen
// proxy first and the group last.
TEST_F(MinicoreRouter, GroupsRotateAndChainOuterLast) {
  const Outbound* pool = router_->Find("pool");
  ASSERT_NE(pool, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> chain;
    const Outbound* leaf = pool->Pick(chain);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], leaf->name);
    EXPECT_EQ(chain[1], "pool");
    names.push_back(leaf->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"up-a", "up-b", "up-a", "up-b"}));
}

TEST_F(MinicoreRouter, ProviderReloadSwapsContentAndKeepsItOnError) {
  Metadata m;
  // The user is needed to enter s-user, the only list that refers to the cls provider.
  m.inbound_user = "alice";
  m.host = "new.test";
  m.resolve_done = true;  // the top-level IP-CIDR would ask for an address
  // Neither provider file knows the name yet, so it falls through to the final REJECT. This makes
  // the later DIRECT attributable to the reload.
  EXPECT_EQ(router_->Match(m).outbound->name, "REJECT");
  // Load works on the provider that the running router uses, so the next Match sees the new rules
  // without another Build.
  auto& cls = router_->Providers().at("cls");
  Write(home_ + "/rules/cls.yaml", "payload:\n  - DOMAIN,new.test\n");
  ASSERT_TRUE(cls->Load());
  EXPECT_EQ(router_->Match(m).outbound->name, "DIRECT");
  // One line without its newline is refused and the loaded rules stay.
  Write(home_ + "/rules/cls.yaml", "payload: []");
  auto r = cls->Load();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("payload"), std::string::npos);
  // The refused file has no rules; if it had replaced the content, this would be REJECT again.
  EXPECT_EQ(router_->Match(m).outbound->name, "DIRECT");
}

// The only rule would reject everything, so DIRECT shows that the list was not consulted, and the
// decision names no rule or payload. The mode is accepted with a capital letter, unlike the proxy,
// group and listener types in the error table below.
TEST(MinicoreRouterMode, DirectModeIgnoresRules) {
  auto cfg = ParseConfig("mode: Direct\nrules:\n  - MATCH,REJECT\n");
  ASSERT_TRUE(cfg);
  RouterOptions o;
  o.home_dir = "/tmp";
  auto r = Router::Build(*cfg, o);
  ASSERT_TRUE(r);
  Metadata m;
  m.host = "x.test";
  Decision d = (*r)->Match(m);
  EXPECT_EQ(d.outbound->name, "DIRECT");
  EXPECT_EQ(d.rule, "");
  EXPECT_EQ(d.payload, "");
}

// A recognised header is enough for success, even when no entry follows or the entries are in a
// flow list on the same line; the count is then 0. Unusable entries lower the count without
// causing an error: of "a..test", "a.test.", "." and "ok.test" only the last is kept.
TEST(MinicoreProviderText, LineByLineParsing) {
  struct P {
    const char* name;
    const char* behavior;
    const char* text;
    int want;  // -1: error
  } cases[] = {
      {"one line without newline fails", "classical", "payload: []", -1},
      {"empty flow list with newline", "classical", "payload: []\n", 0},
      {"rules: header", "classical", "rules:\n- DOMAIN,a.test\n", 1},
      {"no header", "classical", "- DOMAIN,a.test\n", -1},
      {"flow lists are not read", "domain", "payload: [a.test, b.test]\n", 0},
      {"comments and blanks", "domain", "\n# x\npayload:\n\n  # y\n  - a.test\n  - b.test\n", 2},
      {"last line without newline still counts", "domain", "payload:\n  - a.test", 1},
      {"invalid domains dropped", "domain", "payload:\n  - a..test\n  - a.test.\n  - .\n  - ok.test\n", 1},
      {"classical skips bad lines", "classical", "payload:\n  - MATCH,x\n  - RULE-SET,y\n  - IP-CIDR,bad\n  - DOMAIN,ok\n", 1},
  };
  for (const P& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseProviderText(c.behavior, c.text);
    if (c.want < 0) {
      ASSERT_FALSE(d);
      // Both ways to fail, a header line without its newline and a missing header, give the same
      // message.
      EXPECT_EQ(d.error().Text(), "file must have a `payload` field");
    } else {
      ASSERT_TRUE(d) << d.error().Text();
      // want is zero or more in this branch, so the cast to an unsigned type cannot wrap.
      EXPECT_EQ(ProviderDataCount(**d), static_cast<size_t>(c.want));
    }
  }
}

TEST(MinicoreRouterErrors, BadConfigurationsNameTheProblem) {
  // The base defines one proxy and one provider that are valid, so a row built on it fails only
  // because of what it adds.
  const std::string base =
      "proxies:\n  - {name: up-a, type: http, server: 127.0.0.1, port: 1}\n"
      "rule-providers:\n  rs: {type: file, behavior: classical, format: yaml, path: ./rules/rs.yaml}\n";
  // want is a part of the message, not all of it. Some byte strings are split, as in "\x80" "b",
  // because a hex escape takes in every hex digit that follows and would swallow the b. The rows
  // for an unknown rule set and for a loop have no top-level rule, so sub-rules are checked even
  // when nothing refers to them.
  struct E {
    const char* name;
    std::string yaml;
    const char* want;
  } cases[] = {
      {"unknown rule type", base + "rules:\n  - FOO,x,DIRECT\n",
       "rules[0] [FOO,x,DIRECT] error: unsupported rule type FOO"},
      {"unknown target", base + "rules:\n  - MATCH,DIRECT\n  - DOMAIN,a,up-x\n",
       "rules[1] [DOMAIN,a,up-x] error: proxy [up-x] not found"},
      {"unknown rule set", base + "sub-rules:\n  p-1:\n    - RULE-SET,nope,DIRECT\n",
       "sub-rules[p-1][0] [RULE-SET,nope,DIRECT] error: rule set [nope] not found"},
      {"unknown sub-rule", base + "rules:\n  - SUB-RULE,(IN-USER,u),p-9\n", "error: sub-rule [p-9] not found"},
      {"sub-rule loop", base + "sub-rules:\n  a:\n    - SUB-RULE,(IN-USER,u),b\n  b:\n    - SUB-RULE,(IN-USER,u),a\n",
       "loop detected"},
      {"bad regexp", base + "rules:\n  - DOMAIN-REGEX,(,DIRECT\n", "invalid regexp"},
      {"bad cidr", base + "rules:\n  - IP-CIDR,10.0.0.0/40,DIRECT\n", "invalid IP-CIDR payload"},
      {"bad condition", base + "sub-rules:\n  a: []\nrules:\n  - SUB-RULE,IN-USER,a\n", "error:"},
      {"group member missing", base + "proxy-groups:\n  - {name: g, type: load-balance, proxies: [up-z]}\n",
       "'up-z' not found"},
      {"provider outside home", "rule-providers:\n  x: {type: file, behavior: domain, path: ../../etc/x.yaml}\n",
       "path is not subpath of home directory"},
      {"listener type", "listeners:\n  - {name: a, type: tproxy, port: 1}\n", "unsupported listener type"},
      {"listener listen not an IP", "listeners:\n  - {name: a, type: mixed, port: 1, listen: localhost}\n",
       "listen must be an IP address"},
      {"listener port", "listeners:\n  - {name: a, type: mixed, port: 70000}\n", "port out of range"},
      {"proxy type", "proxies:\n  - {name: a, type: vmess, server: x, port: 1}\n", "unsupported proxy type"},
      {"proxy type is case-sensitive", "proxies:\n  - {name: a, type: HTTP, server: x, port: 1}\n",
       "unsupported proxy type"},
      {"listener type is case-sensitive", "listeners:\n  - {name: a, type: Mixed, port: 1}\n",
       "unsupported listener type"},
      {"group type is case-sensitive",
       "proxies:\n  - {name: a, type: http, server: x, port: 1}\n"
       "proxy-groups:\n  - {name: g, type: Load-Balance, proxies: [a]}\n",
       "unsupported group type"},
      {"no wildcard rule on the pinned core", base + "rules:\n  - DOMAIN-WILDCARD,*.a.test,DIRECT\n",
       "unsupported rule type DOMAIN-WILDCARD"},
      {"C1 control", "secret: \"a\xc2\x80" "b\"\n", "control characters are not allowed"},
      {"U+FFFE", "secret: \"a\xef\xbf\xbe\"\n", "control characters are not allowed"},
      {"DEL", "secret: \"a\x7f\"\n", "control characters are not allowed"},
      {"raw next-line", "secret: \"a\xc2\x85" "b\"\n", "line break"},
      {"not UTF-8", "secret: \"a\xff" "b\"\n", "invalid UTF-8"},
      {"duplicate proxy",
       "proxies:\n  - {name: a, type: http, server: x, port: 1}\n  - {name: a, type: socks5, server: y, port: 2}\n",
       "duplicate proxy name a"},
      {"not yaml", "rules: [\n", "yaml:"},
      {"mode", "mode: global\n", "unsupported mode"},
  };
  for (const E& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.yaml);
    // Some mistakes are found by ParseConfig and others only by Build. Both errors end up in res,
    // so a row need not say which step reports it, and a configuration that passes both steps
    // leaves res without an error and fails the test.
    core::Result<void> res;
    if (!cfg) {
      res = core::Fail(cfg.error());
    } else {
      RouterOptions o;
      o.home_dir = "/tmp/home";
      // Provider files are not read, so rs.yaml need not exist. The location of the path is still
      // checked: "../../etc/x.yaml" leaves the home directory and is refused.
      o.load_providers = false;
      auto r = Router::Build(*cfg, o);
      if (!r) res = core::Fail(r.error());
    }
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Text().find(c.want), std::string::npos) << res.error().Text();
  }
}

// Settings that have no role in routing here must not stop the configuration from loading. The
// rules also show that IP-CIDR6 is accepted and that "no-resolve" follows the target.
TEST(MinicoreRouterErrors, IgnoredKeysAreAccepted) {
  auto cfg = ParseConfig(
      "log-level: warning\ntcp-concurrent: true\nfind-process-mode: \"off\"\n"
      "dns: {enable: true, nameserver: [1.1.1.1]}\n"
      "rules:\n  - IP-CIDR6,::1/128,REJECT,no-resolve\n  - MATCH,REJECT\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  RouterOptions o;
  o.home_dir = "/tmp";
  EXPECT_TRUE(Router::Build(*cfg, o));
}

}  // namespace
}  // namespace minicore

namespace minicore {
namespace {

// The self-destination guard as the service writes it: address rules without
// "no-resolve" ahead of the per-port rules. IP destinations are matched as
// they are (an IPv4-mapped IPv6 one as IPv4), names by their resolved address.
TEST(MinicoreRouterGuard, RefusesLocalDestinationsBeforeThePortsRules) {
  // Every connection in this test uses port-8080, whose sub-rule ends in DIRECT, so a REJECT can
  // come only from an address rule. The address rules must stay ahead of SUB-RULE, or its MATCH
  // would decide first.
  auto cfg = ParseConfig(R"(
sub-rules:
  p-8080:
    - MATCH,DIRECT
rules:
  - IP-CIDR,127.0.0.0/8,REJECT
  - IP-CIDR,0.0.0.0/8,REJECT
  - IP-CIDR,169.254.0.0/16,REJECT
  - IP-CIDR,::1/128,REJECT
  - IP-CIDR,::/128,REJECT
  - IP-CIDR,fe80::/10,REJECT
  - IP-CIDR,::ffff:127.0.0.0/104,REJECT
  - IP-CIDR,203.0.113.7/32,REJECT
  - SUB-RULE,(IN-USER,port-8080),p-8080
  - MATCH,REJECT
)");
  ASSERT_TRUE(cfg);
  RouterOptions o;
  o.home_dir = "/tmp";
  auto r = Router::Build(*cfg, o);
  ASSERT_TRUE(r) << r.error().Text();
  // This plays the part of the caller: it matches, supplies the resolved address if asked, and
  // matches again. An empty resolved value stands for a failed lookup.
  auto route = [&](std::optional<common::IPAddr> ip, std::string host,
                   std::optional<common::IPAddr> resolved) {
    Metadata m;
    m.inbound_user = "port-8080";
    m.dst_ip = ip;
    m.host = std::move(host);
    Decision d = (*r)->Match(m);
    if (d.need_resolve) {
      // resume_at is not copied here. The very first rule is the one that asks, so there is no
      // earlier rule that a restart could wrongly match.
      m.resolve_done = true;
      m.resolved_ip = resolved;
      d = (*r)->Match(m);
    }
    return d.outbound->name;
  };
  // The bytes spell ::ffff:127.0.0.1. Building the address from bytes hands the router the mapped
  // form directly, and it must be refused like the plain 127.0.0.1.
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  for (const char* ip : {"127.0.0.1", "127.9.9.9", "0.0.0.0", "169.254.169.254", "::1", "::",
                         "fe80::1", "203.0.113.7"}) {
    EXPECT_EQ(route(common::ParseIP(ip), "", std::nullopt), "REJECT") << ip;
  }
  EXPECT_EQ(route(common::IPAddr::FromV6Bytes(mapped), "", std::nullopt), "REJECT");
  // Names ("localhost", "127.1", a name of the server) by what they resolve to.
  EXPECT_EQ(route(std::nullopt, "localhost", common::ParseIP("127.0.0.1")), "REJECT");
  // "127.1" is passed as a name and not parsed as an address, so only the resolved address can
  // lead to the refusal.
  EXPECT_EQ(route(std::nullopt, "127.1", common::ParseIP("127.0.0.1")), "REJECT");
  EXPECT_EQ(route(std::nullopt, "me.example", common::ParseIP("203.0.113.7")), "REJECT");
  // Everything else reaches the port's rules; so does a name that does not resolve.
  EXPECT_EQ(route(common::ParseIP("198.51.100.1"), "", std::nullopt), "DIRECT");
  EXPECT_EQ(route(std::nullopt, "example.com", common::ParseIP("198.51.100.1")), "DIRECT");
  // After a failed lookup the address rules have nothing to compare and are passed over, so the
  // sub-rule decides.
  EXPECT_EQ(route(std::nullopt, "nx.example", std::nullopt), "DIRECT");
}

// With local access on, the service refuses only the server's own ports on
// its own addresses: DST-PORT ranges and the address test joined by AND.
TEST(MinicoreRouterGuard, OwnPortsOnOwnAddressesOnly) {
  using namespace std::string_literals;
  // Both halves of the AND must hold: the port is in 8080 to 8082 or equals 8443, and the address
  // is in one of the two ranges. If either half fails, the connection goes on to the sub-rule and
  // ends in DIRECT.
  auto cfg = ParseConfig(R"(
sub-rules:
  p-8080:
    - MATCH,DIRECT
rules:
  - AND,((DST-PORT,8080-8082/8443),(OR,((IP-CIDR,127.0.0.0/8),(IP-CIDR,203.0.113.7/32)))),REJECT
  - SUB-RULE,(IN-USER,port-8080),p-8080
  - MATCH,REJECT
)");
  ASSERT_TRUE(cfg);
  RouterOptions o;
  o.home_dir = "/tmp";
  auto r = Router::Build(*cfg, o);
  ASSERT_TRUE(r) << r.error().Text();
  // As in the test above, but with the port as a further input. The first rule is again the one
  // that asks for an address, so matching from the top is enough.
  auto route = [&](std::optional<common::IPAddr> ip, std::string host, uint16_t port,
                   std::optional<common::IPAddr> resolved) {
    Metadata m;
    m.inbound_user = "port-8080";
    m.dst_ip = ip;
    m.host = std::move(host);
    m.dst_port = port;
    Decision d = (*r)->Match(m);
    if (d.need_resolve) {
      m.resolve_done = true;
      m.resolved_ip = resolved;
      d = (*r)->Match(m);
    }
    return d.outbound->name;
  };
  EXPECT_EQ(route(common::ParseIP("127.0.0.1"), "", 8080, std::nullopt), "REJECT");
  EXPECT_EQ(route(common::ParseIP("203.0.113.7"), "", 8443, std::nullopt), "REJECT");
  // The port lies inside the range and the name resolves to a local address, so the pair is
  // refused although no address was given at first.
  EXPECT_EQ(route(std::nullopt, "localhost", 8081, common::ParseIP("127.0.0.1")), "REJECT");
  EXPECT_EQ(route(common::ParseIP("127.0.0.1"), "", 8083, std::nullopt), "DIRECT");
  EXPECT_EQ(route(common::ParseIP("198.51.100.1"), "", 8080, std::nullopt), "DIRECT");
  EXPECT_EQ(route(std::nullopt, "example.com", 8080, common::ParseIP("198.51.100.1")), "DIRECT");

  // The core's limits on a port list: numbers, "a-b", at most 28 of them.
  std::string many;
  // The result is "1/2/3" and so on up to 29, one entry over the limit, with each number valid by
  // itself.
  for (int i = 1; i <= 29; ++i) many += (i > 1 ? "/" : "") + std::to_string(i);
  // The others fail for a non-number, a port above 65535 and a range without its upper end.
  for (const std::string& bad : {"DST-PORT,x,DIRECT"s, "DST-PORT,70000,DIRECT"s, "DST-PORT,1-,DIRECT"s,
                                 "DST-PORT," + many + ",DIRECT"}) {
    auto c = ParseConfig("rules:\n  - " + bad + "\n");
    // The text is valid YAML and parses; the port list is judged only when Build compiles the
    // rule.
    ASSERT_TRUE(c);
    EXPECT_FALSE(Router::Build(*c, o)) << bad;
  }
}

}  // namespace
}  // namespace minicore
