// Native inbound mode end to end: the real quenlar with the stand-in core in
// a network namespace of each test's own, nft guarding "whitelist" ports,
// fail-closed without nft, and the settings and inbound-mode routes against
// the running service. The panel refuses loopback whitelist entries, so the
// two client sources are extra addresses on the namespace's loopback device:
// 10.99.0.1 (whitelisted) and 10.99.0.2 (not).
#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "origin.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

const std::string kBin = QUENLAR_BIN_DIR;
const std::string kWhitelisted = "10.99.0.1";
const std::string kOther = "10.99.0.2";

// True when a TCP socket listens on the port. Read from /proc rather than by
// connecting: the firewall drops the test's own probes to guarded ports.
bool Listening(int port) {
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(e2e::ReadFile(f));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream cols(line);
      std::string slot, local, remote, state;
      cols >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == want) return true;
    }
  }
  return false;
}

class NativeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root: " << std::strerror(errno);
    ASSERT_EQ(e2e::Run("ip link set lo up && ip addr add 10.99.0.1/32 dev lo && "
                       "ip addr add 10.99.0.2/32 dev lo").status, 0);
    if (e2e::Run("nft --version").status != 0) GTEST_SKIP() << "nft is not installed";
    dir_ = tmp_.path();
    panel_port_ = e2e::FreePort();
    panel_ = e2e::Panel(dir_, panel_port_);
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("INVOCATION_ID");
    if (HasFailure()) {
      std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(log()) << "---------------------\n";
    }
    q_.reset();
  }

  std::string log() const { return dir_ + "/quenlar.log"; }

  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kBin + "/quenlar", "-data", dir_ + "/data", "-panel",
                                     "127.0.0.1:" + std::to_string(panel_port_), "-proxy-host",
                                     "127.0.0.1", "-mihomo", kBin + "/minicore"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    q_ = std::make_unique<e2e::Process>(argv, log());
    ASSERT_EQ(panel_.Login(dir_ + "/data"), "") << e2e::ReadFile(log());
    // The tests' targets are on loopback: let proxy clients reach them.
    ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  }

  // An upstream the ports name; with no profile their traffic leaves directly.
  void SeedPorts(int wl_port, int up_port) {
    std::string up =
        panel_.CreateId("/api/upstreams", R"({"name":"u","type":"http","host":"127.0.0.1","port":1})");
    ASSERT_FALSE(up.empty());
    ASSERT_FALSE(panel_.CreateId("/api/ports", R"({"portNumber":)" + std::to_string(wl_port) +
                                                   R"(,"upstreamId":")" + up +
                                                   R"(","authMode":"whitelist","enabled":true})")
                     .empty());
    ASSERT_FALSE(panel_.CreateUserPassPort(up_port, up).empty());
  }

  // The body curl got through the proxy, from the given source address.
  std::string Fetch(const std::string& proxy, const std::string& source, int target) {
    return e2e::Run(e2e::kCurl + " -s --connect-timeout 2 --max-time 5 --interface " + source +
                    " -x " + e2e::Quote(proxy) + " http://127.0.0.1:" + std::to_string(target) + "/")
        .out;
  }
  bool TablePresent() { return e2e::Run("nft list table inet quenlar").status == 0; }
  bool Logged(const std::string& text) { return e2e::ReadFile(log()).find(text) != std::string::npos; }

  test_support::TempDir tmp_{"quenlar-native-e2e"};
  std::string dir_;
  std::string saved_path_;
  int panel_port_ = 0;
  e2e::Panel panel_;
  std::unique_ptr<e2e::Process> q_;
};

TEST_F(NativeE2E, WhitelistPortAdmitsOnlyWhitelistedSources) {
  ASSERT_NO_FATAL_FAILURE(Start({"-native-inbound"}));
  e2e::PeerEchoServer target;
  const int wl = e2e::FreePort(), up = e2e::FreePort();
  ASSERT_FALSE(panel_.CreateId("/api/whitelist", R"({"cidr":"10.99.0.1","note":"client"})").empty());
  ASSERT_NO_FATAL_FAILURE(SeedPorts(wl, up));
  ASSERT_TRUE(e2e::Eventually([&] { return Listening(wl); }, 20s)) << "the core never opened the whitelist port";
  ASSERT_TRUE(e2e::Eventually([&] { return Listening(up); }, 20s));

  const std::string want_fw = "\"mode\":\"native\",\"enabled\":true,\"managedPorts\":[" +
                              std::to_string(wl) + "],\"whitelistSize\":1,\"healthy\":true";
  std::string fw;
  EXPECT_TRUE(e2e::Eventually([&] {
    fw = panel_.Api("GET", "/api/firewall/status").first;
    return fw.find(want_fw) != std::string::npos;
  }, 10s)) << fw;
  EXPECT_TRUE(TablePresent());

  const std::string wl_proxy = "socks5h://127.0.0.1:" + std::to_string(wl);
  std::string got;
  e2e::Eventually([&] { return !(got = Fetch(wl_proxy, kWhitelisted, target.port())).empty(); }, 10s);
  EXPECT_EQ(got, "peer=127.0.0.1");
  EXPECT_EQ(Fetch(wl_proxy, kOther, target.port()), "") << "a source outside the whitelist got through";
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(wl), kOther, target.port()), "");

  // The "userpass" port is not firewalled; the core checks the credentials.
  const std::string up_port = std::to_string(up);
  EXPECT_EQ(Fetch("socks5h://cli:clipw@127.0.0.1:" + up_port, kOther, target.port()), "peer=127.0.0.1");
  EXPECT_EQ(Fetch("http://cli:clipw@127.0.0.1:" + up_port, kOther, target.port()), "peer=127.0.0.1");
  EXPECT_EQ(Fetch("socks5h://cli:wrong@127.0.0.1:" + up_port, kOther, target.port()), "");
  EXPECT_EQ(Fetch("socks5h://127.0.0.1:" + up_port, kOther, target.port()), "");

  // No listener carries the core's unauthenticated UDP relay.
  std::string config = e2e::ReadFile(dir_ + "/data/mihomo/config.yaml");
  // Native ports are told apart by listener name, in the files that list
  // each rule set's ports.
  EXPECT_NE(config.find("SUB-RULE,(RULE-SET,ports-"), std::string::npos) << config;
  std::string members;
  for (const auto& f : std::filesystem::directory_iterator(dir_ + "/data/mihomo/rules")) {
    if (f.path().filename().string().starts_with("ports-")) members += e2e::ReadFile(f.path());
  }
  EXPECT_NE(members.find("IN-NAME,port-"), std::string::npos) << members;
  size_t listeners = 0;
  for (size_t at = config.find("type: mixed"); at != std::string::npos; at = config.find("type: mixed", at + 1)) {
    listeners++;
  }
  EXPECT_EQ(listeners, 2u) << config;
  size_t no_udp = 0;
  for (size_t at = config.find("udp: false"); at != std::string::npos; at = config.find("udp: false", at + 1)) {
    no_udp++;
  }
  EXPECT_GE(no_udp, 3u) << "two listeners and the upstream\n" << config;
  std::string udp = e2e::ReadFile("/proc/net/udp") + e2e::ReadFile("/proc/net/udp6");
  for (int p : {wl, up}) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", p);
    EXPECT_EQ(udp.find(hex), std::string::npos) << "something listens on UDP port " << p << "\n" << udp;
  }

  // Widening the whitelist reaches the firewall without a restart.
  ASSERT_FALSE(panel_.CreateId("/api/whitelist", R"({"cidr":"10.99.0.0/24"})").empty());
  EXPECT_TRUE(e2e::Eventually([&] { return Fetch(wl_proxy, kOther, target.port()) == "peer=127.0.0.1"; }, 10s));

  q_->Signal(SIGTERM);
  EXPECT_EQ(q_->Wait(20s), 0);
  EXPECT_FALSE(TablePresent()) << "the table outlived the service";
}

// The service never sees a native connection close: what the core's
// snapshots missed of many short transfers shows as unattributed, from the
// core's own counters, so the totals still hold every byte curl moved.
TEST_F(NativeE2E, ShortTransfersTheSnapshotsMissAreCountedAsUnattributed) {
  ASSERT_NO_FATAL_FAILURE(Start({"-native-inbound"}));
  e2e::PeerEchoServer target;
  const int wl = e2e::FreePort(), up = e2e::FreePort();
  ASSERT_NO_FATAL_FAILURE(SeedPorts(wl, up));
  ASSERT_TRUE(e2e::Eventually([&] { return Listening(up); }, 20s));
  const std::string proxy = "socks5h://cli:clipw@127.0.0.1:" + std::to_string(up);
  const std::string url = " http://127.0.0.1:" + std::to_string(target.port()) + "/";
  ASSERT_TRUE(e2e::Eventually([&] { return !Fetch(proxy, kOther, target.port()).empty(); }, 10s));
  // Every byte through the ports since the start, by route.
  auto totals = [&] {
    std::map<std::string, int64_t> out;
    auto v = common::ParseJSON(panel_.Api("GET", "/api/stats/domains").first);
    if (!v || !v->is_object() || !v->as_object().contains("totals")) return out;
    for (const auto& [route, b] : v->as_object().at("totals").as_object()) {
      out[std::string(route)] = b.as_object().at("up").as_int64() + b.as_object().at("down").as_int64();
    }
    return out;
  };
  auto sum = [](const std::map<std::string, int64_t>& m) {
    int64_t n = 0;
    for (const auto& [k, v] : m) n += v;
    return n;
  };
  // The first fetch may have ended before the telemetry's second frame,
  // which is the first one that counts: start from what is counted once
  // the totals settle.
  int64_t base = -1;
  ASSERT_TRUE(test_support::Eventually([&] {
    const int64_t now = sum(totals());
    const bool settled = now > 0 && now == base;
    base = now;
    return settled;
  }, 10s, 1500ms));
  std::string urls;
  for (int i = 0; i < 40; ++i) urls += " -o /dev/null" + url;
  const auto r = e2e::Run(e2e::kCurl + " -s --max-time 20 -x " + e2e::Quote(proxy) +
                          " -w 'moved=%{size_request} %{size_header} %{size_download}\\n'" + urls);
  int64_t moved = 0;
  int transfers = 0;
  for (size_t at = r.out.find("moved="); at != std::string::npos; at = r.out.find("moved=", at + 1)) {
    long long a = 0, b = 0, c = 0;
    if (std::sscanf(r.out.c_str() + at, "moved=%lld %lld %lld", &a, &b, &c) == 3) {
      moved += a + b + c;
      ++transfers;
    }
  }
  ASSERT_EQ(transfers, 40) << r.out;
  std::map<std::string, int64_t> got;
  EXPECT_TRUE(e2e::Eventually([&] {
    got = totals();
    return sum(got) - base == moved;
  }, 10s)) << "curl moved " << moved << " bytes after " << base << "; counted "
           << ::testing::PrintToString(got);
  EXPECT_GT(got["unattributed"], 0) << "forty quick transfers, and the snapshots listed every one";
}

TEST_F(NativeE2E, WithoutNftTheServiceFailsClosedAndKeepsThePanel) {
  // A PATH without nft: the first start has no guarded port yet, so the core runs.
  setenv("PATH", "/nonexistent", 1);
  ASSERT_NO_FATAL_FAILURE(Start({"-native-inbound"}));
  ASSERT_TRUE(e2e::Eventually([&] { return !e2e::ChildrenNamed(q_->pid(), "minicore").empty(); }, 20s));
  const int wl = e2e::FreePort(), up = e2e::FreePort();
  ASSERT_NO_FATAL_FAILURE(SeedPorts(wl, up));
  // The reconcile fails, so the core is not reloaded and no port opens.
  ASSERT_TRUE(e2e::Eventually([&] { return Logged("firewall reconcile FAILED (skipping mihomo reload to stay fail-closed)"); }, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Listening(wl));
  EXPECT_FALSE(Listening(up));
  auto [fw, code] = panel_.Api("GET", "/api/firewall/status");
  EXPECT_NE(fw.find("\"healthy\":false"), std::string::npos) << fw;
  EXPECT_NE(fw.find("nftables (nft) not available"), std::string::npos) << fw;
  q_->Signal(SIGTERM);
  ASSERT_EQ(q_->Wait(20s), 0);

  // Started again with a guarded port stored: fail closed, panel up, no core.
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(e2e::Eventually([&] {
    return Logged("NATIVE FAIL-CLOSED: firewall could not be applied — NOT starting the mihomo data "
                  "plane so whitelist ports stay closed. Panel remains available; fix nftables "
                  "(install nft + grant CAP_NET_ADMIN to the service) and restart. cause: native "
                  "inbound: firewall preflight failed (whitelist ports would be world-open): "
                  "nftables (nft) not available: nft --version: exec: \"nft\": executable file not "
                  "found in $PATH: ");
  }, 10s)) << e2e::ReadFile(log());
  EXPECT_EQ(panel_.Api("GET", "/api/ports").second, 200);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(e2e::ChildrenNamed(q_->pid(), "minicore").empty());
  EXPECT_FALSE(Listening(wl));
  EXPECT_FALSE(Listening(up));
  EXPECT_FALSE(e2e::PortOpen(9090));
}

TEST_F(NativeE2E, SnifferSettingReachesTheCoreOnReload) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string path = dir_ + "/data/mihomo/config.yaml";
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::PortOpen(9090); }, 20s));
  EXPECT_NE(e2e::ReadFile(path).find("sniffer:\n  enable: false"), std::string::npos) << e2e::ReadFile(path);
  EXPECT_EQ(panel_.Api("PUT", "/api/sniffer-config", R"({"enable":true})").second, 200);
  EXPECT_EQ(panel_.Api("PUT", "/api/rules2-config", R"({"enable":true})").second, 200);
  EXPECT_EQ(panel_.Api("POST", "/api/mihomo/reload").second, 204);
  std::string config = e2e::ReadFile(path);
  EXPECT_NE(config.find("override-destination: false"), std::string::npos) << config;
  auto [check, code] = panel_.Api("POST", "/api/mihomo/check");
  EXPECT_EQ(code, 200);
  EXPECT_NE(check.find("\"ok\":true"), std::string::npos) << check;
  auto [fw, fw_code] = panel_.Api("GET", "/api/firewall/status");
  // Edge mode: a fixed record, and the egress guard (in force in this
  // namespace, where the test runs as root).
  EXPECT_TRUE(fw.starts_with("{\"mode\":\"edge\",\"enabled\":false,\"managedPorts\":null,"
                             "\"whitelistSize\":0,\"healthy\":false,\"checkedAtMs\":0,"
                             "\"egressGuard\":{\"state\":\"active\",\"healthy\":true,"
                             "\"ruleGuard\":\"literal\",\"gid\":47101,\"checkedAtMs\":"))
      << fw;
}

TEST_F(NativeE2E, InboundModeChangeRestartsOnlyUnderAServiceManager) {
  // Without a service manager the change waits for a manual restart.
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [resp, code] = panel_.Api("PUT", "/api/inbound/mode", R"({"mode":" NATIVE "})");
  EXPECT_EQ(code, 200);
  EXPECT_NE(resp.find("\"pendingRestart\":true,\"autoRestart\":false,\"platform\":\"linux\","
                      "\"nativeSupported\":true,\"willRestart\":false"),
            std::string::npos)
      << resp;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(q_->Running());
  q_->Signal(SIGTERM);
  ASSERT_EQ(q_->Wait(20s), 0);

  // Under a service manager the service answers, then stops with status 0.
  setenv("INVOCATION_ID", "e2e", 1);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(Logged("inbound mode: native (from persisted panel setting)"));
  std::tie(resp, code) = panel_.Api("PUT", "/api/inbound/mode", R"({"mode":"edge"})");
  EXPECT_EQ(code, 200);
  EXPECT_NE(resp.find("\"active\":\"native\",\"desired\":\"edge\",\"pendingRestart\":true,"
                      "\"autoRestart\":true"),
            std::string::npos)
      << resp;
  EXPECT_NE(resp.find("\"willRestart\":true"), std::string::npos) << resp;
  EXPECT_EQ(q_->Wait(20s), 0);
  EXPECT_TRUE(Logged("inbound mode change requested — restarting to apply (supervisor will relaunch)..."));

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(Logged("inbound mode: edge (from persisted panel setting)"));
}

// Port plans without an edge: the core enforces them. An expired port and
// one whose spent quota refuses lose their listeners (the core reloaded by
// the plan keeper), a reset brings the listener back, and the API says that
// the core enforces, with its lag, and which caps it cannot.
TEST_F(NativeE2E, PlansCloseTheListenerAtExpiryAndSpentQuota) {
  ASSERT_NO_FATAL_FAILURE(Start({"-native-inbound"}));
  e2e::Origin origin;
  const std::string up =
      panel_.CreateId("/api/upstreams", R"({"name":"u","type":"http","host":"127.0.0.1","port":1})");
  ASSERT_FALSE(up.empty());
  auto planned = [&](int port, const std::string& plan) {
    return panel_.CreateId("/api/ports", R"({"portNumber":)" + std::to_string(port) +
                                             R"(,"upstreamId":")" + up +
                                             R"(","authMode":"userpass","username":"cli",)"
                                             R"("password":"clipw","enabled":true,"plan":)" +
                                             plan + "}");
  };
  char soon[32];
  const std::time_t at = std::time(nullptr) + 12;
  std::strftime(soon, sizeof soon, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  const int exp_port = e2e::FreePort(), quota_port = e2e::FreePort();
  ASSERT_FALSE(planned(exp_port, std::string(R"({"expiresAt":")") + soon + R"("})").empty());
  const std::string quota_id = planned(
      quota_port, R"({"quotaBytes":1000000,"quotaCounts":"all","maxConnections":5})");
  ASSERT_FALSE(quota_id.empty());
  ASSERT_TRUE(e2e::Eventually([&] { return Listening(exp_port) && Listening(quota_port); }, 20s));
  auto via = [](int port) { return "socks5h://cli:clipw@127.0.0.1:" + std::to_string(port); };
  auto download = [&](int port, const std::string& path) {
    return e2e::Run(e2e::kCurl + " -s -o /dev/null -w '%{size_download}' --max-time 30 -x " +
                    e2e::Quote(via(port)) + " http://127.0.0.1:" + std::to_string(origin.port()) +
                    path)
        .out;
  };
  EXPECT_EQ(download(exp_port, "/100"), "100");

  // A download slow enough for the core to list it spends the quota (bytes
  // count from the keeper's first look at the port on).
  ASSERT_TRUE(e2e::Eventually([&] {
    return panel_.Api("GET", "/api/ports").first.find(R"("usedBytes":)") != std::string::npos;
  }, 10s));
  EXPECT_EQ(download(quota_port, "/drip/1500000"), "1500000");
  EXPECT_TRUE(e2e::Eventually([&] { return !Listening(quota_port); }, 15s))
      << "the listener of a spent quota stayed open";
  const std::string usage = panel_.Api("GET", "/api/ports").first;
  EXPECT_NE(usage.find(R"("overQuota":true)"), std::string::npos) << usage;
  EXPECT_NE(usage.find(R"("enforcement":"core","enforcementLagMs":3000,"notEnforced":["maxConnections"])"),
            std::string::npos)
      << usage;
  EXPECT_EQ(download(quota_port, "/100"), "0");

  // The expiry passes while the service runs.
  EXPECT_TRUE(e2e::Eventually([&] { return !Listening(exp_port); }, 25s))
      << "the expired port kept its listener";
  EXPECT_EQ(download(exp_port, "/100"), "0");

  ASSERT_EQ(panel_.Api("POST", "/api/ports/" + quota_id + "/plan/reset").second, 200);
  EXPECT_TRUE(e2e::Eventually([&] { return Listening(quota_port); }, 15s));
  std::string got;
  EXPECT_TRUE(e2e::Eventually([&] { return (got = download(quota_port, "/100")) == "100"; }, 10s)) << got;
  EXPECT_FALSE(Listening(exp_port)) << "a reset of another port reopened the expired one";
}

}  // namespace
