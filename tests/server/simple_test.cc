// The one-form setup: parsers and the auth plan as tables, the
// synchronisation against the real SQLite store, and the three routes.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/json_read.h"
#include "common/log.h"
#include "server/simple.h"
#include "store_api.h"

namespace {

using server::AuthPlan;
using server::ParsedProxy;
using server::ParsedWhitelist;
using storeapi::StoreApi;
namespace json = boost::json;

using storeapi::ErrorText;
using storeapi::Obj;
using storeapi::Str;
using storeapi::Val;

// Blank entries are dropped, so comparisons through this helper ignore a trailing newline or an
// empty separator line; compare the raw string where those matter.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : common::Split(text, '\n')) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// ---- parsers ----

TEST(SimpleParse, ProxyList) {
  struct Case {
    std::string text;
    std::vector<ParsedProxy> want;
    std::vector<int64_t> bad;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"1.2.3.4:8080", {{"1.2.3.4", "", "", 8080, "http"}}, {}},
      // The scheme says socks5, the form's type wins.
      {"  socks5://u:p@h.example:1080  \n\n1.2.3.4:3128:us:pw",
       {{"h.example", "u", "p", 1080, "http"}, {"1.2.3.4", "us", "pw", 3128, "http"}},
       {}},
      // Empty lines count: bad, empty, bad, good.
      {"bad\n\n:80\nh:1", {{"h", "", "", 1, "http"}}, {1, 3}},
      {"#h:80", {{"#h", "", "", 80, "http"}}, {}},  // no comment syntax
      {"h:0\nh:65535\nh:65536\n1.2.3.4", {{"h", "", "", 65535, "http"}}, {1, 3, 4}},
      {"h:80\r\n", {{"h", "", "", 80, "http"}}, {}},
  };
  // The checks are EXPECT rather than ASSERT, so one failing row does not hide the rows after it;
  // the streamed text tells which row failed.
  for (const auto& c : cases) {
    auto got = server::parseProxyList(c.text, "http");
    EXPECT_EQ(got.items, c.want) << c.text;
    EXPECT_EQ(got.bad, c.bad) << c.text;
  }
  // The type passed in is stamped on the item, which is how the form's type reaches lines that
  // carry no scheme.
  EXPECT_EQ(server::parseProxyList("h:80", "socks5").items.front().typ, "socks5");
}

TEST(SimpleParse, Whitelist) {
  struct Case {
    std::string text;
    std::vector<ParsedWhitelist> want;
    std::vector<int64_t> bad;
  };
  const Case cases[] = {
      {"10.0.0.0/8 # office  \n\n203.0.113.7",
       {{"10.0.0.0/8", "office"}, {"203.0.113.7", ""}},
       {}},
      {"# only a comment\n1.2.3.4#a#b\nexample.com\n10.0.0.300", {{"1.2.3.4", "a#b"}}, {1, 3, 4}},
      {"127.0.0.1\n2001:db8::/32#v6", {{"127.0.0.1", ""}, {"2001:db8::/32", "v6"}}, {}},
  };
  for (const auto& c : cases) {
    auto got = server::parseWhitelist(c.text);
    EXPECT_EQ(got.items, c.want) << c.text;
    EXPECT_EQ(got.bad, c.bad) << c.text;
  }
}

TEST(SimpleParse, SmallHelpers) {
  // An empty mode falls back to the default, while a value in the wrong case is refused rather
  // than folded.
  EXPECT_EQ(server::normalizeMode(""), "bypass_list");
  EXPECT_EQ(server::normalizeMode("proxy_list"), "proxy_list");
  EXPECT_EQ(server::normalizeMode("Proxy_List"), std::nullopt);
  // A line counts if something is left after trimming: " a " and "b" do, the empty one and the one
  // of two spaces do not.
  EXPECT_EQ(server::countLines(" a \n\n  \nb"), 2);
  // A value is shared when all entries agree. No entries, or entries that differ, give the empty
  // string, which is what the form shows for ports whose credentials differ.
  EXPECT_EQ(server::sharedValue({}), "");
  EXPECT_EQ(server::sharedValue({"", ""}), "");
  EXPECT_EQ(server::sharedValue({"a", "a"}), "a");
  EXPECT_EQ(server::sharedValue({"a", "b"}), "");
  model::Upstream u;
  u.Host = "h";
  u.Port = 80;
  EXPECT_EQ(server::simpleUpstreamLine(u), "h:80");
  // A password without a username still yields both colons, so the line shows that credentials
  // exist while the secret itself stays blank.
  u.Password = "p";
  EXPECT_EQ(server::simpleUpstreamLine(u), "h:80::") << "passwords are never shown";
  u.Username = "u";
  EXPECT_EQ(server::simpleUpstreamLine(u), "h:80:u:");
}

TEST(SimpleRandom, DistinctAndFillBlanks) {
  // A source that repeats itself twice before giving something new.
  std::vector<std::string> draws = {"aa", "aa", "bb", "aa", "cc"};
  size_t next = 0;
  // `next` is captured by reference, so setting it back to 0 further down replays the same draws
  // for the second helper. The modulo wraps the list instead of running off its end.
  server::TokenSource scripted = [&](size_t) -> core::Result<std::string> {
    return draws.at(next++ % draws.size());
  };
  // Slot 0 is trimmed to "ua". The blank slot 1 draws "aa" and becomes "uaa". Slot 2 repeats "ua",
  // so it draws again: "aa" gives "uaa", which is taken, then "bb" gives "ubb". "x" is kept
  // although it lacks the prefix.
  auto d = simple::DistinctRandom({" ua ", "", "ua", "x"}, "u", 4, scripted);
  ASSERT_TRUE(d);
  // Trimmed and kept; the repeat and the blank get fresh distinct values.
  EXPECT_EQ(*d, (std::vector<std::string>{"ua", "uaa", "ubb", "x"}));

  next = 0;
  // Unlike DistinctRandom, this helper leaves given values alone: the repeated "aa" and the single
  // space both stay. Just the truly empty slot is filled, and its first two draws, both "aa", are
  // passed over because that value is already in the list.
  auto f = simple::FillBlanksRandom({"aa", "", "aa", " "}, "", 12, scripted);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::vector<std::string>{"aa", "bb", "aa", " "}));

  // An error from the token source has to come back as a failed result, not as a list with blanks
  // left in it.
  server::TokenSource broken = [](size_t) -> core::Result<std::string> {
    return core::Fail(core::Error("getrandom: no entropy"));
  };
  EXPECT_FALSE(simple::DistinctRandom({""}, "u", 4, broken));
  // Each draw gives "x", so with the prefix each candidate is "ux", which slot 0 already holds.
  // The helper has to give up with an error after a bounded number of draws.
  server::TokenSource stuck = [](size_t) -> core::Result<std::string> { return std::string("x"); };
  EXPECT_FALSE(simple::DistinctRandom({"ux", ""}, "u", 4, stuck)) << "must not loop for ever";
}

TEST(SimpleRandom, AllocatePorts) {
  // Numbers are handed out upwards from 20000 and skip the taken ones, so with 20001 in use three
  // ports become 20000, 20002 and 20003.
  EXPECT_EQ(*simple::AllocateSimplePorts(3, {20001}), (std::vector<int64_t>{20000, 20002, 20003}));
  EXPECT_EQ(*simple::AllocateSimplePorts(0, {}), std::vector<int64_t>{});
  std::set<int64_t> taken;
  // This leaves 65535 as the one free number. A request for one port gets it, which proves the top
  // of the range is usable; a request for two fails as a whole rather than returning a short list.
  for (int64_t p = 20000; p <= 65534; p++) taken.insert(p);
  EXPECT_EQ(*simple::AllocateSimplePorts(1, taken), std::vector<int64_t>{65535});
  auto full = simple::AllocateSimplePorts(2, taken);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(core::ErrKind::kValidation));
  EXPECT_EQ(full.error().Text(),
            "validation error: hết cổng trống để cấp cho proxy vào (bắt đầu từ 20000)");
}

TEST(SimpleIPSuggestions, ClientAndInterfaces) {
  // The defaults describe an ordinary interface that is up and not loopback, so the table spells
  // out the flags just for the exceptions. ParseIP is dereferenced unchecked, so the literals must
  // be valid addresses.
  auto iface = [](std::string name, std::string ip, int prefix, bool up = true, bool lo = false) {
    server::IfaceAddr a;
    a.name = std::move(name);
    a.ip = *common::ParseIP(ip);
    a.prefix = prefix;
    a.up = up;
    a.loopback = lo;
    return a;
  };
  const std::vector<server::IfaceAddr> ifaces = {
      iface("lo", "127.0.0.1", 8, true, true),   iface("eth0", "192.168.1.20", 24),
      iface("eth1", "203.0.113.5", 24),          iface("down0", "10.9.9.9", 8, false),
      iface("wg0", "10.7.0.1", 32),              iface("eth0", "fd00::1", 64),
      iface("br0", "192.168.1.21", 24),
  };
  server::Request r;
  // The peer address carries a port, which must be cut off before the address is suggested.
  r.remote_addr = "198.51.100.9:5555";
  auto got = server::buildIPSuggestions(r, {}, ifaces);
  std::vector<server::IPSuggestion> want = {
      {"198.51.100.9", "Máy bạn đang dùng", "IP công cộng hiện tại", "client_public", ""},
      {"192.168.1.20", "IP máy chủ (eth0)", "địa chỉ LAN của máy chủ", "server_ip", "eth0"},
      {"192.168.1.0/24", "Cả dải LAN (eth0)", "cho phép mọi máy trong mạng", "server_lan", "eth0"},
      {"10.7.0.1", "IP máy chủ (wg0)", "địa chỉ LAN của máy chủ", "server_ip", "wg0"},
      {"192.168.1.21", "IP máy chủ (br0)", "địa chỉ LAN của máy chủ", "server_ip", "br0"},
  };
  EXPECT_EQ(got, want);

  // Behind a trusted proxy the forwarded address counts; loopback never does.
  r.remote_addr = "127.0.0.1:5555";
  r.headers = {{"X-Forwarded-For", "10.1.2.3"}};
  got = server::buildIPSuggestions(r, {}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].CIDR, "10.1.2.3");
  EXPECT_EQ(got[0].Note, "IP trong mạng LAN");
  EXPECT_EQ(got[0].Kind, "client_lan");
  // Without the header just the loopback peer is left, and with no interfaces given the list comes
  // out empty.
  r.headers.clear();
  EXPECT_TRUE(server::buildIPSuggestions(r, {}, {}).empty());
}

// ---- against the real store ----

class SimpleStore : public ::testing::Test {
 protected:
  // The sink is global to the process, so the destructor has to reset it or it would outlive this
  // fixture. `api_` is a member: it is built before this body runs and destroyed after the
  // destructor's body, so what it logs at those two moments does not go to the silent sink.
  SimpleStore() { common::SetLogSink([](std::string_view) {}); }
  ~SimpleStore() override { common::SetLogSink(nullptr); }

  store::Store& st() { return api_.st(); }

  // POSTs the form built from `fields` (JSON members without braces).
  storeapi::Answer Save(const std::string& fields) {
    // Callers write their fields as raw strings, so a \n in them is two characters that the JSON
    // decoder turns into a line break. A real line break would make the body invalid JSON.
    return api_.Do("POST", "/api/simple/config", "{" + fields + "}");
  }
  // A wrong status is reported with EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value. The test goes on and parses whatever body came back.
  json::object Get() {
    auto a = api_.Do("GET", "/api/simple/config");
    EXPECT_EQ(a.status, 200) << a.body;
    return Obj(a.body);
  }
  // Belonging to profile "simple-1" is what marks a port as the form's own here. The tests index
  // the result and expect ascending port numbers, which also follow the order of the input lines.
  std::vector<model::Port> SimplePorts() {
    std::vector<model::Port> out;
    for (auto& p : Val(st().ListPorts())) {
      if (p.ProfileID == "simple-1") out.push_back(p);
    }
    return out;
  }
  // Everything a save may touch, as text, to compare before and after.
  std::string Snapshot() {
    // The lists are serialised whole, so a record that was deleted and written again under a new
    // ID would show up as a change, not just a differing value.
    std::string s;
    auto add = [&](const auto& res) { s += common::ToJSON(*res) + "\n"; };
    add(st().ListUpstreams());
    add(st().ListPorts());
    add(st().ListProfiles());
    add(st().ListAllDomainRules());
    add(st().ListWhitelist());
    add(st().ListResourceProxies());
    for (const char* k : {"simple-upstream-order", "simple-port-user-random",
                          "simple-port-pass-random", "direct-all-config"}) {
      auto v = st().GetSetting(k);
      // The outer check is for the read itself, the inner one for whether the setting exists. "-"
      // keeps an unset value apart from one stored as an empty string.
      s += std::string(k) + "=" + (v && v->has_value() ? **v : "-") + "\n";
    }
    return s;
  }

  StoreApi api_;
};

// With nothing stored, the form must still show choices that can be saved: IP filtering is on by
// default, and a form with both protections off would be refused.
TEST_F(SimpleStore, FreshInstallationForm) {
  auto f = Get();
  EXPECT_TRUE(f.at("ipAuthEnabled").as_bool());
  EXPECT_FALSE(f.at("portAuthEnabled").as_bool());
  EXPECT_EQ(Str(f, "mode1"), "bypass_list");
  for (const char* k : {"inputType", "resourceType", "resource2Type"}) EXPECT_EQ(Str(f, k), "http");
  for (const char* k : {"inputProxy", "outputProxy", "domain1", "domain2", "whitelist"}) {
    EXPECT_EQ(Str(f, k), "") << k;
  }
  // Keys in the form's order.
  std::vector<std::string> keys;
  // boost::json objects keep their insertion order, so the first and last keys can be checked
  // here. Adding a field to the form changes the count below.
  for (const auto& kv : f) keys.emplace_back(kv.key());
  EXPECT_EQ(keys.front(), "inputProxy");
  EXPECT_EQ(keys.back(), "portAuthConfigured");
  EXPECT_EQ(keys.size(), 22u);
}

// Backup lines become upstreams that every simple port lists in order; the
// form reads them back, a second save writes nothing, and a backup line that
// is also an input line (or repeated) is refused.
TEST_F(SimpleStore, BackupLinesBackEverySimplePort) {
  const std::string base = R"("inputProxy":"1.1.1.1:1000\n2.2.2.2:2000","ipAuthEnabled":true,)";
  auto a = Save(base + R"("backupProxy":"5.5.5.5:5000:bu:bp\n6.6.6.6:6000")");
  ASSERT_EQ(a.status, 200) << a.body;
  auto ports = SimplePorts();
  ASSERT_EQ(ports.size(), 2u);
  ASSERT_EQ(ports[0].BackupUpstreamIDs.size(), 2u);
  // Equal lists mean that both ports point at the same backup records, rather than each having
  // copies of its own.
  EXPECT_EQ(ports[0].BackupUpstreamIDs, ports[1].BackupUpstreamIDs);
  EXPECT_EQ(st().GetUpstream(ports[0].BackupUpstreamIDs[0])->Host, "5.5.5.5");
  EXPECT_EQ(st().GetUpstream(ports[0].BackupUpstreamIDs[0])->Password, "bp");
  EXPECT_EQ(st().GetUpstream(ports[0].BackupUpstreamIDs[1])->Host, "6.6.6.6");
  auto f = Get();
  EXPECT_EQ(Str(f, "backupProxy"), "5.5.5.5:5000:bu:\n6.6.6.6:6000");  // no password shown
  EXPECT_EQ(Str(f, "inputProxy"), "1.1.1.1:1000\n2.2.2.2:2000");  // backups get no port

  const std::string before = Snapshot();
  // The whole snapshot can be compared because this form has no domains and no resource proxies.
  // Those are rewritten on each save, so a form with them needs the narrower comparison used in
  // SaveWritesEveryPartAndASecondSaveChangesNothing.
  ASSERT_EQ(Save(base + R"("backupProxy":"5.5.5.5:5000:bu:bp\n6.6.6.6:6000")").status, 200);
  EXPECT_EQ(Snapshot(), before);

  for (const std::string bad : {R"("backupProxy":"1.1.1.1:1000")",
                                R"("backupProxy":"7.7.7.7:7\n7.7.7.7:7")",
                                R"("backupProxy":"not a proxy")"}) {
    auto r = Save(base + bad);
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
  }
  EXPECT_EQ(Snapshot(), before);

  // Dropping the lines clears the lists and removes the upstreams the form made.
  ASSERT_EQ(Save(base + R"("backupProxy":"")").status, 200);
  for (const auto& p : SimplePorts()) EXPECT_TRUE(p.BackupUpstreamIDs.empty());
  // The two that remain are the upstreams of the input lines; both backup upstreams have been
  // deleted.
  EXPECT_EQ(Val(st().ListUpstreams()).size(), 2u);
}

// A plan sent with the form goes to every simple port, new ones included,
// with its defaults spelled out, and reads back; a save without one keeps
// each port's own; {} takes them off. Ports of other profiles never get it,
// and the form shows no plan once the simple ports' plans differ.
TEST_F(SimpleStore, PlanGoesToEverySimplePort) {
  // This port has no profile, so it is not one of the simple ports. The saved record is kept
  // because its ID is needed to look the port up after the save.
  auto other = st().UpsertPort({.PortNumber = 30000, .AuthMode = "open", .Enabled = true});
  ASSERT_TRUE(other);
  const std::string base = R"("inputProxy":"1.1.1.1:1000\n2.2.2.2:2000","ipAuthEnabled":true)";
  // The expiry is given at +07:00 and must be stored in UTC, so 07:00 becomes 00:00:00Z on the
  // same day. The period is left out on purpose, to see it filled in as "none".
  const std::string plan = R"({"quotaBytes":5000000,"expiresAt":"2030-01-01T07:00:00+07:00"})";
  auto a = Save(base + R"(,"plan":)" + plan);
  ASSERT_EQ(a.status, 200) << a.body;
  auto ports = SimplePorts();
  ASSERT_EQ(ports.size(), 2u);
  for (const auto& p : ports) {
    ASSERT_TRUE(p.Plan) << p.PortNumber;
    EXPECT_EQ(p.Plan->QuotaBytes, 5000000);
    EXPECT_EQ(p.Plan->ExpiresAt, "2030-01-01T00:00:00Z");
    EXPECT_EQ(p.Plan->Period, "none");
  }
  EXPECT_FALSE(st().GetPort(other->ID)->Plan) << "a port the form does not own got the plan";
  EXPECT_NE(api_.Audit().back().find("plan=set"), std::string::npos) << api_.Audit().back();
  // Both sides are compared as text, so the form has to show the normalised plan, defaults
  // included, and not the JSON that was sent.
  EXPECT_EQ(json::serialize(Get().at("plan")), common::ToJSON(*ports[0].Plan));

  // A third line: its new port gets the plan sent with it; kept otherwise.
  ASSERT_EQ(Save(R"("inputProxy":"1.1.1.1:1000\n2.2.2.2:2000\n3.3.3.3:3000","ipAuthEnabled":true,"plan":)" +
                 plan).status, 200);
  // Taken once the third port exists, so the next save has nothing left to create, and a
  // difference could come just from the plan being touched.
  const std::string before = Snapshot();
  ASSERT_EQ(Save(R"("inputProxy":"1.1.1.1:1000\n2.2.2.2:2000\n3.3.3.3:3000","ipAuthEnabled":true)").status, 200);
  EXPECT_EQ(Snapshot(), before);
  ports = SimplePorts();
  ASSERT_EQ(ports.size(), 3u);
  for (const auto& p : ports) EXPECT_TRUE(p.Plan && p.Plan->QuotaBytes == 5000000) << p.PortNumber;

  // One port changed by hand: the form shows no shared plan.
  ports[1].Plan->QuotaBytes = 1;
  // The plan differs on one port out of three, which is enough for the form to leave the "plan"
  // key out altogether.
  ASSERT_TRUE(st().UpsertPort(ports[1]));
  EXPECT_FALSE(Get().contains("plan"));

  // An empty object is not the same as a missing member: missing keeps the plans, {} clears them.
  // All three ports must be listed as changed, including the one whose plan was edited above.
  auto c = Save(R"("inputProxy":"1.1.1.1:1000\n2.2.2.2:2000\n3.3.3.3:3000","ipAuthEnabled":true,"plan":{})");
  ASSERT_EQ(c.status, 200) << c.body;
  for (const auto& p : SimplePorts()) EXPECT_FALSE(p.Plan) << p.PortNumber;
  EXPECT_EQ(Obj(c.body).at("changed").at("ports").as_array().size(), 3u);
  EXPECT_FALSE(Get().contains("plan"));
}

TEST_F(SimpleStore, SaveWritesEveryPartAndASecondSaveChangesNothing) {
  // Another profile's port on 20001 pushes the simple ports around it.
  model::Port other;
  other.PortNumber = 20001;
  other.ProfileID = "prof-1";
  other.AuthMode = "open";
  other.Enabled = true;
  other.Status = "idle";
  ASSERT_TRUE(st().UpsertPort(other));

  // The values go beyond the plain case: a blank line between proxies, a scheme on one line, three
  // kinds of domain pattern, a loopback whitelist entry that must vanish, and a username with
  // spaces that must be trimmed. Portless or malformed lines are left to the bad-form test.
  const std::string form =
      R"("inputProxy":"1.1.1.1:1000:au:ap\n\n2.2.2.2:2000\nsocks5://3.3.3.3:3000",)"
      R"("inputType":"socks5","domain1":"example.com\n*.video.example\n10.0.0.0/8",)"
      R"("mode1":"proxy_list","domain2":"res.example","isReject":true,)"
      R"("resource":"9.9.9.9:99:ru:rp","resource2":"8.8.8.8:88","resource2Type":"socks5",)"
      R"("whitelist":"203.0.113.0/24 # office\n127.0.0.1\n198.51.100.1","directAll":true,)"
      R"("ipAuthEnabled":true,"portAuthEnabled":true,"portUsername":" cli ","portPassRandom":true)";
  auto a = Save(form);
  ASSERT_EQ(a.status, 200) << a.body;

  auto ups = *st().ListUpstreams();
  // Just the three input lines become upstreams. The two resource proxies go to a pool of their
  // own, checked further down.
  ASSERT_EQ(ups.size(), 3u);
  auto ports = SimplePorts();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].PortNumber, 20000);
  EXPECT_EQ(ports[1].PortNumber, 20002);
  EXPECT_EQ(ports[2].PortNumber, 20003);
  // The username is shared but each port gets its own password. A set drops duplicates, so a size
  // of 3 proves that the passwords differ.
  std::set<std::string> passwords;
  for (const auto& p : ports) {
    EXPECT_EQ(p.AuthMode, "whitelist_userpass");
    EXPECT_EQ(p.Username, "cli");
    EXPECT_TRUE(std::regex_match(p.Password, std::regex("[0-9a-f]{24}"))) << p.Password;
    passwords.insert(p.Password);
    auto u = st().GetUpstream(p.UpstreamID);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Type, "socks5");
    EXPECT_EQ(u->Status, "unknown");
  }
  EXPECT_EQ(passwords.size(), 3u);
  EXPECT_EQ(st().GetUpstream(ports[0].UpstreamID)->Username, "au");
  EXPECT_EQ(st().GetUpstream(ports[0].UpstreamID)->Password, "ap");
  EXPECT_EQ(st().GetUpstream(ports[2].UpstreamID)->Host, "3.3.3.3");

  auto prof = st().GetProfile("simple-1");
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->Name, "Bộ luật chính");
  EXPECT_EQ(prof->Mode, "proxy_list");
  EXPECT_EQ(prof->CatchAll, "reject");
  std::vector<std::string> rules;
  for (const auto& r : Val(st().ListDomainRules("simple-1"))) {
    rules.push_back(r.Pattern + "/" + r.Kind + "/" + r.Action + "/" + r.Note);
  }
  // The kind follows from the pattern: a bare name is a domain, "*." a suffix, a CIDR an ipcidr.
  // Both domain fields end up in the same profile; rules from the second carry the action
  // "resource" and the note "simple:rules2", which sets them apart. Their order is not checked.
  EXPECT_THAT(rules, ::testing::UnorderedElementsAre(
                         "example.com/domain/proxy/", "*.video.example/suffix/proxy/",
                         "10.0.0.0/8/ipcidr/proxy/", "res.example/domain/resource/simple:rules2"));
  auto pool = *st().ListResourceProxies();
  ASSERT_EQ(pool.size(), 2u);
  auto wl = *st().ListWhitelist();
  ASSERT_EQ(wl.size(), 2u) << "loopback is never stored";
  EXPECT_EQ(**st().GetSetting("direct-all-config"), R"({"enable":true})");
  EXPECT_EQ(**st().GetSetting("simple-port-user-random"), "false");
  EXPECT_EQ(**st().GetSetting("simple-port-pass-random"), "true");
  // The setting holds the upstream IDs as a JSON array in the order of the form's lines.
  EXPECT_EQ(**st().GetSetting("simple-upstream-order"),
            common::ToJSON(std::vector<std::string>{ports[0].UpstreamID, ports[1].UpstreamID,
                                                    ports[2].UpstreamID}));

  // The answer is the form read back, with credentials on the client lines.
  auto f = Obj(a.body);
  EXPECT_EQ(Str(f, "inputProxy"), "1.1.1.1:1000:au:\n2.2.2.2:2000\n3.3.3.3:3000")
      << "upstream passwords are never shown";
  // The password is searched for both as a JSON value of its own and as the tail of a proxy line,
  // so it cannot slip through in another field of the answer.
  EXPECT_EQ(a.body.find("\"ap\""), std::string::npos);
  EXPECT_EQ(a.body.find(":ap"), std::string::npos);
  EXPECT_EQ(Lines(Str(f, "outputProxy")),
            (std::vector<std::string>{"gw.example:20000:cli:" + ports[0].Password,
                                      "gw.example:20002:cli:" + ports[1].Password,
                                      "gw.example:20003:cli:" + ports[2].Password}));
  EXPECT_EQ(Str(f, "inputType"), "socks5");
  EXPECT_EQ(Str(f, "portUsername"), "cli");
  EXPECT_EQ(Str(f, "portPassword"), "") << "passwords differ per port";
  EXPECT_TRUE(f.at("portAuthConfigured").as_bool());
  EXPECT_FALSE(f.at("portUserRandom").as_bool());
  EXPECT_TRUE(f.at("portPassRandom").as_bool());
  EXPECT_EQ(Str(f, "whitelist"), "198.51.100.1\n203.0.113.0/24#office");
  EXPECT_EQ(Str(f, "resource"), "9.9.9.9:99");
  EXPECT_EQ(Str(f, "resource2Type"), "socks5");
  // The counts describe what was kept: whitelist=2 although three lines were sent, and domains=3/1
  // for the two domain fields. The form had no plan member, hence plan=kept. Upstreams are named
  // by address alone, so no credentials reach the audit line.
  EXPECT_EQ(api_.Audit().back(),
            "simple.save proxies=3 domains=3/1 resources=1/1 whitelist=2 auth2=true directAll=true "
            "plan=kept created=[upstream " + ports[0].UpstreamID + " (1.1.1.1:1000), upstream " +
                ports[1].UpstreamID + " (2.2.2.2:2000), upstream " + ports[2].UpstreamID +
                " (3.3.3.3:3000), port 20000, port 20002, port 20003] changed=[] removed=[]");
  EXPECT_EQ(json::serialize(f.at("created").at("ports")),
            R"([{"id":")" + ports[0].ID + R"(","portNumber":20000},{"id":")" + ports[1].ID +
                R"(","portNumber":20002},{"id":")" + ports[2].ID + R"(","portNumber":20003}])");
  EXPECT_EQ(json::serialize(f.at("removed")), R"({"upstreams":[],"ports":[]})");
  // The engine calls are made by background jobs, so reading the log before they finish would be a
  // race. The 4 matches the ports stored by then: three simple ones and the other profile's port
  // on 20001.
  api_.WaitJobs();
  EXPECT_THAT(api_.log.Calls(), ::testing::ElementsAre("Reload", "Reconcile:4"));

  // Measurements survive; the same form saved again changes no record but
  // the pools and rules, which are written afresh by design.
  auto measured = ups[0];
  measured.Status = "online";
  measured.LatencyMs = 42;
  measured.LastCheckAt = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(st().UpsertUpstream(measured));
  // These copies are taken after the measurement was written, so equality after the next save also
  // proves that status, latency and check time were not reset.
  auto before_ups = common::ToJSON(*st().ListUpstreams());
  auto before_ports = common::ToJSON(*st().ListPorts());
  auto before_wl = common::ToJSON(*st().ListWhitelist());
  auto again = Save(form);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_THAT(api_.Audit().back(), ::testing::EndsWith(" created=[] changed=[] removed=[]"));
  EXPECT_EQ(common::ToJSON(*st().ListUpstreams()), before_ups);
  EXPECT_EQ(common::ToJSON(*st().ListPorts()), before_ports);
  EXPECT_EQ(common::ToJSON(*st().ListWhitelist()), before_wl);
  // And the form read back saves to the same state as well.
  auto doc = api_.Do("GET", "/api/simple/config").body;
  // The form as read has its upstream passwords blanked. Posting it must match the stored
  // upstreams anyway and keep their passwords, or merely opening and saving the page would lose
  // them.
  ASSERT_EQ(api_.Do("POST", "/api/simple/config", doc).status, 200);
  EXPECT_EQ(common::ToJSON(*st().ListUpstreams()), before_ups);
  EXPECT_EQ(common::ToJSON(*st().ListPorts()), before_ports);
}

TEST_F(SimpleStore, LinesMatchOldUpstreamsByAddressAndCredentials) {
  ASSERT_EQ(Save(R"("inputProxy":"h1:1:u1:p1\nh2:2\nh3:3","ipAuthEnabled":true)").status, 200);
  auto first = SimplePorts();
  ASSERT_EQ(first.size(), 3u);
  auto up = [&](const model::Port& p) { return *st().GetUpstream(p.UpstreamID); };
  // The IDs are copied now because the later saves replace or delete the records they are compared
  // with.
  const std::string id1 = first[0].UpstreamID, id2 = first[1].UpstreamID, id3 = first[2].UpstreamID;

  // h1 without credentials keeps them; h3 is gone with its port; h2 moves
  // to the first number; the type change keeps h2's upstream.
  auto a = Save(R"("inputProxy":"h2:2\nh1:1","inputType":"socks5","ipAuthEnabled":true)");
  ASSERT_EQ(a.status, 200) << a.body;
  auto ports = SimplePorts();
  ASSERT_EQ(ports.size(), 2u);
  // Ports belong to line positions, upstreams to their content. h2 is now the first line, so the
  // port on 20000 keeps its ID and number and merely points at another upstream.
  EXPECT_EQ(ports[0].UpstreamID, id2);
  EXPECT_EQ(ports[0].PortNumber, 20000);
  EXPECT_EQ(ports[0].ID, first[0].ID) << "the port on 20000 is reused";
  EXPECT_EQ(ports[1].UpstreamID, id1);
  EXPECT_EQ(up(ports[1]).Username, "u1");
  EXPECT_EQ(up(ports[1]).Password, "p1");
  // This upstream was made by the form, so its type may be changed in place. One made elsewhere is
  // left as it is and a new upstream is created, as ABasicSaveChangesOnlyWhatItOwns shows.
  EXPECT_EQ(up(ports[0]).Type, "socks5");
  EXPECT_FALSE(st().GetUpstream(id3));
  EXPECT_EQ(st().ListUpstreams()->size(), 2u);

  // Different credentials for the same address: a new upstream, the old one gone.
  ASSERT_EQ(Save(R"("inputProxy":"h2:2\nh1:1:u9:p9","ipAuthEnabled":true)").status, 200);
  ports = SimplePorts();
  ASSERT_EQ(ports.size(), 2u);
  // A line without credentials matches whatever is stored, but u9:p9 contradicts the stored u1:p1,
  // so the line counts as another proxy and not as an edit of the old one.
  EXPECT_NE(ports[1].UpstreamID, id1);
  EXPECT_FALSE(st().GetUpstream(id1));

  // Two identical lines: two upstreams, two ports.
  ASSERT_EQ(Save(R"("inputProxy":"h5:5\nh5:5","ipAuthEnabled":true)").status, 200);
  ports = SimplePorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0].UpstreamID, ports[1].UpstreamID);

  // An empty list removes every simple port and the upstreams the form
  // made, except one that a port of another profile still uses: that port
  // keeps working, and the upstream goes with the first save after it.
  model::Port foreign;
  foreign.PortNumber = 30000;
  foreign.UpstreamID = ports[0].UpstreamID;
  foreign.ProfileID = "prof-1";
  foreign.AuthMode = "open";
  foreign.Enabled = true;
  auto saved_foreign = st().UpsertPort(foreign);
  ASSERT_TRUE(saved_foreign);
  const std::string foreign_json = common::ToJSON(*saved_foreign);
  // A form without an inputProxy member is an empty list. Of the two h5 upstreams one is now
  // unused and goes; the other is held by the port on 30000.
  ASSERT_EQ(Save(R"("ipAuthEnabled":true)").status, 200);
  auto left = *st().ListUpstreams();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, ports[0].UpstreamID);
  ASSERT_EQ(st().ListPorts()->size(), 1u);
  EXPECT_EQ(common::ToJSON(st().ListPorts()->front()), foreign_json);
  // The order list is emptied although one upstream survives. That upstream is still removed by
  // the first save after its last port is deleted, so cleaning up cannot depend on this list.
  EXPECT_EQ(**st().GetSetting("simple-upstream-order"), "[]");
  ASSERT_TRUE(st().DeletePort(saved_foreign->ID));
  auto last = Save(R"("ipAuthEnabled":true)");
  ASSERT_EQ(last.status, 200);
  EXPECT_TRUE(st().ListUpstreams()->empty());
  // An upstream made by the form is named after its host and port, and that name is what the
  // answer reports.
  EXPECT_EQ(json::serialize(Obj(last.body).at("removed").at("upstreams")),
            R"([{"id":")" + left[0].ID + R"(","name":"h5:5"}])");
}

// An IPv6 upstream reads back in brackets, and the form as read posts back
// unchanged: the same upstream, no new one.
TEST_F(SimpleStore, AnIPv6UpstreamRoundTrips) {
  // The brackets keep the colons of the address apart from the one before the port. They belong to
  // the line syntax, so the stored host has none and they are added again when the line is shown.
  ASSERT_EQ(Save(R"("inputProxy":"[2001:db8::1]:1080:u:p\nsocks5://[::1]:1081","ipAuthEnabled":true)").status,
            200);
  auto first = SimplePorts();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(st().GetUpstream(first[0].UpstreamID)->Host, "2001:db8::1");
  EXPECT_EQ(st().GetUpstream(first[1].UpstreamID)->Host, "::1");
  const std::string shown = Str(Get(), "inputProxy");
  EXPECT_EQ(shown, "[2001:db8::1]:1080:u:\n[::1]:1081");
  // The text read back contains real line breaks, which a JSON string may not hold, so each is
  // turned into the two characters \n before the text is pasted into the body.
  auto a = Save(R"("inputProxy":")" + std::regex_replace(shown, std::regex("\n"), "\\n") +
                R"(","ipAuthEnabled":true)");
  ASSERT_EQ(a.status, 200) << a.body;
  auto again = SimplePorts();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].UpstreamID, first[0].UpstreamID);
  EXPECT_EQ(again[1].UpstreamID, first[1].UpstreamID);
  EXPECT_EQ(st().GetUpstream(first[0].UpstreamID)->Password, "p") << "an empty password keeps the stored one";
  EXPECT_EQ(st().ListUpstreams()->size(), 2u);
}

TEST_F(SimpleStore, ABasicSaveChangesOnlyWhatItOwns) {
  // Made on the Advanced pages: a profile with a port on 20001 whose
  // upstream has credentials, and an upstream at an address the form lists.
  auto made = [&](const std::string& path, const std::string& body) {
    // The records are created through the API, the way the Advanced pages do it, and not directly
    // in the store. The returned ID is pasted into later bodies, so the profile and the upstream
    // have to be made before the port that refers to them.
    auto a = api_.Do("POST", path, body);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return Str(Obj(a.body), "id");
  };
  const std::string prof = made("/api/profiles", R"({"name":"Office","mode":"proxy_list"})");
  const std::string office =
      made("/api/upstreams", R"({"name":"office-exit","type":"http","host":"10.9.9.9",)"
                             R"("port":3128,"username":"ou","password":"opw"})");
  const std::string shared =
      made("/api/upstreams", R"({"name":"my-proxy","type":"http","host":"h2","port":2})");
  const std::string port =
      made("/api/ports", R"({"portNumber":20001,"authMode":"open","enabled":true,"upstreamId":")" +
                             office + R"(","profileId":")" + prof + R"("})");
  // The stored records (passwords included) and the port as the API lists it.
  auto records = [&] {
    // Joins both upstreams, the port as stored and the port as the API lists it, so one string
    // comparison covers every record that the saves below must leave alone.
    std::string s = common::ToJSON(Val(st().GetUpstream(office))) + "\n" +
                    common::ToJSON(Val(st().GetUpstream(shared))) + "\n" +
                    common::ToJSON(Val(st().GetPort(port))) + "\n";
    const auto listed = json::parse(api_.Do("GET", "/api/ports").body);
    for (const auto& p : listed.as_array()) {
      if (p.at("id").as_string() == port) s += json::serialize(p);
    }
    return s;
  };
  const std::string before = records();
  // Guards the later comparisons: if the snapshot were empty, "unchanged" would hold without
  // proving anything.
  ASSERT_NE(before.find("office-exit"), std::string::npos);
  auto simpleFor = [&](const std::string& upstream) {
    for (const auto& p : SimplePorts()) {
      if (p.UpstreamID == upstream) return true;
    }
    return false;
  };

  // h2:2 takes "my-proxy" over as it is: no rename, no new upstream.
  auto a = Save(R"("inputProxy":"h1:1:u1:p1\nh2:2","ipAuthEnabled":true)");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(records(), before);
  EXPECT_TRUE(simpleFor(shared));
  auto created = Obj(a.body).at("created").at("upstreams").as_array();
  // Two lines but one creation: h2:2 matched the existing "my-proxy", so h1 alone is new.
  ASSERT_EQ(created.size(), 1u);
  const std::string h1 = std::string(created[0].at("id").as_string());
  EXPECT_EQ(Val(st().GetUpstream(h1)).Name, "h1:1");
  EXPECT_EQ(SimplePorts().size(), 2u);

  // The form read back lists the office upstream ("10.9.9.9:3128:ou:", its
  // port on the other profile): saved as it is, that upstream gets a simple
  // port and keeps its password and name.
  auto doc = api_.Do("GET", "/api/simple/config").body;
  EXPECT_THAT(Lines(Str(Obj(doc), "inputProxy")), ::testing::Contains("10.9.9.9:3128:ou:")) << doc;
  EXPECT_EQ(doc.find("opw"), std::string::npos);
  ASSERT_EQ(api_.Do("POST", "/api/simple/config", doc).status, 200);
  // The office upstream now serves two ports, its own on 20001 and a simple one. Gaining the
  // second must not alter the upstream or the first port.
  EXPECT_EQ(records(), before);
  EXPECT_TRUE(simpleFor(office));
  EXPECT_EQ(st().ListUpstreams()->size(), 3u);

  // Another type: "my-proxy" stays http and is left alone, a new socks5
  // upstream takes the line; the form's h1 goes, the office one stays.
  a = Save(R"("inputProxy":"h2:2","inputType":"socks5","ipAuthEnabled":true)");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(records(), before);
  EXPECT_FALSE(st().GetUpstream(h1));
  EXPECT_FALSE(simpleFor(office));
  EXPECT_FALSE(simpleFor(shared));
  auto answer = Obj(a.body);
  ASSERT_EQ(answer.at("created").at("upstreams").as_array().size(), 1u);
  const std::string h2socks =
      std::string(answer.at("created").at("upstreams").as_array()[0].at("id").as_string());
  // Office and "my-proxy" lose their simple ports as well, yet they are not removed, because the
  // form did not create them.
  EXPECT_EQ(json::serialize(answer.at("removed").at("upstreams")),
            R"([{"id":")" + h1 + R"(","name":"h1:1"}])");
  // With 20001 in use, the three lines of the previous save held 20000, 20002 and 20003. One line
  // is left and keeps the first number, so the last two ports go.
  EXPECT_EQ(answer.at("removed").at("ports").as_array().size(), 2u);
  EXPECT_THAT(api_.Audit().back(),
              ::testing::HasSubstr("created=[upstream " + h2socks + " (h2:2)]"));
  EXPECT_THAT(api_.Audit().back(),
              ::testing::HasSubstr("removed=[upstream " + h1 + " (h1:1), port 20002, port 20003]"));

  // An empty form removes what the form made and nothing else.
  ASSERT_EQ(Save(R"("ipAuthEnabled":true)").status, 200);
  // What remains is what was made through the API at the start: two upstreams and the port on
  // 20001.
  EXPECT_EQ(records(), before);
  EXPECT_FALSE(st().GetUpstream(h2socks));
  EXPECT_EQ(st().ListUpstreams()->size(), 2u);
  EXPECT_EQ(st().ListPorts()->size(), 1u);
}

TEST_F(SimpleStore, RandomCredentialsAreDistinctAndStableUntilTheIntentChanges) {
  const std::string lines = R"("inputProxy":"h1:1\nh2:2\nh3:3",)";
  ASSERT_EQ(Save(lines + R"("portAuthEnabled":true,"portUserRandom":true,"portPassRandom":true)").status, 200);
  auto first = SimplePorts();
  std::set<std::string> users;
  for (const auto& p : first) {
    // The name is the prefix "u" plus 8 hex digits, which is 4 random bytes; the password has 24
    // digits, which is 12 bytes.
    EXPECT_TRUE(std::regex_match(p.Username, std::regex("u[0-9a-f]{8}"))) << p.Username;
    EXPECT_TRUE(std::regex_match(p.Password, std::regex("[0-9a-f]{24}"))) << p.Password;
    EXPECT_EQ(p.AuthMode, "userpass");
    users.insert(p.Username);
  }
  EXPECT_EQ(users.size(), 3u);
  auto f = Get();
  // The names differ from port to port, so there is no common value to show and the field stays
  // blank; the random flag tells the form why.
  EXPECT_EQ(Str(f, "portUsername"), "");
  EXPECT_TRUE(f.at("portUserRandom").as_bool());

  // Saved again with the same intent (and one line more): old values stay,
  // the new port gets its own.
  ASSERT_EQ(Save(R"("inputProxy":"h1:1\nh2:2\nh3:3\nh4:4","portAuthEnabled":true,)"
                 R"("portUserRandom":true,"portPassRandom":true)").status, 200);
  auto second = SimplePorts();
  ASSERT_EQ(second.size(), 4u);
  // The first three lines have not moved, so index i is the same port in both lists. Clients
  // already set up with these credentials must keep working when a line is added.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(second[i].Username, first[i].Username);
    EXPECT_EQ(second[i].Password, first[i].Password);
  }
  EXPECT_FALSE(users.contains(second[3].Username));

  // Fixed names, then random again: every name is new.
  ASSERT_EQ(Save(lines + R"("portAuthEnabled":true,"portUsername":"fixed","portPassRandom":true)").status, 200);
  for (const auto& p : SimplePorts()) EXPECT_EQ(p.Username, "fixed");
  ASSERT_EQ(Save(lines + R"("portAuthEnabled":true,"portUserRandom":true,"portPassRandom":true)").status, 200);
  // Going through a fixed name overwrote the random ones, so turning random on again must draw new
  // names. None of the first set may return.
  for (const auto& p : SimplePorts()) EXPECT_FALSE(users.contains(p.Username)) << p.Username;

  // User/password off clears the credentials and both intents.
  ASSERT_EQ(Save(lines + R"("ipAuthEnabled":true)").status, 200);
  for (const auto& p : SimplePorts()) {
    EXPECT_EQ(p.AuthMode, "whitelist");
    EXPECT_EQ(p.Username, "");
    EXPECT_EQ(p.Password, "");
  }
  // Both settings are written as "false" and not merely left alone, so a later save with random on
  // counts as a new intent.
  EXPECT_EQ(**st().GetSetting("simple-port-user-random"), "false");
  EXPECT_EQ(**st().GetSetting("simple-port-pass-random"), "false");
}

TEST_F(SimpleStore, ResolveAuthPlan) {
  // `error` is compared just for rows without a `want`. AuthPlan is filled by position: IP filter,
  // user/password, mode, username, password, then the two random flags. A username sent while
  // user/password is off is dropped, and both credentials are trimmed.
  struct Case {
    std::string form;
    std::optional<AuthPlan> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"ipAuthEnabled":true,"portUsername":"ignored"})",
       AuthPlan{true, false, "whitelist", "", "", false, false}, ""},
      {R"({})", std::nullopt,
       "validation error: phải bật ít nhất một lớp bảo mật (lọc IP hoặc user/pass)"},
      {R"({"portAuthEnabled":true,"portPassword":"p"})", std::nullopt,
       "validation error: bật xác thực user/pass thì phải nhập user (hoặc tích Ngẫu nhiên)"},
      {R"({"portAuthEnabled":true,"portUsername":"u"})", std::nullopt,
       "validation error: bật xác thực user/pass thì phải nhập mật khẩu (hoặc tích Ngẫu nhiên)"},
      {R"({"portAuthEnabled":true,"portUsername":" u ","portPassword":" p "})",
       AuthPlan{false, true, "userpass", "u", "p", false, false}, ""},
      {R"({"ipAuthEnabled":true,"portAuthEnabled":true,"portUserRandom":true,"portPassRandom":true})",
       AuthPlan{true, true, "whitelist_userpass", "", "", true, true}, ""},
  };
  // The outcome depends on the store as well as on the form, because existing simple ports can
  // supply missing credentials. The table therefore has to run while the store is still empty,
  // ahead of the save below.
  for (const auto& c : cases) {
    server::SimpleConfig form;
    ASSERT_TRUE(common::DecodeJSON(c.form, form)) << c.form;
    auto got = server::resolveAuthPlan(st(), form);
    if (c.want) {
      ASSERT_TRUE(got) << c.form << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.form;
    } else {
      ASSERT_FALSE(got) << c.form;
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_TRUE(got.error().Is(core::ErrKind::kValidation));
    }
  }
  // A simple port that already has credentials lets the fields stay empty,
  // and the save keeps them.
  ASSERT_EQ(Save(R"("inputProxy":"h:1","portAuthEnabled":true,"portUsername":"keep","portPassword":"kpw")").status, 200);
  server::SimpleConfig form;
  form.PortAuthEnabled = true;
  EXPECT_TRUE(server::resolveAuthPlan(st(), form));
  ASSERT_EQ(Save(R"("inputProxy":"h:1","portAuthEnabled":true)").status, 200);
  EXPECT_EQ(SimplePorts().at(0).Username, "keep");
  EXPECT_EQ(SimplePorts().at(0).Password, "kpw");
}

TEST_F(SimpleStore, BadFormsAnswer400AndChangeNothing) {
  // Starts from a store with content, so a refused form that was partly applied, for instance as
  // an empty list, would show in the snapshot.
  ASSERT_EQ(Save(R"("inputProxy":"h:1","ipAuthEnabled":true,"whitelist":"10.0.0.1")").status, 200);
  const std::string before = Snapshot();
  const size_t audits = api_.Audit().size();
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"[1]", "invalid request body"},
      {R"({"ipAuthEnabled":"yes"})", "invalid request body"},
      {R"({"inputProxy":"x\n\n:80","ipAuthEnabled":true})", "proxy vào sai định dạng ở dòng 1, 3"},
      {R"({"mode1":"direct","ipAuthEnabled":true})", "chế độ định tuyến bộ luật 1 không hợp lệ"},
      {R"({"resource":"nope","ipAuthEnabled":true})", "resource pool 1 sai định dạng ở dòng 1"},
      {R"({"resource2":"h:1\nnope","ipAuthEnabled":true})", "resource pool 2 sai định dạng ở dòng 2"},
      {R"({"whitelist":"#note","ipAuthEnabled":true})",
       "whitelist sai định dạng (không phải IP/CIDR) ở dòng 1"},
      {R"({"inputProxy":"h:1"})",
       "validation error: phải bật ít nhất một lớp bảo mật (lọc IP hoặc user/pass)"},
      {R"({"inputType":"ftp","ipAuthEnabled":true})", "loại proxy không hợp lệ: \"ftp\""},
      {R"({"portAuthEnabled":true,"portUsername":"a:b","portPassword":"p"})",
       "validation error: username and password must not contain ':'"},
      // Hosts and credentials no record may hold, named with their line.
      {R"({"inputProxy":"ok:1\na,b:80","ipAuthEnabled":true})",
       "proxy vào sai định dạng ở dòng 2 (dòng 2: host must not contain commas)"},
      {R"({"inputProxy":"a\rb:80\nx y:80","ipAuthEnabled":true})",
       "proxy vào sai định dạng ở dòng 1, 2 (dòng 1: host must not contain line breaks or other "
       "control characters)"},
      {R"({"inputProxy":"h:80:u:p\u0000q","ipAuthEnabled":true})",
       "proxy vào sai định dạng ở dòng 1 (dòng 1: password must not contain line breaks or other "
       "control characters)"},
      {R"({"resource":"u\r\u0000x:p@h:1","ipAuthEnabled":true})",
       "resource pool 1 sai định dạng ở dòng 1 (dòng 1: username must not contain line breaks or "
       "other control characters)"},
      {R"({"resource2":"h\t:1","ipAuthEnabled":true})",
       "resource pool 2 sai định dạng ở dòng 1 (dòng 1: host must not contain line breaks or "
       "other control characters)"},
      {R"({"portAuthEnabled":true,"portUsername":"a\r\nb","portPassword":"p"})",
       "validation error: username must not contain line breaks or other control characters"},
      {R"({"portAuthEnabled":true,"portUsername":"a","portPassword":"p\u0000q"})",
       "validation error: password must not contain line breaks or other control characters"},
      {R"({"ipAuthEnabled":true,"plan":{"period":"yearly"}})",
       "validation error: plan: chu kỳ không hợp lệ: \"yearly\""},
  };
  for (const auto& c : cases) {
    auto a = api_.Do("POST", "/api/simple/config", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(ErrorText(a.body), c.error) << c.body;
  }
  EXPECT_EQ(Snapshot(), before);
  // A refused save must not leave an audit entry either.
  EXPECT_EQ(api_.Audit().size(), audits);
}

TEST_F(SimpleStore, AFailureHalfWayLeavesTheStoreAsItWas) {
  ASSERT_EQ(Save(R"("inputProxy":"h:1\nh:2","ipAuthEnabled":true,"domain1":"a.example")").status, 200);
  const std::string before = Snapshot();
  // The profile is rewritten before the ports run out of numbers (the whole
  // range is reserved here).
  server::SimpleSyncOptions opts;
  // Reserving each number from 20000 to 65535 makes the port allocation fail at the first request.
  for (int n = 20000; n <= 65535; n++) opts.reserved[n] = "test";
  server::AuthPlan plan{true, false, "whitelist", "", "", false, false};
  // The order inside matters: the profile write succeeds first and the port step then fails, so
  // there is something to undo. Returning the error is what makes Transact roll back. The second
  // result has another type than the lambda's, so its error is wrapped again.
  auto r = st().Transact([&]() -> core::Result<void> {
    if (auto s = simple::SyncSimpleProfiles(st(), "bypass_list", false, "new.example", ""); !s) return s;
    auto s = simple::SyncSimpleUpstreamsAndPorts(st(), {{"n", "", "", 1, "http"}}, plan, opts);
    if (!s) return core::Fail(s.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrKind::kValidation));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SimpleStore, FormReadBackRules) {
  // An upstream whose only enabled port is on another profile is listed
  // with that port; one without an enabled port is not listed at all.
  model::Upstream a, b;
  a.Host = "a.example";
  a.Port = 1;
  b.Host = "b.example";
  b.Port = 2;
  auto sa = *st().UpsertUpstream(a);
  auto sb = *st().UpsertUpstream(b);
  model::Port pa;
  pa.PortNumber = 31000;
  pa.UpstreamID = sa.ID;
  pa.ProfileID = "prof-1";
  pa.AuthMode = "userpass";
  pa.Username = "x";
  pa.Password = "y";
  pa.Enabled = true;
  ASSERT_TRUE(st().UpsertPort(pa));
  // Copies the enabled port and changes just the number, the upstream and the flag, so being
  // disabled is what keeps b.example off the form.
  model::Port pb = pa;
  pb.PortNumber = 31001;
  pb.UpstreamID = sb.ID;
  pb.Enabled = false;
  ASSERT_TRUE(st().UpsertPort(pb));
  auto f = Get();
  EXPECT_EQ(Str(f, "inputProxy"), "a.example:1");
  EXPECT_EQ(Str(f, "outputProxy"), "gw.example:31000") << "credentials only on simple ports";
  EXPECT_TRUE(f.at("ipAuthEnabled").as_bool()) << "no simple port decides";

  // The client host: the configured one, else the request's, else a placeholder.
  api_.env().deps.Cfg.ConnectHost = "0.0.0.0";
  auto noHost = Obj(api_.Do("GET", "/api/simple/config", "", "").body);
  EXPECT_EQ(Str(noHost, "outputProxy"), "your-server-ip:31000");
  // A usable configured host is tried first, so it wins even though the request now has a host
  // again.
  api_.env().deps.Cfg.ConnectHost = "proxy.example";
  EXPECT_EQ(Str(Get(), "outputProxy"), "proxy.example:31000");
}

TEST_F(SimpleStore, IPSuggestionsRoute) {
  // The request comes from loopback, which is never suggested, so the answer depends on the
  // interfaces of the machine running the test. That is why the check below accepts null or a
  // filled array, but not an empty one.
  auto a = api_.Do("GET", "/api/simple/ip-suggestions", "", "gw", "127.0.0.1:5000");
  ASSERT_EQ(a.status, 200);
  auto o = Obj(a.body);
  ASSERT_TRUE(o.contains("suggestions"));
  EXPECT_EQ(o.size(), 1u);
  // Inside a test namespace there may be no private interface at all: then null.
  const auto& s = o.at("suggestions");
  EXPECT_TRUE(s.is_null() || (s.is_array() && !s.as_array().empty())) << a.body;
}

}  // namespace
