// The entity API through the real TLS server over the fakes.
#include <algorithm>
#include <tuple>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/bcrypt.h"
#include "common/json_read.h"
#include "common/log.h"
#include "harness.h"

namespace {

using testing_server::Client;
using testing_server::Harness;
using testing_server::HarnessOptions;
namespace json = boost::json;

// A text that does not parse records a failure without stopping the test and comes back as a null
// value. Reading a member of that null through S then throws, so a broken answer cannot pass as an
// empty one.
json::value J(const std::string& s) {
  auto v = common::ParseJSON(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::value();
}

// A missing key and a key that holds something other than a string both give "". Comparing with ""
// therefore says that no text is there, not that the key exists. The value must be an object,
// since as_object throws on other kinds.
std::string S(const json::value& v, const char* key) {
  const auto* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

// Gives each test its own server harness and a client that is already logged in. Tests change
// state through HTTP with c_ and look at, or prepare, the stored side directly through h_.store,
// h_.mihomo and h_.inbound.
class EntityTest : public ::testing::Test {
 protected:
  EntityTest() : c_(h_.LoggedIn()) {}

  // The audit entries after the login, as "action detail".
  std::vector<std::string> audit() {
    // Logging in during construction leaves an entry of its own, so logins are filtered out and a
    // test can compare the whole list with just its own actions. The order of the store is kept,
    // and tests rely on back() being the latest entry.
    std::vector<std::string> out;
    for (const auto& e : h_.store.Audit()) {
      if (e.Action != "login") out.push_back(e.Action + " " + e.Detail);
    }
    return out;
  }
  // Saves apply their changes in background jobs, so the jobs are waited for before the log is
  // read. The log is then cleared: each call returns what happened since the one before, and a
  // bare calls() drops the earlier entries.
  std::vector<std::string> calls() {
    h_.WaitJobs();
    auto c = h_.log.Calls();
    h_.log.Clear();
    return c;
  }

  // Must stay declared before c_. Members are built in declaration order and the constructor takes
  // the client from h_, and on teardown the client goes away while the harness still exists.
  Harness h_;
  std::unique_ptr<Client> c_;
};

TEST_F(EntityTest, UpstreamLifecycleKeepsPasswordsOutOfAnswers) {
  // The body asks for the id "up-forced". The server has to choose an id itself, which the check
  // on id below confirms.
  auto created = c_->Do("POST", "/api/upstreams",
                        R"({"id":"up-forced","name":"A","type":"http","host":"h","port":8080,)"
                        R"("username":"u","password":"pw1"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body.find("password"), std::string::npos) << created.body;
  auto up = J(created.body);
  const std::string id = S(up, "id");
  EXPECT_NE(id, "up-forced");
  EXPECT_EQ(S(up, "status"), "unknown");
  EXPECT_EQ(calls(), std::vector<std::string>{"Reload"});

  // Omitted or empty password keeps the stored one; a new one replaces it.
  struct Case {
    std::string body;
    std::string stored;
  };
  // The cases run in order on the same record, so the stored state carries over: the password
  // stays pw1 through the first two and becomes pw2 in the third. The third also sends another id,
  // and the record must still be found under the old one.
  for (const auto& cs : {Case{R"({"name":"B"})", "pw1"}, Case{R"({"password":""})", "pw1"},
                         Case{R"({"password":"pw2","id":"other"})", "pw2"}}) {
    auto r = c_->Do("PUT", "/api/upstreams/" + id, cs.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("password"), std::string::npos);
    EXPECT_EQ(h_.store.GetUpstream(id)->Password, cs.stored) << cs.body;
  }
  // The name was set by the first case. The two later updates left it out, so finding "B" here
  // shows that a partial update does not blank absent fields.
  EXPECT_EQ(h_.store.GetUpstream(id)->Name, "B");
  EXPECT_EQ(c_->Do("GET", "/api/upstreams").body.find("pw2"), std::string::npos);

  auto invalid = c_->Do("PUT", "/api/upstreams/" + id, R"({"port":70000})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(J(invalid.body).at("error"), "port phải trong khoảng 1–65535");
  // The body "{}" is a valid update, so the 404 comes from the unknown id and not from the body.
  // The whole text is compared, including the newline that ends the answer.
  EXPECT_EQ(c_->Do("PUT", "/api/upstreams/up-missing", "{}").body, "{\"error\":\"not found\",\"code\":\"not_found\"}\n");

  EXPECT_EQ(c_->Do("DELETE", "/api/upstreams/" + id).status, 204);
  // A second delete of the same id reports the missing record instead of succeeding again.
  EXPECT_EQ(c_->Do("DELETE", "/api/upstreams/" + id).status, 404);
  // Five entries for eight writes: the port 70000 update, the update of up-missing and the second
  // delete failed, and a failed write leaves no audit entry.
  EXPECT_EQ(audit(), (std::vector<std::string>{
                         "upstream.create id=" + id + " name=A", "upstream.update id=" + id,
                         "upstream.update id=" + id, "upstream.update id=" + id,
                         "upstream.delete id=" + id}));
}

TEST_F(EntityTest, BadBodiesAndErrorMapping) {
  // Covers an empty body, cut-off JSON, documents that are not objects, and members of the wrong
  // type, such as a port sent as text. They share one answer, so decoding details do not reach the
  // client.
  for (const char* body : {"", "{", "[1,2]", "{\"port\":\"80\"}", "{\"name\":5}", "\"x\""}) {
    auto r = c_->Do("POST", "/api/upstreams", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"invalid request body\",\"code\":\"invalid_body\"}\n") << body;
  }
  EXPECT_EQ(c_->Do("POST", "/api/ports/bulk", R"({"count":"many"})").status, 400);

  // Kinds are found through wrapping; anything else is a logged generic 500.
  std::vector<std::string> logged;
  // The sink refers to a local vector, so it has to be removed before the test returns. That is
  // why it is reset ahead of the ASSERT below, which could leave the function early.
  common::SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  // The wrapping text stays in the answer, while the code is still not_found because the kind is
  // looked up inside the wrapped error.
  h_.store.FailOn("ListUpstreams", core::Wrap("store: list upstreams", core::ErrNotFound()), 1);
  EXPECT_EQ(c_->Do("GET", "/api/upstreams").body,
            "{\"error\":\"store: list upstreams: not found\",\"code\":\"not_found\"}\n");
  // An error with no known kind. The client gets the generic text, and "database is locked" may
  // appear in the log line only.
  h_.store.FailOn("ListUpstreams", core::Errorf("database is locked"), 1);
  auto r = c_->Do("GET", "/api/upstreams");
  common::SetLogSink(nullptr);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal server error\",\"code\":\"internal\"}\n");
  // Two requests failed, but one line was logged: the not_found answer is an ordinary outcome and
  // is not written as an internal error.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("server: internal error: database is locked"), std::string::npos);
}

TEST_F(EntityTest, ImportAndCheckLive) {
  // Two of the four lines become upstreams. The second does not parse and the fourth has port
  // 70000, and both are skipped without failing the request.
  auto imp = c_->Do("POST", "/api/upstreams/import",
                    R"({"lines":["1.2.3.4:8080","not a proxy line","u:p@5.6.7.8:1080","9.9.9.9:70000"]})");
  ASSERT_EQ(imp.status, 200) << imp.body;
  auto list = J(imp.body).as_array();
  ASSERT_EQ(list.size(), 2u);
  // The count is that of stored upstreams, 2, not of the 4 lines sent.
  EXPECT_EQ(audit().back(), "upstream.import count=2");
  EXPECT_EQ(calls(), std::vector<std::string>{"Reload"});

  const std::string id = S(list[0], "id");
  h_.mihomo.SetLatency(77);
  auto live = J(c_->Do("POST", "/api/upstreams/" + id + "/check-live").body);
  EXPECT_EQ(S(live, "status"), "online");
  EXPECT_EQ(live.at("latencyMs"), 77);
  EXPECT_FALSE(S(live, "lastCheckAt").empty());

  // The probe fails from here on. The fault is not lifted, and the resource proxy check further
  // down depends on it to come out offline.
  h_.mihomo.FailOn("CheckUpstream", core::Errorf("dial tcp: connection refused"));
  auto dead = c_->Do("POST", "/api/upstreams/" + id + "/check-live");
  // An unreachable proxy is a result, not a failed request, so the answer is 200 with status
  // "offline".
  EXPECT_EQ(dead.status, 200);
  EXPECT_EQ(S(J(dead.body), "status"), "offline");
  // The 77 ms of the earlier probe must not outlive the failure: the figure disappears from the
  // answer and from the stored record.
  EXPECT_EQ(dead.body.find("latencyMs"), std::string::npos);
  EXPECT_EQ(h_.store.GetUpstream(id)->Status, "offline");
  EXPECT_FALSE(h_.store.GetUpstream(id)->LatencyMs);
  // The calls before the probes were taken out above, so these two are everything since. A probe
  // changes the stored status but does not cause a Reload.
  EXPECT_EQ(calls(), (std::vector<std::string>{"CheckUpstream:" + id, "CheckUpstream:" + id}));

  // Resource proxies are probed the same way and keep their password on update.
  auto rp = J(c_->Do("POST", "/api/resource-proxies",
                     R"({"name":"R","type":"socks5","host":"h","port":1,"password":"rpw"})")
                  .body);
  const std::string rid = S(rp, "id");
  EXPECT_EQ(S(rp, "status"), "unknown");
  // The update names only the group. The password is read back from the store below, because the
  // answers are not the place to look for it.
  ASSERT_EQ(c_->Do("PUT", "/api/resource-proxies/" + rid, R"({"group":"g"})").status, 200);
  auto rpDead = J(c_->Do("POST", "/api/resource-proxies/" + rid + "/check-live").body);
  EXPECT_EQ(S(rpDead, "status"), "offline");
  auto stored = h_.store.ListResourceProxies()->front();
  EXPECT_EQ(stored.Password, "rpw");
  EXPECT_EQ(stored.Group, "g");
  EXPECT_EQ(c_->Do("PUT", "/api/resource-proxies/rp-none", "{}").status, 404);

  // Resource proxies are checked like upstreams: the core takes them alike.
  struct Bad {
    std::string body, error;
  };
  // The type is matched by exact case, so "SOCKS5" is refused although "socks5" was accepted
  // above. Ports 0 and 65536 sit just outside the range at both ends. The host " . " has
  // characters in it but still counts as empty.
  const Bad bad[] = {
      {R"({"type":"SOCKS5","host":"h","port":1})", "loại proxy không hợp lệ: \"SOCKS5\""},
      {R"({"type":"http","host":"h","port":0})", "port phải trong khoảng 1–65535"},
      {R"({"type":"http","host":"h","port":65536})", "port phải trong khoảng 1–65535"},
      {R"({"type":"http","host":" . ","port":80})", "host không được để trống"},
  };
  for (const auto& b : bad) {
    auto r = c_->Do("POST", "/api/resource-proxies", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(S(J(r.body), "error"), b.error) << b.body;
  }
  auto badUpd = c_->Do("PUT", "/api/resource-proxies/" + rid, R"({"port":70000})");
  EXPECT_EQ(badUpd.status, 400);
  // The refused update left the stored port at 1, so the check comes before the write.
  EXPECT_EQ(h_.store.ListResourceProxies()->front().Port, 1);
}

TEST_F(EntityTest, HostsAndCredentialsWithControlsAreRefusedWhereverTheyAreStored) {
  // One valid record of each kind is created first, to give the PUT routes below something to
  // update.
  auto up = J(c_->Do("POST", "/api/upstreams",
                     R"({"name":"U","type":"http","host":"h","port":1,"username":"u","password":"p"})")
                  .body);
  auto rp = J(c_->Do("POST", "/api/resource-proxies", R"({"name":"R","type":"http","host":"h","port":1})").body);
  auto port = J(c_->Do("POST", "/api/ports",
                       R"({"portNumber":2000,"authMode":"userpass","username":"u","password":"p"})")
                    .body);
  const std::string ctl = "must not contain line breaks or other control characters";
  // JSON members and the message each gets.
  struct Bad {
    std::string member, error;
  };
  // The strings are raw, so the escapes reach the server as JSON escapes and become real
  // characters when it parses them. Besides ASCII controls the table has U+2028, a line separator,
  // and U+00A0, a no-break space that counts as a blank. Blanks are refused at the start of a host
  // too, not trimmed.
  const Bad hosts[] = {
      {R"("host":"a.example\nb.example")", "host " + ctl},
      {R"("host":"a.example\r")", "host " + ctl},
      {R"("host":"a\u0000b")", "host " + ctl},
      {R"("host":"a\tb")", "host " + ctl},
      {R"("host":"a\u2028b")", "host " + ctl},
      {R"("host":"a.example,b.example")", "host must not contain commas"},
      {R"("host":"a b")", "host must not contain blanks"},
      {R"("host":" a")", "host must not contain blanks"},
      {R"("host":"a\u00a0b")", "host must not contain blanks"},
  };
  // Credentials are tried with control characters alone, without the comma and blank cases of the
  // hosts. U+0085 is a control character above the ASCII range, so a check of the low codes would
  // miss it.
  const Bad creds[] = {
      {R"("username":"u\r\nx")", "username " + ctl},
      {R"("username":"u\u0000")", "username " + ctl},
      {R"("password":"p\nq")", "password " + ctl},
      {R"("password":"p\u0000q")", "password " + ctl},
      {R"("password":"p\u0085q")", "password " + ctl},
  };
  // One way to write a record. The base members are acceptable by themselves, so a refusal can be
  // put down to the one member added to them.
  struct Route {
    std::string method, path, base;
    bool host;          // the record has a host
    std::string prefix; // before the message
  };
  // The two port routes have no host and put "validation error: " before the message. Their bases
  // do not use userpass, which shows that credentials are checked even when the auth mode would
  // not ask for them.
  const Route routes[] = {
      {"POST", "/api/upstreams", R"("name":"N","type":"http","port":1)", true, ""},
      {"PUT", "/api/upstreams/" + S(up, "id"), R"("name":"N")", true, ""},
      {"POST", "/api/resource-proxies", R"("name":"N","type":"http","port":1)", true, ""},
      {"PUT", "/api/resource-proxies/" + S(rp, "id"), R"("name":"N")", true, ""},
      {"POST", "/api/ports", R"("portNumber":2001,"authMode":"open")", false, "validation error: "},
      {"PUT", "/api/ports/" + S(port, "id"), R"("enabled":true)", false, "validation error: "},
  };
  // Writes the three lists out as one text, so a change to any field of any record shows, not just
  // a change in their number.
  auto snapshot = [&] {
    return common::ToJSON(*h_.store.ListUpstreams()) + common::ToJSON(*h_.store.ListPorts()) +
           common::ToJSON(*h_.store.ListResourceProxies());
  };
  const std::string before = snapshot();
  // Taken after the setup, so the three creating entries are already counted and the number must
  // not grow.
  const size_t audits = audit().size();
  for (const auto& rt : routes) {
    // Four routes with a host run 5 + 9 = 14 cases and the two port routes run 5, which makes 66
    // requests.
    std::vector<Bad> cases(std::begin(creds), std::end(creds));
    if (rt.host) cases.insert(cases.end(), std::begin(hosts), std::end(hosts));
    for (const auto& b : cases) {
      const bool sets_host = b.member.starts_with(R"("host")");
      // A POST without a host would be refused for that alone and hide the message under test, so
      // credential cases get a good one:
      // {"name":"N","type":"http","port":1,"host":"h","username":...}. A PUT needs none, as the
      // record already has a host.
      const std::string host = rt.host && !sets_host && rt.method == "POST" ? R"("host":"h",)" : "";
      auto r = c_->Do(rt.method, rt.path, "{" + rt.base + "," + host + b.member + "}");
      EXPECT_EQ(r.status, 400) << rt.method << " " << rt.path << " " << b.member;
      EXPECT_EQ(S(J(r.body), "error"), rt.prefix + b.error) << rt.path << " " << b.member;
    }
  }
  // An import line that parses but carries one is refused with its number,
  // and no line of the request is stored.
  const std::string crlf_user = R"({"lines":["1.2.3.4:8080","u\r\nx:p@5.6.7.8:1080"]})";
  auto imp = c_->Do("POST", "/api/upstreams/import", crlf_user);
  EXPECT_EQ(imp.status, 400);
  EXPECT_EQ(S(J(imp.body), "error"), "line 2: username " + ctl);
  // The text splits into host "a,b" and port 80, so it gets as far as the host check and is
  // refused there.
  auto imp2 = c_->Do("POST", "/api/upstreams/import", R"({"lines":["a,b:80"]})");
  EXPECT_EQ(S(J(imp2.body), "error"), "line 1: host must not contain commas");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(audit().size(), audits);
}

// A port the core cannot dial used to be stored and then fail every reload.
TEST_F(EntityTest, PortNumbersOutsideTheTcpRangeAreNeverStored) {
  // The first three ports are outside 1 to 65535, and 99999999999 does not even fit in 32 bits.
  // Those lines are skipped, and the fourth, exactly at the upper limit, is stored.
  auto imp = c_->Do("POST", "/api/upstreams/import",
                    R"({"lines":["1.2.3.4:70000","h:99999999999","h:0","u:p@5.6.7.8:65535"]})");
  ASSERT_EQ(imp.status, 200) << imp.body;
  ASSERT_EQ(J(imp.body).as_array().size(), 1u) << imp.body;
  EXPECT_EQ(h_.store.ListUpstreams()->front().Port, 65535);
  // The ports are text here so that they can be pasted into the body without quotes. They arrive
  // as JSON numbers and fail on their range, not on their type.
  for (const char* port : {"0", "70000", "-1"}) {
    auto r = c_->Do("POST", "/api/resource-proxies",
                    std::string(R"({"name":"R","type":"http","host":"h","port":)") + port + "}");
    EXPECT_EQ(r.status, 400) << port << ": " << r.body;
  }
  EXPECT_TRUE(h_.store.ListResourceProxies()->empty());
  // Creating and updating are checked separately: with a good record in place, an update to 65536
  // must be refused and the stored 8 kept.
  auto rp = J(c_->Do("POST", "/api/resource-proxies", R"({"name":"R","type":"http","host":"h","port":8})").body);
  EXPECT_EQ(c_->Do("PUT", "/api/resource-proxies/" + S(rp, "id"), R"({"port":65536})").status, 400);
  EXPECT_EQ(h_.store.ListResourceProxies()->front().Port, 8);
}

TEST_F(EntityTest, PortChecksAndApply) {
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  // The cases cover the range, two reserved numbers, the auth mode and the credentials. A colon is
  // refused in them because the connection text checked further down joins host, port, username
  // and password with colons.
  const Case cases[] = {
      {R"({"portNumber":0})", 400, "validation error: port number must be between 1 and 65535"},
      {R"({"portNumber":22})", 400,
       "validation error: port 22 is reserved (SSH) and cannot be used for a proxy"},
      {R"({"portNumber":9090})", 400,
       "validation error: port 9090 is reserved (mihomo controller) and cannot be used for a proxy"},
      {R"({"portNumber":2000,"authMode":"magic"})", 400,
       "validation error: unknown auth mode \"magic\""},
      {R"({"portNumber":2000,"authMode":"userpass","username":"u"})", 400,
       "validation error: userpass ports require a non-empty username and password"},
      {R"({"portNumber":2000,"authMode":"whitelist_userpass","username":"a:b","password":"p"})",
       400, "validation error: username and password must not contain ':'"},
  };
  for (const auto& cs : cases) {
    auto r = c_->Do("POST", "/api/ports", cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.body;
    EXPECT_EQ(S(J(r.body), "error"), cs.error) << cs.body;
  }
  // The refused saves must not have touched the firewall or the core.
  EXPECT_TRUE(calls().empty());

  auto created = c_->Do("POST", "/api/ports",
                        R"({"portNumber":2000,"authMode":"userpass","username":"u",)"
                        R"("password":"secret","upstreamId":"up-1","enabled":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body.find("secret"), std::string::npos);
  const std::string id = S(J(created.body), "id");
  // The port is enabled but there are no live figures for it yet, so it is "idle".
  EXPECT_EQ(S(J(created.body), "status"), "idle");
  // The harness runs in native mode: firewall first, then the core.
  EXPECT_EQ(calls(), (std::vector<std::string>{"Reconcile:1", "Reload"}));

  // The number alone decides the clash. A different auth mode does not make it another port.
  auto dup = c_->Do("POST", "/api/ports", R"({"portNumber":2000,"authMode":"open"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(S(J(dup.body), "error"), "port 2000 already exists");
  // The code and the number let the panel say it in its own words.
  EXPECT_EQ(S(J(dup.body), "code"), "port_exists");
  EXPECT_EQ(J(dup.body).at("port"), 2000);

  // A partial update keeps every other stored field and is reconciled.
  ASSERT_EQ(c_->Do("PUT", "/api/ports/" + id, R"({"enabled":false})").status, 200);
  auto stored = *h_.store.GetPort(id);
  EXPECT_FALSE(stored.Enabled);
  EXPECT_EQ(stored.Password, "secret");
  EXPECT_EQ(stored.Username, "u");
  EXPECT_EQ(stored.UpstreamID, "up-1");
  // Waits for the jobs of the update, so that LastPorts below shows its result, and empties the
  // log for the comparison after the delete.
  calls();
  // The disabled port is still in the list that was handed over, marked as not enabled.
  EXPECT_FALSE(h_.inbound.LastPorts().at(0).Enabled);

  // The host comes from the request's Host header, with the panel's own port 8443 cut off and the
  // proxy port 2000 put in its place. This answer does carry the password, unlike those of create
  // and list.
  auto conn = J(c_->Do("GET", "/api/ports/" + id + "/connection", "", {"Host: panel.example:8443"}).body);
  EXPECT_EQ(S(conn, "connection"), "panel.example:2000:u:secret");
  EXPECT_EQ(S(conn, "host"), "panel.example");
  EXPECT_EQ(conn.at("portNumber"), 2000);
  EXPECT_EQ(c_->Do("GET", "/api/ports/nope/connection").status, 404);

  EXPECT_EQ(c_->Do("DELETE", "/api/ports/" + id).status, 204);
  // The number after "Reconcile:" is that of the ports handed over: 1 after the create, 0 now that
  // the port is gone.
  EXPECT_EQ(calls(), (std::vector<std::string>{"Reconcile:0", "Reload"}));
  EXPECT_EQ(audit(), (std::vector<std::string>{"port.create id=" + id + " port=2000",
                                               "port.update id=" + id, "port.delete id=" + id}));
}

// Every path that adds enabled ports (one port, enabling one, bulk, the
// simple form, a restore) answers 409 past the listener budget and stores
// nothing; edits that add none pass even over it.
TEST_F(EntityTest, PortPathsRefuseToPassTheListenerBudget) {
  common::ListenerBudget budget{300, 256, 2};
  // The lambda returns the local by reference capture, so assigning to budget later in the test
  // changes the limit for the next request. The three figures are the limit, the part kept back
  // and the highest number of enabled ports.
  h_.api->mutable_env().listenerBudget = [&budget] { return budget; };
  h_.api->mutable_env().deps.Cfg.AESKey = std::string(32, 'k');  // for the backup
  // The doubled braces are how fmt writes a literal brace, and a bool is printed as true or false,
  // which is valid JSON.
  auto create = [&](int number, bool enabled) {
    return c_->Do("POST", "/api/ports",
                  fmt::format(R"({{"portNumber":{},"authMode":"open","enabled":{}}})", number,
                              enabled));
  };
  // Ports 2001 and 2002 use up the budget of two. Port 2003 is disabled and takes no place in it.
  const std::string a = S(J(create(2001, true).body), "id");
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(create(2002, true).status, 200);
  const std::string off = S(J(create(2003, false).body), "id");
  ASSERT_FALSE(off.empty());
  // The backup holds two enabled ports and one disabled. It is restored further down, when other
  // ports have taken the budget.
  auto backup = c_->Do("GET", "/api/backup");
  ASSERT_EQ(backup.status, 200);
  calls();

  auto refused = create(2004, true);
  EXPECT_EQ(refused.status, 409);
  const std::string why = S(J(refused.body), "error");
  // The message counts what the save would have led to: two enabled ports plus this one make 3,
  // against a maximum of 2.
  EXPECT_NE(why.find("3 cổng bật: tối đa 2 cổng (giới hạn 300, giữ lại 256"), std::string::npos) << why;
  EXPECT_NE(why.find("LimitNOFILE"), std::string::npos) << why;
  EXPECT_EQ(c_->Do("PUT", "/api/ports/" + off, R"({"enabled":true})").status, 409);
  // The body does not say "enabled". Bulk ports are created enabled, so even one of them is too
  // many.
  EXPECT_EQ(c_->Do("POST", "/api/ports/bulk", R"({"count":1,"startPort":3000,"authMode":"open"})")
                .status,
            409);
  // The simple form stores an upstream as well as a port, so a refusal has to undo both. The empty
  // upstream list below checks that.
  auto simple = c_->Do("POST", "/api/simple/config", R"({"inputProxy":"h1:1","ipAuthEnabled":true})");
  EXPECT_EQ(simple.status, 409) << simple.body;
  EXPECT_EQ(h_.store.ListPorts()->size(), 3u);
  EXPECT_TRUE(h_.store.ListUpstreams()->empty()) << "the simple save was not rolled back";
  // None of the refused requests may have started a Reconcile or a Reload.
  EXPECT_TRUE(calls().empty());

  // A restore that brings back two enabled ports next to two new ones.
  const auto stored = h_.store.ListPorts();
  ASSERT_TRUE(stored);
  // Removes 2001 and 2002 and leaves the disabled 2003, which makes room for two new enabled
  // ports.
  for (const auto& p : *stored) {
    if (p.Enabled) {
      ASSERT_EQ(c_->Do("DELETE", "/api/ports/" + p.ID).status, 204);
    }
  }
  ASSERT_EQ(create(2005, true).status, 200);
  ASSERT_EQ(create(2006, true).status, 200);
  // The restore would put 2001 and 2002 beside 2005 and 2006, four enabled ports where two are
  // allowed. The three stored ones, 2003, 2005 and 2006, stay as they were.
  EXPECT_EQ(c_->Do("POST", "/api/restore", backup.body).status, 409);
  EXPECT_EQ(h_.store.ListPorts()->size(), 3u);

  // Over the budget (a smaller limit at the next start): edits and
  // disabling still work, adding does not.
  budget = {257, 256, 1};
  std::string e;
  const auto now_stored = h_.store.ListPorts();
  ASSERT_TRUE(now_stored);
  for (const auto& p : *now_stored) {
    if (p.Enabled) e = p.ID;
  }
  // The edit leaves the number of enabled ports as it is and passes. Disabling then brings it from
  // two to one, and enabling the port again would make two, which the maximum of 1 forbids.
  EXPECT_EQ(c_->Do("PUT", "/api/ports/" + e, R"({"authMode":"whitelist"})").status, 200);
  EXPECT_EQ(c_->Do("PUT", "/api/ports/" + e, R"({"enabled":false})").status, 200);
  EXPECT_EQ(c_->Do("PUT", "/api/ports/" + e, R"({"enabled":true})").status, 409);
}

// A save checks its number and the listener budget with look-ups of its
// own: with every port list failing, saves still work and still refuse a
// taken number, so no save reads (and unseals) every port.
TEST_F(EntityTest, PortSavesReadNoPortList) {
  common::ListenerBudget budget{300, 256, 2};
  h_.api->mutable_env().listenerBudget = [&budget] { return budget; };
  // Both ports go straight into the store, before the faults are set: 2001 is enabled, 2002 is
  // not.
  ASSERT_TRUE(h_.store.UpsertPort(model::Port{.PortNumber = 2001, .Enabled = true}));
  const std::string off = h_.store.UpsertPort(model::Port{.PortNumber = 2002})->ID;
  // No count is given, so the two list calls go on failing until ClearFaults near the end.
  for (const char* op : {"ListPorts", "ListPortRefs"}) h_.store.FailOn(op, core::Errorf("no lists"));

  // The second enabled port, which fills the budget of 2. That it gets an id shows the save worked
  // while both lists were failing.
  const std::string made =
      S(J(c_->Do("POST", "/api/ports", R"({"portNumber":2003,"authMode":"open","enabled":true})").body),
        "id");
  ASSERT_FALSE(made.empty());
  struct Case {
    std::string method, path, body;
    long status;
    std::string error;
  };
  // The cases build on one another. A port may keep its own number, 2003, without clashing with
  // itself. The bulk range 1999 to 2003 holds three taken numbers and names the lowest, 2001, and
  // that clash is reported even though the range would also break the budget.
  const Case cases[] = {
      {"POST", "/api/ports", R"({"portNumber":2001,"authMode":"open"})", 409, "port 2001 already exists"},
      {"PUT", "/api/ports/" + made, R"({"portNumber":2002})", 409, "port 2002 already exists"},
      {"PUT", "/api/ports/" + made, R"({"portNumber":2003,"authMode":"whitelist"})", 200, ""},
      {"POST", "/api/ports/bulk", R"({"count":5,"startPort":1999,"authMode":"open"})", 409,
       "port 2001 already exists"},
      // Two enabled of two: one more is over, switching an enabled one again is not.
      {"PUT", "/api/ports/" + off, R"({"enabled":true})", 409, ""},
      {"POST", "/api/ports/bulk", R"({"count":1,"startPort":3000,"authMode":"open"})", 409, ""},
      {"PUT", "/api/ports/" + made, R"({"enabled":true})", 200, ""},
  };
  for (const auto& cs : cases) {
    auto r = c_->Do(cs.method, cs.path, cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.method << " " << cs.body << ": " << r.body;
    // An empty error means the text is not compared. For the budget refusals the status is enough
    // here.
    if (!cs.error.empty()) {
      EXPECT_EQ(S(J(r.body), "error"), cs.error) << cs.body;
    }
  }
  // With room for ten, a bulk save also passes while the lists fail, so it too looks up its
  // numbers without them.
  budget = {300, 256, 10};
  EXPECT_EQ(c_->Do("POST", "/api/ports/bulk", R"({"count":2,"startPort":3000,"authMode":"open"})").status,
            200);
  // The lists must work again before the count below. The five ports are 2001, 2002, 2003, 3000
  // and 3001.
  h_.store.ClearFaults();
  EXPECT_EQ(h_.store.ListPorts()->size(), 5u);
}

// A page is the same rows the whole list has, narrowed by the text (port
// number, username, group, upstream or profile name, any case) and cut by
// offset and limit, with the count of all that match.
TEST_F(EntityTest, PortListPages) {
  ASSERT_TRUE(h_.store.UpsertUpstream({.ID = "up-a", .Name = "Amsterdam"}));
  ASSERT_TRUE(h_.store.UpsertUpstream({.ID = "up-b", .Name = "Berlin"}));
  ASSERT_TRUE(h_.store.UpsertProfile({.ID = "prof-x", .Name = "Xmas"}));
  ASSERT_TRUE(h_.store.UpsertProfile({.ID = "prof-y", .Name = "Yule"}));
  // The rows are chosen so that each search has a known answer: "alice" occurs in two usernames of
  // different case, 43 begins two port numbers, and Berlin and Xmas are names that are found
  // through the ids the ports store.
  const std::tuple<int, const char*, const char*, const char*> rows[] = {
      {3001, "alice", "up-b", "prof-y"}, {3002, "bob", "up-a", "prof-x"},
      {4300, "carol", "up-a", "prof-y"}, {4301, "ALICEB", "up-a", "prof-y"},
      {5000, "dave", "up-b", "prof-y"},
  };
  for (const auto& [n, user, up, prof] : rows) {
    ASSERT_TRUE(h_.store.UpsertPort(
        {.PortNumber = n, .UpstreamID = up, .ProfileID = prof, .AuthMode = "userpass",
         .Username = user, .Password = "pw", .Enabled = true}));
  }
  model::LiveStats live;
  // Live figures are keyed by an identity made from the port number, not by the stored id.
  live.PerPort[model::PortIdentity(4301)] = {10, 20, 0, 0, 3, true};
  h_.mihomo.SetLive(live);
  // Without a query the answer is a plain array. With one it is an object with "items" and
  // "total".
  auto full = J(c_->Do("GET", "/api/ports").body).as_array();
  ASSERT_EQ(full.size(), 5u);
  // Looks a row up in the full list, so the paged answer is compared with whole rows and not just
  // with their numbers. An unknown number gives null, which no real row equals.
  auto row = [&](int n) {
    for (const auto& p : full) {
      if (p.at("portNumber") == n) return p;
    }
    return json::value();
  };
  struct Case {
    std::string query;
    std::vector<int> items;
    int64_t total;
  };
  // The total counts the matches before the cut: "berlin" matches 3001 and 5000, offset 1 leaves
  // only 5000, and the total stays 2. An offset past the end and a limit of 0 are valid and give
  // no rows with the full count.
  const Case cases[] = {
      {"limit=2", {3001, 3002}, 5},
      {"offset=4&limit=10", {5000}, 5},
      {"offset=9", {}, 5},
      {"limit=0", {}, 5},
      {"q=Alice", {3001, 4301}, 2},
      {"q=43", {4300, 4301}, 2},
      {"q=berlin&offset=1&limit=1", {5000}, 2},
      {"q=xma", {3002}, 1},
      {"q=%20nobody%20", {}, 0},
  };
  for (const auto& cs : cases) {
    auto r = c_->Do("GET", "/api/ports?" + cs.query);
    ASSERT_EQ(r.status, 200) << cs.query << ": " << r.body;
    auto o = J(r.body).as_object();
    EXPECT_EQ(o.at("total"), cs.total) << cs.query;
    std::vector<json::value> want;
    for (int n : cs.items) want.push_back(row(n));
    EXPECT_EQ(o.at("items").as_array(), json::array(want.begin(), want.end())) << cs.query;
  }
  EXPECT_EQ(row(4301).at("connections"), 3);  // live figures are on the paged rows too
  // A negative offset, a word, exponent notation and a number that is too large are refused with
  // 400 instead of being read as some default.
  for (const char* bad : {"offset=-1", "limit=x", "limit=1e3", "offset=99999999999"}) {
    auto r = c_->Do("GET", std::string("/api/ports?") + bad);
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
  }
}

TEST_F(EntityTest, PortListUsesLiveFiguresAndListenErrorsAndConnectionHidesWhitelistPassword) {
  ASSERT_TRUE(h_.store.UpsertUpstream({.ID = "up-1", .Name = "u1"}));
  // Three situations in one list: 3001 is enabled with traffic, 3002 is disabled but still has
  // live figures, and 3003 is enabled without any.
  for (auto [num, enabled] : {std::pair{3001, true}, {3002, false}, {3003, true}}) {
    model::Port p;
    p.PortNumber = num;
    p.UpstreamID = "up-1";
    p.Enabled = enabled;
    p.AuthMode = "whitelist";
    p.Username = "user";
    p.Password = "hidden-pw";
    p.Status = "active";  // stale stored status must not show
    h_.store.UpsertPort(p);
  }
  model::LiveStats live;
  live.PerPort["port-3001"] = {10, 20, 0, 0, 3, true};
  live.PerPort["port-3002"] = {5, 5, 0, 0, 1, true};
  h_.mihomo.SetLive(live);
  // This first request is made to learn the ids, because listen errors are keyed by port id. The
  // list comes in port order, so first[2] is 3003.
  auto first = J(c_->Do("GET", "/api/ports").body).as_array();
  ASSERT_EQ(first.size(), 3u);
  h_.inbound.SetListenErrors(
      {{S(first[2], "id"), "listen tcp 0.0.0.0:3003: Address already in use"}});
  auto r = c_->Do("GET", "/api/ports");
  EXPECT_EQ(r.body.find("hidden-pw"), std::string::npos);
  auto list = J(r.body).as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(S(list[0], "listenError"), "");
  EXPECT_EQ(S(list[1], "listenError"), "");
  EXPECT_EQ(S(list[2], "listenError"), "listen tcp 0.0.0.0:3003: Address already in use");
  EXPECT_EQ(S(list[0], "status"), "active");
  EXPECT_EQ(list[0].at("upBps"), 10);
  EXPECT_EQ(list[0].at("connections"), 3);
  // A disabled port is "down" with its speed shown as 0, although the live figures set above give
  // it 5.
  EXPECT_EQ(S(list[1], "status"), "down");
  EXPECT_EQ(list[1].at("upBps"), 0);
  // No live figures means "idle". The listen error is reported in its own field and does not
  // change the status.
  EXPECT_EQ(S(list[2], "status"), "idle");

  // The Host header has no port this time. In whitelist mode the connection text ends after the
  // port number, leaving out the username and password that are stored.
  auto conn = c_->Do("GET", "/api/ports/" + S(list[0], "id") + "/connection", "",
                     {"Host: 203.0.113.9"});
  EXPECT_EQ(S(J(conn.body), "connection"), "203.0.113.9:3001");
  EXPECT_EQ(conn.body.find("hidden-pw"), std::string::npos);
}

TEST_F(EntityTest, BulkPorts) {
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  // Lies inside the range 4000 to 4009 of the last case below, to make that one clash.
  h_.store.UpsertPort(model::Port{.PortNumber = 4005, .Enabled = true});
  // Ten ports from 65530 would end at 65539, past 65535, although the start itself is valid. The
  // checks on the request give 400, and a number that is already taken gives 409.
  const Case cases[] = {
      {R"({"count":0,"startPort":4000})", 400, "count must be > 0"},
      {R"({"count":1001,"startPort":4000})", 400,
       "count exceeds the maximum of 1000 ports per request"},
      {R"({"count":1,"startPort":70000})", 400, "startPort must be between 1 and 65535"},
      {R"({"count":10,"startPort":65530})", 400,
       "startPort + count would exceed the maximum port number 65535"},
      {R"({"count":2,"startPort":4000,"authMode":"userpass"})", 400,
       "bulk ports cannot use userpass auth (no credentials); use whitelist or open"},
      {R"({"count":10,"startPort":4000})", 409, "port 4005 already exists"},
  };
  for (const auto& cs : cases) {
    auto r = c_->Do("POST", "/api/ports/bulk", cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.body;
    EXPECT_EQ(S(J(r.body), "error"), cs.error) << cs.body;
    EXPECT_EQ(S(J(r.body), "code"), cs.status == 409 ? "port_exists" : "validation") << cs.body;
  }
  EXPECT_EQ(h_.store.ListPorts()->size(), 1u);

  // The next request names no auth mode, so the default set here has to be the one used.
  h_.store.SetSetting("access-config", R"({"defaultAuthMode":"open"})");
  auto ok = c_->Do("POST", "/api/ports/bulk", R"({"count":3,"startPort":5000,"profileId":"p"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto created = J(ok.body).as_array();
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[2].at("portNumber"), 5002);
  EXPECT_EQ(S(created[0], "authMode"), "open");
  EXPECT_EQ(created[0].at("enabled"), true);
  EXPECT_EQ(audit().back(), "port.bulk count=3 start=5000");
  // Four ports are handed over, the seeded one and the three new ones. The batch is applied with
  // one Reconcile and one Reload, not one for each port.
  EXPECT_EQ(calls(), (std::vector<std::string>{"Reconcile:4", "Reload"}));

  // A store failure part-way answers 500 and leaves nothing behind, so a
  // retry is not refused as "already exists".
  h_.store.FailOn("UpsertPort", core::Errorf("disk I/O error"), 2);
  auto broken = c_->Do("POST", "/api/ports/bulk", R"({"count":3,"startPort":6000})");
  EXPECT_EQ(broken.status, 500);
  // Still the seeded port and the first batch, so the row written before the fault was taken back.
  // Port 6000 is free again for the same request below.
  EXPECT_EQ(h_.store.ListPorts()->size(), 4u);
  EXPECT_EQ(c_->Do("POST", "/api/ports/bulk", R"({"count":3,"startPort":6000})").status, 200);
  EXPECT_EQ(h_.store.ListPorts()->size(), 7u);
}

// Backup upstreams: only other existing upstreams, each once; bulk ports
// take them too; deleting an upstream that backs a port up says which ports
// and, confirmed, takes it off their lists; moving a port onto its own
// backup drops that backup.
TEST_F(EntityTest, PortBackupUpstreams) {
  for (const char* id : {"up-a", "up-b", "up-c"}) {
    model::Upstream u;
    u.ID = id;
    u.Type = "socks5";
    u.Host = "h";
    u.Port = 1080;
    ASSERT_TRUE(h_.store.UpsertUpstream(u));
  }
  struct Case {
    std::string backups;
    long status;
    std::string error;
  };
  // The cases ask for the same port 7000, which works because just the last one is stored. The
  // long list has nine entries with repeats, and the answer is about the limit of 8, so the length
  // is checked before duplicates. A plain string in place of the list fails already when the body
  // is decoded.
  const Case cases[] = {
      {R"(["up-a"])", 400, R"(validation error: backup upstream "up-a" is the port's own upstream)"},
      {R"(["up-x"])", 400, R"(validation error: backup upstream "up-x" does not exist)"},
      {R"(["up-b","up-b"])", 400, R"(validation error: backup upstream "up-b" is listed twice)"},
      {R"(["up-b","up-c","up-b","up-c","up-b","up-c","up-b","up-c","up-b"])", 400,
       "validation error: at most 8 backup upstreams"},
      {R"("up-b")", 400, "invalid request body"},
      {R"(["up-c","up-b"])", 200, ""},
  };
  std::string port_id;
  for (const auto& cs : cases) {
    auto r = c_->Do("POST", "/api/ports",
                    R"({"portNumber":7000,"upstreamId":"up-a","authMode":"open","enabled":true,)"
                    R"("backupUpstreamIds":)" + cs.backups + "}");
    EXPECT_EQ(r.status, cs.status) << cs.backups << " " << r.body;
    EXPECT_EQ(S(J(r.body), "error"), cs.error) << cs.backups;
    if (r.status == 200) port_id = S(J(r.body), "id");
  }
  ASSERT_FALSE(port_id.empty());
  // The backups are kept in the order given, up-c before up-b, and not sorted.
  EXPECT_EQ(h_.store.GetPort(port_id)->BackupUpstreamIDs, (std::vector<std::string>{"up-c", "up-b"}));
  // An update that does not name the list keeps it.
  ASSERT_EQ(c_->Do("PUT", "/api/ports/" + port_id, R"({"enabled":true})").status, 200);
  EXPECT_EQ(h_.store.GetPort(port_id)->BackupUpstreamIDs.size(), 2u);
  auto listed = J(c_->Do("GET", "/api/ports").body).as_array();
  ASSERT_EQ(listed.size(), 1u);
  // With no choice recorded yet, the port's own upstream is the active one.
  EXPECT_EQ(S(listed[0], "activeUpstreamId"), "up-a");
  EXPECT_EQ(listed[0].at("backupUpstreamIds").as_array().size(), 2u);
  // The carrier the health monitor chose shows, but only when the port lists it.
  h_.store.SetSetting("failover-active", R"({")" + port_id + R"(":"up-b"})");
  EXPECT_EQ(S(J(c_->Do("GET", "/api/ports").body).as_array()[0], "activeUpstreamId"), "up-b");
  h_.store.SetSetting("failover-active", R"({")" + port_id + R"(":"up-zzz"})");
  EXPECT_EQ(S(J(c_->Do("GET", "/api/ports").body).as_array()[0], "activeUpstreamId"), "up-a");

  // Adds ports 7100 and 7101, both with up-b as a backup, so that three ports stand in the way of
  // the delete below.
  auto bulk = c_->Do("POST", "/api/ports/bulk",
                     R"({"count":2,"startPort":7100,"upstreamId":"up-a","authMode":"open",)"
                     R"("backupUpstreamIds":["up-b"]})");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(c_->Do("POST", "/api/ports/bulk",
                   R"({"count":2,"startPort":7200,"upstreamId":"up-a","authMode":"open",)"
                   R"("backupUpstreamIds":["up-a"]})").status, 400);

  auto refused = c_->Do("DELETE", "/api/upstreams/up-b");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(S(J(refused.body), "code"), "upstream_is_backup");
  EXPECT_NE(S(J(refused.body), "error").find("7000, 7100, 7101"), std::string::npos) << refused.body;
  EXPECT_EQ(J(refused.body).at("ports"), 3);
  EXPECT_TRUE(h_.store.GetUpstream("up-b"));
  // An unknown value for backups is refused, so a mistyped confirmation does not delete anything.
  EXPECT_EQ(c_->Do("DELETE", "/api/upstreams/up-b?backups=keep").status, 400);
  EXPECT_EQ(c_->Do("DELETE", "/api/upstreams/up-b?backups=drop").status, 204);
  auto after = h_.store.ListPorts();
  ASSERT_TRUE(after);
  for (const auto& p : *after) {
    EXPECT_EQ(std::count(p.BackupUpstreamIDs.begin(), p.BackupUpstreamIDs.end(), "up-b"), 0)
        << p.PortNumber;
  }
  // Dropping up-b takes out that one entry and leaves the rest of the list in place.
  EXPECT_EQ(h_.store.GetPort(port_id)->BackupUpstreamIDs, std::vector<std::string>{"up-c"});

  // Moving the ports of up-a onto up-c, which port 7000 lists as a backup.
  ASSERT_EQ(c_->Do("DELETE", "/api/upstreams/up-a?ports=move&to=up-c").status, 204);
  auto moved = h_.store.GetPort(port_id);
  EXPECT_EQ(moved->UpstreamID, "up-c");
  EXPECT_TRUE(moved->BackupUpstreamIDs.empty());
}

TEST_F(EntityTest, ProfilesAndDomainRules) {
  auto del = c_->Do("DELETE", "/api/profiles/simple-1");
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(S(J(del.body), "error"),
            "không thể xoá bộ luật Cơ bản — nó được quản lý ở trang Cơ bản");
  EXPECT_EQ(S(J(del.body), "code"), "profile_managed_by_basic");
  // "direct" is accepted, but the stored value is empty, while "reject" below is stored as it was
  // sent. Code that reads CatchAll has to expect the empty value.
  auto upd = c_->Do("PUT", "/api/profiles/simple-1", R"({"catchAll":"direct"})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(h_.store.GetProfile("simple-1")->CatchAll, "");
  ASSERT_EQ(c_->Do("PUT", "/api/profiles/simple-1", R"({"catchAll":"reject"})").status, 200);
  EXPECT_EQ(h_.store.GetProfile("simple-1")->CatchAll, "reject");

  auto bad = c_->Do("POST", "/api/profiles", R"({"name":"X","mode":"nonsense"})");
  EXPECT_EQ(bad.status, 400);
  auto prof = J(c_->Do("POST", "/api/profiles", R"({"name":"P","mode":"proxy_list"})").body);
  const std::string pid = S(prof, "id");
  ASSERT_FALSE(pid.empty());
  // Written directly to the store, as these ports are needed just for their link to the profile.
  // The refusal below has to count both.
  h_.store.UpsertPort(model::Port{.PortNumber = 7000, .ProfileID = pid});
  h_.store.UpsertPort(model::Port{.PortNumber = 7001, .ProfileID = pid});
  auto inUse = J(c_->Do("DELETE", "/api/profiles/" + pid).body);
  EXPECT_EQ(S(inUse, "error"), "không thể xóa: còn 2 cổng đang dùng profile này");
  EXPECT_EQ(S(inUse, "code"), "profile_in_use");
  EXPECT_EQ(inUse.at("ports"), 2);
  EXPECT_EQ(c_->Do("DELETE", "/api/profiles/prof-none").status, 404);
  EXPECT_EQ(c_->Do("GET", "/api/profiles/prof-none/domains").status, 404);

  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  // An unknown profile gives 404, and a bad value in a known one gives 400. Patterns are checked
  // for what they would match: "*." has nothing left without its '*' and '.', so it would catch
  // every connection. The first cases give no kind and are checked all the same.
  const Case cases[] = {
      {R"({"pattern":"a.com"})", 400, "profileId is required"},
      {R"({"profileId":"prof-none","pattern":"a.com"})", 404, "not found"},
      {R"({"profileId":")" + pid + R"(","pattern":"a.com","action":"teleport"})", 400,
       "hành động không hợp lệ: teleport"},
      {R"({"profileId":")" + pid + R"(","pattern":"","kind":"domain"})", 400,
       "validation error: pattern must not be empty"},
      {R"({"profileId":")" + pid + R"(","pattern":"a\nb","kind":"domain"})", 400,
       "validation error: pattern must not contain newlines or NUL characters"},
      {R"({"profileId":")" + pid + R"(","pattern":"10.0.0.300","kind":"ipcidr"})", 400,
       "validation error: invalid IP address \"10.0.0.300\""},
      {R"({"profileId":")" + pid + R"(","pattern":"10.0.0.0/33","kind":"ipcidr"})", 400,
       "validation error: invalid CIDR \"10.0.0.0/33\""},
      // Patterns the core would read as "everything" or as another rule.
      {R"({"profileId":")" + pid + R"(","pattern":"*","kind":"keyword"})", 400,
       "validation error: \"*\": pattern matches every connection once its '*' and '.' are removed"},
      {R"({"profileId":")" + pid + R"(","pattern":"**","kind":"keyword"})", 400,
       "validation error: \"**\": pattern matches every connection once its '*' and '.' are removed"},
      {R"({"profileId":")" + pid + R"(","pattern":"*."})", 400,
       "validation error: \"*.\": pattern matches every connection once its '*' and '.' are removed"},
      {R"({"profileId":")" + pid + R"(","pattern":"*.","kind":"suffix"})", 400,
       "validation error: \"*.\": pattern matches every connection once its '*' and '.' are removed"},
      {R"({"profileId":")" + pid + R"(","pattern":"**","kind":"wildcard"})", 400,
       "validation error: \"**\": pattern matches every connection once its '*' and '.' are removed"},
      {R"({"profileId":")" + pid + R"(","pattern":"a,b.example"})", 400,
       "validation error: \"a,b.example\": pattern must not contain commas"},
      {R"({"profileId":")" + pid + R"(","pattern":"a\tb","kind":"domain"})", 400,
       "validation error: \"a\\tb\": pattern must not contain control characters"},
      {R"({"profileId":")" + pid + R"(","pattern":"a\u0085b","kind":"suffix"})", 400,
       "validation error: \"a\\u0085b\": pattern must not contain control characters"},
      {R"({"profileId":")" + pid + R"(","pattern":"a\u2028b"})", 400,
       "validation error: \"a\\u2028b\": pattern must not contain control characters"},
      // The core drops a rule it cannot compile without an error, so the
      // panel refuses it with the engine's own message.
      {R"({"profileId":")" + pid + R"(","pattern":"(","kind":"regex"})", 400,
       "validation error: \"(\": invalid regular expression: missing closing parenthesis at offset 1"},
      {R"({"profileId":")" + pid + R"(","pattern":"[a-","kind":"regex"})", 400,
       "validation error: \"[a-\": invalid regular expression: missing terminating ] for character class at offset 3"},
  };
  for (const auto& cs : cases) {
    auto r = c_->Do("POST", "/api/domain-rules", cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.body;
    EXPECT_EQ(S(J(r.body), "error"), cs.error) << cs.body;
  }

  // A regular expression may carry commas (the core reads it to the end).
  auto re = c_->Do("POST", "/api/domain-rules",
                   R"({"profileId":")" + pid + R"(","pattern":"^a{1,3}\\.example$","kind":"regex"})");
  EXPECT_EQ(re.status, 200) << re.body;
  auto wild = c_->Do("POST", "/api/domain-rules",
                     R"({"profileId":")" + pid + R"(","pattern":"*.cdn?.example","kind":"wildcard"})");
  EXPECT_EQ(wild.status, 200) << wild.body;

  // Sent as kind "domain", but the pattern is a network, so the kind is corrected to "ipcidr". The
  // note "hand-made" is dropped here, while a note of the form "simple:rules2" is kept by the
  // update below.
  auto simple = J(c_->Do("POST", "/api/domain-rules",
                         R"({"profileId":"simple-1","pattern":"10.0.0.0/8","kind":"domain",)"
                         R"("action":"direct","note":"hand-made"})")
                      .body);
  EXPECT_EQ(S(simple, "kind"), "ipcidr");
  EXPECT_EQ(S(simple, "note"), "");
  const std::string rid = S(simple, "id");
  auto kept = J(c_->Do("PUT", "/api/domain-rules/" + rid,
                       R"({"pattern":"*.ads.com","note":"simple:rules2"})")
                    .body);
  // The new pattern "*.ads.com" changes the kind as well, from "ipcidr" to "suffix", so the kind
  // follows the pattern on updates too.
  EXPECT_EQ(S(kept, "kind"), "suffix");
  EXPECT_EQ(S(kept, "note"), "simple:rules2");
  EXPECT_EQ(c_->Do("PUT", "/api/domain-rules/dr-none", "{}").status, 404);
  auto domains = J(c_->Do("GET", "/api/profiles/simple-1/domains").body).as_array();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(c_->Do("DELETE", "/api/domain-rules/" + rid).status, 204);
  // With the last rule gone the answer is an empty array, not null.
  EXPECT_EQ(c_->Do("GET", "/api/profiles/simple-1/domains").body, "[]\n");
  auto a = audit();
  // The last three entries are the create, update and delete of this rule. The update of dr-none
  // failed and left none, so the create is third from the end.
  EXPECT_EQ(a[a.size() - 3], "domain-rule.create id=" + rid + " profile=simple-1");
}

TEST_F(EntityTest, WhitelistRefusesLoopbackAndReconcilesOnly) {
  const std::string refused =
      "127.0.0.1 (máy nội bộ) luôn được phép truy cập — không cần thêm vào whitelist";
  for (const char* cidr : {"127.0.0.1", " 127.0.0.0/8 ", "127.0.0.5/8", "::1"}) {
    auto r = c_->Do("POST", "/api/whitelist", std::string(R"({"cidr":")") + cidr + "\"}");
    EXPECT_EQ(r.status, 400) << cidr;
    EXPECT_EQ(S(J(r.body), "error"), refused);
  }
  auto ok = J(c_->Do("POST", "/api/whitelist", R"({"cidr":"203.0.113.0/24","note":"office"})").body);
  const std::string id = S(ok, "id");
  EXPECT_TRUE(S(ok, "addedAt").ends_with("Z"));
  // The whitelist concerns the firewall side alone, so there is a Reconcile and no Reload. The 0
  // is the number of ports in this test.
  EXPECT_EQ(calls(), std::vector<std::string>{"Reconcile:0"});
  // An update must be checked like a create, or a good entry could be turned into a loopback one.
  EXPECT_EQ(c_->Do("PUT", "/api/whitelist/" + id, R"({"cidr":"127.0.0.1"})").status, 400);
  EXPECT_EQ(c_->Do("PUT", "/api/whitelist/ip-none", R"({"cidr":"1.1.1.1"})").status, 404);

  h_.store.UpsertWhitelist(model::WhitelistIP{.CIDR = "127.0.0.1"});  // e.g. from a restore
  auto list = J(c_->Do("GET", "/api/whitelist").body).as_array();
  // The store now has two entries, but the loopback one is left out of the answer.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(S(list[0], "id"), id);
  // One entry: the refused requests and the row written directly to the store left none.
  EXPECT_EQ(audit(), std::vector<std::string>{"whitelist.create id=" + id + " cidr=203.0.113.0/24"});
}

}  // namespace

namespace {

// Integer key of an answer, or -1 when it is missing.
int64_t I(const json::value& v, const char* key) {
  const auto* f = v.as_object().if_contains(key);
  return f && f->is_int64() ? f->as_int64() : -1;
}

}  // namespace

// A refused value names its field and a reason from a fixed set (with the
// limits where there are some) beside the unchanged text, so the panel can
// say it in its own words; nothing is stored.
TEST_F(EntityTest, ValidationAnswersNameTheFieldAndTheReason) {
  // The port cases use this upstream as their own, and the two DELETE cases try to move its ports
  // away. It has to survive them, as the count at the end confirms.
  ASSERT_TRUE(h_.store.UpsertUpstream({.ID = "up-1", .Name = "u1", .Type = "http", .Host = "h", .Port = 1}));
  auto prof = J(c_->Do("POST", "/api/profiles", R"({"name":"P","mode":"proxy_list"})").body);
  const std::string pid = S(prof, "id");
  ASSERT_FALSE(pid.empty());
  const auto before_ports = h_.store.ListPorts()->size();
  const auto before_ups = h_.store.ListUpstreams()->size();

  // The defaults are expectations, not blanks: a case that leaves out min, max or value asserts
  // that the answer does not have them. Only error is different, where empty means the text is not
  // compared.
  struct Case {
    std::string method, path, body;
    std::string field, reason;
    int64_t min = -1, max = -1;
    std::string value = {};
    std::string error = {};  // the text, where it is worth pinning
  };
  // Opens a JSON object and ends in a comma, so each case adds its remaining members and the
  // closing brace. The rule prefix below works the same way.
  const std::string port = R"({"upstreamId":"up-1","profileId":")" + pid + R"(",)";
  const std::string rule = R"({"profileId":")" + pid + R"(",)";
  // Limits depend on the request: ten ports may start no higher than 65535 - 10 + 1 = 65526. The
  // value member carries a detail the reason needs, such as "ssh" for port 22 or line number 1 in
  // an import. For a DELETE the field is a query parameter. A password that is too short has a
  // minimum of 8 and no maximum.
  const Case cases[] = {
      {"POST", "/api/ports", R"({"portNumber":0})", "portNumber", "out_of_range", 1, 65535, "",
       "validation error: port number must be between 1 and 65535"},
      {"POST", "/api/ports", R"({"portNumber":22})", "portNumber", "reserved", -1, -1, "ssh",
       "validation error: port 22 is reserved (SSH) and cannot be used for a proxy"},
      {"POST", "/api/ports", R"({"portNumber":2000,"authMode":"magic"})", "authMode", "invalid_choice"},
      {"POST", "/api/ports", R"({"portNumber":2000,"authMode":"userpass","username":"u"})", "password",
       "required"},
      {"POST", "/api/ports", R"({"portNumber":2000,"authMode":"userpass","password":"p"})", "username",
       "required"},
      {"POST", "/api/ports", R"({"portNumber":2000,"authMode":"userpass","username":"a:b","password":"p"})",
       "username", "invalid_characters"},
      {"POST", "/api/ports", R"({"portNumber":2000,"username":"a\nb"})", "username", "invalid_characters"},
      {"POST", "/api/ports", port + R"("portNumber":2000,"backupUpstreamIds":["up-1"]})", "backupUpstreamIds",
       "not_allowed"},
      {"POST", "/api/ports", port + R"("portNumber":2000,"backupUpstreamIds":["gone"]})", "backupUpstreamIds",
       "not_found"},
      {"POST", "/api/ports/bulk", port + R"("count":0,"startPort":3000})", "count", "out_of_range", 1, 1000},
      {"POST", "/api/ports/bulk", port + R"("count":10,"startPort":65530})", "startPort", "out_of_range", 1,
       65526},
      {"POST", "/api/upstreams", R"({"name":"A","type":"http","host":"","port":80})", "host", "required", -1,
       -1, "", "host không được để trống"},
      {"POST", "/api/upstreams", R"({"name":"A","type":"http","host":"h","port":70000})", "port",
       "out_of_range", 1, 65535, "", "port phải trong khoảng 1–65535"},
      {"POST", "/api/upstreams", R"({"name":"A","type":"ftp","host":"h","port":80})", "type", "invalid_choice"},
      {"POST", "/api/upstreams", R"({"name":"A","type":"http","host":"a b","port":80})", "host",
       "invalid_characters", -1, -1, "", "host must not contain blanks"},
      {"POST", "/api/upstreams/import", R"({"lines":["h:80:u\u0001x:p"]})", "username", "invalid_characters",
       -1, -1, "1"},
      {"POST", "/api/resource-proxies", R"({"name":"R","type":"http","host":"h","port":0,"group":"g"})", "port",
       "out_of_range", 1, 65535},
      {"POST", "/api/profiles", R"({"name":"X","mode":"nonsense"})", "mode", "invalid_choice"},
      {"POST", "/api/domain-rules", R"({"pattern":"a.com","kind":"domain"})", "profileId", "required"},
      {"POST", "/api/domain-rules", rule + R"("pattern":"(","kind":"regex"})", "pattern", "invalid_format"},
      {"POST", "/api/domain-rules", rule + R"("pattern":"*","kind":"wildcard"})", "pattern",
       "matches_everything"},
      {"POST", "/api/domain-rules", rule + R"("pattern":"","kind":"domain"})", "pattern", "required"},
      {"POST", "/api/domain-rules", rule + R"("pattern":"1.2.3.4/99","kind":"ipcidr"})", "pattern",
       "invalid_format"},
      {"POST", "/api/domain-rules", rule + R"("pattern":"a.com","kind":"domain","action":"x"})", "action",
       "invalid_choice"},
      {"POST", "/api/whitelist", R"({"cidr":"not-an-address"})", "cidr", "invalid_format"},
      {"POST", "/api/whitelist", R"({"cidr":"127.0.0.1"})", "cidr", "not_allowed"},
      {"PUT", "/api/health-check-config", R"({"intervalSec":0})", "intervalSec", "out_of_range", 1, 86400, "",
       "intervalSec must be 1-86400"},
      {"PUT", "/api/health-check-config", R"({"concurrency":99})", "concurrency", "out_of_range", 1, 32},
      {"PUT", "/api/health-check-config", R"({"target":"nowhere"})", "target", "invalid_format"},
      {"PUT", "/api/access-config", R"({"defaultAuthMode":"userpass"})", "defaultAuthMode", "not_allowed"},
      {"PUT", "/api/access-config", R"({"defaultAuthMode":"x"})", "defaultAuthMode", "invalid_choice"},
      {"PUT", "/api/plan-webhook", R"({"url":"ftp://x"})", "url", "invalid_format"},
      {"PUT", "/api/inbound/mode", R"({"mode":"x"})", "mode", "invalid_choice"},
      {"DELETE", "/api/upstreams/up-1?ports=move", "", "to", "required"},
      {"DELETE", "/api/upstreams/up-1?ports=move&to=gone", "", "to", "not_found"},
      {"POST", "/api/change-password", R"({"oldPassword":"s3cret-pass","newPassword":"short"})", "newPassword",
       "too_short", 8},
  };
  for (const auto& cs : cases) {
    // The cases share this one loop, so the request is part of each message to show which one
    // failed.
    const std::string what = cs.method + " " + cs.path + " " + cs.body;
    auto r = c_->Do(cs.method, cs.path, cs.body);
    ASSERT_EQ(r.status, 400) << what << ": " << r.body;
    auto v = J(r.body);
    EXPECT_EQ(S(v, "code"), "validation") << what;
    EXPECT_EQ(S(v, "field"), cs.field) << what << ": " << r.body;
    EXPECT_EQ(S(v, "reason"), cs.reason) << what << ": " << r.body;
    EXPECT_EQ(I(v, "min"), cs.min) << what << ": " << r.body;
    EXPECT_EQ(I(v, "max"), cs.max) << what << ": " << r.body;
    EXPECT_EQ(S(v, "value"), cs.value) << what << ": " << r.body;
    if (!cs.error.empty()) {
      EXPECT_EQ(S(v, "error"), cs.error) << what;
    }
  }
  // Compared with the counts taken before the loop, so one wrongly accepted create would show
  // here.
  EXPECT_EQ(h_.store.ListPorts()->size(), before_ports);
  EXPECT_EQ(h_.store.ListUpstreams()->size(), before_ups);

  // A body that does not decode keeps its own code and names no field.
  auto bad = J(c_->Do("POST", "/api/ports", "{").body);
  EXPECT_EQ(S(bad, "code"), "invalid_body");
  // The key itself must be missing, which S could not tell from an empty text.
  EXPECT_EQ(bad.as_object().if_contains("reason"), nullptr);
}
