// minicore as a process: curl through its mixed listeners to a local target,
// directly, through microsocks and tinyproxy upstreams with credentials,
// through a round-robin group and to REJECT; the -t check; SIGTERM.
// The target answers "peer=<address it saw>", and each upstream dials out
// from its own loopback address, so the body shows which path was taken.
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace mctest {
namespace {

constexpr const char* kDirectPeer = "peer=127.0.0.1";
constexpr const char* kSocksPeer = "peer=127.0.0.2";
constexpr const char* kHttpPeer = "peer=127.0.0.4";

class MinicoreE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    target_ = new TargetServer();
    dir_ = new std::string(TempDir());
    socks_port_ = FreePort();
    http_port_ = FreePort();
    socks_ = new Proc({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-u", "msuser",
                       "-P", "mspass", "-b", "127.0.0.2"},
                      *dir_ + "/microsocks.log");
    WriteFile(*dir_ + "/tinyproxy.conf", "Port " + std::to_string(http_port_) +
                                             "\nListen 127.0.0.1\nBind 127.0.0.4\nTimeout 30\n"
                                             "MaxClients 50\nBasicAuth tpuser tppass\nLogLevel Error\n");
    tiny_ = new Proc({"tinyproxy", "-d", "-c", *dir_ + "/tinyproxy.conf"}, *dir_ + "/tinyproxy.log");
    ASSERT_TRUE(WaitPort(socks_port_)) << "microsocks did not start";
    ASSERT_TRUE(WaitPort(http_port_)) << "tinyproxy did not start";

    auth_port_ = FreePort();
    open_port_ = FreePort();
    std::string users;
    for (const char* u : {"direct", "socks", "http", "pool", "reject", "badup"}) {
      users += std::string("      - {username: ") + u + ", password: pw}\n";
    }
    std::string cfg =
        "mode: rule\nlog-level: warning\n"
        "listeners:\n"
        "  - name: edge\n    type: mixed\n    listen: 127.0.0.1\n    port: " + std::to_string(auth_port_) +
        "\n    users:\n" + users +
        "  - {name: port-9000, type: mixed, listen: 127.0.0.1, port: " + std::to_string(open_port_) + "}\n"
        "proxies:\n"
        "  - {name: up-socks, type: socks5, server: 127.0.0.1, port: " + std::to_string(socks_port_) +
        ", username: msuser, password: mspass, udp: false}\n"
        "  - {name: up-http, type: http, server: 127.0.0.1, port: " + std::to_string(http_port_) +
        ", username: tpuser, password: tppass}\n"
        "  - {name: up-badauth, type: socks5, server: 127.0.0.1, port: " + std::to_string(socks_port_) +
        ", username: msuser, password: wrong}\n"
        "proxy-groups:\n"
        "  - {name: pool, type: load-balance, strategy: round-robin, proxies: [up-socks, up-http]}\n"
        "sub-rules:\n"
        "  s-direct: [\"MATCH,DIRECT\"]\n  s-socks: [\"MATCH,up-socks\"]\n  s-http: [\"MATCH,up-http\"]\n"
        "  s-pool: [\"MATCH,pool\"]\n  s-reject: [\"MATCH,REJECT\"]\n  s-badup: [\"MATCH,up-badauth\"]\n"
        "rules:\n"
        "  - SUB-RULE,(IN-USER,direct),s-direct\n  - SUB-RULE,(IN-USER,socks),s-socks\n"
        "  - SUB-RULE,(IN-USER,http),s-http\n  - SUB-RULE,(IN-USER,pool),s-pool\n"
        "  - SUB-RULE,(IN-USER,reject),s-reject\n  - SUB-RULE,(IN-USER,badup),s-badup\n"
        "  - SUB-RULE,(IN-NAME,port-9000),s-direct\n"
        "  - MATCH,REJECT\n";
    mc_ = new Minicore();
    ASSERT_TRUE(mc_->Start(cfg, {auth_port_, open_port_})) << "minicore did not start";
  }

  static void TearDownTestSuite() {
    delete mc_;
    delete tiny_;
    delete socks_;
    delete target_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  static std::string Url() { return "http://127.0.0.1:" + std::to_string(target_->Port()) + "/x"; }
  static std::string Socks(const std::string& user) {
    return "socks5h://" + user + ":pw@127.0.0.1:" + std::to_string(auth_port_);
  }
  static std::string HttpProxy(const std::string& user) {
    return "http://" + user + ":pw@127.0.0.1:" + std::to_string(auth_port_);
  }

  static TargetServer* target_;
  static std::string* dir_;
  static Proc* socks_;
  static Proc* tiny_;
  static Minicore* mc_;
  static uint16_t socks_port_, http_port_, auth_port_, open_port_;
};

TargetServer* MinicoreE2E::target_;
std::string* MinicoreE2E::dir_;
Proc* MinicoreE2E::socks_;
Proc* MinicoreE2E::tiny_;
Minicore* MinicoreE2E::mc_;
uint16_t MinicoreE2E::socks_port_, MinicoreE2E::http_port_, MinicoreE2E::auth_port_, MinicoreE2E::open_port_;

TEST_F(MinicoreE2E, EveryClientProtocolReachesEveryOutbound) {
  struct C {
    const char* user;
    const char* want;
  } routes[] = {{"direct", kDirectPeer}, {"socks", kSocksPeer}, {"http", kHttpPeer}};
  for (const C& r : routes) {
    SCOPED_TRACE(r.user);
    // SOCKS5 with a name, HTTP CONNECT, and a plain forwarded request.
    for (const auto& args : {std::vector<std::string>{"-x", Socks(r.user), Url()},
                             std::vector<std::string>{"-p", "-x", HttpProxy(r.user), Url()},
                             std::vector<std::string>{"-x", HttpProxy(r.user), Url()}}) {
      RunResult res = Curl(args);
      EXPECT_EQ(res.status, 0) << res.out;
      EXPECT_EQ(res.out, std::string(r.want) + "\n200") << args[args.size() - 2];
    }
  }
}

TEST_F(MinicoreE2E, ListenerWithoutUsersNeedsNoCredentials) {
  RunResult res = Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(open_port_), Url()});
  EXPECT_EQ(res.out, std::string(kDirectPeer) + "\n200");
  res = Curl({"-x", "http://127.0.0.1:" + std::to_string(open_port_), Url()});
  EXPECT_EQ(res.out, std::string(kDirectPeer) + "\n200");
}

// The method answer to a bare SOCKS5 greeting, or "" when none came.
std::string MethodAnswer(uint16_t port, const std::string& greeting) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, greeting.data(), greeting.size()) == static_cast<ssize_t>(greeting.size())) {
    char buf[2];
    size_t n = 0;
    while (n < 2) {
      ssize_t r = read(fd, buf + n, 2 - n);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    got.assign(buf, n);
  }
  close(fd);
  return got;
}

// The core does not negotiate: a listener without users answers "no
// authentication" to any offer, one with users asks for user/password.
TEST_F(MinicoreE2E, Socks5MethodAnswerIgnoresTheOffer) {
  const struct {
    uint16_t port;
    std::string greeting;
    std::string want;
  } cases[] = {
      {open_port_, std::string("\x05\x01\x02", 3), std::string("\x05\x00", 2)},
      {open_port_, std::string("\x05\x02\x00\x02", 4), std::string("\x05\x00", 2)},
      {open_port_, std::string("\x05\x01\x80", 3), std::string("\x05\x00", 2)},
      {auth_port_, std::string("\x05\x01\x00", 3), std::string("\x05\x02", 2)},
      {auth_port_, std::string("\x05\x02\x00\x02", 4), std::string("\x05\x02", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MethodAnswer(c.port, c.greeting), c.want)
        << (c.port == open_port_ ? "open" : "with users") << " offer of " << c.greeting.size() - 2;
  }
}

TEST_F(MinicoreE2E, RoundRobinGroupUsesBothUpstreamsInTurn) {
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    RunResult res = Curl({"-x", Socks("pool"), Url()});
    ASSERT_EQ(res.status, 0) << res.out;
    seen.push_back(res.out);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
  std::set<std::string> peers(seen.begin(), seen.end());
  EXPECT_EQ(peers, (std::set<std::string>{std::string(kSocksPeer) + "\n200", std::string(kHttpPeer) + "\n200"}));
}

TEST_F(MinicoreE2E, FailuresReachTheClient) {
  struct C {
    const char* name;
    std::vector<std::string> args;
    bool curl_fails;
    const char* code;
  } cases[] = {
      // SOCKS5 and CONNECT clients were told "success" before routing, so
      // REJECT and a failed upstream show as an early close.
      {"socks5 to REJECT", {"-x", Socks("reject"), Url()}, true, "000"},
      {"CONNECT to REJECT", {"-p", "-x", HttpProxy("reject"), Url()}, true, "000"},
      {"plain HTTP to REJECT", {"-x", HttpProxy("reject"), Url()}, false, "502"},
      {"socks5 via upstream refusing credentials", {"-x", Socks("badup"), Url()}, true, "000"},
      {"plain HTTP via upstream refusing credentials", {"-x", HttpProxy("badup"), Url()}, false, "502"},
      {"HTTP without credentials", {"-x", "http://127.0.0.1:" + std::to_string(auth_port_), Url()}, false, "407"},
      {"HTTP with a wrong password", {"-x", "http://direct:nope@127.0.0.1:" + std::to_string(auth_port_), Url()},
       false, "403"},
      {"socks5 with a wrong password",
       {"-x", "socks5h://direct:nope@127.0.0.1:" + std::to_string(auth_port_), Url()}, true, "000"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult res = Curl(c.args);
    EXPECT_EQ(res.status != 0, c.curl_fails) << res.out;
    EXPECT_EQ(res.out.substr(res.out.rfind('\n') + 1), c.code) << res.out;
    EXPECT_EQ(res.out.find("peer="), std::string::npos);
  }
  // The core keeps serving after all that.
  EXPECT_EQ(Curl({"-x", Socks("direct"), Url()}).out, std::string(kDirectPeer) + "\n200");
}

TEST(MinicoreSniffer, RoutesIpDestinationsBySniffedHost) {
  TargetServer target;
  uint16_t port = FreePort();
  Minicore mc;
  ASSERT_TRUE(mc.Start("sniffer:\n  enable: true\n  override-destination: false\n  sniff:\n"
                       "    HTTP: {ports: [" + std::to_string(target.Port()) + "]}\n    TLS: {ports: [443]}\n"
                       "    QUIC: {ports: [443]}\n"
                       "listeners:\n  - {name: a, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port) + "}\n"
                       "rules:\n  - DOMAIN,sniffed.test,DIRECT\n  - MATCH,REJECT\n",
                       {port}));
  std::string url = "http://127.0.0.1:" + std::to_string(target.Port()) + "/";
  std::string ip_proxy = "socks5://127.0.0.1:" + std::to_string(port);
  // An IP destination is renamed by its Host header; without override the
  // dial still goes to the IP.
  RunResult r = Curl({"-x", ip_proxy, "-H", "Host: sniffed.test", url});
  EXPECT_EQ(r.out, std::string(kDirectPeer) + "\n200");
  r = Curl({"-x", ip_proxy, "-H", "Host: other.test", url});
  EXPECT_NE(r.status, 0) << r.out;
  // A destination given by name is not sniffed.
  r = Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(port), "-H", "Host: sniffed.test",
            "http://localhost:" + std::to_string(target.Port()) + "/"});
  EXPECT_NE(r.status, 0) << r.out;
}

std::string Fixture(const std::string& name) {
  return std::string(QUENLAR_SOURCE_DIR) + "/tests/minicore/testdata/" + name;
}

// With the destination overridden, the sniffed name is dialled while address
// rules still judge the client's address: a harmless address with the Host
// "localhost" passes a loopback guard. Without the override the address is
// dialled, here one with nothing behind it.
TEST(MinicoreSniffer, OverrideDialsTheNameButMatchesTheAddress) {
  TargetServer target;
  const std::string t = std::to_string(target.Port());
  const struct {
    bool override_dest;
    std::string want;
  } cases[] = {{true, std::string(kDirectPeer) + "\n200"}, {false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_dest ? "override" : "no override");
    uint16_t port = FreePort();
    Minicore mc;
    ASSERT_TRUE(mc.Start(std::string("sniffer:\n  enable: true\n  override-destination: ") +
                             (c.override_dest ? "true" : "false") + "\n  sniff:\n    HTTP: {ports: [" + t +
                             "]}\nlisteners:\n  - {name: a, type: mixed, listen: 127.0.0.1, port: " +
                             std::to_string(port) + "}\n"
                             "rules:\n  - IP-CIDR,127.0.0.0/8,REJECT,no-resolve\n"
                             "  - IP-CIDR,192.0.2.9/32,DIRECT,no-resolve\n  - MATCH,REJECT\n",
                         {port}));
    RunResult r = Curl({"--max-time", "5", "-x", "socks5://127.0.0.1:" + std::to_string(port), "-H",
                        "Host: localhost", "http://192.0.2.9:" + t + "/"});
    if (c.want.empty()) {
      EXPECT_EQ(r.out.find("peer="), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.want);
    }
  }
}

TEST(MinicoreCheck, AcceptsTheGeneratedExampleAndRejectsBrokenOnes) {
  std::string good = Fixture("worked-example/config.yaml");
  RunResult r = RunCmd({MinicoreBin(), "-t", "-d", Fixture("worked-example"), "-f", good});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("configuration file " + good + " test is successful"), std::string::npos) << r.out;
  // Without -d too: provider files are not read by the check.
  EXPECT_EQ(RunCmd({MinicoreBin(), "-t", "-f", good}).status, 0);

  struct B {
    const char* file;
    const char* reason;
  } broken[] = {
      {"broken-target.yaml", "sub-rules[p-8080][1] [RULE-SET,prof-0a1b2c3d4e5f-reject,REJCT] error: proxy [REJCT] not found"},
      {"broken-type.yaml", "unsupported rule type DOMAIN-SUFIX"},
      {"missing.yaml", "no such file"},
  };
  for (const B& b : broken) {
    SCOPED_TRACE(b.file);
    std::string path = Fixture(b.file);
    r = RunCmd({MinicoreBin(), "-t", "-f", path});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("level=error"), std::string::npos) << r.out;
    std::string lower = r.out;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::string want = b.reason;
    std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    EXPECT_NE(lower.find(want), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("configuration file " + path + " test failed"), std::string::npos) << r.out;
  }
}

TEST(MinicoreLifecycle, BadConfigFailsAtStartAndSigtermExitsZero) {
  std::string home = TempDir();
  WriteFile(home + "/bad.yaml", "rules:\n  - MATCH,nowhere\n");
  RunResult r = RunCmd({MinicoreBin(), "-d", home, "-f", home + "/bad.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("level=fatal msg=\"Parse config error: rules[0] [MATCH,nowhere] error: proxy [nowhere] not found\""),
            std::string::npos)
      << r.out;

  Minicore mc;
  mc.home = home;
  uint16_t port = FreePort();
  ASSERT_TRUE(mc.Start("listeners:\n  - {name: a, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port) +
                           "}\nrules:\n  - MATCH,DIRECT\n",
                       {port}));
  // An open relay does not hold the exit back.
  EchoServer echo;
  int fd = Socks5Connect(port, "", "", "127.0.0.1", echo.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(EchoRoundTrip(fd, "ping"));
  EXPECT_EQ(mc.proc.Signal(SIGTERM, std::chrono::seconds(3)), 0);
  EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(2)));
  ::close(fd);
  std::filesystem::remove_all(home);
}

// A client that goes away while the core still has bytes on their way to it
// (a killed download) costs that connection only: writing into the dead
// socket must not end the process.
TEST(MinicoreRelay, ClientGoneMidTransferLeavesTheCoreServing) {
  Minicore mc;
  uint16_t port = FreePort();
  ASSERT_TRUE(mc.Start("listeners:\n  - {name: a, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port) +
                           "}\nrules:\n  - MATCH,DIRECT\n",
                       {port}));
  EchoServer echo;
  const std::string chunk(1 << 16, 'x');
  for (int i = 0; i < 4; ++i) {
    int fd = Socks5Connect(port, "", "", "127.0.0.1", echo.Port());
    ASSERT_GE(fd, 0) << "round " << i << ": the core stopped serving";
    // Send until the echoes we never read fill every buffer on the way back.
    timeval tv{0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (int k = 0; k < 512 && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; ++k) {
    }
    // Closing with unread bytes resets the connection, as a killed client does.
    ::close(fd);
  }
  int fd = Socks5Connect(port, "", "", "127.0.0.1", echo.Port());
  ASSERT_GE(fd, 0) << "the core stopped serving";
  EXPECT_TRUE(EchoRoundTrip(fd, "still here"));
  ::close(fd);
}

}  // namespace
}  // namespace mctest
