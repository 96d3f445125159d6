// The pipeline and account routes through the real TLS server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/bcrypt.h"
#include "common/log.h"
#include "common/net.h"
#include "harness.h"
#include "metrics/instruments.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_server::Client;
using testing_server::Harness;
using testing_server::HarnessOptions;
using testing_server::RawTLS;

TEST(Pipeline, OpenRoutesSessionsAndRouting) {
  Harness h;
  Client anon(h.port());
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;  // exact body, or nullptr to skip
  };
  const Case anon_cases[] = {
      {"GET", "/api/health", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/api/overview", 401, "{\"error\":\"unauthenticated\",\"code\":\"unauthenticated\"}\n"},
      {"HEAD", "/api/health", 401, nullptr},  // HEAD is not an open route
      {"POST", "/api/logout", 401, "{\"error\":\"unauthenticated\",\"code\":\"unauthenticated\"}\n"},
      {"GET", "/some/app/route", 200, nullptr},
  };
  for (const auto& c : anon_cases) {
    auto r = anon.Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // A change the core refused shows in the health answer; its message only
  // to a logged-in administrator.
  h.mihomo.SetApplyFailure(contracts::ApplyFailure{"reload", 1700000000000, "mihomo -t failed: boom"});
  EXPECT_EQ(anon.Do("GET", "/api/health").body,
            "{\"status\":\"ok\",\"lastApplyError\":{\"action\":\"reload\",\"atMs\":1700000000000}}\n");
  auto admin = h.LoggedIn();
  EXPECT_EQ(admin->Do("GET", "/api/health").body,
            "{\"status\":\"ok\",\"lastApplyError\":{\"action\":\"reload\",\"atMs\":1700000000000,"
            "\"message\":\"mihomo -t failed: boom\"}}\n");
  h.mihomo.SetApplyFailure(std::nullopt);

  auto ver = anon.Do("GET", "/api/version");
  EXPECT_EQ(ver.status, 200);
  EXPECT_NE(ver.body.find("\"version\":\"dev\""), std::string::npos) << ver.body;
  auto page = anon.Do("GET", "/some/app/route");
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  // A garbage cookie and an expired one are both "invalid session".
  anon.cookie = "nonsense";
  EXPECT_EQ(anon.Do("GET", "/api/ports").body, "{\"error\":\"invalid session\",\"code\":\"invalid_session\"}\n");
  auto c = h.LoggedIn();
  h.clock.Advance(25h);
  EXPECT_EQ(c->Do("GET", "/api/ports").body, "{\"error\":\"invalid session\",\"code\":\"invalid_session\"}\n");

  c = h.LoggedIn();
  const Case authed[] = {
      {"GET", "/api/does-not-exist", 404, "{\"error\":\"not found\",\"code\":\"not_found\"}\n"},
      {"DELETE", "/api/overview", 404, "{\"error\":\"not found\",\"code\":\"not_found\"}\n"},
      {"PATCH", "/api/ports", 404, "{\"error\":\"not found\",\"code\":\"not_found\"}\n"},
      {"GET", "/api/ports/", 404, "{\"error\":\"not found\",\"code\":\"not_found\"}\n"},
      {"OPTIONS", "/api/ports", 405, "Method Not Allowed\n"},
      {"POST", "/index.html", 405, "Method Not Allowed\n"},
      {"GET", "/api/ports", 200, "[]\n"},
      {"HEAD", "/api/ports", 200, ""},
  };
  for (const auto& cs : authed) {
    auto r = c->Do(cs.method, cs.path);
    EXPECT_EQ(r.status, cs.status) << cs.method << " " << cs.path << ": " << r.body;
    if (cs.body) {
      EXPECT_EQ(r.body, cs.body) << cs.method << " " << cs.path;
    }
  }
  EXPECT_EQ(c->Do("OPTIONS", "/api/ports").Header("allow"), "DELETE, GET, HEAD, PATCH, POST, PUT");
  EXPECT_EQ(c->Do("PUT", "/x").Header("allow"), "GET, HEAD");
  EXPECT_EQ(c->Do("HEAD", "/api/ports").Header("content-length"), "3");
}

TEST(Pipeline, AllowListWithForwardingHeaders) {
  HarnessOptions o;
  o.cfg.PanelAllowCIDR = "10.0.0.0/8";
  Harness h(o);
  Client c(h.port());
  const std::string forbidden = "forbidden: your IP is not allowed to access this panel\n";
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {{}, 200},  // loopback peer
      {{"X-Forwarded-For: 192.0.2.1"}, 403},
      {{"X-Forwarded-For: 10.9.9.9, 192.0.2.1"}, 200},
      {{"X-Real-IP: 192.0.2.1", "X-Forwarded-For: 10.9.9.9"}, 403},
      {{"X-Real-IP: 10.1.2.3", "X-Forwarded-For: 192.0.2.1"}, 200},
      {{"X-Real-IP: garbage", "X-Forwarded-For: 192.0.2.1"}, 403},
  };
  for (const auto& cs : cases) {
    auto r = c.Do("GET", "/api/health", "", cs.headers);
    EXPECT_EQ(r.status, cs.status) << (cs.headers.empty() ? "" : cs.headers[0]);
    if (cs.status == 403) {
      EXPECT_EQ(r.body, forbidden);
    }
  }
  // The page is behind the allow check too.
  EXPECT_EQ(c.Do("GET", "/", "", {"X-Forwarded-For: 192.0.2.1"}).status, 403);
}

TEST(Pipeline, LoginLogoutAndPasswordChange) {
  Harness h;
  Client c(h.port());
  // The metrics' panel figures move with the logins below.
  auto& m = metrics::Global();
  auto logins = [&m](metrics::LoginOutcome o) { return m.logins[static_cast<size_t>(o)].Value(); };
  const uint64_t ok0 = logins(metrics::LoginOutcome::kSuccess);
  const uint64_t refused0 =
      logins(metrics::LoginOutcome::kFailure) + logins(metrics::LoginOutcome::kLocked);
  const uint64_t locked0 = logins(metrics::LoginOutcome::kLocked);
  const uint64_t lockouts0 = m.lockouts.Value();
  const uint64_t c4xx0 = m.requests_by_class[3].Value(), c2xx0 = m.requests_by_class[1].Value();
  auto bad = c.Do("POST", "/api/login", R"({"username":"admin","password":"nope"})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid credentials\",\"code\":\"invalid_credentials\"}\n");
  EXPECT_EQ(c.Do("POST", "/api/login", "{not json").body, "{\"error\":\"invalid request body\",\"code\":\"invalid_body\"}\n");

  auto ok = c.Do("POST", "/api/login", R"({"username":"admin","password":"s3cret-pass","x":1})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"username\":\"admin\"}\n");
  // The login is the administrator's own act, not the system's.
  auto audit = h.store.Audit();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back().Action, "login");
  EXPECT_EQ(audit.back().Actor, "admin");
  const std::string sc = ok.Header("set-cookie");
  EXPECT_TRUE(sc.starts_with("ql_session=")) << sc;
  for (const char* attr : {"Path=/", "HttpOnly", "Secure", "SameSite=Lax"}) {
    EXPECT_NE(sc.find(attr), std::string::npos) << sc;
  }
  EXPECT_EQ(sc.find("Max-Age"), std::string::npos) << sc;
  EXPECT_EQ(sc.find("Expires"), std::string::npos) << sc;
  c.cookie = sc.substr(11, sc.find(';') - 11);
  EXPECT_EQ(c.cookie.size(), 43u);

  // Forwarding headers do not choose the throttled address: five failures
  // claiming five different addresses still lock the real peer.
  Client other(h.port());
  for (int i = 0; i < 5; i++) {
    other.Do("POST", "/api/login", R"({"username":"admin","password":"x"})",
             {"X-Forwarded-For: 10.0.0." + std::to_string(i)});
  }
  auto locked = other.Do("POST", "/api/login", R"({"username":"admin","password":"s3cret-pass"})");
  EXPECT_EQ(locked.status, 429);
  // The answer says how long the lock lasts, in the body and in Retry-After.
  EXPECT_EQ(locked.body,
            "{\"error\":\"too many attempts, temporarily locked\",\"code\":\"too_many_attempts\",\"retryAfterSec\":900}\n");
  EXPECT_EQ(locked.Header("retry-after"), "900");
  EXPECT_EQ(logins(metrics::LoginOutcome::kSuccess) - ok0, 1u);
  // One bad password, five guesses and the attempt while locked; the body
  // that was not JSON never reached a login.
  EXPECT_EQ(logins(metrics::LoginOutcome::kFailure) + logins(metrics::LoginOutcome::kLocked) -
                refused0,
            7u);
  EXPECT_GE(logins(metrics::LoginOutcome::kLocked) - locked0, 1u);
  EXPECT_EQ(m.lockouts.Value() - lockouts0, 1u);
  EXPECT_GE(m.requests_by_class[3].Value() - c4xx0, 8u);
  EXPECT_GE(m.requests_by_class[1].Value() - c2xx0, 1u);
  h.clock.Advance(16min);

  EXPECT_EQ(c.Do("POST", "/api/change-password", R"({"oldPassword":"s3cret-pass"})").body,
            "{\"error\":\"newPassword is required\",\"code\":\"password_required\"}\n");
  auto short_pw = c.Do("POST", "/api/change-password",
                       R"({"oldPassword":"s3cret-pass","newPassword":"1234567"})");
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.body,
            "{\"error\":\"validation error: password must be at least 8 characters\",\"code\":\"validation\","
            "\"field\":\"newPassword\",\"reason\":\"too_short\",\"min\":8}\n");

  auto second = h.LoggedIn();
  auto changed = c.Do("POST", "/api/change-password",
                      R"({"oldPassword":"s3cret-pass","newPassword":"brand-new-pass"})");
  EXPECT_EQ(changed.status, 204) << changed.body;
  EXPECT_EQ(c.Do("GET", "/api/ports").status, 401);
  EXPECT_EQ(second->Do("GET", "/api/ports").status, 401);

  auto again = c.Do("POST", "/api/login", R"({"username":"admin","password":"brand-new-pass"})");
  ASSERT_EQ(again.status, 200);
  std::string sc2 = again.Header("set-cookie");
  c.cookie = sc2.substr(11, sc2.find(';') - 11);
  auto out = c.Do("POST", "/api/logout");
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  const std::string cleared = out.Header("set-cookie");
  EXPECT_TRUE(cleared.starts_with("ql_session=;")) << cleared;
  EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos) << cleared;
  EXPECT_EQ(c.Do("GET", "/api/ports").status, 401);

  std::vector<std::string> actions;
  for (const auto& e : h.store.Audit()) actions.push_back(e.Action + " " + e.Actor + " " + e.Detail);
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "login admin user=admin", "login admin user=admin",
                         "change-password admin user=admin", "login admin user=admin",
                         "logout admin user=admin"}));
}

TEST(Pipeline, BadTransportInput) {
  HarnessOptions o;
  o.header_timeout = 300ms;
  o.body_limit = 4096;
  Harness h(o);
  auto c = h.LoggedIn();

  auto big = c->Do("POST", "/api/upstreams", std::string(5000, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"request body too large\",\"code\":\"body_too_large\"}\n");

  // Headers never finished: the connection is dropped once the limit passes.
  RawTLS slow(h.port());
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(slow.Write("GET /api/health HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.WaitClosed(5000));
  // A silent connection is dropped too, and the server keeps serving.
  RawTLS silent(h.port());
  EXPECT_TRUE(silent.WaitClosed(5000));
  EXPECT_EQ(c->Do("GET", "/api/health").status, 200);

  // Malformed requests get a 4xx or a closed connection, never a crash.
  for (std::string junk : {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                           "GET /api/health HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}) {
    RawTLS raw(h.port());
    ASSERT_TRUE(raw.Write(junk));
    std::string got = raw.ReadUntil("\r\n\r\n", 2000);
    if (!got.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 4")) << junk << " -> " << got;
    }
  }
  // Dot segments never reach a handler: they are redirected to the clean path.
  auto dots = c->Do("GET", "/assets/../../etc/passwd");
  EXPECT_EQ(dots.status, 301);
  EXPECT_EQ(dots.Header("location"), "/etc/passwd");
  EXPECT_EQ(c->Do("GET", "/%2e%2e/%2e%2e/etc/passwd").status, 301);
  EXPECT_EQ(c->Do("GET", "/api/health").status, 200);
}

// Captures log lines for the life of the object.
class Lines {
 public:
  Lines() {
    common::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~Lines() { common::SetLogSink(nullptr); }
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

// A plain TCP connection to the panel: sends `bytes` and reads until the
// server closes, or with no bytes closes at once.
// Returns the connection's own port, which the server logs it under.
int PlainConnection(uint16_t port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  if (!bytes.empty()) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  close(fd);
  return ntohs(self.sin_port);
}

// A session that fails says why, once, with the peer; one that merely ends
// (a client that connects and leaves) says nothing.
TEST(Pipeline, FailedSessionsAreLoggedWithTheirCause) {
  Harness h;
  Lines lines;
  const int quiet = PlainConnection(h.port(), "");
  const int plain_http = PlainConnection(h.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string tag = "server: TLS handshake failed (127.0.0.1:" + std::to_string(plain_http) + "): ";
  ASSERT_TRUE(test_support::Eventually([&] { return !lines.Matching(tag).empty(); }, 20s));
  EXPECT_EQ(lines.Matching(tag).size(), 1u);
  EXPECT_TRUE(lines.Matching(":" + std::to_string(quiet) + ")").empty())
      << lines.Matching(":" + std::to_string(quiet) + ")")[0];

  // Inside TLS: a request line that is no HTTP.
  RawTLS raw(h.port());
  ASSERT_TRUE(raw.Write("\x01\x02 nonsense\r\n\r\n"));
  (void)raw.ReadUntil("\r\n\r\n", 3000);
  ASSERT_TRUE(test_support::Eventually(
      [&] { return !lines.Matching("server: reading a request failed (127.0.0.1:").empty(); }, 20s));
}

// A feed whose message cannot be built ends, and says why.
TEST(Pipeline, AFeedWhoseTickThrowsEndsAndSaysWhy) {
  Harness h;
  Lines lines;
  h.api->router().Handle("GET", "/api/ws/throws", server::Exec::kInline, [&](server::Request&) {
    server::Response w;
    server::WSFeed f;
    f.period = 20ms;
    f.tick = []() -> std::optional<std::string> { throw std::runtime_error("no figures today"); };
    w.ws = std::move(f);
    return w;
  });
  auto c = h.LoggedIn();
  RawTLS ws(h.port());
  ws.Write("GET /api/ws/throws HTTP/1.1\r\nHost: panel.test\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nCookie: ql_session=" + c->cookie + "\r\n\r\n");
  ASSERT_TRUE(ws.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
  EXPECT_EQ(ws.Read(2 + 6), std::string("\x88\x06\x03\xe8" "done", 8)) << "the feed did not end";
  auto said = lines.Matching("server: feed: building a message failed (127.0.0.1:");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("): no figures today"), std::string::npos) << said[0];
}

TEST(Pipeline, WebSocketFeed) {
  Harness h;
  std::atomic<int> ended{0};
  h.api->router().Handle("GET", "/api/ws/test", server::Exec::kInline, [&](server::Request&) {
    server::Response w;
    server::WSFeed f;
    f.period = 20ms;
    auto n = std::make_shared<int>(0);
    f.tick = [n]() -> std::optional<std::string> {
      if (++*n > 2) return std::nullopt;
      return "tick " + std::to_string(*n);
    };
    f.on_end = [&] { ended++; };
    w.ws = std::move(f);
    return w;
  });
  auto c = h.LoggedIn();
  auto upgrade = [&](const std::string& origin) {
    auto raw = std::make_unique<RawTLS>(h.port());
    raw->Write("GET /api/ws/test HTTP/1.1\r\nHost: panel.test\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nCookie: ql_session=" + c->cookie + "\r\n" + origin +
               "\r\n");
    return raw;
  };
  auto foreign = upgrade("Origin: https://evil.example\r\n");
  EXPECT_TRUE(foreign->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 403"));
  EXPECT_EQ(ended.load(), 1);  // the refused feed was ended too
  ended = 0;

  auto& informational = metrics::Global().requests_by_class[0];
  const uint64_t upgrades = informational.Value();
  auto ws = upgrade("Origin: https://panel.test\r\n");
  std::string hs = ws->ReadUntil("\r\n\r\n");
  ASSERT_TRUE(hs.starts_with("HTTP/1.1 101")) << hs;
  EXPECT_EQ(informational.Value(), upgrades + 1) << "the upgrade's answer is counted";
  // Two text frames, then a close frame with 1000 "done".
  std::string frames = ws->Read(2 + 6 + 2 + 6 + 2 + 6);
  EXPECT_EQ(frames.substr(0, 8), std::string("\x81\x06tick 1", 8));
  EXPECT_EQ(frames.substr(8, 8), std::string("\x81\x06tick 2", 8));
  EXPECT_EQ(frames.substr(16), std::string("\x88\x06\x03\xe8" "done", 8));
  ws.reset();
  for (int i = 0; i < 200 && ended < 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 1);

  // Without the upgrade headers the route refuses plainly.
  EXPECT_EQ(c->Do("GET", "/api/ws/test").status, 426);
}

}  // namespace

namespace {

// Attacks on the panel from an unauthenticated visitor or another site.
TEST(PipelineHardening, RedirectsStayOnThisSiteAndPathsHoldNoControls) {
  Harness h;
  // A CR LF in the path would have been echoed into the redirect's Location.
  RawTLS raw(h.port());
  ASSERT_TRUE(raw.Write("GET /x/%0d%0aSet-Cookie:%20a=b/. HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = raw.ReadUntil("\r\n\r\n", 3000);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  EXPECT_EQ(got.find("Set-Cookie: a=b"), std::string::npos) << got;
  Client c(h.port());
  EXPECT_EQ(c.Do("GET", "/%01").status, 400);
  EXPECT_EQ(c.Do("GET", "/a%7fb").status, 400);
  // "/\evil.example" would be another host for a browser.
  for (const char* path : {"/%5Cevil.example/.", "/%5C%5Cevil.example/x/..", "/%2F%2Fevil.example/."}) {
    auto r = c.Do("GET", path);
    EXPECT_EQ(r.status, 301) << path;
    std::string loc = r.Header("location");
    EXPECT_TRUE(loc.starts_with("/")) << loc;
    EXPECT_FALSE(loc.starts_with("//") || loc.starts_with("/\\")) << path << " -> " << loc;
    EXPECT_EQ(loc.find('\\'), std::string::npos) << loc;
  }
}

TEST(PipelineHardening, OtherSitesCannotChangeState) {
  Harness h;
  auto c = h.LoggedIn();
  const std::string up = R"({"name":"u","type":"http","host":"10.0.0.1","port":3128})";
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {{"Origin: https://evil.example"}, 403},
      {{"Origin: null"}, 403},
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Sec-Fetch-Site: same-site"}, 403},
      {{"Content-Type: text/plain"}, 415},
      {{"Content-Type: application/x-www-form-urlencoded"}, 415},
      {{"Origin: https://127.0.0.1:" + std::to_string(h.port()), "Sec-Fetch-Site: same-origin"}, 200},
      {{"Content-Type: application/json; charset=utf-8"}, 200},
  };
  for (const auto& cs : cases) {
    auto r = c->Do("POST", "/api/upstreams", up, cs.headers);
    EXPECT_EQ(r.status, cs.status) << cs.headers[0] << ": " << r.body;
  }
  EXPECT_EQ(h.store.ListUpstreams()->size(), 2u);
  // Logging out (no body) from another site is refused as well.
  EXPECT_EQ(c->Do("POST", "/api/logout", "", {"Origin: https://evil.example"}).status, 403);
  // Reading is not state-changing.
  EXPECT_EQ(c->Do("GET", "/api/upstreams", "", {"Sec-Fetch-Site: cross-site"}).status, 200);
}

TEST(PipelineHardening, RefusedRequestsAreAnsweredBeforeTheirBody) {
  Harness h;
  // No session: answered at once, the announced 900 kB never read.
  RawTLS raw(h.port());
  ASSERT_TRUE(raw.Write("POST /api/ports HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 900000\r\n\r\n{"));
  std::string got = raw.ReadUntil("\r\n\r\n", 3000);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
  // A login body is small; a large one is refused before it is read.
  RawTLS login(h.port());
  ASSERT_TRUE(login.Write("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 100000\r\n\r\n{"));
  got = login.ReadUntil("\r\n\r\n", 3000);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  Client c(h.port());
  EXPECT_EQ(c.Do("GET", "/api/health").status, 200);
}

TEST(PipelineHardening, AllowListIsCheckedOnAccept) {
  HarnessOptions o;
  o.cfg.PanelAllowCIDR = "10.0.0.0/8";
  o.cfg.TrustedProxyCIDR = "192.168.1.1/32";
  Harness h(o);
  const auto& api = *h.api;
  EXPECT_TRUE(api.AdmitsPeer(*common::ParseIP("127.0.0.1")));
  EXPECT_TRUE(api.AdmitsPeer(*common::ParseIP("10.2.3.4")));
  EXPECT_TRUE(api.AdmitsPeer(*common::ParseIP("192.168.1.1")));  // speaks for others
  EXPECT_FALSE(api.AdmitsPeer(*common::ParseIP("192.0.2.1")));
  EXPECT_FALSE(api.AdmitsPeer(*common::ParseIP("2001:db8::1")));
  Harness open;
  EXPECT_TRUE(open.api->AdmitsPeer(*common::ParseIP("192.0.2.1")));
}

// Guessers cannot queue up in front of the operator: one login at a time per
// address, and a bounded number overall; the rest are answered at once.
TEST(PipelineHardening, LoginQueueIsBounded) {
  HarnessOptions o;
  o.cfg.TrustedProxyCIDR = "127.0.0.0/8";  // so X-Forwarded-For names the client
  Harness h(o);
  model::Admin a;
  a.ID = "1";
  a.Username = "admin";
  a.PasswordHash = *common::BcryptHash("s3cret-pass", 12);  // ~0.2 s per check
  h.store.SetAdmin(a);
  // Clients are made on several threads at once below.
  curl_global_init(CURL_GLOBAL_ALL);
  auto burst = [&](int n, bool same_address) {
    std::vector<long> codes(static_cast<size_t>(n));
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        Client c(h.port());
        std::string ip = same_address ? "10.0.0.1" : "10.0.1." + std::to_string(i + 1);
        auto r = c.Do("POST", "/api/login", R"({"username":"admin","password":"s3cret-pass"})",
                      {"X-Forwarded-For: " + ip});
        if (r.status < 0) ADD_FAILURE() << r.body;
        codes[static_cast<size_t>(i)] = r.status;
      });
    }
    for (auto& t : ts) t.join();
    return codes;
  };
  // Good passwords: the peer's failure lockout stays out of the picture.
  auto same = burst(4, true);
  EXPECT_GE(std::count(same.begin(), same.end(), 429), 1) << "parallel logins from one address";
  EXPECT_GE(std::count(same.begin(), same.end(), 200), 1);
  auto many = burst(24, false);
  EXPECT_GE(std::count(many.begin(), many.end(), 503), 1) << "no bound on queued logins";
  EXPECT_GE(std::count(many.begin(), many.end(), 200), 1);
  for (long code : many) EXPECT_TRUE(code == 200 || code == 503) << code;
}

// Forwards to the real Auth, keeps the order in which logins reach it and the
// addresses the lane asks about; logins of anyone but "admin" wait at a gate
// the test opens.
class GatedAuth : public contracts::Auth {
 public:
  contracts::Auth* inner = nullptr;

  core::Result<std::string> Login(const std::string& user, const std::string& password,
                                  const std::string& client_addr) override {
    {
      std::unique_lock lk(mu_);
      users_.push_back(user);
      if (user != "admin") cv_.wait(lk, [&] { return open_; });
    }
    return inner->Login(user, password, client_addr);
  }
  std::optional<std::string> Validate(const std::string& token) override {
    return inner->Validate(token);
  }
  void Logout(const std::string& token) override { inner->Logout(token); }
  core::Result<void> ChangePassword(const std::string& user, const std::string& current,
                                    const std::string& next,
                                    const std::string& client_addr) override {
    return inner->ChangePassword(user, current, next, client_addr);
  }
  int64_t LockSecondsLeft(const std::string& a) override { return inner->LockSecondsLeft(a); }
  void NoteGoodAddress(const std::string& a) override { inner->NoteGoodAddress(a); }
  bool KnownGoodAddress(const std::string& a) override {
    {
      std::lock_guard lk(mu_);
      ++asked_[a];
    }
    return inner->KnownGoodAddress(a);
  }

  void SetOpen(bool open) {
    std::lock_guard lk(mu_);
    open_ = open;
    cv_.notify_all();
  }
  int Asked(const std::string& a) {
    std::lock_guard lk(mu_);
    return asked_[a];
  }
  std::vector<std::string> Users() {
    std::lock_guard lk(mu_);
    return users_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<std::string> users_;
  std::map<std::string, int> asked_;
};

// Guessers from many addresses fill the login queue while the first guess is
// held at the gate; the operator, whose address logged in before, still gets
// a place, goes ahead of the waiting guesses and logs in.
TEST(PipelineHardening, KnownAddressLogsInThroughAFloodOfGuesses) {
  GatedAuth gated;
  HarnessOptions o;
  o.cfg.TrustedProxyCIDR = "127.0.0.0/8";  // so X-Forwarded-For names the client
  o.auth = &gated;
  Harness h(o);
  gated.inner = h.auth.get();
  curl_global_init(CURL_GLOBAL_ALL);  // clients are made on several threads below
  auto login = [&](const std::string& ip, const std::string& user, const std::string& pw) {
    Client c(h.port());
    auto r = c.Do("POST", "/api/login",
                  R"({"username":")" + user + R"(","password":")" + pw + R"("})",
                  {"X-Forwarded-For: " + ip});
    return r.status;
  };
  const std::string op_ip = "198.51.100.7";
  ASSERT_EQ(login(op_ip, "admin", "s3cret-pass"), 200);

  gated.SetOpen(false);
  constexpr int kGuessers = 40;
  std::vector<long> codes(kGuessers);
  std::atomic<int> answered{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      codes[static_cast<size_t>(i)] = login("10.0.1." + std::to_string(i + 1), "guess", "wrong");
      ++answered;
    });
  }
  // Nothing finishes while the gate is shut: all but the queue's places are
  // turned away at once.
  ASSERT_TRUE(test_support::Eventually([&] { return answered.load() >= kGuessers - 8; }, 20s));

  std::atomic<bool> op_done{false};
  long op_code = 0;
  std::thread op([&] {
    op_code = login(op_ip, "admin", "s3cret-pass");
    op_done = true;
  });
  // Until the lane has looked the operator's address up (or answered it).
  ASSERT_TRUE(test_support::Eventually([&] { return gated.Asked(op_ip) >= 2 || op_done; }, 20s));
  gated.SetOpen(true);
  op.join();
  for (auto& t : guessers) t.join();
  EXPECT_EQ(op_code, 200) << "the operator was starved by the guessers";
  for (long c : codes) EXPECT_TRUE(c == 401 || c == 503 || c == 429) << c;
  // The operator's check ran next to the guess that held the lane, not after
  // the seven waiting ones.
  auto users = gated.Users();
  auto second = std::find(users.begin() + 1, users.end(), "admin");
  ASSERT_NE(second, users.end());
  EXPECT_LE(std::count(users.begin(), second, "guess"), 2);
}

TEST(PipelineHardening, HealthIsDegradedUnlessTheCoreAnswers) {
  Harness h;
  Client c(h.port());
  EXPECT_EQ(c.Do("GET", "/api/health").status, 200);
  model::MihomoStatus st;
  st.Configured = true;
  h.mihomo.SetStatus(st);  // never started, or between crash-loop restarts
  auto r = c.Do("GET", "/api/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("\"degraded\""), std::string::npos) << r.body;
  st.Running = true;  // spawned, controller not answering yet
  st.State = "running";
  h.mihomo.SetStatus(st);
  EXPECT_EQ(c.Do("GET", "/api/health").status, 503);
  h.mihomo.SetStatus(model::MihomoStatus{});  // no core binary at all
  EXPECT_EQ(c.Do("GET", "/api/health").status, 503);
  // Up and answering, but it keeps dying: degraded until the restarts age out.
  st.Version = "v1.19.3";
  st.RecentRestarts = 3;
  st.RestartWindowSec = 300;
  st.CrashLoop = true;
  h.mihomo.SetStatus(st);
  r = c.Do("GET", "/api/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "{\"status\":\"degraded\",\"reason\":\"mihomo restarted 3 times in the last 5m0s\"}\n");
  st.CrashLoop = false;
  st.RecentRestarts = 2;
  h.mihomo.SetStatus(st);
  EXPECT_EQ(c.Do("GET", "/api/health").status, 200);
}

}  // namespace
