#include "model/model.h"
#include "model/pattern.h"

#include <functional>

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Model, DetectKind) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"10.0.0.1", "ipcidr"},     {"10.0.0.0/8", "ipcidr"},  {" 2001:db8::/32 ", "ipcidr"},
               {"::1", "ipcidr"},          {"*.example.org", "suffix"}, {"*video*", "keyword"},
               {"**", "domain"},           {"*", "domain"},           {"example.org/x", "domain"},
               {"example.org", "domain"},  {"*a", "domain"},          {"10.0.0.0/99", "domain"}};
  for (const auto& c : cases) EXPECT_EQ(model::DetectKind(c.in), c.want) << c.in;
}

TEST(Model, RouteOfChains) {
  struct Case {
    std::vector<std::string_view> chains;
    const char* want;
  } cases[] = {{{"res-rp-1", "up-0003"}, "upstream"},
               {{"DIRECT"}, "direct"},
               {{}, "unknown"},
               {{"REJECT-DROP"}, "reject"},
               {{"up-0001", "REJECT"}, "reject"},
               {{"res-abc", "resource-pool"}, "resource"},
               {{"resource-pool-vn"}, "resource"},
               {{"DIRECT", "res-x"}, "resource"},
               {{"direct", "GLOBAL"}, "unknown"}};
  for (const auto& c : cases) {
    model::ConnEntry e;
    e.Chains = c.chains;
    EXPECT_EQ(e.Route(), c.want) << ::testing::PrintToString(c.chains);
  }
}

TEST(Model, EffectiveHost) {
  model::ConnEntry e;
  e.Host = "1.2.3.4";
  EXPECT_EQ(e.EffectiveHost(), "1.2.3.4");
  e.SniffHost = "example.com";
  EXPECT_EQ(e.EffectiveHost(), "example.com");
}

// After a move the source owns nothing: texts kept in it later get blocks of
// their own instead of landing in the tail of a block the destination now
// owns, where the destination's next text would overwrite them.
TEST(Model, TextArenaMoveLeavesTheSourceEmpty) {
  for (bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "move assignment" : "move construction");
    model::TextArena src;
    const std::string_view before = src.Keep("kept before the move");
    std::optional<model::TextArena> dst;
    if (assign) {
      dst.emplace();
      (void)dst->Keep("the destination's own");
      *dst = std::move(src);
    } else {
      dst.emplace(std::move(src));
    }
    EXPECT_EQ(src.Bytes(), 0u);
    EXPECT_GT(dst->Bytes(), 0u);
    const std::string_view after = src.Keep("kept after the move");
    const std::string_view next = dst->Keep("kept in the destination");
    EXPECT_EQ(before, "kept before the move");
    EXPECT_EQ(after, "kept after the move");
    EXPECT_EQ(next, "kept in the destination");
    EXPECT_GT(src.Bytes(), 0u) << "the source wrote into a block it no longer owns";
  }
}

TEST(Model, RouteTotalsArithmetic) {
  model::RouteTotals zero;
  EXPECT_EQ(zero.SavedRatio(), 0);
  model::RouteTotals rej;
  rej.Reject = {50, 50};
  rej.Unknown = {1, 0};
  EXPECT_EQ(rej.SavedRatio(), 0);
  EXPECT_EQ(rej.TotalBytes(), 101);
  model::RouteTotals t;
  t.Direct = {100, 200};
  t.Upstream = {40, 60};
  EXPECT_DOUBLE_EQ(t.SavedRatio(), 0.75);
  t.Resource = {10, 0};
  t.Reject = {5, 5};
  EXPECT_EQ(t.SavedBytes(), 310);
  EXPECT_EQ(t.UpstreamBytes(), 100);
  EXPECT_EQ(t.TotalBytes(), 420);
  model::RouteTotals sum = t;
  sum.AddTotals(t);
  EXPECT_EQ(sum.Direct.Up, 200);
  EXPECT_EQ(sum.Reject.Down, 10);
  EXPECT_EQ(sum.TotalBytes(), 840);
  EXPECT_DOUBLE_EQ(sum.SavedRatio(), t.SavedRatio());
}

TEST(Model, ParseUpstreamLine) {
  struct Case {
    const char* in;
    bool ok;
    const char* type;
    const char* host;
    int64_t port;
    const char* user;
    const char* pass;
    const char* name;
  } cases[] = {
      {"socks5://alice:s3cret@1.2.3.4:1080", true, "socks5", "1.2.3.4", 1080, "alice", "s3cret", "1.2.3.4:1080"},
      {"1.2.3.4:8080:bob:pw", true, "http", "1.2.3.4", 8080, "bob", "pw", "1.2.3.4:8080"},
      {"HTTPS://h:3128", true, "http", "h", 3128, "", "", "h:3128"},
      {"socks4://h:1", true, "socks5", "h", 1, "", "", "h:1"},
      {"  proxy.example:0080  ", true, "http", "proxy.example", 80, "", "", "proxy.example:80"},
      {"u@h:1:x:y", true, "http", "h", 1, "u", "y", "h:1"},
      {"a:b@c@h:9", true, "http", "h", 9, "a", "b@c", "h:9"},
      {"h:1:u:p:extra:more", true, "http", "h", 1, "u", "p", "h:1"},
      {"h:65535", true, "http", "h", 65535, "", "", "h:65535"},
      // IPv6 hosts in brackets, stored without them.
      {"[2001:db8::1]:1080", true, "http", "2001:db8::1", 1080, "", "", "[2001:db8::1]:1080"},
      {"socks5://[::1]:1080:u:p", true, "socks5", "::1", 1080, "u", "p", "[::1]:1080"},
      {"a:b@[fd00::2]:3128", true, "http", "fd00::2", 3128, "a", "b", "[fd00::2]:3128"},
      {"[::1]", false}, {"[::1]1080", false}, {"[]:1080", false}, {"[::1:1080", false},
      // Out of the TCP range: never stored (every later reload would fail).
      {"h:99999", false}, {"1.2.3.4:70000", false}, {"h:99999999999", false},
      {"1.2.3.4", false}, {"1.2.3.4:0", false}, {":80", false}, {"", false},
      {"h:-1", false},    {"h:8x", false},      {"h:+80", false},
  };
  for (const auto& c : cases) {
    auto u = model::ParseUpstreamLine(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->Type, c.type) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Port, c.port) << c.in;
    EXPECT_EQ(u->Username, c.user) << c.in;
    EXPECT_EQ(u->Password, c.pass) << c.in;
    EXPECT_EQ(u->Name, c.name) << c.in;
    EXPECT_EQ(u->Status, "unknown");
  }
}

TEST(Model, Validate) {
  model::Upstream u;
  u.Host = "h";
  u.Port = 80;
  EXPECT_TRUE(u.Validate());
  struct Case {
    std::string host;
    int64_t port;
    std::string type;
    std::string want;
  } cases[] = {{" ", 80, "", "host không được để trống"},
               {"h", 0, "", "port phải trong khoảng 1–65535"},
               {"h", 65536, "http", "port phải trong khoảng 1–65535"},
               {"h", 1, "SOCKS5", "loại proxy không hợp lệ: \"SOCKS5\""}};
  for (const auto& c : cases) {
    model::Upstream x;
    x.Host = c.host;
    x.Port = c.port;
    x.Type = c.type;
    auto r = x.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_FALSE(r.error().Is(core::ErrKind::kValidation));
  }
  model::RuleProfile p;
  EXPECT_TRUE(p.Validate());
  p.Mode = "direct";
  EXPECT_EQ(p.Validate().error().Text(), "chế độ định tuyến không hợp lệ: \"direct\"");
  p.Mode = "proxy_list";
  p.CatchAll = "resource";
  EXPECT_EQ(p.Validate().error().Text(),
            "catch-all không hợp lệ: \"resource\" (chỉ chấp nhận proxy, direct, reject)");
}

TEST(Model, PortIdentity) {
  EXPECT_EQ(model::PortIdentity(80), "port-0080");
  EXPECT_EQ(model::PortIdentity(8080), "port-8080");
  EXPECT_EQ(model::PortIdentity(65535), "port-65535");
}

// What the core cannot be given: the panel refuses these patterns and the
// generator leaves stored ones out. "" means the pattern is fine.
TEST(ModelPattern, ProblemTable) {
  struct Case {
    std::string pattern, kind, want;
  };
  const std::string every = "pattern matches every connection";
  std::vector<Case> cases = {
      {"a.example", "", ""},
      {"*ads*", "", ""},
      {"**", "", ""},  // DOMAIN,** matches nothing
      {"*", "", ""},   // DOMAIN,* likewise
      {"*", "keyword", every},
      {"**", "keyword", every},
      {"*.", "", every},
      {"*.", "suffix", every},
      {".", "domain", every},
      {"...", "", every},
      {"*", "wildcard", every},
      {"*?", "wildcard", ""},  // needs one character
      {"a,b.example", "", "pattern must not contain commas"},
      {"a,b", "keyword", "pattern must not contain commas"},
      {"^a{1,3}$", "regex", ""},
      {"(?<=cdn)\\.example$", "regex", ""},  // lookbehind, as the core's engine has
      {"(", "regex", "invalid regular expression: missing closing parenthesis at offset 1"},
      {"a{2,1}", "regex", "invalid regular expression: numbers out of order"},
      {"[z-a]", "regex", "invalid regular expression: range out of order"},
      {"a\x01" "b", "", "pattern must not contain control characters"},
      {"a\x7f", "suffix", "pattern must not contain control characters"},
      {"a\xc2\x85" "b", "", "pattern must not contain control characters"},
      {"a\xe2\x80\xa9", "wildcard", "pattern must not contain control characters"},
      {"a\xef\xbf\xbf", "", "pattern must not contain control characters"},
      {"a\xff", "", "pattern is not valid UTF-8"},
      {"a\nb", "", "pattern must not contain newlines or NUL characters"},
      {"", "", "pattern must not be empty"},
      {"b\xc3\xbc" "cher.example", "", ""},
  };
  for (const auto& c : cases) {
    auto got = model::PatternProblem(c.pattern, c.kind);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.pattern << " / " << c.kind << ": " << *got;
    } else {
      ASSERT_TRUE(got) << c.pattern << " / " << c.kind;
      EXPECT_TRUE(got->starts_with(c.want)) << c.pattern << ": " << *got;
    }
  }
  EXPECT_EQ(model::CoreHost("a.example.."), "a.example");
  EXPECT_EQ(model::WildcardRegex("*.a-b_c?.x"), "^.*\\.a-b_c.\\.x$");
  EXPECT_FALSE(model::TextProblem("caf\xc3\xa9 \xc2\x85"));
  EXPECT_TRUE(model::TextProblem("a\xc3"));
}

}  // namespace

// The health checks' settings: a probe target the checks can dial, and
// bounds that keep a typo from checking every millisecond or never.
TEST(Model, HealthCheckConfigValidate) {
  struct Case {
    std::function<void(model::HealthCheckConfig&)> edit;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.Target = "[2001:db8::1]:443"; }, ""},
      {[](auto& c) { c.Target = "probe.example:80"; }, ""},
      {[](auto& c) { c.Target = "no-port"; }, "target must be host:port"},
      {[](auto& c) { c.Target = ":443"; }, "target must be host:port"},
      {[](auto& c) { c.Target = "h:0"; }, "target must be host:port"},
      {[](auto& c) { c.Target = "h:http"; }, "target must be host:port"},
      {[](auto& c) { c.Target = "h\r\nX:1"; }, "target must be host:port"},
      {[](auto& c) { c.Target = "user@h:1"; }, "target must be host:port"},
      {[](auto& c) { c.IntervalSec = 0; }, "intervalSec must be 1-86400"},
      {[](auto& c) { c.TimeoutSec = 61; }, "timeoutSec must be 1-60"},
      {[](auto& c) { c.HoldDownSec = -1; }, "holdDownSec must be 0-86400"},
      {[](auto& c) { c.HoldDownSec = 0; }, ""},
      {[](auto& c) { c.Concurrency = 0; }, "concurrency must be 1-32"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    model::HealthCheckConfig c;
    cases[i].edit(c);
    auto r = c.Validate();
    if (cases[i].want.empty()) {
      EXPECT_TRUE(r) << i << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_NE(r.error().Text().find(cases[i].want), std::string::npos) << i << ": " << r.error().Text();
    }
  }
}
