// Backup and restore over the real SQLite store: the envelope, sealing under
// the at-rest key, the merge by ID, and every way a file is refused without
// a write.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/log.h"
#include "common/text.h"
#include "server/backup.h"
#include "store_api.h"

namespace {

using storeapi::StoreApi;
namespace json = boost::json;

using storeapi::ErrorText;
using storeapi::Obj;
using storeapi::Val;

// Every record the backup holds, as the store lists it (upstreams without
// their row numbers, which a restore cannot carry).
std::string Content(store::Store& st) {
  auto ups = *st.ListUpstreams();
  for (auto& u : ups) u.Seq = 0;
  // Each list goes on a line of its own, so when two contents differ, the failing comparison
  // points at the kind of record that does.
  std::string s = common::ToJSON(ups) + "\n" + common::ToJSON(*st.ListPorts()) + "\n" +
                  common::ToJSON(*st.ListProfiles()) + "\n" +
                  common::ToJSON(*st.ListAllDomainRules()) + "\n" +
                  common::ToJSON(*st.ListWhitelist()) + "\n" +
                  common::ToJSON(*st.ListResourceProxies()) + "\n" +
                  common::ToJSON(*st.ListNeverBypass()) + "\n" +
                  common::ToJSON(*st.GetAutoBypassConfig()) + "\n" +
                  common::ToJSON(*st.ListAutoBypassed()) + "\n";
  // A missing setting is written as "-", which keeps it apart from one stored as an empty text.
  // The double dereference goes through the result and then the optional. failover-active is left
  // out because a restore does not bring it back.
  for (const char* key : {"access-config", "health-check-config"}) {
    auto v = st.GetSetting(key);
    s += std::string(key) + "=" + (v && v->has_value() ? **v : "-") + "\n";
  }
  return s;
}

// A few records of every kind, created through the stores' own upserts.
void Populate(store::Store& st) {
  std::vector<std::string> up_ids;
  // Port i gets number 21000+i and uses upstream i, created just before it, so that the upstream's
  // ID is known.
  for (int i = 0; i < 3; i++) {
    model::Upstream u;
    u.Name = "up" + std::to_string(i);
    u.Type = "socks5";
    u.Host = "10.0.0." + std::to_string(i + 1);
    u.Port = 1080 + i;
    u.Username = "user" + std::to_string(i);
    u.Password = "secret-" + std::to_string(i);
    u.Status = "online";
    u.LatencyMs = 10 + i;
    // The store assigns the ID, so it is taken from the returned record; the local one still has
    // none.
    auto su = *st.UpsertUpstream(u);
    up_ids.push_back(su.ID);
    model::Port p;
    p.PortNumber = 21000 + i;
    p.UpstreamID = su.ID;
    // The later ports fall back to the earlier upstreams, in order.
    for (int b = i - 1; b >= 0; b--) p.BackupUpstreamIDs.push_back(up_ids[b]);
    p.ProfileID = i == 0 ? "simple-1" : "prof-1";
    p.AuthMode = "userpass";
    p.Username = "cli" + std::to_string(i);
    p.Password = "portpw-" + std::to_string(i);
    p.Group = "g";
    // The last port is stored disabled, so a restore that switched every port on would change the
    // content.
    p.Enabled = i != 2;
    p.Status = "idle";
    // A plan travels with its port.
    if (i == 1) {
      // 5 << 20 is 5242880 bytes. Only the middle port has a plan, so ports with and without one
      // both make the trip.
      p.Plan = model::PortPlan{.QuotaBytes = 5 << 20, .Period = "monthly", .ResetDay = 31,
                               .MaxClients = 2};
    }
    // A fatal assertion only leaves this function, not the test that called it, which is why
    // callers wrap Populate in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(st.UpsertPort(p));
  }
  model::RuleProfile simple{"simple-1", "Bộ luật chính", "bypass_list", "reject", 0};
  ASSERT_TRUE(st.UpsertProfile(simple));
  model::DomainRule r{"", "simple-1", "example.com", "domain", "direct", "n", ""};
  ASSERT_TRUE(st.UpsertDomainRule(r));
  // r still has an empty ID, so the second upsert adds another rule and does not change the first;
  // the envelope test counts two.
  r.Pattern = "*.cdn.example";
  r.Kind = "suffix";
  r.Action = "resource";
  r.ResourceGroup = "simple-pool-1";
  ASSERT_TRUE(st.UpsertDomainRule(r));
  ASSERT_TRUE(st.UpsertWhitelist({"", "203.0.113.0/24", "office", ""}));
  ASSERT_TRUE(st.UpsertWhitelist({"", "127.0.0.1", "", ""}));
  model::ResourceProxy rp;
  rp.Name = "pool";
  rp.Type = "http";
  rp.Host = "9.9.9.9";
  rp.Port = 99;
  rp.Username = "ru";
  rp.Password = "rp-secret";
  rp.Group = "simple-pool-1";
  rp.Status = "unknown";
  ASSERT_TRUE(st.UpsertResourceProxy(rp));
  ASSERT_TRUE(st.UpsertNeverBypass({"", "login.example", "suffix", "keep"}));
  ASSERT_TRUE(st.UpsertAutoBypassed({"", "video.example", "global", 12.5, "", "2030-01-01T00:00:00Z", true}));
  // The threshold of 7 is looked for in the opened backup. It differs from the 3 that a new store
  // reports, so a default cannot pass for the saved value.
  ASSERT_TRUE(st.SaveAutoBypassConfig({false, 7, 30, true, 48}));
  ASSERT_TRUE(st.SetSetting("access-config", R"({"defaultAuthMode":"open"})"));
  ASSERT_TRUE(st.SetSetting(
      "health-check-config",
      R"({"target":"probe.example:80","intervalSec":45,"timeoutSec":3,"holdDownSec":120,"concurrency":2})"));
  // Runtime state: which backup carries a port just now.
  ASSERT_TRUE(st.SetSetting("failover-active", R"({"port-x":"up-y"})"));
}

// Mutes the log for the length of each test. The sink is global to the process, so the destructor
// has to put the default back for whatever runs next.
class Backup : public ::testing::Test {
 protected:
  Backup() { common::SetLogSink([](std::string_view) {}); }
  ~Backup() override { common::SetLogSink(nullptr); }

  // Uses EXPECT because a fatal assertion is not allowed in a function that returns a value; after
  // a failure the body of the error answer is returned.
  std::string Download(StoreApi& api) {
    auto a = api.Do("GET", "/api/backup");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }
};

TEST_F(Backup, EnvelopeIsSealedAndCarriesEveryRecord) {
  StoreApi api;
  ASSERT_NO_FATAL_FAILURE(Populate(api.st()));
  auto a = api.Do("GET", "/api/backup");
  ASSERT_EQ(a.status, 200);
  // Without this flag a missing header would go unnoticed, since the check inside the loop would
  // simply not run.
  bool disposition = false;
  for (const auto& [k, v] : a.headers) {
    if (k == "Content-Disposition") {
      EXPECT_EQ(v, "attachment; filename=\"quenlar-backup.json\"");
      disposition = true;
    }
  }
  EXPECT_TRUE(disposition);
  auto env = Obj(a.body);
  std::vector<std::string> keys;
  for (const auto& kv : env) keys.emplace_back(kv.key());
  // The JSON object keeps the order in which its keys were read, so this fixes their order as well
  // as the set of them.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "kind", "cipher", "createdAt"}));
  EXPECT_EQ(env.at("version").as_int64(), 1);
  EXPECT_EQ(env.at("kind").as_string(), "quenlar-backup");
  EXPECT_TRUE(common::ParseRFC3339(std::string(env.at("createdAt").as_string())));
  // No secret in the clear outside the sealed part, nor in the audit.
  for (const char* secret : {"secret-0", "portpw-1", "rp-secret"}) {
    EXPECT_EQ(a.body.find(secret), std::string::npos) << secret;
  }
  // The audit line holds counts only, which keeps names and credentials out of it.
  EXPECT_EQ(api.Audit().back(), "backup.create upstreams=3 ports=3");

  // Opens the sealed part directly with the installation's key, without going through a restore,
  // so the checks below see what the file really holds.
  auto plain = server::openBackup(api.cfg().AESKey, std::string(env.at("cipher").as_string()));
  ASSERT_TRUE(plain) << plain.error().Text();
  server::BackupData b;
  ASSERT_TRUE(common::DecodeJSON(*plain, b));
  EXPECT_EQ(b.Upstreams.size(), 3u);
  // Populate creates up0, up1 and up2 in that order; the backup lists the last one first, as the
  // index and the password show.
  EXPECT_EQ(b.Upstreams[0].Password, "secret-2") << "passwords travel in the clear inside";
  EXPECT_EQ(b.Ports.size(), 3u);
  EXPECT_EQ(b.DomainRules.size(), 2u);
  EXPECT_EQ(b.Whitelist.size(), 2u);
  // Populate adds one never-bypass rule; the other three are in the store from the start.
  EXPECT_EQ(b.NeverBypass.size(), 4u);
  EXPECT_EQ(b.AutoBypassed.size(), 1u);
  EXPECT_EQ(b.AutoBypassConfig->ThresholdMbps, 7);
  EXPECT_EQ(b.AccessConfig.DefaultAuthMode, "open");
  ASSERT_TRUE(b.HealthCheckConfig);
  EXPECT_EQ(b.HealthCheckConfig->Target, "probe.example:80");
  EXPECT_EQ(b.HealthCheckConfig->HoldDownSec, 120);
  auto keys_plain = Obj(*plain);
  EXPECT_FALSE(keys_plain.contains("failoverActive"));
  // Looks for the value as well as the key, so the state cannot slip in under another name.
  EXPECT_EQ(plain->find("up-y"), std::string::npos) << "the current carriers are not configuration";
  EXPECT_EQ(keys_plain.begin()->key(), "version");

  // A fresh nonce every time.
  EXPECT_NE(Obj(Download(api)).at("cipher"), env.at("cipher"));
}

TEST_F(Backup, RestoreOnAWipedInstallationWithTheSameKeyGivesTheSameContent) {
  // The key is made here and given to both stores; left to themselves they would have different
  // keys and the second could not open the file.
  std::string key = *common::RandomBytes(32);
  std::string file, content;
  {
    StoreApi src(key);
    ASSERT_NO_FATAL_FAILURE(Populate(src.st()));
    file = Download(src);
    content = Content(src.st());
  }
  StoreApi dst(key);
  // A record made on the target before the restore stays.
  ASSERT_TRUE(dst.st().UpsertWhitelist({"", "198.51.100.7", "local", "2020-01-01T00:00:00Z"}));
  auto a = dst.Do("POST", "/api/restore", file);
  ASSERT_EQ(a.status, 200) << a.body;
  // The counts are those of the file: the whitelist shows 2 although the target then holds a
  // third, local entry. The body is compared as text, so the key order and the final line break
  // matter too.
  EXPECT_EQ(a.body,
            R"({"upstreams":3,"ports":3,"profiles":4,"domainRules":2,"whitelist":2,)"
            R"("resourceProxies":1,"neverBypass":4,"autoBypassed":1})" "\n");
  EXPECT_EQ(dst.Audit().back(), "backup.restore upstreams=3 ports=3");
  // Reload and reconcile run as jobs after the answer, so the log may only be read once they have
  // finished.
  dst.WaitJobs();
  EXPECT_THAT(dst.log.Calls(), ::testing::ElementsAre("Reload", "Reconcile:3"));

  // The local entry must go before the contents are compared, as the source never had it. This
  // relies on the store listing it last.
  ASSERT_TRUE(dst.st().DeleteWhitelist((*dst.st().ListWhitelist()).back().ID));
  EXPECT_EQ(Content(dst.st()), content);
  // The read itself succeeds and finds nothing: the current carriers are neither restored nor
  // invented.
  auto carriers = dst.st().GetSetting("failover-active");
  EXPECT_TRUE(carriers && !carriers->has_value());
  // Twice is the same as once.
  ASSERT_EQ(dst.Do("POST", "/api/restore", file).status, 200);
  EXPECT_EQ(Content(dst.st()), content);
}

// Each case fails at a different stage or in a different way, from the request body through kind,
// base64, length and decryption to the content. One comparison after the loop then covers them
// all: content, audit and jobs must be as they were.
TEST_F(Backup, RefusedFilesWriteNothing) {
  StoreApi api;
  ASSERT_NO_FATAL_FAILURE(Populate(api.st()));
  const std::string good = Download(api);
  const std::string cipher(Obj(good).at("cipher").as_string());
  // Builds an envelope without createdAt. The cases depend on kind and cipher alone, as restores
  // further down succeed without that field.
  auto envelope = [](const std::string& kind, const std::string& c) {
    return R"({"version":1,"kind":")" + kind + R"(","cipher":")" + c + R"("})";
  };
  auto raw = *common::Base64Decode(cipher);
  std::string tampered = raw;
  // One flipped bit is enough: the text is still valid base64 of the same length, so only
  // decryption can notice it.
  tampered[raw.size() / 2] ^= 0x01;
  // Sealed under another installation's key, and a sealed text that is not a backup.
  StoreApi other;
  const std::string foreign(Obj(Download(other)).at("cipher").as_string());
  // Sealed with the right key, so decryption succeeds and the refusal has to come from the
  // content: an array where an object is expected, and a text that is not JSON.
  const std::string not_backup = *server::sealBackup(api.cfg().AESKey, "[1,2,3]");
  const std::string not_json = *server::sealBackup(api.cfg().AESKey, "hello");

  struct Case {
    std::string body;
    std::string error;
  };
  // Eleven and twelve bytes lie on either side of the length check: the first is refused as too
  // short, the second passes it and fails at decryption.
  const Case cases[] = {
      {"not json", "invalid request body"},
      {R"({"kind":1})", "invalid request body"},
      {envelope("other-backup", cipher), "không phải file backup của Quenlar"},
      {envelope("quenlar-backup", ""), "không phải file backup của Quenlar"},
      {envelope("quenlar-backup", "%%%"), "backup không hợp lệ (base64)"},
      {envelope("quenlar-backup", common::Base64Encode(std::string(11, 'x'))),
       "backup không hợp lệ (quá ngắn)"},
      {envelope("quenlar-backup", common::Base64Encode(std::string(12, 'x'))),
       "giải mã backup thất bại — sai khóa hoặc file hỏng"},
      {envelope("quenlar-backup", common::Base64Encode(tampered)),
       "giải mã backup thất bại — sai khóa hoặc file hỏng"},
      {envelope("quenlar-backup", foreign), "giải mã backup thất bại — sai khóa hoặc file hỏng"},
      {envelope("quenlar-backup", not_backup), "nội dung backup hỏng"},
      {envelope("quenlar-backup", not_json), "nội dung backup hỏng"},
  };
  // Restores into a store that differs from the backup, so a write would show.
  ASSERT_TRUE(api.st().UpsertWhitelist({"", "192.0.2.1", "", ""}));
  // The backup has three upstreams and the store now none, so even one that was written by mistake
  // would change the content.
  for (const auto& u : Val(api.st().ListUpstreams())) ASSERT_TRUE(api.st().DeleteUpstream(u.ID));
  const std::string before = Content(api.st());
  const size_t audits = api.Audit().size();
  for (const auto& c : cases) {
    auto a = api.Do("POST", "/api/restore", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(ErrorText(a.body), c.error) << c.body;
  }
  EXPECT_EQ(Content(api.st()), before);
  EXPECT_EQ(api.Audit().size(), audits);
  // Waits first, because a job started by a refused restore might not yet have reached the log.
  api.WaitJobs();
  EXPECT_TRUE(api.log.Calls().empty());
}

// Health check settings that fail validation do not stop a restore: it answers 200, keeps what is
// stored and names the reason under skipped.
TEST_F(Backup, HealthCheckSettingsComeBackWhenTheFileHasGoodOnes) {
  const std::string stored = R"({"target":"old.example:443","intervalSec":30,"timeoutSec":5,"holdDownSec":60,"concurrency":4})";
  model::HealthCheckConfig good;
  good.Target = "new.example:80";
  good.HoldDownSec = 0;
  // bad differs from good in the timeout alone, so the hold-down of 0 that both have is shown to
  // be acceptable and the refusal can only be about timeoutSec.
  model::HealthCheckConfig bad = good;
  bad.TimeoutSec = 0;
  struct Case {
    std::string name;
    std::optional<model::HealthCheckConfig> in_file;
    std::string want;  // the stored setting after the restore
    std::string skipped;
  };
  const std::vector<Case> cases = {
      {"none in the file: the stored one stays", std::nullopt, stored, ""},
      {"good: replaces the stored one", good, common::ToJSON(good), ""},
      {"bad: left out and named", bad, stored, "health check settings: timeoutSec must be 1-60"},
  };
  for (const auto& c : cases) {
    // A new store for each case, so that settings replaced in one cannot pass for the stored ones
    // in the next.
    StoreApi api;
    ASSERT_TRUE(api.st().SetSetting("health-check-config", stored));
    server::BackupData b;
    b.HealthCheckConfig = c.in_file;
    auto sealed = server::sealBackup(api.cfg().AESKey, common::ToJSON(b));
    ASSERT_TRUE(sealed);
    auto a = api.Do("POST", "/api/restore",
                    R"({"version":1,"kind":"quenlar-backup","cipher":")" + *sealed + R"("})");
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    auto v = api.st().GetSetting("health-check-config");
    ASSERT_TRUE(v && v->has_value()) << c.name;
    EXPECT_EQ(**v, c.want) << c.name;
    auto o = Obj(a.body);
    // An absent key counts as an empty text. An empty list would read "[]" and fail, so the answer
    // must leave skipped out when there is nothing to name.
    EXPECT_EQ(o.contains("skipped") ? json::serialize(o.at("skipped")) : "",
              c.skipped.empty() ? "" : "[\"" + c.skipped + "\"]")
        << c.name;
  }
}

TEST_F(Backup, AStoreErrorHalfWayRollsEverythingBack) {
  StoreApi api;
  ASSERT_NO_FATAL_FAILURE(Populate(api.st()));
  const std::string file = Download(api);
  // The number of a backed-up port is now held by a port with another ID.
  auto ports = *api.st().ListPorts();
  // Removes the port and adds it again without an ID. It gets a new ID but keeps its number, so
  // the backed-up port no longer matches by ID and collides on the number.
  ASSERT_TRUE(api.st().DeletePort(ports[1].ID));
  model::Port squatter = ports[1];
  squatter.ID.clear();
  ASSERT_TRUE(api.st().UpsertPort(squatter));
  // With the upstreams gone, the restore has to insert them before it reaches the port. If the
  // rollback missed them, they would show in the content.
  for (const auto& u : Val(api.st().ListUpstreams())) ASSERT_TRUE(api.st().DeleteUpstream(u.ID));
  const std::string before = Content(api.st());
  auto a = api.Do("POST", "/api/restore", file);
  // The file itself is good, so this is a 500 and not one of the 400 refusals, and the answer
  // gives no detail of the store error.
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(ErrorText(a.body), "internal server error");
  EXPECT_EQ(Content(api.st()), before) << "the upstreams written before the port must go too";
}

TEST_F(Backup, SimpleProfileKeepsItsNameAndEmptyIDsMakeNewRecords) {
  StoreApi api;
  server::BackupData b;
  // The name is different on purpose: for this profile the restore takes the mode from the file
  // and keeps the stored name.
  b.Profiles.push_back({"simple-1", "Renamed", "proxy_list", "", 0});
  b.Whitelist.push_back({"", "192.0.2.9", "new", ""});
  b.AccessConfig.DefaultAuthMode = "userpass";
  auto sealed = server::sealBackup(api.cfg().AESKey, common::ToJSON(b));
  ASSERT_TRUE(sealed);
  // The version in the envelope is 7 here and the restore still succeeds, so that number does not
  // decide whether a file is accepted.
  auto a = api.Do("POST", "/api/restore",
                  R"({"version":7,"kind":"quenlar-backup","cipher":")" + *sealed + R"("})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto prof = api.st().GetProfile("simple-1");
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->Name, "Bộ luật chính");
  EXPECT_EQ(prof->Mode, "proxy_list");
  auto wl = *api.st().ListWhitelist();
  ASSERT_EQ(wl.size(), 1u);
  // The empty ID in the file was replaced by a new one with the prefix for whitelist entries.
  EXPECT_TRUE(wl[0].ID.starts_with("ip-"));
  EXPECT_EQ(**api.st().GetSetting("access-config"), R"({"defaultAuthMode":"userpass"})");
  // Without auto-bypass settings in the file the stored ones stay.
  EXPECT_EQ(api.st().GetAutoBypassConfig()->ThresholdMbps, 3);
}

TEST_F(Backup, RecordsWithTextsTheApiRefusesAreLeftOutAndListed) {
  // A backup made before hosts and credentials with line breaks, NUL or
  // commas were refused: the good records come back, the others are named.
  StoreApi api;
  server::BackupData b;
  // Fills in valid values for all other fields, so each upstream can only be refused for the host
  // or credentials passed in.
  auto up = [](std::string id, std::string host, std::string user, std::string pass) {
    model::Upstream u;
    u.ID = std::move(id);
    u.Name = u.ID;
    u.Type = "http";
    u.Host = std::move(host);
    u.Port = 8080;
    u.Username = std::move(user);
    u.Password = std::move(pass);
    u.Status = "unknown";
    return u;
  };
  // The explicit length of 3 keeps the NUL and the q after it; built from the bare literal, the
  // string would end at "p".
  b.Upstreams = {up("up-good", "10.0.0.1", "u", "p"), up("up-host", "a.example,b.example", "", ""),
                 up("up-pass", "10.0.0.2", "u", std::string("p\0q", 3))};
  model::Port port;
  port.ID = "port-bad";
  port.PortNumber = 21000;
  // Points to the upstream that is kept, so the only thing wrong with this port is its user name.
  port.UpstreamID = "up-good";
  port.AuthMode = "userpass";
  port.Username = "cli\r\nx";
  port.Password = "pw";
  // Copied from the port above, then given its own ID and number and a valid user name, so that
  // the period of the plan is its only fault.
  model::Port bad_plan = port;
  bad_plan.ID = "port-plan";
  bad_plan.PortNumber = 21001;
  bad_plan.Username = "cli";
  bad_plan.Plan = model::PortPlan{.Period = "yearly"};
  b.Ports = {port, bad_plan};
  model::ResourceProxy rp;
  rp.ID = "rp-bad";
  rp.Host = "h\nx";
  rp.Port = 1;
  b.ResourceProxies = {rp};
  // Regular expressions the core's engine does not compile.
  b.DomainRules = {{"dr-bad", "simple-1", "(", "regex", "direct", "", ""}};
  b.NeverBypass = {{"nb-bad", "a*+b", "regex", ""}};
  auto sealed = server::sealBackup(api.cfg().AESKey, common::ToJSON(b));
  ASSERT_TRUE(sealed);
  auto a = api.Do("POST", "/api/restore",
                  R"({"version":1,"kind":"quenlar-backup","cipher":")" + *sealed + R"("})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto o = Obj(a.body);
  // These count the records written, not those in the file: one upstream of three, and none of the
  // two ports.
  EXPECT_EQ(o.at("upstreams").as_int64(), 1);
  EXPECT_EQ(o.at("ports").as_int64(), 0);
  EXPECT_EQ(o.at("resourceProxies").as_int64(), 0);
  // The list follows the order upstreams, resource proxies, ports, domain rules, never-bypass
  // rules, and gives one reason for each record. Each entry names the record by kind and ID, so
  // the order and the wording are both part of what is tested.
  EXPECT_EQ(json::serialize(o.at("skipped")),
            R"(["upstream up-host: host must not contain commas",)"
            R"("upstream up-pass: password must not contain line breaks or other control characters",)"
            R"("resource proxy rp-bad: host must not contain line breaks or other control characters",)"
            R"("port port-bad: username must not contain line breaks or other control characters",)"
            R"("port port-plan: plan: chu kỳ không hợp lệ: \"yearly\"",)"
            R"("domain rule dr-bad: invalid regular expression: missing closing parenthesis at offset 1",)"
            R"("never-bypass rule nb-bad: invalid regular expression: invalid nested repetition operator at offset 2"])");
  auto ups = *api.st().ListUpstreams();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].ID, "up-good");
  EXPECT_TRUE(api.st().ListPorts()->empty());
  EXPECT_TRUE(api.st().ListResourceProxies()->empty());
  // The list gets a name of its own because the loop would otherwise run over the inside of a
  // temporary result that may already be destroyed.
  const auto never = *api.st().ListNeverBypass();
  for (const auto& nb : never) EXPECT_NE(nb.Pattern, "a*+b");
  // Seven is two upstreams, one resource proxy, two ports, one domain rule and one never-bypass
  // rule.
  EXPECT_EQ(api.Audit().back(), "backup.restore upstreams=1 ports=0 skipped=7");
}

TEST(BackupSeal, OpensOnlyUnderTheSameKey) {
  const std::string k1 = *common::RandomBytes(32), k2 = *common::RandomBytes(32);
  auto sealed = server::sealBackup(k1, R"({"version":1})");
  ASSERT_TRUE(sealed);
  // The plain text {"version":1} is 13 bytes long; the other 28 are what sealing adds to a text of
  // any length.
  EXPECT_EQ(common::Base64Decode(*sealed)->size(), 12u + 13u + 16u);
  EXPECT_EQ(*server::openBackup(k1, *sealed), R"({"version":1})");
  // The wrong key gives an error and not garbled text, which is what lets a restore stop before it
  // looks at the content.
  EXPECT_FALSE(server::openBackup(k2, *sealed));
  // A key of the wrong size has its own error, which names the five bytes of "short", so a
  // misconfigured key can be told from a wrong one.
  auto badkey = server::openBackup("short", *sealed);
  ASSERT_FALSE(badkey);
  EXPECT_EQ(badkey.error().Text(), "crypto/aes: invalid key size 5");
}

}  // namespace
