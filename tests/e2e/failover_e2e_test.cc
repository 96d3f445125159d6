// A port with a backup upstream, end to end: quenlar with the stand-in core,
// two real SOCKS5 upstreams (microsocks) leaving from different loopback
// addresses, curl as the client and a target that names the address it saw.
// The primary is stopped, brought back and made to flap; the target, the
// panel's health report and the service's log must agree on what happened.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/text.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

const std::string kBin = QUENLAR_BIN_DIR;
constexpr int kIntervalSec = 1;
constexpr int kTimeoutSec = 2;
constexpr int kHoldDownSec = 6;
// How long a move may take: a check interval, a check's timeout, and the
// reload the move asks for (the panel's background job).
constexpr auto kMoveBound = std::chrono::seconds(kIntervalSec + kTimeoutSec + 10);

struct Health {
  std::string status, changed_at;
};
struct Report {
  std::map<std::string, Health> proxies;  // by ID
  std::string carrier, moved_at;          // of the test's port
};

Report ReadReport(const std::string& json, const std::string& port_id) {
  Report r;
  auto v = common::ParseJSON(json);
  if (!v || !v->is_object()) return r;
  for (const auto& p : v->as_object().at("proxies").as_array()) {
    const auto& o = p.as_object();
    r.proxies[std::string(o.at("id").as_string())] =
        Health{std::string(o.at("status").as_string()), std::string(o.at("changedAt").as_string())};
  }
  for (const auto& p : v->as_object().at("ports").as_array()) {
    const auto& o = p.as_object();
    if (o.at("portId").as_string() != port_id) continue;
    r.carrier = std::string(o.at("activeUpstreamId").as_string());
    r.moved_at = std::string(o.at("movedAt").as_string());
  }
  return r;
}

int64_t Unix(const std::string& rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : -1;
}
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The service's log lines saying that `identity` moved, as seconds of the day.
std::vector<int> Moves(const std::string& log, const std::string& identity) {
  std::vector<int> out;
  std::regex line(R"((\d\d):(\d\d):(\d\d) \[quenlar\] \[health\] )" + identity + " moves from");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]));
  }
  return out;
}

class FailoverE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    panel_ = e2e::Panel(dir_, e2e::FreePort());
    primary_port_ = e2e::FreePort();
    backup_port_ = e2e::FreePort();
  }
  void TearDown() override {
    q_.reset();
    primary_.reset();
    backup_.reset();
    if (HasFailure()) {
      std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(log()) << "---------------------\n";
    }
  }
  std::string log() const { return dir_ + "/quenlar.log"; }

  // microsocks leaving from `source`, so the target tells the upstreams apart.
  std::unique_ptr<e2e::Process> Microsocks(int port, const std::string& source) {
    auto p = std::make_unique<e2e::Process>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                 std::to_string(port), "-b", source},
        dir_ + "/microsocks-" + std::to_string(port) + ".log");
    EXPECT_TRUE(e2e::WaitForPort(port, 5s));
    return p;
  }

  void StartQuenlar() {
    std::vector<std::string> argv = {kBin + "/quenlar", "-data", dir_ + "/data", "-panel",
                                     "127.0.0.1:" + std::to_string(panel_.port()), "-proxy-host",
                                     "127.0.0.1", "-mihomo", kBin + "/minicore",
                                     "-egress-guard", "off"};
    q_ = std::make_unique<e2e::Process>(argv, log(), e2e::FreeCoreAddrEnv());
    ASSERT_EQ(panel_.Login(dir_ + "/data"), "") << e2e::ReadFile(log());
    ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  }

  std::string Upstream(const std::string& name, int port) {
    return panel_.CreateId("/api/upstreams", R"({"name":")" + name +
                                                 R"(","type":"socks5","host":"127.0.0.1","port":)" +
                                                 std::to_string(port) + "}");
  }

  Report Now() { return ReadReport(panel_.Api("GET", "/api/proxy-health").first, port_id_); }

  void SetChecks(const e2e::PeerEchoServer& target, int interval, int timeout, int hold) {
    const std::string probe = "127.0.0.1:" + std::to_string(target.port());
    auto put = panel_.Api("PUT", "/api/health-check-config",
                          R"({"target":")" + probe + R"(","intervalSec":)" +
                              std::to_string(interval) + R"(,"timeoutSec":)" +
                              std::to_string(timeout) + R"(,"holdDownSec":)" +
                              std::to_string(hold) + "}");
    ASSERT_EQ(put.second, 200) << put.first;
  }

  // The two upstreams, a profile that sends everything unlisted through the
  // port's upstream, and a port on the primary with the backup behind it.
  void MakePort(const e2e::PeerEchoServer& target) {
    a_ = Upstream("primary", primary_port_);
    b_ = Upstream("backup", backup_port_);
    ASSERT_FALSE(a_.empty());
    ASSERT_FALSE(b_.empty());
    prof_ = panel_.CreateId("/api/profiles", R"({"name":"e2e","mode":"bypass_list"})");
    ASSERT_FALSE(prof_.empty());
    port_ = e2e::FreePort();
    port_id_ = panel_.CreateId("/api/ports", R"({"portNumber":)" + std::to_string(port_) +
                                                 R"(,"upstreamId":")" + a_ + R"(","profileId":")" +
                                                 prof_ + R"(","backupUpstreamIds":[")" + b_ +
                                                 R"("],"authMode":"open","enabled":true})");
    ASSERT_FALSE(port_id_.empty());
    ASSERT_TRUE(e2e::WaitForPort(port_, 20s));
    proxy_ = "socks5h://127.0.0.1:" + std::to_string(port_);
    url_ = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
    char identity_buf[32];
    snprintf(identity_buf, sizeof identity_buf, "port-%04d", port_);
    identity_ = identity_buf;
  }

  // The address the target saw for a fresh connection through the port ("" when it failed).
  std::string Source() {
    std::string body = e2e::ThroughProxy(proxy_, url_);
    return body.starts_with("peer=") ? body.substr(5) : "";
  }
  bool EventuallySource(const std::string& want, std::chrono::seconds limit) {
    return e2e::Eventually([&] { return Source() == want; }, limit);
  }

  test_support::TempDir tmp_{"quenlar-failover"};
  std::string dir_;
  e2e::Panel panel_;
  int primary_port_ = 0, backup_port_ = 0;
  std::unique_ptr<e2e::Process> q_, primary_, backup_;
  std::string port_id_, proxy_, url_;
  std::string a_, b_, prof_, identity_;
  int port_ = 0;
};

TEST_F(FailoverE2E, BackupTakesOverAndThePrimaryReturnsAfterTheHoldDown) {
  e2e::PeerEchoServer target;
  primary_ = Microsocks(primary_port_, "127.0.0.2");
  backup_ = Microsocks(backup_port_, "127.0.0.3");
  ASSERT_NO_FATAL_FAILURE(StartQuenlar());
  ASSERT_NO_FATAL_FAILURE(SetChecks(target, kIntervalSec, kTimeoutSec, kHoldDownSec));
  // A bad setting is refused and the stored one kept.
  EXPECT_EQ(panel_.Api("PUT", "/api/health-check-config", R"({"target":"no-port"})").second, 400);
  ASSERT_NO_FATAL_FAILURE(MakePort(target));
  const std::string& a = a_;
  const std::string& b = b_;
  const int port = port_;
  const std::string& identity = identity_;
  // Backups must be other existing upstreams.
  const int other = e2e::FreePort();
  for (const std::string& bad : {R"([")" + a + R"("])", std::string(R"(["up-000000000000"])"),
                                 R"([")" + b + R"(",")" + b + R"("])"}) {
    EXPECT_EQ(panel_.Api("POST", "/api/ports",
                         R"({"portNumber":)" + std::to_string(other) + R"(,"upstreamId":")" + a +
                             R"(","profileId":")" + prof_ + R"(","backupUpstreamIds":)" + bad +
                             R"(,"authMode":"open","enabled":true})")
                  .second,
              400)
        << bad;
  }

  // Both answer: traffic leaves through the primary.
  ASSERT_TRUE(e2e::Eventually([&] {
    auto r = Now();
    return r.proxies[a].status == "online" && r.proxies[b].status == "online";
  }, 20s)) << panel_.Api("GET", "/api/proxy-health").first;
  ASSERT_TRUE(EventuallySource("127.0.0.2", 20s));
  EXPECT_EQ(Now().carrier, a);
  // The dashboard counts what the checks found.
  auto overview = common::ParseJSON(panel_.Api("GET", "/api/overview").first);
  ASSERT_TRUE(overview);
  const auto& sys = overview->as_object().at("system").as_object();
  EXPECT_EQ(sys.at("onlineUpstreams").as_int64(), 2);
  EXPECT_EQ(sys.at("checkingUpstreams").as_int64(), 0);

  // The primary dies: new connections go through the backup.
  const int64_t killed_at = UnixNow();
  primary_.reset();
  EXPECT_TRUE(EventuallySource("127.0.0.3", kMoveBound)) << "no failover";
  Report down = Now();
  EXPECT_EQ(down.proxies[a].status, "offline");
  EXPECT_GE(Unix(down.proxies[a].changed_at), killed_at);
  EXPECT_EQ(down.carrier, b);
  EXPECT_GE(Unix(down.moved_at), Unix(down.proxies[a].changed_at));
  auto ports = common::ParseJSON(panel_.Api("GET", "/api/ports").first);
  ASSERT_TRUE(ports && ports->is_array());
  EXPECT_EQ(ports->as_array().at(0).as_object().at("activeUpstreamId").as_string(), b);

  // It comes back: the port waits for the hold-down before returning.
  const int64_t back_at = UnixNow();
  primary_ = Microsocks(primary_port_, "127.0.0.2");
  ASSERT_TRUE(e2e::Eventually([&] { return Now().proxies[a].status == "online"; }, kMoveBound));
  EXPECT_EQ(Source(), "127.0.0.3") << "returned before the hold-down";
  EXPECT_TRUE(EventuallySource("127.0.0.2", kMoveBound + std::chrono::seconds(kHoldDownSec)))
      << "never returned to the primary";
  Report up = Now();
  EXPECT_EQ(up.carrier, a);
  EXPECT_GE(Unix(up.proxies[a].changed_at), back_at);
  // Texts are whole seconds: allow one for the truncation.
  EXPECT_GE(Unix(up.moved_at) - Unix(up.proxies[a].changed_at), kHoldDownSec - 1);
  ASSERT_EQ(Moves(e2e::ReadFile(log()), identity).size(), 2u);

  // A flapping primary: stopped and started quickly, again and again. The
  // port moves at most once while it flaps, and comes back once it is steady.
  for (int i = 0; i < 4; ++i) {
    primary_.reset();
    std::this_thread::sleep_for(300ms);
    primary_ = Microsocks(primary_port_, "127.0.0.2");
    std::this_thread::sleep_for(1200ms);
  }
  const auto during = Moves(e2e::ReadFile(log()), identity);
  EXPECT_LE(during.size(), 3u) << "moved more than once while flapping";
  EXPECT_TRUE(EventuallySource("127.0.0.2", kMoveBound + std::chrono::seconds(kHoldDownSec)));
  const auto all = Moves(e2e::ReadFile(log()), identity);
  for (size_t i = 1; i < all.size(); ++i) {
    // Every return to the primary came a whole hold-down after the move away.
    if (i % 2 == 1) {
      EXPECT_GE(all[i] - all[i - 1], kHoldDownSec - 1) << "move " << i;
    }
  }
  EXPECT_EQ(all.size() % 2, 0u) << "left on the backup";

  // Deleting the backup says which ports list it; confirmed, it leaves their lists.
  auto del = panel_.Api("DELETE", "/api/upstreams/" + b);
  EXPECT_EQ(del.second, 409) << del.first;
  EXPECT_NE(del.first.find(std::to_string(port)), std::string::npos) << del.first;
  EXPECT_EQ(panel_.Api("DELETE", "/api/upstreams/" + b + "?backups=drop").second, 204);
  auto after = common::ParseJSON(panel_.Api("GET", "/api/ports").first);
  ASSERT_TRUE(after && after->is_array());
  EXPECT_TRUE(after->as_array().at(0).as_object().at("backupUpstreamIds").as_array().empty());
  EXPECT_EQ(Source(), "127.0.0.2");

  q_->Signal(SIGTERM);
  EXPECT_EQ(q_->Wait(20s), 0);
}

// With checks a minute apart, failed dials alone must move the port: clients
// that keep connecting after the primary dies reach the backup long before
// the next round.
TEST_F(FailoverE2E, FailedDialsMoveThePortBeforeTheNextRound) {
  constexpr int kSlowInterval = 60;
  // Well inside the interval (and its jitter), with room for a slow machine.
  constexpr auto kFastBound = 15s;
  e2e::PeerEchoServer target;
  primary_ = Microsocks(primary_port_, "127.0.0.2");
  backup_ = Microsocks(backup_port_, "127.0.0.3");
  ASSERT_NO_FATAL_FAILURE(StartQuenlar());
  ASSERT_NO_FATAL_FAILURE(SetChecks(target, kSlowInterval, kTimeoutSec, kHoldDownSec));
  ASSERT_NO_FATAL_FAILURE(MakePort(target));
  ASSERT_TRUE(e2e::Eventually([&] {
    auto r = Now();
    return r.proxies[a_].status == "online" && r.proxies[b_].status == "online";
  }, 20s)) << panel_.Api("GET", "/api/proxy-health").first;
  ASSERT_TRUE(EventuallySource("127.0.0.2", 20s));

  const int64_t killed_at = UnixNow();
  primary_.reset();
  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  std::string seen;
  while (std::chrono::steady_clock::now() - start < kFastBound) {
    seen = Source();
    if (seen == "127.0.0.3") break;
    if (seen.empty()) ++failed;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(seen, "127.0.0.3") << "still not on the backup " << kFastBound.count()
                               << "s after the primary died, " << failed << " connections failed";
  EXPECT_GT(failed, 0) << "the primary's death was never seen by a client";
  Report down = Now();
  EXPECT_EQ(down.proxies[a_].status, "offline");
  EXPECT_GE(Unix(down.proxies[a_].changed_at), killed_at);
  EXPECT_EQ(down.carrier, b_);
  EXPECT_EQ(Moves(e2e::ReadFile(log()), identity_).size(), 1u);
  // Connections keep going through the backup.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Source(), "127.0.0.3");

  q_->Signal(SIGTERM);
  EXPECT_EQ(q_->Wait(20s), 0);
}

}  // namespace
