// What the panel tells its operator beyond the records: ports broken by a
// deleted upstream or profile, the lock a login attempt ran into, the log
// lines of logins, the access-log and local-access switches, and the API
// reference kept in step with the route table.
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "common/json_read.h"
#include "common/log.h"
#include "harness.h"
#include "server/errcode.h"

namespace {

using testing_server::Client;
using testing_server::Harness;
using testing_server::HarnessOptions;

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    // Lines may arrive from server threads while the test reads, so the sink and Matching share
    // mu_. The view is copied into a string of its own because it need not stay valid after the
    // call.
    common::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds this object's address, so it must be removed before mu_ and lines_ go away.
  ~LogCapture() { common::SetLogSink(nullptr); }
  // Returns copies in the order logged, so a test can look through them without the lock while new
  // lines still come in.
  std::vector<std::string> Matching(const std::string& needle) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Gives "" when the body is not JSON, not an object or has no id, as with an error answer. A
// caller can then tell a failed creation by an empty id.
std::string idOf(const std::string& body) {
  auto v = common::ParseJSON(body);
  if (!v || !v->is_object() || !v->as_object().contains("id")) return "";
  return std::string(v->as_object().at("id").as_string());
}

// portNumber -> configError of GET /api/ports.
std::map<int64_t, std::string> configErrors(Client& c) {
  std::map<int64_t, std::string> out;
  auto v = common::ParseJSON(c.Do("GET", "/api/ports").body);
  // A bad answer becomes an empty map, which fails the comparison with the expected ports.
  if (!v || !v->is_array()) return out;
  for (const auto& p : v->as_array()) {
    const auto& o = p.as_object();
    out[o.at("portNumber").as_int64()] = std::string(o.at("configError").as_string());
  }
  return out;
}

TEST(OperatorApi, PortsShowAGoneUpstreamOrProfile) {
  Harness h;
  auto c = h.LoggedIn();
  std::string up = idOf(c->Do("POST", "/api/upstreams",
                              R"({"name":"u","type":"socks5","host":"10.0.0.1","port":1080})")
                            .body);
  std::string prof = idOf(c->Do("POST", "/api/profiles", R"({"name":"p","mode":"bypass_list"})").body);
  // Both ids are spliced into paths and bodies below. With an empty one, the later requests would
  // address something else, so the test ends here.
  ASSERT_FALSE(up.empty());
  ASSERT_FALSE(prof.empty());
  auto port = [&](int n, const std::string& profile) {
    auto r = c->Do("POST", "/api/ports",
                   R"({"portNumber":)" + std::to_string(n) + R"(,"upstreamId":")" + up +
                       R"(","profileId":")" + profile + R"(","authMode":"open","enabled":true})");
    // ASSERT leaves only this lambda, not the test; a port that was not created then shows as
    // missing in the next comparison.
    ASSERT_EQ(r.status, 200) << r.body;
  };
  port(31001, prof);
  // An empty profileId is accepted and is no config error. It also leaves 31001 as the only user
  // of prof, hence the count of 1 in the refusal below.
  port(31002, "");
  EXPECT_EQ(configErrors(*c), (std::map<int64_t, std::string>{{31001, ""}, {31002, ""}}));

  // A profile still in use is refused, naming how many ports use it.
  auto refused = c->Do("DELETE", "/api/profiles/" + prof);
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("còn 1 cổng"), std::string::npos) << refused.body;

  // An upstream may go; its ports stay, visibly broken: down, and naming
  // the upstream they lost.
  EXPECT_EQ(c->Do("DELETE", "/api/upstreams/" + up).status, 204);
  auto broken = "upstream " + up + " does not exist";
  EXPECT_EQ(configErrors(*c), (std::map<int64_t, std::string>{{31001, broken}, {31002, broken}}));
  {
    auto listed = common::ParseJSON(c->Do("GET", "/api/ports").body);
    ASSERT_TRUE(listed && listed->is_array());
    for (const auto& p : listed->as_array()) {
      EXPECT_EQ(p.as_object().at("status").as_string(), "down");
      // The name is still shown although the upstream's own record is gone, so it cannot depend on
      // looking that record up.
      EXPECT_EQ(p.as_object().at("upstreamName").as_string(), "u");
    }
  }

  // A profile that vanished behind the panel's back (a restore, the
  // database edited by hand) shows as well.
  ASSERT_TRUE(h.store.DeleteProfile(prof));
  // A live upstream leaves the missing profile as the port's only fault, so configError has to
  // name the profile.
  std::string up2 = idOf(c->Do("POST", "/api/upstreams",
                               R"({"name":"v","type":"http","host":"10.0.0.2","port":3128})")
                             .body);
  auto v = common::ParseJSON(c->Do("GET", "/api/ports").body);
  ASSERT_TRUE(v && v->is_array());
  // Taken by position: the check at the end reads 31001, so the list has to start with that port.
  std::string first_id(v->as_array()[0].as_object().at("id").as_string());
  ASSERT_EQ(c->Do("PUT", "/api/ports/" + first_id, R"({"upstreamId":")" + up2 + R"("})").status, 200);
  // The PUT named only upstreamId, so this text also shows that the port kept its old profileId.
  EXPECT_EQ(configErrors(*c)[31001], "profile " + prof + " does not exist");
}

// Deleting an upstream can take its ports along: moved to another upstream
// or turned off, in the same step; a refused request changes nothing.
TEST(OperatorApi, UpstreamDeleteMovesOrDisablesItsPorts) {
  Harness h;
  auto c = h.LoggedIn();
  auto upstream = [&](const char* name) {
    return idOf(c->Do("POST", "/api/upstreams",
                      std::string(R"({"type":"socks5","host":"10.0.0.1","port":1080,"name":")") + name +
                          "\"}")
                    .body);
  };
  // Each upstream has one part: a loses its ports to b, d has its port disabled, and b is both the
  // target and the bystander.
  const std::string a = upstream("a"), b = upstream("b"), d = upstream("d");
  // Ports go straight into the store under IDs made from their numbers, so the port helper below
  // can find them without parsing answers.
  for (auto [n, up] : {std::pair{32001, a}, {32002, a}, {32003, d}, {32004, b}}) {
    ASSERT_TRUE(h.store.UpsertPort({.ID = "port-" + std::to_string(n), .PortNumber = n, .UpstreamID = up,
                                    .AuthMode = "open", .Enabled = true}));
  }
  // Reads the store anew on each call, so every check sees the state after the latest request. The
  // port must exist, since the result is dereferenced.
  auto port = [&](int n) { return *h.store.GetPort("port-" + std::to_string(n)); };

  struct Refused {
    std::string query;
    std::string error;
  };
  // In order: an unknown mode, a move without a target, a move onto the upstream being deleted,
  // and a target that does not exist.
  const Refused refused[] = {
      {"?ports=later", "ports must be"},
      {"?ports=move", "to must name another upstream"},
      {"?ports=move&to=" + a, "to must name another upstream"},
      {"?ports=move&to=up-nowhere", "upstream up-nowhere does not exist"},
  };
  for (const auto& r : refused) {
    auto res = c->Do("DELETE", "/api/upstreams/" + a + r.query);
    EXPECT_EQ(res.status, 400) << r.query;
    EXPECT_NE(res.body.find(r.error), std::string::npos) << res.body;
  }
  EXPECT_TRUE(h.store.GetUpstream(a));
  EXPECT_EQ(port(32001).UpstreamID, a);

  ASSERT_EQ(c->Do("DELETE", "/api/upstreams/" + a + "?ports=move&to=" + b).status, 204);
  EXPECT_FALSE(h.store.GetUpstream(a));
  EXPECT_EQ(port(32001).UpstreamID, b);
  EXPECT_EQ(port(32002).UpstreamID, b);
  EXPECT_TRUE(port(32001).Enabled);

  ASSERT_EQ(c->Do("DELETE", "/api/upstreams/" + d + "?ports=disable").status, 204);
  EXPECT_FALSE(port(32003).Enabled);
  EXPECT_EQ(port(32004).UpstreamID, b);  // another upstream's port is left alone
  EXPECT_TRUE(port(32004).Enabled);

  std::vector<std::string> details;
  // Six deletes were sent by now, four refused and two carried out. Exactly two entries are
  // expected, so a refused request must leave no trace here.
  for (const auto& e : h.store.Audit()) {
    if (e.Action == "upstream.delete") details.push_back(e.Detail);
  }
  EXPECT_EQ(details, (std::vector<std::string>{"id=" + a + " ports=2 moved to " + b,
                                               "id=" + d + " ports=1 disabled"}));
  // The second delete finds nothing, which shows that disabling the ports removed d as well.
  EXPECT_EQ(c->Do("DELETE", "/api/upstreams/" + d).status, 404);
}

TEST(OperatorApi, LockedLoginSaysHowLongTheLockLasts) {
  Harness h;
  Client c(h.port());
  const std::string wrong = R"({"username":"admin","password":"wrong-pass"})";
  // Four wrong passwords are plain failures. The fifth sets the lock and is itself answered with
  // 429 rather than 401.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.Do("POST", "/api/login", wrong).status, 401);
  auto locked = c.Do("POST", "/api/login", wrong);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body,
            "{\"error\":\"too many attempts, temporarily locked\",\"code\":\"too_many_attempts\",\"retryAfterSec\":900}\n");
  EXPECT_EQ(locked.Header("retry-after"), "900");

  // The right password is refused too, and the answer counts down.
  h.clock.Advance(std::chrono::minutes(10) + std::chrono::milliseconds(500));
  auto later = c.Do("POST", "/api/login", R"({"username":"admin","password":"s3cret-pass"})");
  EXPECT_EQ(later.status, 429);
  // 600.5 of the 900 seconds have passed, leaving 299.5. The answer says 300: it rounds up, so a
  // client that waits as told does not return too early.
  EXPECT_NE(later.body.find("\"retryAfterSec\":300"), std::string::npos) << later.body;

  // 900.5 seconds since the lock was set. The login works again, so the attempt made during the
  // lock did not prolong it.
  h.clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(c.Do("POST", "/api/login", R"({"username":"admin","password":"s3cret-pass"})").status,
            200);
}

TEST(OperatorApi, LoginsAreLoggedWithUserAndAddressNeverThePassword) {
  // Declared before the harness and so destroyed after it: lines logged while the server shuts
  // down still find a live sink.
  LogCapture logs;
  Harness h;
  Client c(h.port());
  EXPECT_EQ(c.Do("POST", "/api/login", R"({"username":"admin","password":"Wr0ng-Secret"})").status,
            401);
  EXPECT_EQ(c.Do("POST", "/api/login", R"({"username":"admin","password":"s3cret-pass"})").status,
            200);
  auto failed = logs.Matching("panel: login failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("user \"admin\" from 127.0.0.1: invalid credentials"), std::string::npos)
      << failed[0];
  auto ok = logs.Matching("panel: login of user \"admin\" from 127.0.0.1");
  EXPECT_EQ(ok.size(), 1u);
  // Searches every captured line, not just the login ones, for both the refused and the accepted
  // password.
  EXPECT_TRUE(logs.Matching("Wr0ng-Secret").empty());
  EXPECT_TRUE(logs.Matching("s3cret-pass").empty());

  // Quiet mode keeps the failure, drops the success.
  common::SetLogLevel(common::LogLevel::kWarn);
  EXPECT_EQ(c.Do("POST", "/api/login", R"({"username":"admin","password":"s3cret-pass"})").status,
            200);
  // The level outlives this test's objects, so it is put back before the last check for the tests
  // that follow.
  common::SetLogLevel(common::LogLevel::kInfo);
  // Still the one line from the first successful login; the one made at the warning level added
  // none.
  EXPECT_EQ(logs.Matching("panel: login of user").size(), 1u);
}

TEST(OperatorApi, FlagSettingsForTheAccessLogAndLocalAccess) {
  // Declared before the harness, whose callback writes to it by reference, so that it outlives the
  // server.
  std::vector<bool> switched;
  HarnessOptions o;
  o.set_access_log = [&](bool on) { switched.push_back(on); };
  Harness h(o);
  auto c = h.LoggedIn();
  EXPECT_EQ(c->Do("GET", "/api/access-log-config").body, "{\"enable\":false}\n");
  EXPECT_EQ(c->Do("PUT", "/api/access-log-config", R"({"enable":true})").body, "{\"enable\":true}\n");
  EXPECT_EQ(c->Do("GET", "/api/access-log-config").body, "{\"enable\":true}\n");
  EXPECT_EQ(c->Do("PUT", "/api/access-log-config", "{}").status, 200);
  // The body {} counted as enable false, which gives the second entry. The two GETs added nothing.
  EXPECT_EQ(switched, (std::vector<bool>{true, false}));
  EXPECT_EQ(c->Do("PUT", "/api/access-log-config", "nope").status, 400);
  // A body that does not parse is refused before the switch is called.
  EXPECT_EQ(switched.size(), 2u);

  // Forgets earlier core calls, so a Reload found below can only come from the local-access
  // change.
  h.log.Clear();
  EXPECT_EQ(c->Do("GET", "/api/local-access-config").body, "{\"enable\":false}\n");
  EXPECT_EQ(c->Do("PUT", "/api/local-access-config", R"({"enable":true})").status, 200);
  auto stored = h.store.GetSetting("local-access-config");
  // Two layers: the read succeeded, and the setting has a value.
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(**stored, "{\"enable\":true}");
  // The guard lives in the core's configuration: the change reloads it.
  h.WaitJobs();
  auto calls = h.log.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Reload"), calls.end());
}

// docs/api.md's table of error codes holds exactly the codes the service
// answers with, each once.
TEST(OperatorApi, ApiReferenceListsEveryErrorCode) {
  std::set<std::string> served;
  for (auto c : server::kAllErrCodes) {
    // insert reports false when two codes share a name, which the set alone would hide.
    EXPECT_TRUE(served.insert(std::string(server::ErrCodeName(c))).second) << server::ErrCodeName(c);
  }
  std::ifstream f(std::string(QUENLAR_SOURCE_DIR) + "/docs/api.md");
  // Without this check an unreadable page would look like one that documents nothing.
  ASSERT_TRUE(f.good());
  std::set<std::string> documented;
  // Takes the first cell of a table row: "| `too_many_attempts` | 429 |" yields too_many_attempts.
  // Any row on the page whose first cell has this form counts as an error code, whichever table it
  // is in.
  std::regex row(R"(^\s*\| `([a-z_]+)` \|)");
  std::string line;
  while (std::getline(f, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      EXPECT_TRUE(documented.insert(m[1].str()).second) << "listed twice: " << m[1].str();
    }
  }
  EXPECT_EQ(documented, served);
}

// Every route the router serves has its "### `METHOD /path`" heading in
// docs/api.md, and the page names no route that does not exist.
TEST(OperatorApi, ApiReferenceMatchesTheRouteTable) {
  Harness h;
  std::set<std::string> served;
  // Joined as "METHOD /path", the same form the headings are reduced to below, so the two sets
  // compare directly.
  for (const auto& [method, pattern] : h.api->router().Routes()) served.insert(method + " " + pattern);

  std::ifstream f(std::string(QUENLAR_SOURCE_DIR) + "/docs/api.md");
  ASSERT_TRUE(f.good());
  std::set<std::string> documented;
  // "### `GET /api/ports`" yields GET and /api/ports. The whole line must match, so even a space
  // after the closing backtick makes the route count as undocumented.
  std::regex heading(R"(^### `([A-Z]+) (/\S*)`$)");
  std::string line;
  while (std::getline(f, line)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) documented.insert(m[1].str() + " " + m[2].str());
  }
  std::vector<std::string> undocumented, stale;
  // set_difference needs sorted input, which std::set provides. It runs once in each direction to
  // keep missing headings apart from stale ones.
  std::set_difference(served.begin(), served.end(), documented.begin(), documented.end(),
                      std::back_inserter(undocumented));
  std::set_difference(documented.begin(), documented.end(), served.begin(), served.end(),
                      std::back_inserter(stale));
  // Both lists are checked with EXPECT, so one run names every mismatch of either kind.
  EXPECT_TRUE(undocumented.empty()) << "not in docs/api.md: " << ::testing::PrintToString(undocumented);
  EXPECT_TRUE(stale.empty()) << "in docs/api.md but not served: " << ::testing::PrintToString(stale);
}

}  // namespace
