// The whole service as an operator runs it: quenlar with the stand-in core,
// a real SOCKS5 upstream (microsocks), curl as the client, HTTPS to the panel.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/text.h"
#include "origin.h"
#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBin = QUENLAR_BIN_DIR;

class QuenlarE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    panel_port_ = e2e::FreePort();
    panel_ = e2e::Panel(dir_, panel_port_);
    // The core's addresses are moved to free ports, so tests (and other
    // instances) can run side by side.
    controller_ = e2e::FreePort();
    inbound_ = e2e::FreePort();
  }
  void TearDown() override {
    q_.reset();
    ms_.reset();
    if (HasFailure()) {
      std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(log()) << "---------------------\n";
    }
  }

  std::string log() const { return dir_ + "/quenlar.log"; }
  std::unique_ptr<e2e::Process> StartQuenlar(std::vector<std::string> extra = {},
                                             const std::string& core = kBin + "/minicore",
                                             const std::string& log_name = "quenlar.log") {
    // These run side by side in the host's network namespace, where each
    // service's egress table would replace another's.
    std::vector<std::string> argv = {program_, "-data", dir_ + "/data", "-panel",
                                     "127.0.0.1:" + std::to_string(panel_port_), "-proxy-host",
                                     "127.0.0.1", "-mihomo", core, "-egress-guard", "off"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env = env_;
    env.push_back("QUENLAR_MIHOMO_CONTROLLER=127.0.0.1:" + std::to_string(controller_));
    env.push_back("QUENLAR_MIHOMO_INBOUND=127.0.0.1:" + std::to_string(inbound_));
    return std::make_unique<e2e::Process>(argv, dir_ + "/" + log_name, env);
  }

  void StartAndLogin(std::vector<std::string> extra = {}) {
    q_ = StartQuenlar(extra);
    ASSERT_EQ(panel_.Login(dir_ + "/data"), "") << e2e::ReadFile(log());
  }

  std::vector<pid_t> Cores() const { return e2e::ChildrenNamed(q_->pid(), "minicore"); }

  // The program StartQuenlar runs and what it adds to its environment.
  std::string program_ = kBin + "/quenlar";
  std::vector<std::string> env_;
  test_support::TempDir tmp_{"quenlar-e2e"};  // outlives the processes below
  std::string dir_;
  int panel_port_ = 0;
  e2e::Panel panel_;
  int controller_ = 0;
  int inbound_ = 0;
  std::unique_ptr<e2e::Process> q_;
  std::unique_ptr<e2e::Process> ms_;
};

// Opens a SOCKS5 tunnel with user/password to target_port on 127.0.0.1, or on
// `host` by name when one is given, and keeps it.
int OpenSocksTunnel(int proxy_port, const std::string& user, const std::string& pass,
                    int target_port, const std::string& host = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  auto send_all = [&](const std::string& s) { return write(fd, s.data(), s.size()) == (ssize_t)s.size(); };
  auto recv_n = [&](size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fd, out.data() + got, n - got);
      if (r <= 0) return std::string();
      got += static_cast<size_t>(r);
    }
    return out;
  };
  send_all(std::string("\x05\x01\x02", 3));
  if (recv_n(2) != std::string("\x05\x02", 2)) return -1;
  send_all(std::string("\x01") + char(user.size()) + user + char(pass.size()) + pass);
  if (recv_n(2) != std::string("\x01\x00", 2)) return -1;
  std::string req = host.empty() ? std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8)
                                 : std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host;
  req += char(target_port >> 8);
  req += char(target_port & 0xFF);
  send_all(req);
  std::string rep = recv_n(10);
  if (rep.size() != 10 || rep[1] != 0) return -1;
  return fd;
}

std::string PortStatus(const std::string& ports_json, int64_t number) {
  auto v = common::ParseJSON(ports_json);
  if (!v || !v->is_array()) return "";
  for (const auto& p : v->as_array()) {
    if (p.as_object().at("portNumber").as_int64() == number) {
      return std::string(p.as_object().at("status").as_string());
    }
  }
  return "";
}

TEST_F(QuenlarE2E, ProxiesListedHostDirectlyAndOthersThroughTheUpstream) {
  e2e::PeerEchoServer target;
  int ms_port = e2e::FreePort();
  // The upstream leaves from 127.0.0.2, so the target tells the two routes apart.
  ms_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                               std::to_string(ms_port), "-u", "upuser", "-P", "uppass", "-b",
                               "127.0.0.2"},
      dir_ + "/microsocks.log");
  ASSERT_TRUE(e2e::WaitForPort(ms_port, 5s));
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");

  std::string up = panel_.CreateId("/api/upstreams",
                            R"({"name":"ms","type":"socks5","host":"127.0.0.1","port":)" +
                                std::to_string(ms_port) + R"(,"username":"upuser","password":"uppass"})");
  std::string prof = panel_.CreateId("/api/profiles", R"({"name":"e2e","mode":"bypass_list"})");
  ASSERT_FALSE(up.empty());
  ASSERT_FALSE(prof.empty());
  panel_.CreateId("/api/domain-rules", R"({"profileId":")" + prof +
                                    R"(","pattern":"localhost","kind":"domain","action":"direct"})");
  int port = e2e::FreePort();
  std::string port_id = panel_.CreateUserPassPort(port, up, prof);
  ASSERT_FALSE(port_id.empty());
  ASSERT_TRUE(e2e::WaitForPort(port, 20s)) << "the edge never opened the port";

  std::string proxy = "socks5h://cli:clipw@127.0.0.1:" + std::to_string(port);
  std::string http_proxy = "http://cli:clipw@127.0.0.1:" + std::to_string(port);
  std::string listed = "http://localhost:" + std::to_string(target.port()) + "/";
  std::string other = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  // The background apply reloads the core before the edge opens the port,
  // but allow the first request a few tries while everything settles.
  std::string got;
  e2e::Eventually([&] {
    got = e2e::ThroughProxy(proxy, listed);
    return !got.empty();
  }, 15s);
  EXPECT_EQ(got, "peer=127.0.0.1");
  EXPECT_EQ(e2e::ThroughProxy(proxy, other), "peer=127.0.0.2");
  EXPECT_EQ(e2e::ThroughProxy(http_proxy, listed), "peer=127.0.0.1");
  EXPECT_EQ(e2e::ThroughProxy(http_proxy, other), "peer=127.0.0.2");
  // Wrong credentials get nothing through.
  EXPECT_NE(e2e::Run("curl -s --max-time 5 -x socks5h://cli:nope@127.0.0.1:" +
                     std::to_string(port) + " " + other).status, 0);

  // A held tunnel makes the port "active" in the panel while it lives.
  int hold_port = 0;
  // Never accepted: the kernel completes the handshake.
  int hold = test_support::ListenLoopback(8, hold_port);
  ASSERT_GE(hold, 0);
  {
    int tunnel = OpenSocksTunnel(port, "cli", "clipw", hold_port);
    ASSERT_GE(tunnel, 0);
    EXPECT_TRUE(e2e::Eventually([&] {
      return PortStatus(panel_.Api("GET", "/api/ports").first, port) == "active";
    }, 10s)) << panel_.Api("GET", "/api/ports").first;
    close(tunnel);
  }
  close(hold);

  auto cores = Cores();
  ASSERT_EQ(cores.size(), 1u);
  q_->Signal(SIGTERM);
  EXPECT_EQ(q_->Wait(20s), 0);
  EXPECT_NE(e2e::ReadFile(log()).find("[quenlar] bye\n"), std::string::npos);
  EXPECT_TRUE(e2e::Eventually([&] { return !e2e::Alive(cores[0]); }, 5s)) << "core outlived the service";
}

// A port that sends everything direct must not become a way into the server
// itself: not the port (a loop), not another port, not the panel, not a
// loopback service, whatever the spelling of the address.
TEST_F(QuenlarE2E, ProxyClientsNeverReachTheServerItself) {
  e2e::PeerEchoServer target;
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  // The upstream is never used: the port has no profile, so everything is direct.
  std::string up = panel_.CreateId("/api/upstreams",
                            R"({"name":"none","type":"socks5","host":"192.0.2.1","port":1080})");
  ASSERT_FALSE(up.empty());
  int port = e2e::FreePort();
  ASSERT_FALSE(panel_.CreateUserPassPort(port, up).empty());
  ASSERT_TRUE(e2e::WaitForPort(port, 20s)) << "the edge never opened the port";
  std::string p = std::to_string(port);
  std::string t = std::to_string(target.port());
  std::string panel = std::to_string(panel_port_);
  std::vector<std::string> hosts = {"127.0.0.1", "0.0.0.0", "localhost", "127.1",
                                    "2130706433", "[::ffff:127.0.0.1]", "[::1]"};
  for (const std::string& scheme : {std::string("http"), std::string("socks5h")}) {
    std::string proxy = " -x " + scheme + "://cli:clipw@127.0.0.1:" + p + " ";
    for (const std::string& h : hosts) {
      // A loopback service.
      auto r = e2e::Run("curl -s --max-time 5" + proxy + "http://" + h + ":" + t + "/");
      EXPECT_EQ(r.out.find("peer="), std::string::npos) << scheme << " " << h << ": " << r.out;
      // The port itself (once a loop until every descriptor was gone).
      r = e2e::Run("curl -s --max-time 5" + proxy + "http://" + h + ":" + p + "/");
      EXPECT_EQ(r.out.find("peer="), std::string::npos) << scheme << " " << h;
      // The panel, which trusts loopback.
      r = e2e::Run("curl -sk --max-time 5 -w '%{http_code}'" + proxy + "https://" + h + ":" +
                   panel + "/api/health");
      EXPECT_EQ(r.out.find("200"), std::string::npos) << scheme << " " << h << ": " << r.out;
    }
  }
  // The port still serves: the refusals cost nothing lasting.
  auto fds = e2e::Run("ls /proc/" + std::to_string(q_->pid()) + "/fd | wc -l");
  EXPECT_LT(std::atoi(fds.out.c_str()), 200) << "descriptors piled up";
  EXPECT_EQ(panel_.Api("GET", "/api/health").second, 200);

  // Switched off by the operator, the same request goes through.
  ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  panel_.CreateId("/api/upstreams", R"({"name":"reload","type":"socks5","host":"192.0.2.2","port":1080})");
  EXPECT_TRUE(e2e::Eventually([&] {
    return e2e::ThroughProxy("http://cli:clipw@127.0.0.1:" + p, "http://127.0.0.1:" + t + "/") ==
           "peer=127.0.0.1";
  }, 15s));
  // Even so, the gateway's own ports stay out of reach: the panel (which
  // trusts loopback) and the port itself (which would ask the core again),
  // by address and by a name of this machine that only the core resolves.
  std::string me = e2e::Run("hostname").out;
  while (!me.empty() && std::isspace(static_cast<unsigned char>(me.back()))) me.pop_back();
  for (const std::string& scheme : {std::string("http"), std::string("socks5h")}) {
    std::string proxy = " -x " + scheme + "://cli:clipw@127.0.0.1:" + p + " ";
    for (const std::string& h : {std::string("127.0.0.1"), me}) {
      auto r = e2e::Run("curl -sk --max-time 5 -w '%{http_code}'" + proxy + "https://" + h + ":" +
                        panel + "/api/health");
      EXPECT_EQ(r.out.find("200"), std::string::npos) << scheme << " " << h << ": " << r.out;
      r = e2e::Run("curl -s --max-time 5 -o /dev/null -w '%{http_code}'" + proxy + "http://" + h +
                   ":" + p + "/");
      EXPECT_NE(r.out, "407") << scheme << " " << h << ": the request came back into the port";
    }
  }
}

TEST_F(QuenlarE2E, CoreKilledComesBackAndServiceKilledTakesTheCoreAlong) {
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  ASSERT_TRUE(e2e::Eventually([&] { return Cores().size() == 1; }, 10s));
  pid_t first = Cores()[0];
  kill(first, SIGKILL);
  pid_t second = 0;
  EXPECT_TRUE(e2e::Eventually([&] {
    auto c = Cores();
    if (c.size() != 1 || c[0] == first) return false;
    second = c[0];
    return e2e::PortOpen(controller_);
  }, 20s)) << "the core did not come back";
  ASSERT_NE(second, 0);

  q_->Signal(SIGKILL);
  EXPECT_EQ(q_->Wait(5s), -SIGKILL);
  EXPECT_TRUE(e2e::Eventually([&] { return !e2e::Alive(second); }, 5s)) << "core outlived a killed service";
}

// A core that keeps dying makes the service degraded, also in the moments it
// is up, and the overview shows its restarts and the grown back-off; once the
// restarts leave the window (shortened by the test build) health is ok again.
TEST_F(QuenlarE2E, CrashLoopingCoreIsDegradedUntilItSettles) {
  program_ = kBin + "/quenlar_testhooks";
  env_ = {"QUENLAR_TEST_CORE_RESTART_WINDOW_MS=20000"};
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  auto health = [&] { return panel_.Api("GET", "/api/health"); };
  pid_t last = 0;
  for (int i = 0; i < 3; ++i) {
    // A new core that the service has seen answer (two restarts are no loop yet).
    pid_t core = 0;
    ASSERT_TRUE(e2e::Eventually([&] {
      auto c = Cores();
      if (c.size() != 1 || c[0] == last || health().second != 200) return false;
      core = c[0];
      return true;
    }, 30s)) << "the core did not come back after kill " << i;
    kill(core, SIGKILL);
    last = core;
  }
  // Back after 1 + 2 + 4 s of back-off, yet degraded: it has been dying.
  std::string body;
  ASSERT_TRUE(e2e::Eventually([&] {
    auto [b, code] = health();
    body = b;
    return code == 503 && b.find("mihomo restarted 3 times in the last 20s") != std::string::npos;
  }, 30s)) << body;
  auto [ov, code] = panel_.Api("GET", "/api/overview");
  ASSERT_EQ(code, 200) << ov;
  auto sys = common::ParseJSON(ov)->as_object().at("system").as_object();
  EXPECT_EQ(sys.at("mihomoStatus").as_string(), "running") << ov;
  EXPECT_EQ(sys.at("mihomoRestarts").as_int64(), 3) << ov;
  EXPECT_TRUE(sys.at("mihomoCrashLoop").as_bool()) << ov;
  EXPECT_EQ(sys.at("mihomoRestartWindowSec").as_int64(), 20) << ov;
  EXPECT_EQ(sys.at("mihomoRestartDelayMs").as_int64(), 8000) << ov;
  EXPECT_NE(e2e::ReadFile(log()).find("restarting in 4s"), std::string::npos);
  // The restarts age out and the core is still up: healthy again.
  EXPECT_TRUE(e2e::Eventually([&] { return health().second == 200; }, 40s)) << health().first;
}

TEST_F(QuenlarE2E, MissingCoreKeepsThePanelUp) {
  q_ = StartQuenlar({}, dir_ + "/no-such-mihomo");
  // The panel answers, and says that the service is degraded without its core.
  ASSERT_TRUE(e2e::Eventually([&] { return panel_.Api("GET", "/api/health").second == 503; }, 20s));
  EXPECT_NE(panel_.Api("GET", "/api/health").first.find("degraded"), std::string::npos);
  EXPECT_TRUE(Cores().empty());
  q_->Signal(SIGINT);
  EXPECT_EQ(q_->Wait(20s), 0);
  EXPECT_NE(e2e::ReadFile(log()).find("bye"), std::string::npos);
}

TEST_F(QuenlarE2E, SecondInstanceOnTheSameDataDirStopsBeforeTouchingAnything) {
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  std::string config_before = e2e::ReadFile(dir_ + "/data/mihomo/config.yaml");
  ASSERT_FALSE(config_before.empty());
  auto second = StartQuenlar({}, kBin + "/minicore", "second.log");
  EXPECT_EQ(second->Wait(20s), 1);
  EXPECT_NE(e2e::ReadFile(dir_ + "/second.log").find("already in use by another running quenlar"),
            std::string::npos)
      << e2e::ReadFile(dir_ + "/second.log");
  EXPECT_EQ(panel_.Api("GET", "/api/health").second, 200);
  EXPECT_EQ(panel_.Api("GET", "/api/ports").second, 200);
  EXPECT_EQ(e2e::ReadFile(dir_ + "/data/mihomo/config.yaml"), config_before);
  EXPECT_EQ(Cores().size(), 1u);
}

TEST_F(QuenlarE2E, ServingFailuresExitOne) {
  // A certificate without its key cannot be served.
  fs::create_directories(dir_ + "/data");
  e2e::Run("touch " + e2e::Quote(dir_ + "/cert.pem"));
  auto p = StartQuenlar({"-tls-cert", dir_ + "/cert.pem"}, dir_ + "/no-core");
  EXPECT_EQ(p->Wait(20s), 1);
  EXPECT_NE(e2e::ReadFile(log()).find("[quenlar] panel: "), std::string::npos) << e2e::ReadFile(log());

  // The panel port is already taken.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(panel_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(blocker, 1);
  auto p2 = StartQuenlar({}, dir_ + "/no-core");
  EXPECT_EQ(p2->Wait(20s), 1);
  EXPECT_NE(e2e::ReadFile(log()).find("[quenlar] panel: "), std::string::npos) << e2e::ReadFile(log());
  close(blocker);
}

// Reads exactly n bytes within a few seconds; what arrived otherwise.
std::string ReadN(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

size_t CountLines(const std::string& log, const std::string& needle) {
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// What the log and the port list tell an operator: listeners opened and
// closed, one access line per proxied connection with its route class and
// byte counts, refused proxy clients within a budget, and a port whose
// upstream was deleted.
TEST_F(QuenlarE2E, OperatorSeesAccessLinesRefusalsAndBrokenPorts) {
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  // The upstream is never used: the one destination goes direct.
  std::string up = panel_.CreateId("/api/upstreams",
                            R"({"name":"idle","type":"socks5","host":"127.0.0.1","port":1})");
  std::string prof = panel_.CreateId("/api/profiles", R"({"name":"ops","mode":"bypass_list"})");
  panel_.CreateId("/api/domain-rules", R"({"profileId":")" + prof +
                                    R"(","pattern":"localhost","kind":"domain","action":"direct"})");
  int port = e2e::FreePort();
  std::string port_id = panel_.CreateUserPassPort(port, up, prof);
  ASSERT_FALSE(port_id.empty());
  ASSERT_EQ(panel_.Api("PUT", "/api/access-log-config", R"({"enable":true})").second, 200);
  ASSERT_TRUE(e2e::WaitForPort(port, 20s));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string identity = "port-" + std::to_string(port);
  EXPECT_NE(e2e::ReadFile(log()).find("edge: listener opened on " + addr + " (port " + port_id +
                                      ", auth userpass)"),
            std::string::npos);

  // One connection that lives long enough for the core to report it: 300
  // bytes down, 100 up, then both sides close.
  int target_port = 0;
  int target = test_support::ListenLoopback(4, target_port);
  ASSERT_GE(target, 0);
  int tunnel = -1;
  ASSERT_TRUE(e2e::Eventually([&] {
    tunnel = OpenSocksTunnel(port, "cli", "clipw", target_port, "localhost");
    return tunnel >= 0;
  }, 15s));
  pollfd pa{target, POLLIN, 0};
  ASSERT_EQ(poll(&pa, 1, 10000), 1);
  int served = accept(target, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ASSERT_EQ(write(served, std::string(300, 'd').data(), 300), 300);
  EXPECT_EQ(ReadN(tunnel, 300).size(), 300u);
  ASSERT_EQ(write(tunnel, std::string(100, 'u').data(), 100), 100);
  EXPECT_EQ(ReadN(served, 100).size(), 100u);
  EXPECT_TRUE(e2e::Eventually([&] {
    return PortStatus(panel_.Api("GET", "/api/ports").first, port) == "active";
  }, 10s));
  close(tunnel);
  close(served);
  close(target);
  const std::string access = "access: " + identity + " client=127.0.0.1 target=localhost:" +
                             std::to_string(target_port) + " route=direct up=100 down=300 duration=";
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::ReadFile(log()).find(access) != std::string::npos; },
                              10s))
      << "no line starting " << access;

  // Refused clients: five lines a minute per port, the rest only counted;
  // neither the name nor the password tried is written.
  for (int i = 0; i < 7; ++i) {
    EXPECT_NE(e2e::Run("curl -s --max-time 5 -x socks5h://cli:Wr0ngPw@" + addr + " http://localhost/")
                  .status,
              0);
  }
  std::string text = e2e::ReadFile(log());
  EXPECT_EQ(CountLines(text, "edge: client 127.0.0.1 refused on " + identity + " (port " + port_id +
                                 ", auth userpass): wrong credentials"),
            5u);
  EXPECT_EQ(text.find("Wr0ngPw"), std::string::npos);
  EXPECT_EQ(text.find("clipw"), std::string::npos);

  // Deleting the upstream in use is allowed; the port says why it is dead and
  // the generator says it once, however many reloads follow.
  ASSERT_EQ(panel_.Api("DELETE", "/api/upstreams/" + up).second, 204);
  EXPECT_NE(panel_.Api("GET", "/api/ports").first.find(R"("configError":"upstream )" + up +
                                               R"( does not exist")"),
            std::string::npos);
  EXPECT_EQ(panel_.Api("POST", "/api/mihomo/reload").second, 204);
  EXPECT_EQ(panel_.Api("POST", "/api/mihomo/reload").second, 204);
  text = e2e::ReadFile(log());
  EXPECT_EQ(CountLines(text, "[generator] " + identity +
                                 " left out of the core configuration: upstream " + up +
                                 " does not exist"),
            1u)
      << text;
  EXPECT_NE(text.find("[mihomo] configuration reloaded: ports 0 (-1), upstreams 0 (-1)"),
            std::string::npos);

  ASSERT_EQ(panel_.Api("DELETE", "/api/ports/" + port_id).second, 204);
  EXPECT_TRUE(e2e::Eventually([&] {
    return e2e::ReadFile(log()).find("edge: listener closed on " + addr + " (port " + port_id + ")") !=
           std::string::npos;
  }, 10s));
}

// "warn" keeps problems and drops the lines of a service that works; a level
// the service does not know is refused at once.
TEST_F(QuenlarE2E, LogLevelQuietsInformationalLines) {
  auto bad = e2e::Run(kBin + "/quenlar -log-level loud -data " + e2e::Quote(dir_ + "/data") + " 2>&1");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("invalid value \"loud\" for flag -log-level: want info or warn"),
            std::string::npos) << bad.out;
  EXPECT_FALSE(fs::exists(dir_ + "/data"));

  q_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{kBin + "/quenlar", "-data", dir_ + "/data", "-panel",
                               "127.0.0.1:" + std::to_string(panel_port_), "-proxy-host", "127.0.0.1",
                               "-mihomo", kBin + "/minicore", "-egress-guard", "off"},
      log(),
      std::vector<std::string>{"QUENLAR_LOG_LEVEL=warn",
                               "QUENLAR_MIHOMO_CONTROLLER=127.0.0.1:" + std::to_string(controller_),
                               "QUENLAR_MIHOMO_INBOUND=127.0.0.1:" + std::to_string(inbound_)});
  ASSERT_TRUE(e2e::Eventually([&] { return panel_.Api("GET", "/api/health").second == 200; }, 20s));
  std::string pw(common::TrimSpace(e2e::ReadFile(dir_ + "/data/initial-admin-password.txt")));
  EXPECT_EQ(panel_.Api("POST", "/api/login", R"({"username":"admin","password":"nope-nope"})").second, 401);
  ASSERT_EQ(panel_.Api("POST", "/api/login", R"({"username":"admin","password":")" + pw + R"("})").second,
            200);
  std::string up = panel_.CreateId("/api/upstreams",
                            R"({"name":"u","type":"socks5","host":"127.0.0.1","port":1})");
  int port = e2e::FreePort();
  panel_.CreateId("/api/ports", R"({"portNumber":)" + std::to_string(port) + R"(,"upstreamId":")" + up +
                             R"(","profileId":"","authMode":"open","enabled":true})");
  ASSERT_TRUE(e2e::WaitForPort(port, 20s));
  std::string text = e2e::ReadFile(log());
  EXPECT_NE(text.find("panel: login failed for user \"admin\""), std::string::npos) << text;
  for (const char* quiet : {"listener opened", "panel: login of user", "core started",
                            "configuration reloaded"}) {
    EXPECT_EQ(text.find(quiet), std::string::npos) << quiet;
  }
}

}  // namespace

// An HTTP origin for the accounting cases: "/N" answers N bytes at once,
// "/slow/N" the same in ten parts over about three seconds, each on its own
// connection, which it closes after the answer.
class BulkOrigin {
 public:
  // `addr`: a loopback address other than 127.0.0.1 (host order), or 0.
  explicit BulkOrigin(uint32_t addr = 0) {
    fd_ = addr == 0 ? test_support::ListenLoopback(64, port_) : listenOn(addr);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~BulkOrigin() {
    stop_ = true;
    thread_.join();
    for (auto& t : served_) t.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int listenOn(uint32_t addr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return -1;
    }
    port_ = ntohs(a.sin_port);
    return fd;
  }
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t r = read(c, buf, sizeof buf);
      if (r <= 0) break;
      head.append(buf, static_cast<size_t>(r));
    }
    const size_t sp = head.find(' '), end = head.find(' ', sp + 1);
    std::string path = sp == std::string::npos || end == std::string::npos
                           ? "" : head.substr(sp + 1, end - sp - 1);
    const bool slow = path.starts_with("/slow/");
    const size_t n = std::strtoull(path.c_str() + (slow ? 6 : 1), nullptr, 10);
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
                      "\r\nConnection: close\r\n\r\n";
    const size_t parts = slow ? 10 : 1;
    for (size_t i = 0; i < parts && !stop_; ++i) {
      out.append(n / parts + (i + 1 == parts ? n % parts : 0), 'b');
      for (size_t off = 0; off < out.size();) {
        ssize_t w = write(c, out.data() + off, out.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      out.clear();
      if (slow) std::this_thread::sleep_for(300ms);
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> served_;  // joined at the end (a few hundred at most)
};

// The bytes curl moved for each of its transfers: request out, head and
// body in ("-w" line per URL), summed.
struct Moved {
  int64_t up = 0;
  int64_t down = 0;
  int transfers = 0;
};
Moved CurlMoved(const std::string& out) {
  Moved m;
  size_t at = 0;
  while ((at = out.find("moved=", at)) != std::string::npos) {
    long long req = 0, head = 0, body = 0;
    if (std::sscanf(out.c_str() + at, "moved=%lld %lld %lld", &req, &head, &body) == 3) {
      m.up += req;
      m.down += head + body;
      ++m.transfers;
    }
    at += 6;
  }
  return m;
}

// A number at a path of object keys in a JSON text; -1 when absent.
int64_t JsonNumber(const std::string& text, std::initializer_list<std::string_view> path) {
  auto v = common::ParseJSON(text);
  if (!v) return -1;
  const boost::json::value* cur = &*v;
  for (auto k : path) {
    if (!cur->is_object() || !cur->as_object().contains(k)) return -1;
    cur = &cur->as_object().at(k);
  }
  return cur->is_int64() ? cur->as_int64() : -1;
}

// Per host, from the cumulative domain statistics: bytes and route.
std::map<std::string, std::pair<int64_t, std::string>> DomainBytes(const std::string& text) {
  std::map<std::string, std::pair<int64_t, std::string>> out;
  auto v = common::ParseJSON(text);
  if (!v || !v->is_object() || !v->as_object().contains("domains")) return out;
  for (const auto& d : v->as_object().at("domains").as_array()) {
    const auto& o = d.as_object();
    out[std::string(o.at("host").as_string())] = {
        o.at("upBytes").as_int64() + o.at("downBytes").as_int64(),
        std::string(o.at("route").as_string())};
  }
  return out;
}

// Per route, the bytes of the access lines of one port.
std::map<std::string, int64_t> AccessBytes(const std::string& log, const std::string& identity,
                                           const std::string& host = "") {
  std::map<std::string, int64_t> out;
  const std::string start = "access: " + identity + " client=";
  for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (!host.empty() && line.find(" target=" + host + ":") == std::string::npos) continue;
    const size_t r = line.find(" route="), u = line.find(" up="), d = line.find(" down=");
    if (r == std::string::npos || u == std::string::npos || d == std::string::npos) continue;
    const std::string route = line.substr(r + 7, line.find(' ', r + 7) - r - 7);
    out[route] += std::stoll(line.substr(u + 4)) + std::stoll(line.substr(d + 6));
  }
  return out;
}

std::map<std::string, int64_t> Minus(std::map<std::string, int64_t> a,
                                     const std::map<std::string, int64_t>& b) {
  for (const auto& [k, v] : b) a[k] -= v;
  std::erase_if(a, [](const auto& kv) { return kv.second == 0; });
  return a;
}

int64_t Sum(const std::map<std::string, int64_t>& m) {
  int64_t n = 0;
  for (const auto& [k, v] : m) n += v;
  return n;
}

// Every connection through an edge port is accounted to the byte, however
// short: the domain statistics, the route totals and the access log all
// agree with what curl moved. Connections the core listed carry its route;
// those it never saw carry the route the port's rules give them, the same
// as the core's.
TEST_F(QuenlarE2E, EveryRelayedByteIsAccountedOnceWithTheRouteTheCoreGaveIt) {
  BulkOrigin origin;
  int ms_port = e2e::FreePort();
  ms_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                               std::to_string(ms_port), "-u", "upuser", "-P", "uppass"},
      dir_ + "/microsocks.log");
  ASSERT_TRUE(e2e::WaitForPort(ms_port, 5s));
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  std::string up = panel_.CreateId("/api/upstreams",
                                   R"({"name":"ms","type":"socks5","host":"127.0.0.1","port":)" +
                                       std::to_string(ms_port) +
                                       R"(,"username":"upuser","password":"uppass"})");
  std::string prof = panel_.CreateId("/api/profiles", R"({"name":"acct","mode":"bypass_list"})");
  panel_.CreateId("/api/domain-rules", R"({"profileId":")" + prof +
                                           R"(","pattern":"localhost","kind":"domain","action":"direct"})");
  panel_.CreateId("/api/domain-rules", R"({"profileId":")" + prof +
                                           R"(","pattern":"blocked.test","kind":"domain","action":"reject"})");
  int port = e2e::FreePort();
  ASSERT_FALSE(panel_.CreateUserPassPort(port, up, prof).empty());
  // A second port whose profile sends one address through a resource proxy.
  BulkOrigin pooled(0x7f000002);  // 127.0.0.2
  int rs_port = e2e::FreePort();
  e2e::Process resource_proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                               std::to_string(rs_port)},
                              dir_ + "/microsocks-resource.log");
  ASSERT_TRUE(e2e::WaitForPort(rs_port, 5s));
  panel_.CreateId("/api/resource-proxies", R"({"name":"pool","type":"socks5","host":"127.0.0.1","port":)" +
                                               std::to_string(rs_port) + "}");
  std::string prof2 = panel_.CreateId("/api/profiles", R"({"name":"pooled","mode":"bypass_list"})");
  panel_.CreateId("/api/domain-rules", R"({"profileId":")" + prof2 +
                                           R"(","pattern":"127.0.0.2","kind":"ipcidr","action":"resource"})");
  int port2 = e2e::FreePort();
  ASSERT_FALSE(panel_.CreateUserPassPort(port2, up, prof2).empty());
  ASSERT_EQ(panel_.Api("PUT", "/api/access-log-config", R"({"enable":true})").second, 200);
  ASSERT_TRUE(e2e::WaitForPort(port, 20s));
  ASSERT_TRUE(e2e::WaitForPort(port2, 20s));
  const std::string identity = "port-" + std::to_string(port);
  const std::string identity2 = "port-" + std::to_string(port2);
  const std::string proxy = "socks5h://cli:clipw@127.0.0.1:" + std::to_string(port);
  const std::string o = std::to_string(origin.port());
  const std::string curl = e2e::kCurl + " -s --max-time 30 -x " + proxy +
                           " -w 'moved=%{size_request} %{size_header} %{size_download}\\n' ";
  const std::string curl2 = e2e::kCurl + " -s --max-time 30 -x socks5h://cli:clipw@127.0.0.1:" +
                            std::to_string(port2) +
                            " -w 'moved=%{size_request} %{size_header} %{size_download}\\n' ";
  // The first request may meet the core still applying its configuration.
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        return CurlMoved(e2e::Run(curl + "-o /dev/null http://localhost:" + o + "/1").out).down > 0;
      },
      15s));
  // From here on, the totals per route and the access log move together.
  auto stats_routes = [&] {
    const std::string stats = panel_.Api("GET", "/api/stats/domains").first;
    std::map<std::string, int64_t> out;
    for (const char* r : {"upstream", "resource", "direct", "reject", "unknown", "unattributed"}) {
      const int64_t n = std::max<int64_t>(0, JsonNumber(stats, {"totals", r, "up"})) +
                        std::max<int64_t>(0, JsonNumber(stats, {"totals", r, "down"}));
      if (n > 0) out[r] = n;
    }
    return out;
  };
  std::map<std::string, int64_t> access_base, stats_base;
  ASSERT_TRUE(e2e::Eventually([&] {
    access_base = AccessBytes(e2e::ReadFile(log()), identity);
    stats_base = stats_routes();
    return !access_base.empty() && access_base == stats_base;
  }, 10s)) << ::testing::PrintToString(access_base) << " vs " << ::testing::PrintToString(stats_base);

  struct Case {
    std::string name;
    std::string host;  // as the client names it
    std::string urls;  // curl's arguments
    int transfers;
    std::set<std::string> routes;  // acceptable route classes of its bytes
    bool pooled = false;           // through the second port
  };
  std::string shorts;
  for (int i = 0; i < 200; ++i) {
    shorts += "-o /dev/null http://127.0.0.1:" + o + "/" + std::to_string(100 + i) + " ";
  }
  const std::vector<Case> cases = {
      // Done long before the core's next frame: the core hardly ever lists
      // it, and the route is the one its rules give either way.
      {"8 MB within one frame", "localhost", "-o /dev/null http://localhost:" + o + "/8388608", 1,
       {"direct"}},
      {"200 short requests to an address", "127.0.0.1", shorts, 200, {"upstream"}},
      {"short requests through the resource pool", "127.0.0.2",
       "-o /dev/null http://127.0.0.2:" + std::to_string(pooled.port()) + "/300000 -o /dev/null http://127.0.0.2:" +
           std::to_string(pooled.port()) + "/1000",
       2, {"resource"}, true},
      // Three seconds long: listed by the core, so its route is known.
      {"a long download, direct", "localhost",
       "-o /dev/null http://localhost:" + o + "/slow/3000000", 1,
       {"direct"}},
      {"a long download through the upstream", "127.0.0.1",
       "-o /dev/null http://127.0.0.1:" + o + "/slow/2000000", 1, {"upstream"}},
  };
  Moved all;
  std::map<std::string, int64_t> host_before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = DomainBytes(panel_.Api("GET", "/api/stats/domains").first);
    const int64_t had = before.contains(c.host) ? before.at(c.host).first : 0;
    const std::string& id = c.pooled ? identity2 : identity;
    const auto lines_before = AccessBytes(e2e::ReadFile(log()), id, c.host);
    // A long transfer is counted while it runs, not only when it ends.
    std::atomic<bool> done{false};
    Moved m;
    std::thread client([&] {
      m = CurlMoved(e2e::Run((c.pooled ? curl2 : curl) + "-H 'Connection: close' " + c.urls).out);
      done = true;
    });
    if (c.urls.find("/slow/") != std::string::npos) {
      bool seen_open = false;
      e2e::Eventually([&] {
        auto now = DomainBytes(panel_.Api("GET", "/api/stats/domains").first);
        seen_open = !done && now.contains(c.host) && now.at(c.host).first > had;
        return seen_open || done;
      }, 20s);
      EXPECT_TRUE(seen_open) << "nothing was counted while the download ran";
    }
    client.join();
    ASSERT_EQ(m.transfers, c.transfers);
    all.up += m.up;
    all.down += m.down;
    int64_t got = -1;
    EXPECT_TRUE(e2e::Eventually([&] {
      auto now = DomainBytes(panel_.Api("GET", "/api/stats/domains").first);
      got = now.contains(c.host) ? now.at(c.host).first - had : -1;
      return got == m.up + m.down;
    }, 10s)) << "host " << c.host << " counted " << got << ", curl moved " << m.up + m.down;
    std::map<std::string, int64_t> lines;
    EXPECT_TRUE(e2e::Eventually([&] {
      lines = Minus(AccessBytes(e2e::ReadFile(log()), id, c.host), lines_before);
      return Sum(lines) == m.up + m.down;
    }, 10s)) << ::testing::PrintToString(lines);
    for (const auto& [route, bytes] : lines) EXPECT_TRUE(c.routes.contains(route)) << route;
  }
  // A rejected name: the core closes at once. What the edge moved is
  // counted and logged as rejected, never as "direct".
  e2e::Run(curl + "-o /dev/null http://blocked.test:" + o + "/100");

  // Every byte of the port, in the access log and in the totals per route.
  std::map<std::string, int64_t> access, stats;
  std::map<std::string, int64_t> blocked;
  EXPECT_TRUE(e2e::Eventually([&] {
    blocked = AccessBytes(e2e::ReadFile(log()), identity, "blocked.test");
    access = Minus(AccessBytes(e2e::ReadFile(log()), identity), access_base);
    for (const auto& [route, n] : AccessBytes(e2e::ReadFile(log()), identity2)) access[route] += n;
    stats = Minus(stats_routes(), stats_base);
    return !blocked.empty() && access == stats;
  }, 10s)) << ::testing::PrintToString(access) << " vs " << ::testing::PrintToString(stats);
  EXPECT_EQ(blocked.size(), 1u) << ::testing::PrintToString(blocked);
  EXPECT_TRUE(blocked.contains("reject")) << ::testing::PrintToString(blocked);
  EXPECT_EQ(Sum(access) - Sum(blocked), all.up + all.down);
  EXPECT_EQ(e2e::ReadFile(log()).find("connection report"), std::string::npos)
      << "reports were lost";

  // The port's own totals: every window holds the whole run, split by
  // route as the access log has it; a reset starts one of them again.
  auto port_totals = [&](const char* window) {
    std::map<std::string, int64_t> out;
    const std::string ports = panel_.Api("GET", "/api/ports").first;
    auto v = common::ParseJSON(ports);
    if (!v || !v->is_array()) return out;
    for (const auto& p : v->as_array()) {
      if (p.as_object().at("portNumber").as_int64() != port) continue;
      for (const auto& [route, b] : p.as_object().at("totals").as_object().at(window).as_object()) {
        const int64_t n = b.as_object().at("up").as_int64() + b.as_object().at("down").as_int64();
        if (n > 0) out[std::string(route)] = n;
      }
    }
    return out;
  };
  const auto whole = AccessBytes(e2e::ReadFile(log()), identity);
  for (const char* w : {"today", "last24h", "last7d", "sinceReset"}) {
    EXPECT_EQ(port_totals(w), whole) << w;
  }
  std::string port_id;
  {
    auto v = common::ParseJSON(panel_.Api("GET", "/api/ports").first);
    for (const auto& p : v->as_array()) {
      if (p.as_object().at("portNumber").as_int64() == port) {
        port_id = std::string(p.as_object().at("id").as_string());
      }
    }
  }
  ASSERT_EQ(panel_.Api("POST", "/api/ports/" + port_id + "/totals/reset").second, 204);
  EXPECT_TRUE(port_totals("sinceReset").empty());
  EXPECT_EQ(port_totals("last24h"), whole);
  const Moved after = CurlMoved(e2e::Run(curl + "-o /dev/null http://localhost:" + o + "/5000").out);
  EXPECT_TRUE(e2e::Eventually([&] {
    return Sum(port_totals("sinceReset")) == after.up + after.down;
  }, 10s)) << ::testing::PrintToString(port_totals("sinceReset"));
}

namespace {

// True when `msg` comes back through the open tunnel within two seconds.
bool Echoes(int fd, const std::string& msg) {
  if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return false;
  std::string got;
  while (got.size() < msg.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == msg;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// One port moved to an upstream other ports already use reaches the core as
// two reloaded rule files, not a new configuration: the port then leaves
// through its new upstream at once, and relays held open through other ports
// keep moving bytes. A new password is the edge's business alone.
TEST_F(QuenlarE2E, OnePortChangeReloadsOnlyWhatItTouches) {
  e2e::PeerEchoServer target;
  e2e::EchoTarget echo;
  // Two upstreams that leave from different addresses, so the target tells
  // which one carried a request.
  int ms_a = e2e::FreePort(), ms_b = e2e::FreePort();
  ms_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                               std::to_string(ms_a), "-b", "127.0.0.2"},
      dir_ + "/microsocks-a.log");
  e2e::Process ms_b_proc({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms_b),
                          "-b", "127.0.0.3"},
                         dir_ + "/microsocks-b.log");
  ASSERT_TRUE(e2e::WaitForPort(ms_a, 5s));
  ASSERT_TRUE(e2e::WaitForPort(ms_b, 5s));
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  auto upstream = [&](int port) {
    return panel_.CreateId("/api/upstreams", R"({"name":"ms)" + std::to_string(port) +
                                                 R"(","type":"socks5","host":"127.0.0.1","port":)" +
                                                 std::to_string(port) + "}");
  };
  const std::string up_a = upstream(ms_a), up_b = upstream(ms_b);
  // Everything through the port's upstream.
  const std::string prof = panel_.CreateId("/api/profiles", R"({"name":"all","mode":"bypass_list"})");
  ASSERT_FALSE(up_a.empty() || up_b.empty() || prof.empty());
  const int moved = e2e::FreePort(), held = e2e::FreePort(), other = e2e::FreePort();
  const std::string moved_id = panel_.CreateUserPassPort(moved, up_a, prof);
  ASSERT_FALSE(panel_.CreateUserPassPort(held, up_a, prof).empty());
  ASSERT_FALSE(panel_.CreateUserPassPort(other, up_b, prof).empty());
  ASSERT_FALSE(moved_id.empty());
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  auto via = [&](int port, const std::string& pass = "clipw") {
    return e2e::ThroughProxy("socks5h://cli:" + pass + "@127.0.0.1:" + std::to_string(port), url);
  };
  ASSERT_TRUE(e2e::Eventually([&] { return via(moved) == "peer=127.0.0.2"; }, 20s)) << via(moved);
  ASSERT_TRUE(e2e::Eventually([&] { return via(other) == "peer=127.0.0.3"; }, 20s)) << via(other);

  std::vector<int> relays;
  for (int port : {held, other}) {
    for (int i = 0; i < 3; ++i) {
      int fd = OpenSocksTunnel(port, "cli", "clipw", echo.port());
      ASSERT_GE(fd, 0);
      relays.push_back(fd);
      ASSERT_TRUE(Echoes(fd, "before"));
    }
  }
  const std::string log_before = e2e::ReadFile(log());
  const size_t full_before = Count(log_before, "[mihomo] configuration reloaded:");

  auto [body, status] = panel_.Api("PUT", "/api/ports/" + moved_id, R"({"upstreamId":")" + up_b + R"("})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(e2e::Eventually([&] { return via(moved) == "peer=127.0.0.3"; }, 10s)) << via(moved);
  EXPECT_TRUE(e2e::Eventually([&] {
    return e2e::ReadFile(log()).find("[mihomo] rule files reloaded: ports-") != std::string::npos;
  }, 10s));
  for (int fd : relays) EXPECT_TRUE(Echoes(fd, "after the move"));

  std::tie(body, status) =
      panel_.Api("PUT", "/api/ports/" + moved_id, R"({"password":"newpass-1234"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(e2e::Eventually([&] { return via(moved, "newpass-1234") == "peer=127.0.0.3"; }, 10s));
  EXPECT_EQ(via(moved), "");
  EXPECT_TRUE(e2e::Eventually([&] {
    return e2e::ReadFile(log()).find("[mihomo] configuration unchanged for the core") !=
           std::string::npos;
  }, 10s));
  for (int fd : relays) EXPECT_TRUE(Echoes(fd, "after the password"));
  // Neither change loaded a whole configuration.
  EXPECT_EQ(Count(e2e::ReadFile(log()), "[mihomo] configuration reloaded:"), full_before);
  for (int fd : relays) close(fd);
}
