// Settings and control routes through the real TLS server over the fakes:
// stored texts, validation answers, core control, firewall status and the
// inbound mode switch with its restart after the answer.
#include <atomic>
#include <thread>

#include "harness.h"
#include "support/test_support.h"

namespace {

using testing_server::Client;
using testing_server::Harness;
using testing_server::HarnessOptions;

// Builds one "action detail" string per audit entry, in the order the store returns them, and
// drops the "login" entries so that a test compares only what its own requests recorded. The
// separating space is added even when the detail is empty, which is why the core control test
// expects "mihomo.reload " with a trailing space.
std::vector<std::string> auditAfterLogin(fakes::FakeStore& store) {
  std::vector<std::string> out;
  for (const auto& e : store.Audit()) {
    if (e.Action != "login") out.push_back(e.Action + " " + e.Detail);
  }
  return out;
}

// Reads through two layers: the result of the lookup itself, then the optional value inside it. If
// either is empty the answer is "<unset>", so a failed lookup and a missing key look the same to
// the caller.
std::string stored(fakes::FakeStore& store, const std::string& key) {
  auto v = store.GetSetting(key);
  return v && v->has_value() ? **v : "<unset>";
}

// The steps build on one store: the default is read while nothing is saved, the refused bodies
// must leave it that way, and only then is a valid value written.
TEST(SettingsApi, AccessConfig) {
  Harness h;
  auto c = h.LoggedIn();
  auto r = c->Do("GET", "/api/access-config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"defaultAuthMode\":\"whitelist\"}\n");

  struct Case {
    std::string body;
    std::string error;
    std::string reason;  // of a refused value; "" for a body that does not decode
  };
  // "Open" shows that the match is case-sensitive, and {} is answered exactly like an empty
  // string. The two userpass modes get their own reason, not_allowed, because they are real modes
  // that just cannot be the default. A number in place of the text fails at decoding, before any
  // mode is looked at.
  std::vector<Case> bad = {
      {R"({"defaultAuthMode":"Open"})", "invalid auth mode; use whitelist or open", "invalid_choice"},
      {R"({"defaultAuthMode":""})", "invalid auth mode; use whitelist or open", "invalid_choice"},
      {R"({})", "invalid auth mode; use whitelist or open", "invalid_choice"},
      {R"({"defaultAuthMode":"userpass"})",
       "userpass and whitelist_userpass cannot be the default auth mode (they need per-port "
       "credentials); use whitelist or open",
       "not_allowed"},
      {R"({"defaultAuthMode":"whitelist_userpass"})",
       "userpass and whitelist_userpass cannot be the default auth mode (they need per-port "
       "credentials); use whitelist or open",
       "not_allowed"},
      {"not json", "invalid request body", ""},
      {R"({"defaultAuthMode":7})", "invalid request body", ""},
  };
  for (const auto& b : bad) {
    r = c->Do("PUT", "/api/access-config", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    // Builds the end of the expected body. With reason "invalid_choice" it is
    // "code":"validation","field":"defaultAuthMode","reason":"invalid_choice"}, while a body that
    // does not decode has no field or reason to name.
    const std::string tail = b.reason.empty()
                                 ? R"("code":"invalid_body"})"
                                 : R"("code":"validation","field":"defaultAuthMode","reason":")" + b.reason + "\"}";
    EXPECT_EQ(r.body, "{\"error\":\"" + b.error + "\"," + tail + "\n") << b.body;
  }
  EXPECT_EQ(stored(h.store, "access-config"), "<unset>");

  r = c->Do("PUT", "/api/access-config", R"({"defaultAuthMode":"open"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"defaultAuthMode\":\"open\"}\n");
  EXPECT_EQ(stored(h.store, "access-config"), R"({"defaultAuthMode":"open"})");
  EXPECT_EQ(c->Do("GET", "/api/access-config").body, "{\"defaultAuthMode\":\"open\"}\n");
  // The single entry also shows that the reads and the seven refused bodies leave no audit trail.
  EXPECT_EQ(auditAfterLogin(h.store), std::vector<std::string>{"access-config.update defaultAuthMode=open"});

  // The store's own message, "disk full", must not reach the client; the answer carries only the
  // generic text.
  h.store.FailOn("SetSetting", core::Error("disk full"));
  r = c->Do("PUT", "/api/access-config", R"({"defaultAuthMode":"whitelist"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal server error\",\"code\":\"internal\"}\n");
  // Wait before looking at the log: a job still running could record its call after the check, and
  // the empty log would then prove nothing.
  h.WaitJobs();
  EXPECT_TRUE(h.log.Calls().empty()) << "nothing is re-applied for the default auth mode";
}

TEST(SettingsApi, SnifferAndPriorityListFlags) {
  Harness h;
  auto c = h.LoggedIn();
  struct Flag {
    std::string path, key, action;
  };
  // Both flags follow the same contract and run against one harness, so the audit list checked
  // after the loop holds the sniffer entries first, then the rules2 ones.
  for (const Flag& f : {Flag{"/api/sniffer-config", "sniffer-config", "sniffer-config.update"},
                        Flag{"/api/rules2-config", "rules2-config", "rules2-config.update"}}) {
    EXPECT_EQ(c->Do("GET", f.path).body, "{\"enable\":false}\n");
    auto r = c->Do("PUT", f.path, R"({"enable":true})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"enable\":true}\n");
    EXPECT_EQ(stored(h.store, f.key), R"({"enable":true})");
    EXPECT_EQ(c->Do("GET", f.path).body, "{\"enable\":true}\n");
    // A missing key means false.
    EXPECT_EQ(c->Do("PUT", f.path, "{}").body, "{\"enable\":false}\n");
    // Three ways to fail decoding: text that is not JSON, a value of the wrong type, and JSON that
    // is not an object.
    for (const char* bad : {"nope", R"({"enable":"yes"})", "[1]"}) {
      auto b = c->Do("PUT", f.path, bad);
      EXPECT_EQ(b.status, 400) << bad;
      EXPECT_EQ(b.body, "{\"error\":\"invalid request body\",\"code\":\"invalid_body\"}\n");
    }
    EXPECT_EQ(stored(h.store, f.key), R"({"enable":false})");
    // An unreadable stored text reads as the default.
    ASSERT_TRUE(h.store.SetSetting(f.key, "garbage"));
    EXPECT_EQ(c->Do("GET", f.path).body, "{\"enable\":false}\n");
  }
  // Two entries per flag, one for each accepted PUT. The {} body counts as a real change to false,
  // while refused bodies and the direct write to the store add nothing.
  EXPECT_EQ(auditAfterLogin(h.store),
            (std::vector<std::string>{"sniffer-config.update enable=true",
                                      "sniffer-config.update enable=false",
                                      "rules2-config.update enable=true",
                                      "rules2-config.update enable=false"}));
  h.WaitJobs();
  EXPECT_TRUE(h.log.Calls().empty()) << "the panel asks for the reload itself";
}

TEST(SettingsApi, CoreControl) {
  Harness h;
  auto c = h.LoggedIn();
  EXPECT_EQ(c->Do("POST", "/api/mihomo/reload").status, 204);
  EXPECT_EQ(c->Do("POST", "/api/mihomo/restart").status, 204);
  auto r = c->Do("POST", "/api/mihomo/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"output\":\"configuration file test is successful\"}\n");

  // The sentinel error is wrapped here, and the route must still recognise it: it answers 503 and
  // shows the whole wrapped text. The plain Restart error below gets a 500 with its text hidden.
  h.mihomo.FailOn("Reload", core::Wrap("reload", core::ErrMihomoNotRunning()));
  h.mihomo.FailOn("Restart", core::Error("start: fork/exec failed"));
  h.mihomo.FailOn("CheckConfig", core::Error("exit status 1\nrules[0] [MATCH,x] error: proxy [x] not found"));
  r = c->Do("POST", "/api/mihomo/reload");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"reload: mihomo is not running\",\"code\":\"core_not_running\"}\n");
  r = c->Do("POST", "/api/mihomo/restart");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal server error\",\"code\":\"internal\"}\n");
  // A configuration that fails the check is a result and not a failed request, so the status stays
  // 200 and the error text becomes the output, its line break escaped as \n in the JSON.
  r = c->Do("POST", "/api/mihomo/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"ok\":false,\"output\":\"exit status 1\\nrules[0] [MATCH,x] error: proxy [x] not found\"}\n");
  // The failed reload and restart leave no entry, so each appears once, from the first round. The
  // check is recorded both times with its outcome.
  EXPECT_EQ(auditAfterLogin(h.store),
            (std::vector<std::string>{"mihomo.reload ", "mihomo.restart ", "mihomo.check ok=true",
                                      "mihomo.check ok=false"}));
}

// An inbound that also reports a firewall status, as the native one does.
class StatusInbound : public fakes::FakeInbound, public contracts::FirewallStatusProvider {
 public:
  // Every value here differs from the edge answer in the test below (false, null, 0), so a field
  // that was not taken from this provider would show up in the comparison.
  model::FirewallStatus Status() override {
    model::FirewallStatus s;
    s.Mode = "native";
    s.Enabled = true;
    s.ManagedPorts = {8001, 8002};
    s.WhitelistSize = 1;
    s.Healthy = true;
    s.CheckedAtMs = 42;
    return s;
  }
};

TEST(SettingsApi, FirewallStatusPerMode) {
  // The egress guard is reported in both modes, its error only with a session
  // (and only in health, where the route is open).
  auto egress = [] {
    // No healthy flag or gid is set here; they appear as false and 0 in the expected JSON.
    model::EgressGuardStatus g;
    g.State = "unavailable";
    g.RuleGuard = "resolving";
    g.LastError = "the service lacks CAP_SETGID";
    g.CheckedAtMs = 7;
    return g;
  };
  const std::string guard =
      "\"egressGuard\":{\"state\":\"unavailable\",\"healthy\":false,\"ruleGuard\":\"resolving\","
      "\"gid\":0,\"lastError\":\"the service lacks CAP_SETGID\",\"checkedAtMs\":7}";
  {
    // The inner scope shuts this harness down before the native one below is started.
    HarnessOptions o;
    o.egress_status = egress;
    Harness h(o);
    auto r = h.LoggedIn()->Do("GET", "/api/firewall/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"mode\":\"edge\",\"enabled\":false,\"managedPorts\":null,\"whitelistSize\":0,"
              "\"healthy\":false,\"checkedAtMs\":0," + guard + "}\n");
    Client anon(h.port());
    // The whole body is compared so that lastError, gid and checkedAtMs are shown to be absent
    // without a session. The logged-in request after it only has to find the error text.
    EXPECT_EQ(anon.Do("GET", "/api/health").body,
              "{\"status\":\"ok\",\"egressGuard\":{\"state\":\"unavailable\",\"healthy\":false,"
              "\"ruleGuard\":\"resolving\"}}\n");
    EXPECT_NE(h.LoggedIn()->Do("GET", "/api/health").body.find(
                  "\"lastError\":\"the service lacks CAP_SETGID\""),
              std::string::npos);
  }
  // Declared before the harness, which is given its address: locals are destroyed in reverse
  // order, so the inbound outlives the server using it.
  StatusInbound native;
  HarnessOptions o;
  o.inbound = &native;
  o.egress_status = egress;
  Harness h(o);
  auto r = h.LoggedIn()->Do("GET", "/api/firewall/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"mode\":\"native\",\"enabled\":true,\"managedPorts\":[8001,8002],\"whitelistSize\":1,"
            "\"healthy\":true,\"checkedAtMs\":42," + guard + "}\n");
}

TEST(SettingsApi, InboundModeSwitch) {
  // Atomic because the restart callback may run on a different thread from the test, and declared
  // before the harness so that the callback never refers to a dead counter.
  std::atomic<int> restarts{0};
  HarnessOptions o;
  o.cfg.UseEdge = true;
  o.auto_restart = true;
  o.request_restart = [&] { restarts++; };
  Harness h(o);
  auto c = h.LoggedIn();
  const std::string edge_status =
      "\"active\":\"edge\",\"desired\":\"edge\",\"pendingRestart\":false,\"autoRestart\":true,"
      "\"platform\":\"linux\",\"nativeSupported\":true";
  EXPECT_EQ(c->Do("GET", "/api/inbound/mode").body, "{" + edge_status + "}\n");
  // Any other stored text reads as the active mode.
  ASSERT_TRUE(h.store.SetSetting("inbound.mode", "NATIVE"));
  EXPECT_EQ(c->Do("GET", "/api/inbound/mode").body, "{" + edge_status + "}\n");

  for (const char* bad : {R"({"mode":"nativ"})", R"({"mode":""})", "{}"}) {
    auto r = c->Do("PUT", "/api/inbound/mode", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body,
              "{\"error\":\"mode phải là \\\"edge\\\" hoặc \\\"native\\\"\",\"code\":\"validation\","
              "\"field\":\"mode\",\"reason\":\"invalid_choice\"}\n")
        << bad;
  }
  auto r = c->Do("PUT", "/api/inbound/mode", "mode=native");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid request body\",\"code\":\"invalid_body\"}\n");

  // Input is trimmed and lower-cased before it is compared, so " Edge " is stored as "edge". It
  // equals the active mode, so no restart follows, yet the write still happens and replaces the
  // "NATIVE" text set above.
  r = c->Do("PUT", "/api/inbound/mode", R"({"mode":" Edge "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{" + edge_status + ",\"willRestart\":false,\"message\":\"Chế độ không thay đổi.\"}\n");
  EXPECT_EQ(stored(h.store, "inbound.mode"), "edge");
  EXPECT_EQ(restarts.load(), 0);

  // The same word that was ignored as stored text is accepted as input, because only the PUT
  // normalises it. Desired now differs from active, which makes the restart pending, and with auto
  // restart on it is also announced.
  r = c->Do("PUT", "/api/inbound/mode", R"({"mode":"  NATIVE "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"active\":\"edge\",\"desired\":\"native\",\"pendingRestart\":true,\"autoRestart\":true,"
            "\"platform\":\"linux\",\"nativeSupported\":true,\"willRestart\":true,\"message\":\"Đã "
            "lưu. Dịch vụ sẽ tự khởi động lại để áp dụng chế độ mới.\"}\n");
  EXPECT_EQ(stored(h.store, "inbound.mode"), "native");
  // The restart is requested after the answer has gone out, so the counter may still be 0 here and
  // has to be polled.
  EXPECT_TRUE(test_support::Eventually([&] { return restarts.load() == 1; }, std::chrono::seconds(5)));
  // The callback only counts, so the same server keeps running with edge active and the switch
  // stays pending.
  auto g = c->Do("GET", "/api/inbound/mode").body;
  EXPECT_NE(g.find("\"desired\":\"native\",\"pendingRestart\":true"), std::string::npos) << g;
  // Saving the unchanged mode is audited too; the four refused bodies are not.
  EXPECT_EQ(auditAfterLogin(h.store),
            (std::vector<std::string>{"inbound.mode.set edge", "inbound.mode.set native"}));
}

TEST(SettingsApi, InboundModeWithoutServiceManagerAsksForAManualRestart) {
  std::atomic<int> restarts{0};
  HarnessOptions o;
  o.cfg.UseEdge = false;  // running native
  o.auto_restart = false;
  o.request_restart = [&] { restarts++; };
  Harness h(o);
  auto c = h.LoggedIn();
  // The switch is saved and pending as in the test above, but without auto restart willRestart is
  // false and the message asks the user to restart the service.
  auto r = c->Do("PUT", "/api/inbound/mode", R"({"mode":"edge"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"active\":\"native\",\"desired\":\"edge\",\"pendingRestart\":true,\"autoRestart\":false,"
            "\"platform\":\"linux\",\"nativeSupported\":true,\"willRestart\":false,\"message\":\"Đã "
            "lưu. Hãy khởi động lại dịch vụ Quenlar để áp dụng chế độ mới.\"}\n");
  // That something does not happen cannot be polled for, so a fixed pause gives a late restart
  // request time to show up before the counter is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(restarts.load(), 0);
}

}  // namespace
