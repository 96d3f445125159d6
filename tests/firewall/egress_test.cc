// The kernel guard against the core dialing the server itself: the ruleset
// text, and real nft in a network namespace of each test's own, where a
// process in the core's group is refused loopback, link-local, unspecified
// and own addresses while a configured upstream on loopback still answers,
// others are left alone, and the keeper repairs a deleted table.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "firewall/egress.h"
#include "mihomo/egress_keeper.h"
#include "netns.h"
#include "scripted_runner.h"

namespace {

using namespace std::chrono_literals;

// The group the rulesets select and that the dialling children switch to. The expected texts below
// spell it out as 47101, and the drift test uses 47102 as a near miss, so a change here has to be
// made there too.
constexpr uint32_t kGid = 47101;

// Dereferences the parse result without a check, so it is only for literals that are known to
// parse.
common::IPAddr ip(const char* t) { return *common::ParseIP(t); }

TEST(EgressRuleset, WholeTable) {
  firewall::EgressSpec spec;
  spec.gid = kGid;
  // Loopback and link-local own addresses are inside the fixed ranges; a
  // repeated address is listed once.
  spec.own = {ip("127.0.0.1"), ip("::1"), ip("fe80::1"), ip("203.0.113.7"), ip("203.0.113.7"),
              ip("2001:db8::5")};
  spec.allow = {{ip("127.0.0.1"), 1080}, {ip("::1"), 3128}, {ip("127.0.0.1"), 1080},
                {ip("198.51.100.2"), 0}};
  EXPECT_EQ(firewall::BuildEgressRuleset(spec),
            "add table inet quenlar_egress\n"
            "delete table inet quenlar_egress\n"
            "table inet quenlar_egress {\n"
            "\tset self4 {\n\t\ttype ipv4_addr\n\t\tflags interval\n"
            "\t\telements = { 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 203.0.113.7/32 }\n\t}\n"
            "\tset self6 {\n\t\ttype ipv6_addr\n\t\tflags interval\n"
            "\t\telements = { ::/128, ::1/128, fe80::/10, ::ffff:0.0.0.0/104, ::ffff:127.0.0.0/104, "
            "::ffff:169.254.0.0/112, ::ffff:203.0.113.7/128, 2001:db8::5/128 }\n\t}\n"
            "\tset allow4 {\n\t\ttype ipv4_addr . inet_service\n"
            "\t\telements = { 127.0.0.1 . 1080 }\n\t}\n"
            "\tset allow6 {\n\t\ttype ipv6_addr . inet_service\n"
            "\t\telements = { ::1 . 3128 }\n\t}\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority 0; policy accept;\n"
            "\t\tct state new meta skgid 47101 jump core\n"
            "\t}\n"
            "\tchain core {\n"
            "\t\tip daddr . tcp dport @allow4 accept\n"
            "\t\tip6 daddr . tcp dport @allow6 accept\n"
            "\t\tip daddr @self4 meta l4proto tcp reject with tcp reset\n"
            "\t\tip daddr @self4 reject with icmpx type admin-prohibited\n"
            "\t\tip6 daddr @self6 meta l4proto tcp reject with tcp reset\n"
            "\t\tip6 daddr @self6 reject with icmpx type admin-prohibited\n"
            "\t}\n"
            "}\n");
}

TEST(EgressRuleset, LocalAccessRefusesOnlyOwnPorts) {
  firewall::EgressSpec spec;
  spec.gid = 9;
  spec.local_access = true;
  // Ports are sorted, listed once and limited to 1 to 65535: 0 and 70000 drop out, the second 8443
  // is merged, and 7890, 8443 remain.
  spec.ports = {8443, 0, 7890, 8443, 70000};
  std::string text = firewall::BuildEgressRuleset(spec);
  EXPECT_NE(text.find("\t\ttype inet_service\n\t\telements = { 7890, 8443 }\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ip daddr @self4 tcp dport @ports reject with tcp reset\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ip6 daddr @self6 udp dport @ports reject with icmpx"), std::string::npos) << text;
  // The rule that refuses all TCP to the server's addresses must be absent here, otherwise the
  // port rules above would make no difference.
  EXPECT_EQ(text.find("meta l4proto tcp reject"), std::string::npos) << text;

  // Local access without any own port refuses nothing, and the check agrees.
  spec.ports = {};
  text = firewall::BuildEgressRuleset(spec);
  EXPECT_EQ(text.find("reject"), std::string::npos) << text;
}

TEST(EgressRuleset, VerifyReadsTheListing) {
  fwtest::ScriptedRunner r;
  firewall::EgressGuard g(r);
  firewall::EgressSpec spec;
  spec.gid = kGid;
  auto ctx = core::Context::WithTimeout(5s);
  r.Answer("list table inet quenlar_egress", core::Fail(core::Error("No such file or directory")));
  EXPECT_EQ(g.Verify(ctx, spec).drift, "nft table inet quenlar_egress is missing");
  // The table and the hook are present and the group is off by one, so the drift text has to come
  // from the group comparison and not from a missing table.
  r.Answer("list table inet quenlar_egress",
           std::string("table inet quenlar_egress {\n chain output {\n type filter hook output "
                       "priority filter; policy accept;\n ct state new meta skgid 47102 jump core\n"));
  EXPECT_EQ(g.Verify(ctx, spec).drift, "egress guard no longer selects the core's group");
}

// A listener on [::] (IPv4 too) that accepts and closes every connection.
class DualListener {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back; listeners
  // alive together therefore get different ports. If a step fails, fd_ returns to -1, no thread
  // starts and ok() is false, which tests check before using the port.
  DualListener() {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    // Without this, a system default of IPv6-only sockets would leave the IPv4 addresses
    // unanswered.
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin6_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again when nobody connects; a blocking
        // accept would keep the destructor's join waiting.
        if (poll(&p, 1, 50) == 1) {
          int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) close(c);
        }
      }
    });
  }
  // The thread is joined before the descriptor is closed, so it never polls or accepts on a closed
  // number that another socket may have taken since.
  ~DualListener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool connectTo(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int fam = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (fam == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  int fd = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{1, 0};
  // On Linux the send timeout also bounds connect, so a dial whose packets vanish fails after one
  // second instead of hanging the test.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// Whether a TCP connection completes, dialled by a process in group `gid`
// (the service's own group when negative).
bool Dials(const std::string& host, int port, int64_t gid) {
  // The group change happens in a forked child, so the test process keeps its own group and can go
  // on running nft. The child leaves through _exit, which skips the exit handlers and buffered
  // output inherited from the test process.
  pid_t pid = fork();
  if (pid == 0) {
    // The group must change before connectTo creates the socket, because skgid is matched against
    // the credentials the socket was created with. Exit code 3, a failed change, also reads as
    // "not connected"; tests that expect a refusal need a successful dial in the same group first
    // to tell the two apart.
    if (gid >= 0) {
      gid_t g = static_cast<gid_t>(gid);
      if (setgroups(1, &g) != 0 || setgid(g) != 0) _exit(3);
    }
    _exit(connectTo(host, port) ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

class EgressNft : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = fwtest::EnterFreshNetns();
    if (!why.empty()) GTEST_SKIP() << "needs root and nft: " << why;
    // These addresses lie outside the fixed ranges, so only the own-address list can cover them.
    // With nodad the IPv6 address is usable at once instead of staying tentative during duplicate
    // address detection.
    ASSERT_EQ(test_support::Run("ip addr add 10.99.0.5/32 dev lo && ip addr add 2001:db8::5/128 dev lo nodad 2>&1").status, 0);
  }
  core::Context ctx() { return core::Context::WithTimeout(15s); }
  // Asks nft directly rather than through the guard, so the answer does not depend on the code
  // under test.
  bool TablePresent() {
    return test_support::Run("nft list table inet quenlar_egress >/dev/null 2>&1").status == 0;
  }
  firewall::ExecRunner runner;
};

TEST_F(EgressNft, CoreGroupRefusedTheServerButNotItsUpstream) {
  DualListener target, upstream;
  ASSERT_TRUE(target.ok() && upstream.ok());
  const int t = target.port(), u = upstream.port();
  const std::vector<std::string> selves = {"127.0.0.1", "127.0.0.2", "::1", "10.99.0.5", "2001:db8::5",
                                           "::ffff:127.0.0.1", "0.0.0.0", "::"};
  for (const auto& h : selves) ASSERT_TRUE(Dials(h, t, kGid)) << h << " before any rule";

  firewall::EgressGuard g(runner);
  firewall::EgressSpec spec;
  spec.gid = kGid;
  spec.own = common::LocalInterfaceAddrs();
  spec.allow = {{ip("127.0.0.1"), u}};
  ASSERT_TRUE(g.Apply(ctx(), spec));
  for (const auto& h : selves) {
    EXPECT_FALSE(Dials(h, t, kGid)) << h << " reached by the core's group";
    EXPECT_TRUE(Dials(h, t, -1)) << h << " refused to the service's own group";
  }
  EXPECT_TRUE(Dials("127.0.0.1", u, kGid)) << "the configured upstream on loopback";
  EXPECT_FALSE(Dials("::1", u, kGid)) << "the upstream's port at another address";
  EXPECT_FALSE(Dials("127.0.0.2", u, kGid)) << "the upstream's port at another address";
  auto v = g.Verify(ctx(), spec);
  EXPECT_TRUE(v.healthy) << v.drift;

  // Local access: the server's addresses are open to the core, its own ports not.
  spec.local_access = true;
  spec.ports = {t};
  ASSERT_TRUE(g.Apply(ctx(), spec));
  EXPECT_FALSE(Dials("127.0.0.1", t, kGid));
  EXPECT_TRUE(Dials("127.0.0.1", u, kGid));
  EXPECT_TRUE(Dials("10.99.0.5", u, kGid));
  EXPECT_TRUE(g.Verify(ctx(), spec).healthy);

  ASSERT_TRUE(g.Clear(ctx()));
  EXPECT_FALSE(TablePresent());
  EXPECT_TRUE(Dials("::1", t, kGid));
  EXPECT_FALSE(g.Verify(ctx(), spec).healthy);
  EXPECT_TRUE(g.Clear(ctx())) << "clearing an absent table";
}

config::Config keeperCfg(std::string fallback = "resolving") {
  config::Config c;
  c.CoreGid = kGid;
  c.RuleGuardFallback = std::move(fallback);
  return c;
}

TEST_F(EgressNft, KeeperLoadsRepairsAndRemoves) {
  mihomo::EgressOptions o;
  // Reports no permission problem whatever the process may really do, so the keeper's start does
  // not hinge on the capabilities of the test run.
  o.permission_problem = [] { return std::optional<std::string>(); };
  mihomo::EgressKeeper k(keeperCfg(), runner, o);
  k.Start(ctx());
  EXPECT_EQ(k.Status().State, "active");
  EXPECT_EQ(k.CoreGid(), kGid);
  EXPECT_EQ(k.Mode(), mihomo::RuleGuard::kResolving) << "literal only once a table is loaded";

  // The spec carries no group; the refused dial near the end of this test shows that the keeper
  // takes it from the configuration.
  firewall::EgressSpec spec;
  spec.own = common::LocalInterfaceAddrs();
  ASSERT_TRUE(k.Apply(spec));
  EXPECT_EQ(k.Mode(), mihomo::RuleGuard::kLiteral);
  EXPECT_TRUE(k.Status().Healthy);
  EXPECT_EQ(k.Status().RuleGuard, "literal");

  // Removes the table behind the keeper's back, then runs one check directly instead of waiting
  // for a timer. After the repair the status is healthy again, while LastDrift still tells what
  // had been wrong.
  ASSERT_EQ(test_support::Run("nft delete table inet quenlar_egress").status, 0);
  k.checkOnce();
  EXPECT_TRUE(TablePresent()) << "the watchdog did not repair the table";
  auto st = k.Status();
  EXPECT_TRUE(st.Healthy);
  EXPECT_EQ(st.LastDrift, "nft table inet quenlar_egress is missing");
  DualListener l;
  EXPECT_FALSE(Dials("127.0.0.1", l.port(), kGid)) << "the repaired table does not refuse";

  k.Stop();
  EXPECT_FALSE(TablePresent());
  EXPECT_EQ(k.CoreGid(), -1);
}

// Either obstacle alone makes the guard unavailable: a missing permission with nft present, or a
// missing nft with the permission granted. The cases use different fallbacks, so a mode fixed in
// the code would fail one of them. CoreGid is -1 in both, and Apply must fail without handing nft
// a ruleset.
TEST(EgressKeeper, UnavailableFallsBackToTheChosenRuleGuard) {
  struct Case {
    const char* name;
    std::optional<std::string> permission;
    bool nft;
    std::string fallback;
    mihomo::RuleGuard mode;
  } cases[] = {
      {"no permission", "the service lacks CAP_SETGID", true, "resolving", mihomo::RuleGuard::kResolving},
      {"no nft", std::nullopt, false, "none", mihomo::RuleGuard::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::ScriptedRunner r;
    if (!c.nft) r.FailAlways("--version", "exec: \"nft\": executable file not found in $PATH");
    mihomo::EgressOptions o;
    o.permission_problem = [p = c.permission] { return p; };
    mihomo::EgressKeeper k(keeperCfg(c.fallback), r, o);
    k.Start(core::Context::WithTimeout(5s));
    auto st = k.Status();
    EXPECT_EQ(st.State, "unavailable");
    EXPECT_FALSE(st.Healthy);
    EXPECT_EQ(st.RuleGuard, c.fallback);
    EXPECT_NE(st.LastError, "");
    EXPECT_EQ(k.Mode(), c.mode);
    EXPECT_EQ(k.CoreGid(), -1);
    EXPECT_FALSE(k.Apply({}));
    for (const auto& call : r.Calls()) EXPECT_NE(call.args, "-f -") << "loaded a table anyway";
  }
}

TEST(EgressKeeper, FailedLoadGivesTheFallbackUntilALoadSucceeds) {
  fwtest::ScriptedRunner r;
  mihomo::EgressOptions o;
  o.permission_problem = [] { return std::optional<std::string>(); };
  mihomo::EgressKeeper k(keeperCfg(), r, o);
  k.Start(core::Context::WithTimeout(5s));
  // The scripted failure serves one load only, so the second Apply below succeeds and moves the
  // mode from resolving to literal without a restart.
  r.Answer("-f -", core::Fail(core::Error("Operation not permitted")));
  EXPECT_FALSE(k.Apply({}));
  EXPECT_EQ(k.Mode(), mihomo::RuleGuard::kResolving);
  EXPECT_EQ(k.CoreGid(), kGid) << "the core keeps its group while the guard is retried";
  EXPECT_NE(k.Status().LastError.find("Operation not permitted"), std::string::npos);
  EXPECT_TRUE(k.Apply({}));
  EXPECT_EQ(k.Mode(), mihomo::RuleGuard::kLiteral);
  k.Stop();
}

// While a load hangs in nft, the configuration builder's questions (which
// rule guard, which group) and the status still answer from the last state.
TEST(EgressKeeper, ReadersNeverWaitForNft) {
  fwtest::ScriptedRunner r;
  mihomo::EgressOptions o;
  o.permission_problem = [] { return std::optional<std::string>(); };
  mihomo::EgressKeeper k(keeperCfg(), r, o);
  k.Start(core::Context::WithTimeout(5s));
  ASSERT_TRUE(k.Apply({}));
  r.Hold("-f -");
  std::jthread load([&] { EXPECT_TRUE(k.Apply({})); });
  // The questions below prove something only once the load is stuck inside nft; asked earlier,
  // they could be answered before it began.
  ASSERT_TRUE(r.WaitHeld());
  EXPECT_EQ(k.Mode(), mihomo::RuleGuard::kLiteral);
  EXPECT_EQ(k.CoreGid(), kGid);
  EXPECT_TRUE(k.Status().Healthy);
  // The load is still held after all three answers, so none of them needed it to finish. Release
  // has to come before join, which would otherwise wait forever.
  EXPECT_TRUE(r.Blocked()) << "a reader waited for the nft call";
  r.Release();
  load.join();
  k.Stop();
  EXPECT_EQ(k.CoreGid(), -1);
}

TEST(EgressKeeper, SwitchedOff) {
  fwtest::ScriptedRunner r;
  config::Config c = keeperCfg();
  c.EgressGuard = "off";
  mihomo::EgressKeeper k(c, r);
  k.Start(core::Context::WithTimeout(5s));
  EXPECT_EQ(k.Status().State, "off");
  EXPECT_EQ(k.Mode(), mihomo::RuleGuard::kResolving);
  // Switched off means that nft is not run at all, not even to ask for its version, while the mode
  // is still the configured fallback.
  EXPECT_TRUE(r.Calls().empty());
}

}  // namespace
