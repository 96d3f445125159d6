// The kernel guard end to end: the real quenlar (test build) with the stand-in
// core, in network and mount namespaces of each test's own (root and nft
// needed), with a hosts file of the test's making bind-mounted over
// /etc/hosts. Names the core dials directly and that lead to the server
// itself (localhost, a name for an own address, a name whose IPv4 address
// is unroutable and whose IPv6 one is ::1) are refused by the kernel when
// the core dials, although the rule guard no longer looks names up; an
// upstream on loopback that the operator configured still carries traffic;
// the table is reported, repaired after deletion and removed at shutdown.
#include <sched.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "process.h"

using namespace std::chrono_literals;

namespace {

const std::string kBin = QUENLAR_BIN_DIR;
constexpr const char* kOwn = "10.99.0.5";

class EgressE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mount namespace first: it cannot be made once threads exist.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root: " << std::strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(e2e::Run("ip link set lo up && ip addr add " + std::string(kOwn) +
                       "/32 dev lo && ip -6 addr add 2001:db8::5/128 dev lo nodad").status, 0);
    if (e2e::Run("nft --version").status != 0) GTEST_SKIP() << "nft is not installed";
    dir_ = tmp_.path();
    const std::string hosts = dir_ + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n"
                         << kOwn << " own.test\n"
                         << "127.0.0.1 target.test\n"
                         << "192.0.2.77 multi.test\n::1 multi.test\n";
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    panel_port_ = e2e::FreePort();
    panel_ = e2e::Panel(dir_, panel_port_);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(log()) << "---------------------\n";
    }
    q_.reset();
    ms_.reset();
    // The next test's namespace starts as a copy of this one: its files
    // would otherwise sit on this test's files, gone with its directory.
    umount2("/etc/hosts", MNT_DETACH);
    umount2("/etc/resolv.conf", MNT_DETACH);
  }

  std::string log() const { return dir_ + "/quenlar.log"; }

  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kBin + "/quenlar_testhooks", "-data", dir_ + "/data", "-panel",
                                     "127.0.0.1:" + std::to_string(panel_port_), "-proxy-host",
                                     "127.0.0.1", "-mihomo", kBin + "/minicore"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env = e2e::FreeCoreAddrEnv();
    env.push_back("QUENLAR_TEST_EGRESS_WATCH_MS=200");
    q_ = std::make_unique<e2e::Process>(argv, log(), env);
    ASSERT_EQ(panel_.Login(dir_ + "/data"), "") << e2e::ReadFile(log());
  }

  // An upstream (microsocks on loopback, leaving from 127.0.0.2) and a port
  // whose profile sends the names in `direct` directly and the rest through
  // the upstream. Returns the port.
  // With `upstream_hosts`, the upstream reads that hosts file (in a mount
  // namespace of its own) instead of the test's.
  int Seed(const std::vector<std::string>& direct, const std::string& upstream_hosts = "") {
    int ms_port = e2e::FreePort();
    std::string ms = "/usr/bin/microsocks -i 127.0.0.1 -p " + std::to_string(ms_port) + " -b 127.0.0.2";
    if (!upstream_hosts.empty()) ms = "mount --bind " + upstream_hosts + " /etc/hosts && exec " + ms;
    ms_ = std::make_unique<e2e::Process>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", ms},
        dir_ + "/microsocks.log");
    EXPECT_TRUE(e2e::WaitForPort(ms_port, 5s));
    std::string up = panel_.CreateId("/api/upstreams", R"({"name":"ms","type":"socks5","host":"127.0.0.1","port":)" +
                                                           std::to_string(ms_port) + "}");
    std::string prof = panel_.CreateId("/api/profiles", R"({"name":"e2e","mode":"bypass_list"})");
    for (const auto& d : direct) {
      // Addresses as address rules, names as name rules.
      const char* kind = d.find_first_not_of("0123456789.") == std::string::npos ? "ipcidr" : "domain";
      panel_.CreateId("/api/domain-rules", R"({"profileId":")" + prof + R"(","pattern":")" + d +
                                               R"(","kind":")" + kind + R"(","action":"direct"})");
    }
    int port = e2e::FreePort();
    EXPECT_FALSE(panel_.CreateUserPassPort(port, up, prof).empty());
    EXPECT_TRUE(e2e::WaitForPort(port, 20s)) << "the edge never opened the port";
    return port;
  }

  bool TablePresent() { return e2e::Run("nft list table inet quenlar_egress").status == 0; }
  std::string CoreGroup() {
    auto cores = e2e::ChildrenNamed(q_->pid(), "minicore");
    if (cores.size() != 1) return "cores: " + std::to_string(cores.size());
    std::istringstream in(e2e::ReadFile("/proc/" + std::to_string(cores[0]) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Gid:")) return line;
    }
    return "";
  }

  test_support::TempDir tmp_{"quenlar-egress-e2e"};
  std::string dir_;
  int panel_port_ = 0;
  e2e::Panel panel_;
  std::unique_ptr<e2e::Process> q_;
  std::unique_ptr<e2e::Process> ms_;
};

TEST_F(EgressE2E, TheCoreCannotDialTheServerButItsUpstreamStillWorks) {
  e2e::PeerEchoServer target(true);
  const std::string t = std::to_string(target.port());
  ASSERT_NO_FATAL_FAILURE(Start());
  const int port = Seed({"localhost", "own.test", "multi.test"});
  const std::string proxy = "socks5h://cli:clipw@127.0.0.1:" + std::to_string(port);

  // Through the upstream on loopback (which the operator configured): the
  // upstream resolves the name and reaches the target from 127.0.0.2.
  std::string got;
  e2e::Eventually([&] { return !(got = e2e::ThroughProxy(proxy, "http://target.test:" + t + "/")).empty(); }, 15s);
  EXPECT_EQ(got, "peer=::ffff:127.0.0.2");

  // The target answers on each of these addresses to anyone but the core.
  for (std::string url : {"http://127.0.0.1:", "http://[::1]:", "http://10.99.0.5:"}) {
    EXPECT_NE(e2e::Run(e2e::kCurl + " -s --max-time 5 " + url + t + "/").out, "") << url;
  }
  // Sent directly by the core: the rules no longer look names up, the kernel
  // refuses the dial.
  for (std::string host : {"localhost", "own.test", "multi.test"}) {
    EXPECT_EQ(e2e::ThroughProxy(proxy, "http://" + host + ":" + t + "/"), "") << host << " reached the server";
    // The edge answers an HTTP client's failed dial with its own page.
    std::string http = e2e::ThroughProxy("http://cli:clipw@127.0.0.1:" + std::to_string(port),
                                         "http://" + host + ":" + t + "/");
    EXPECT_EQ(http.find("peer="), std::string::npos) << host << " reached the server over HTTP: " << http;
  }

  const std::string config = e2e::ReadFile(dir_ + "/data/mihomo/config.yaml");
  EXPECT_NE(config.find("- IP-CIDR,127.0.0.0/8,REJECT,no-resolve\n"), std::string::npos) << config;
  EXPECT_NE(config.find("- IP-CIDR,10.99.0.5/32,REJECT,no-resolve\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("- IP-CIDR,127.0.0.0/8,REJECT\n"), std::string::npos) << "a resolving guard line\n" << config;
  EXPECT_NE(CoreGroup().find("\t47101\t47101\t47101\t47101"), std::string::npos) << CoreGroup();

  std::string fw = panel_.Api("GET", "/api/firewall/status").first;
  EXPECT_NE(fw.find(R"("egressGuard":{"state":"active","healthy":true,"ruleGuard":"literal","gid":47101)"),
            std::string::npos) << fw;
  auto health = panel_.Api("GET", "/api/health");
  EXPECT_EQ(health.second, 200);
  EXPECT_NE(health.first.find(R"("egressGuard":{"state":"active","healthy":true,"ruleGuard":"literal"})"),
            std::string::npos) << health.first;

  // Deleted behind the service's back, the table comes back.
  ASSERT_TRUE(TablePresent());
  ASSERT_EQ(e2e::Run("nft delete table inet quenlar_egress").status, 0);
  EXPECT_TRUE(e2e::Eventually([&] { return TablePresent(); }, 10s)) << "the watchdog never repaired the table";
  EXPECT_TRUE(e2e::Eventually([&] {
    return panel_.Api("GET", "/api/firewall/status").first.find(
               R"("lastDrift":"nft table inet quenlar_egress is missing")") != std::string::npos;
  }, 5s));
  EXPECT_EQ(e2e::ThroughProxy(proxy, "http://localhost:" + t + "/"), "");

  q_->Signal(SIGTERM);
  EXPECT_EQ(q_->Wait(20s), 0);
  EXPECT_FALSE(TablePresent()) << "the table outlived the service";
}

// Both ways round the rule guard, on the guard that resolves names and with
// the kernel guard. A name whose IPv4 address leads nowhere and whose IPv6
// address is ::1: the rules judge the IPv4 address, the direct dial tries
// both. A client's harmless address with the Host "localhost", on a core
// whose sniffer overrides the destination (as configurations written before
// the override was switched off did): address rules judge the client's
// address, the dial goes to the name. The first reaches the server through
// the resolving guard, the second through any rule guard; the kernel
// refuses both, as the core dials.
TEST_F(EgressE2E, BothRuleGuardBypassesReachTheServerOnlyWithoutTheKernelGuard) {
  constexpr int kSniffed = 8080;  // the sniffer reads only the ports it is given
  e2e::PeerEchoServer target(true, kSniffed);
  ASSERT_EQ(target.port(), kSniffed);
  const std::string t = std::to_string(kSniffed);
  const struct {
    std::vector<std::string> args;
    bool reached;
  } cases[] = {{{"-egress-guard", "off"}, true}, {{}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reached ? "resolving rule guard" : "kernel guard");
    e2e::Run("rm -rf " + e2e::Quote(dir_ + "/data"));
    ASSERT_NO_FATAL_FAILURE(Start(c.args));
    const int port = Seed({"multi.test", "203.0.113.9"});
    const std::string proxy = "socks5h://cli:clipw@127.0.0.1:" + std::to_string(port);
    const std::string config_path = dir_ + "/data/mihomo/config.yaml";
    const std::string config = e2e::ReadFile(config_path);
    EXPECT_EQ(config.find("- IP-CIDR,127.0.0.0/8,REJECT\n") != std::string::npos, c.reached) << config;

    // The multi-address name, sent directly by the profile.
    std::string got;
    if (c.reached) {
      e2e::Eventually([&] { return !(got = e2e::ThroughProxy(proxy, "http://multi.test:" + t + "/")).empty(); },
                      15s);
      EXPECT_EQ(got, "peer=::1");
    } else {
      EXPECT_EQ(e2e::ThroughProxy(proxy, "http://multi.test:" + t + "/"), "");
      EXPECT_NE(e2e::ReadFile(log()).find("dial DIRECT (DIRECT) to multi.test:" + t + " error"), std::string::npos)
          << "the core never dialled the name";
    }

    // The sniffer override: the core is given a sniffer that overrides and
    // reads its configuration again.
    std::string edited = config;
    const size_t at = edited.find("\nsniffer:");
    ASSERT_NE(at, std::string::npos) << config;
    size_t end = at + 1;
    while ((end = edited.find('\n', end)) != std::string::npos && end + 1 < edited.size() &&
           (edited[end + 1] == ' ' || edited[end + 1] == '-')) {
      ++end;
    }
    edited.replace(at, (end == std::string::npos ? edited.size() : end) - at,
                   "\nsniffer: {enable: true, override-destination: true, sniff: {HTTP: {ports: [" + t + "]}}}");
    std::ofstream(config_path, std::ios::trunc) << edited;
    auto cores = e2e::ChildrenNamed(q_->pid(), "minicore");
    ASSERT_EQ(cores.size(), 1u);
    ASSERT_EQ(kill(cores[0], SIGHUP), 0);
    const std::string decoy = e2e::kCurl + " -s --max-time 5 -x " +
                              e2e::Quote("socks5://cli:clipw@127.0.0.1:" + std::to_string(port)) +
                              " -H 'Host: localhost' http://203.0.113.9:" + t + "/";
    if (c.reached) {
      EXPECT_TRUE(e2e::Eventually([&] { return (got = e2e::Run(decoy).out) == "peer=::ffff:127.0.0.1"; }, 15s))
          << got;
    } else {
      // Once the core has read the overriding sniffer it dials the sniffed
      // name, and the kernel refuses that dial.
      EXPECT_TRUE(e2e::Eventually([&] {
        EXPECT_EQ(got = e2e::Run(decoy).out, "") << "the decoy reached the server";
        return e2e::ReadFile(log()).find("dial DIRECT (DIRECT) to localhost:" + t + " error") != std::string::npos;
      }, 15s)) << "the core never dialled the sniffed name";
    }
    q_->Signal(SIGTERM);
    EXPECT_EQ(q_->Wait(20s), 0);
    ms_.reset();
  }
}

// With local access on, the core may reach the server's addresses, but not
// the gateway's own ports there, whatever the name.
TEST_F(EgressE2E, LocalAccessLeavesOnlyTheGatewaysOwnPortsClosed) {
  e2e::PeerEchoServer target(true);
  const std::string t = std::to_string(target.port());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  const int port = Seed({"localhost", "own.test"});
  const std::string proxy = "socks5h://cli:clipw@127.0.0.1:" + std::to_string(port);
  std::string got;
  e2e::Eventually([&] { return !(got = e2e::ThroughProxy(proxy, "http://own.test:" + t + "/")).empty(); }, 15s);
  EXPECT_EQ(got, "peer=::ffff:10.99.0.5");
  const std::string panel = std::to_string(panel_port_);
  for (std::string host : {"localhost", "own.test"}) {
    EXPECT_NE(e2e::Run(e2e::kCurl + " -sk --max-time 5 -o /dev/null -w '%{http_code}' -x " + e2e::Quote(proxy) +
                       " https://" + host + ":" + panel + "/api/health").out,
              "200")
        << "the panel through the core at " << host;
  }
}

// Counts the DNS queries sent to 127.0.0.1:53 and answers none of them.
class QueryCounter {
 public:
  QueryCounter() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] {
      char buf[1500];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) == 1 && recv(fd_, buf, sizeof buf, 0) > 0) count_++;
      }
    });
  }
  ~QueryCounter() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  int count() const { return count_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// A connection that goes to the upstream costs no lookup on the server with
// the kernel guard; the resolving rule guard (the fallback) looks every name
// up. The upstream knows the name from its own hosts file, so every query the
// counter sees comes from the core.
TEST_F(EgressE2E, AnUpstreamBoundNameIsNeverLookedUpOnTheServer) {
  e2e::PeerEchoServer target(true);
  const std::string t = std::to_string(target.port());
  const std::string up_hosts = dir_ + "/upstream-hosts";
  std::ofstream(up_hosts) << "127.0.0.1 localhost\n127.0.0.1 far.test\n";
  const std::string resolv = dir_ + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  QueryCounter dns;
  ASSERT_TRUE(dns.ok());
  struct Case {
    std::vector<std::string> args;
    bool queries;
  } cases[] = {{{}, false}, {{"-egress-guard", "off"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queries ? "resolving rule guard" : "kernel guard");
    e2e::Run("rm -rf " + e2e::Quote(dir_ + "/data"));
    ASSERT_NO_FATAL_FAILURE(Start(c.args));
    const int port = Seed({}, up_hosts);
    const std::string proxy = "socks5h://cli:clipw@127.0.0.1:" + std::to_string(port);
    std::string got;
    e2e::Eventually([&] { return !(got = e2e::ThroughProxy(proxy, "http://far.test:" + t + "/")).empty(); }, 20s);
    EXPECT_EQ(got, "peer=::ffff:127.0.0.2");
    const int before = dns.count();
    EXPECT_EQ(e2e::ThroughProxy(proxy, "http://far.test:" + t + "/"), "peer=::ffff:127.0.0.2");
    EXPECT_EQ(dns.count() > before, c.queries) << dns.count() - before << " queries";
    q_->Signal(SIGTERM);
    EXPECT_EQ(q_->Wait(20s), 0);
    ms_.reset();
  }
}

// Where the guard is switched off, the configuration carries the rule guard
// the operator chose, and health says which.
TEST_F(EgressE2E, SwitchedOffTheRuleGuardTakesOver) {
  struct Case {
    std::vector<std::string> args;
    std::string health;
    bool resolving_lines;
  } cases[] = {
      {{"-egress-guard", "off"}, R"("egressGuard":{"state":"off","healthy":false,"ruleGuard":"resolving"})", true},
      {{"-egress-guard", "off", "-rule-guard-fallback", "none"},
       R"("egressGuard":{"state":"off","healthy":false,"ruleGuard":"none"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    e2e::Run("rm -rf " + e2e::Quote(dir_ + "/data"));
    ASSERT_NO_FATAL_FAILURE(Start(c.args));
    EXPECT_TRUE(e2e::Eventually([&] { return panel_.Api("GET", "/api/health").second == 200; }, 20s));
    EXPECT_NE(panel_.Api("GET", "/api/health").first.find(c.health), std::string::npos)
        << panel_.Api("GET", "/api/health").first;
    const std::string config = e2e::ReadFile(dir_ + "/data/mihomo/config.yaml");
    EXPECT_EQ(config.find("- IP-CIDR,127.0.0.0/8,REJECT\n") != std::string::npos, c.resolving_lines) << config;
    EXPECT_EQ(config.find("no-resolve\n- "), std::string::npos) << config;
    EXPECT_FALSE(TablePresent());
    EXPECT_EQ(CoreGroup().find("47101"), std::string::npos) << CoreGroup();
    q_->Signal(SIGTERM);
    EXPECT_EQ(q_->Wait(20s), 0);
  }
}

}  // namespace
