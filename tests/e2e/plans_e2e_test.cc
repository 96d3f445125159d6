// Port plans through the whole service: quenlar with the stand-in core, a
// real SOCKS5 upstream (microsocks), curl and raw SOCKS5 clients. The quota
// counts the paid upstream's bytes; limits refuse with SOCKS5 "connection
// not allowed by ruleset" and HTTP 403.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "origin.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

const std::string kBin = QUENLAR_BIN_DIR;

// A loopback HTTP receiver for the webhook: records each POST body.
class Receiver {
 public:
  Receiver() {
    fd_ = test_support::ListenLoopback(16, port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  // The first `n` requests are answered 503 (the sender must retry).
  void FailFirst(int n) { fail_ = n; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      size_t need = std::string::npos;
      while (in.size() < 65536) {
        const size_t hd = in.find("\r\n\r\n");
        if (hd != std::string::npos && need == std::string::npos) {
          const size_t cl = in.find("Content-Length: ");
          need = hd + 4 + (cl == std::string::npos ? 0 : std::strtoull(in.c_str() + cl + 16, nullptr, 10));
        }
        if (need != std::string::npos && in.size() >= need) break;
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 3000) <= 0) break;
        ssize_t r = read(c, buf, sizeof buf);
        if (r <= 0) break;
        in.append(buf, static_cast<size_t>(r));
      }
      const bool fail = fail_-- > 0;
      if (!fail) {
        std::lock_guard lk(mu_);
        const size_t hd = in.find("\r\n\r\n");
        bodies_.push_back(hd == std::string::npos ? "" : in.substr(hd + 4));
      }
      const std::string answer = fail ? "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"
                                      : "HTTP/1.1 204 No Content\r\n\r\n";
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> fail_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// The reply code a SOCKS5 CONNECT to 127.0.0.1:target_port gets through the
// proxy (user/password login), from the client address `from`; -1 when the
// exchange broke before the reply. `keep`, when given, receives the open
// connection after a success.
int SocksReply(int proxy_port, int target_port, const std::string& from = "127.0.0.1",
               int* keep = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  auto send_all = [&](const std::string& s) { return write(fd, s.data(), s.size()) == (ssize_t)s.size(); };
  auto recv_n = [&](size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return std::string();
      ssize_t r = read(fd, out.data() + got, n - got);
      if (r <= 0) return std::string();
      got += static_cast<size_t>(r);
    }
    return out;
  };
  int rep = -1;
  const std::string user = "cli", pass = "clipw";
  if (send_all(std::string("\x05\x01\x02", 3)) && recv_n(2) == std::string("\x05\x02", 2) &&
      send_all(std::string("\x01") + char(user.size()) + user + char(pass.size()) + pass) &&
      recv_n(2) == std::string("\x01\x00", 2)) {
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    req += char(target_port >> 8);
    req += char(target_port & 0xFF);
    send_all(req);
    const std::string r = recv_n(10);
    if (r.size() == 10) rep = static_cast<uint8_t>(r[1]);
  }
  if (rep == 0 && keep != nullptr) {
    *keep = fd;
  } else {
    close(fd);
  }
  return rep;
}

// One port's "usage" object from GET /api/ports, as text ("" when absent).
std::string UsageOf(const std::string& ports_json, const std::string& id) {
  auto v = common::ParseJSON(ports_json);
  if (!v || !v->is_array()) return "";
  for (const auto& p : v->as_array()) {
    const auto& o = p.as_object();
    if (o.at("id").as_string() == id && o.contains("usage")) {
      return boost::json::serialize(o.at("usage"));
    }
  }
  return "";
}

int64_t UsageNumber(const std::string& usage, const char* key) {
  auto v = common::ParseJSON(usage);
  if (!v || !v->is_object() || !v->as_object().contains(key)) return -1;
  const auto& x = v->as_object().at(key);
  return x.is_int64() ? x.as_int64() : -1;
}

class PlansE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    panel_port_ = e2e::FreePort();
    panel_ = e2e::Panel(dir_, panel_port_);
    controller_ = e2e::FreePort();
    inbound_ = e2e::FreePort();
    ms_port_ = e2e::FreePort();
    ms_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                 std::to_string(ms_port_), "-u", "upuser", "-P", "uppass"},
        dir_ + "/microsocks.log");
    ASSERT_TRUE(e2e::WaitForPort(ms_port_, 5s));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
    up_ = panel_.CreateId("/api/upstreams",
                          R"({"name":"ms","type":"socks5","host":"127.0.0.1","port":)" +
                              std::to_string(ms_port_) +
                              R"(,"username":"upuser","password":"uppass"})");
    // "localhost" leaves directly (free); 127.0.0.1 goes through the upstream (paid).
    prof_ = panel_.CreateId("/api/profiles", R"({"name":"plans","mode":"bypass_list"})");
    panel_.CreateId("/api/domain-rules", R"({"profileId":")" + prof_ +
                                             R"(","pattern":"localhost","kind":"domain","action":"direct"})");
    ASSERT_FALSE(up_.empty());
    ASSERT_FALSE(prof_.empty());
  }
  void TearDown() override {
    q_.reset();
    ms_.reset();
    if (HasFailure()) {
      std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(dir_ + "/quenlar.log") << "----\n";
    }
  }

  void Start() {
    q_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{kBin + "/quenlar", "-data", dir_ + "/data", "-panel",
                                 "127.0.0.1:" + std::to_string(panel_port_), "-proxy-host",
                                 "127.0.0.1", "-mihomo", kBin + "/minicore", "-egress-guard",
                                 "off"},
        dir_ + "/quenlar.log",
        std::vector<std::string>{
            "QUENLAR_MIHOMO_CONTROLLER=127.0.0.1:" + std::to_string(controller_),
            "QUENLAR_MIHOMO_INBOUND=127.0.0.1:" + std::to_string(inbound_)});
    ASSERT_EQ(panel_.Login(dir_ + "/data"), "") << e2e::ReadFile(dir_ + "/quenlar.log");
  }

  // Creates a user/password port with `plan` (a JSON object); its id.
  std::string PlannedPort(int port, const std::string& plan) {
    auto [body, status] = panel_.Api(
        "POST", "/api/ports",
        R"({"portNumber":)" + std::to_string(port) + R"(,"upstreamId":")" + up_ +
            R"(","profileId":")" + prof_ +
            R"(","authMode":"userpass","username":"cli","password":"clipw","enabled":true,"plan":)" +
            plan + "}");
    EXPECT_EQ(status, 200) << body;
    auto v = common::ParseJSON(body);
    if (!v || !v->is_object()) return "";
    EXPECT_TRUE(e2e::WaitForPort(port, 20s));
    return std::string(v->as_object().at("id").as_string());
  }

  std::string Usage(const std::string& id) {
    return UsageOf(panel_.Api("GET", "/api/ports").first, id);
  }

  // curl through the port: its exit status, the body size and the HTTP status.
  struct Got {
    int exit = -1;
    int64_t size = -1;
    int code = 0;
    std::string body;
  };
  Got Curl(const std::string& scheme, int port, const std::string& url) {
    const std::string proxy = scheme + "://cli:clipw@127.0.0.1:" + std::to_string(port);
    auto r = e2e::Run(e2e::kCurl + " -s --max-time 30 -x " + proxy +
                      " -w '\\n%{http_code} %{size_download}' " + e2e::Quote(url));
    Got g;
    g.exit = r.status;
    const size_t nl = r.out.rfind('\n');
    if (nl != std::string::npos) {
      std::sscanf(r.out.c_str() + nl + 1, "%d %lld", &g.code, reinterpret_cast<long long*>(&g.size));
      g.body = r.out.substr(0, nl);
    }
    return g;
  }

  test_support::TempDir tmp_{"quenlar-plans"};
  std::string dir_;
  int panel_port_ = 0, controller_ = 0, inbound_ = 0, ms_port_ = 0;
  e2e::Panel panel_;
  std::unique_ptr<e2e::Process> ms_, q_;
  std::string up_, prof_;
};

// The whole life of a paid-upstream quota: it serves 4 MB, crosses during
// a download (that download is cut, a direct one on the same port runs to
// its end), refuses the next connection with each protocol's answer, warns
// at 80% and 100% once each (log, audit, webhook with a retry), is reset
// through the panel and serves again, and keeps its figure over a restart.
TEST_F(PlansE2E, PaidUpstreamQuotaCutsRefusesResetsAndSurvivesRestart) {
  e2e::Origin origin;
  Receiver hook;
  hook.FailFirst(1);
  ASSERT_EQ(panel_.Api("PUT", "/api/plan-webhook",
                       R"({"url":"http://127.0.0.1:)" + std::to_string(hook.port()) + R"(/hook"})")
                .second,
            200);
  const int port = e2e::FreePort();
  const std::string id =
      PlannedPort(port, R"({"quotaBytes":5000000,"quotaCounts":"upstream","period":"monthly"})");
  ASSERT_FALSE(id.empty());
  const std::string paid = "http://127.0.0.1:" + std::to_string(origin.port());
  const std::string free = "http://localhost:" + std::to_string(origin.port());

  // Free bytes do not count (a download long enough for the core to list
  // it as direct); 4 MB through the upstream do.
  Got g;
  e2e::Eventually([&] { return (g = Curl("socks5h", port, free + "/drip/3000000")).size == 3000000; }, 30s);
  ASSERT_EQ(g.size, 3000000);
  ASSERT_EQ(Curl("socks5h", port, paid + "/4000000").size, 4000000);
  std::string usage;
  ASSERT_TRUE(e2e::Eventually([&] {
    usage = Usage(id);
    return UsageNumber(usage, "usedBytes") >= 4000000;
  }, 15s)) << panel_.Api("GET", "/api/ports").first;
  EXPECT_LT(UsageNumber(usage, "usedBytes"), 4100000) << "direct bytes counted: " << usage;
  EXPECT_NE(usage.find(R"("warning":"near")"), std::string::npos) << usage;

  // A direct and a paid download at once; the paid one crosses the quota.
  auto direct = std::async(std::launch::async, [&] { return Curl("socks5h", port, free + "/drip/4000000"); });
  auto cut = std::async(std::launch::async, [&] { return Curl("socks5h", port, paid + "/drip/4000000"); });
  const Got d = direct.get(), c = cut.get();
  EXPECT_EQ(d.size, 4000000) << "the direct download was cut";
  EXPECT_NE(c.exit, 0);
  EXPECT_LT(c.size, 4000000) << "the paid download ran past the quota";

  // Over: each protocol's refusal, and the panel says so.
  ASSERT_TRUE(e2e::Eventually([&] { return Usage(id).find(R"("overQuota":true)") != std::string::npos; }, 10s))
      << Usage(id);
  EXPECT_EQ(SocksReply(port, origin.port()), 0x02);
  const Got refused = Curl("http", port, paid + "/10");
  EXPECT_EQ(refused.code, 403);
  EXPECT_NE(refused.body.find("traffic quota"), std::string::npos) << refused.body;
  EXPECT_NE(Usage(id).find(R"("warning":"over")"), std::string::npos);

  // Warnings: once each, in the log, the audit log and the webhook (which
  // failed the first delivery and got it again).
  EXPECT_TRUE(e2e::Eventually([&] { return hook.Bodies().size() >= 2; }, 20s));
  std::this_thread::sleep_for(1500ms);  // a repeat would have come by now
  const auto bodies = hook.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find(R"("percent":80)"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find(R"("percent":100)"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find(R"("portId":")" + id), std::string::npos) << bodies[1];
  const std::string log = e2e::ReadFile(dir_ + "/quenlar.log");
  EXPECT_NE(log.find("has used 80% of its quota"), std::string::npos);
  EXPECT_NE(log.find("has used 100% of its quota"), std::string::npos);
  const std::string audit = panel_.Api("GET", "/api/audit").first;
  EXPECT_NE(audit.find("port.plan.warn"), std::string::npos) << audit;

  // Reset through the panel: audited, and the port serves again.
  auto [reset, status] = panel_.Api("POST", "/api/ports/" + id + "/plan/reset");
  ASSERT_EQ(status, 200) << reset;
  EXPECT_EQ(UsageNumber(reset, "usedBytes"), 0);
  EXPECT_NE(panel_.Api("GET", "/api/audit").first.find("port.plan.reset"), std::string::npos);
  EXPECT_EQ(Curl("socks5h", port, paid + "/1000000").size, 1000000);
  EXPECT_EQ(Curl("http", port, paid + "/1000000").size, 1000000);
  ASSERT_TRUE(e2e::Eventually([&] { return UsageNumber(Usage(id), "usedBytes") >= 2000000; }, 15s))
      << Usage(id);

  // The figure survives a restart.
  const int64_t before = UsageNumber(Usage(id), "usedBytes");
  q_->Signal(SIGTERM);
  ASSERT_EQ(q_->Wait(20s), 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(e2e::Eventually([&] { return UsageNumber(Usage(id), "usedBytes") >= 0; }, 15s));
  EXPECT_EQ(UsageNumber(Usage(id), "usedBytes"), before);
}

// Expiry, the connection cap and the client-address cap refuse with each
// protocol's answer, and only the client past the limit.
TEST_F(PlansE2E, LimitsRefuseOnlyPastTheLimit) {
  e2e::Origin origin;
  const std::string paid = "http://127.0.0.1:" + std::to_string(origin.port()) + "/10";
  int hold_port = 0;
  const int hold = test_support::ListenLoopback(16, hold_port);  // never accepts: tunnels stay open
  ASSERT_GE(hold, 0);

  struct Case {
    const char* name;
    const char* plan;
    int hold_first;           // tunnels held from 127.0.0.1 before the probe
    const char* probe_from;   // the client address of the refused probe
    const char* reason;       // in the HTTP 403 body
  } cases[] = {
      {"expired", R"({"expiresAt":"2020-01-01T00:00:00Z"})", 0, "127.0.0.1", "expired"},
      {"third connection", R"({"maxConnections":2})", 2, "127.0.0.1", "concurrent connections"},
      {"new address", R"({"maxClients":1})", 1, "127.0.0.2", "client addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = e2e::FreePort();
    const std::string id = PlannedPort(port, c.plan);
    ASSERT_FALSE(id.empty());
    std::vector<int> held;
    for (int i = 0; i < c.hold_first; ++i) {
      int fd = -1;
      ASSERT_TRUE(e2e::Eventually([&] { return SocksReply(port, hold_port, "127.0.0.1", &fd) == 0; }, 15s));
      held.push_back(fd);
    }
    EXPECT_EQ(SocksReply(port, origin.port(), c.probe_from), 0x02);
    if (std::string(c.probe_from) == "127.0.0.1") {
      const Got g = Curl("http", port, paid);
      EXPECT_EQ(g.code, 403);
      EXPECT_NE(g.body.find(c.reason), std::string::npos) << g.body;
    }
    // Within the limit the port serves: one held tunnel goes, one client comes.
    if (!held.empty()) {
      close(held.back());
      held.pop_back();
      const std::string from = std::string(c.probe_from) == "127.0.0.2" && c.hold_first == 1
                                   ? "127.0.0.1" : c.probe_from;
      EXPECT_TRUE(e2e::Eventually([&] { return SocksReply(port, origin.port(), from) == 0; }, 10s));
    }
    for (int fd : held) close(fd);
  }
  close(hold);
}

// Occurrences of `text` in a file (0 when it cannot be read).
size_t CountIn(const std::string& path, const std::string& text) {
  const std::string all = e2e::ReadFile(path);
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// "Bypass only": once the paid quota is spent, the core refuses the port's
// upstream route, so a new paid connection never reaches the upstream while
// a direct download on the same port is served; the core is reloaded once
// for the crossing and once for the reset, which brings the paid route back.
TEST_F(PlansE2E, BypassOnlyRefusesThePaidRouteInTheCore) {
  e2e::Origin origin;
  const int port = e2e::FreePort();
  const std::string id =
      PlannedPort(port, R"({"quotaBytes":1000000,"atLimit":"bypass-only"})");
  ASSERT_FALSE(id.empty());
  const std::string paid = "http://127.0.0.1:" + std::to_string(origin.port());
  const std::string free = "http://localhost:" + std::to_string(origin.port());
  const std::string config = dir_ + "/data/mihomo/config.yaml";
  const std::string held = "RULE-SET,never-bypass,REJECT";
  const std::string via_upstream = "connected to 127.0.0.1:" + std::to_string(origin.port());
  const std::string log = dir_ + "/quenlar.log";

  // At once: the port's first bytes count even before the keeper lists it.
  ASSERT_EQ(Curl("socks5h", port, paid + "/1500000").size, 1500000);
  ASSERT_TRUE(e2e::Eventually([&] { return Usage(id).find(R"("overQuota":true)") != std::string::npos; }, 15s))
      << Usage(id);
  ASSERT_TRUE(e2e::Eventually([&] { return CountIn(config, held) == 1; }, 15s))
      << e2e::ReadFile(config);
  const size_t carried = CountIn(dir_ + "/microsocks.log", via_upstream);
  ASSERT_GE(carried, 1u);

  // The port still admits its clients (the edge does not refuse), but the
  // paid route ends in the core.
  EXPECT_NE(Curl("socks5h", port, paid + "/20").size, 20);
  EXPECT_EQ(Curl("http", port, paid + "/20").code, 502);
  const Got direct = Curl("socks5h", port, free + "/300000");
  EXPECT_EQ(direct.size, 300000) << "the direct route stopped too";
  EXPECT_EQ(CountIn(dir_ + "/microsocks.log", via_upstream), carried)
      << "the upstream carried a connection past the quota";

  auto [reset, status] = panel_.Api("POST", "/api/ports/" + id + "/plan/reset");
  ASSERT_EQ(status, 200) << reset;
  ASSERT_TRUE(e2e::Eventually([&] { return CountIn(config, held) == 0; }, 15s));
  Got g;
  EXPECT_TRUE(e2e::Eventually([&] { return (g = Curl("socks5h", port, paid + "/20")).size == 20; }, 15s));
  EXPECT_GT(CountIn(dir_ + "/microsocks.log", via_upstream), carried);
  std::this_thread::sleep_for(1500ms);  // a repeated reload would have come by now
  EXPECT_EQ(CountIn(log, "port(s) held back in the core's configuration"), 2u);
}

}  // namespace
