// The service at the edges of its host: a descriptor limit smaller than the
// stored ports need, and an address that appears while it runs. Each test
// runs in a network namespace of its own (root needed), so fixed port
// numbers are safe and `ip addr add` touches nothing outside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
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

class LimitsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root: " << std::strerror(errno);
    ASSERT_EQ(e2e::Run("ip link set lo up").status, 0);
    dir_ = tmp_.path();
    panel_ = e2e::Panel(dir_, kPanelPort);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- quenlar log ----\n" << e2e::ReadFile(log()) << "---------------------\n";
    }
    q_.reset();
  }

  std::string log() const { return dir_ + "/quenlar.log"; }

  // `wrap` runs before the program (prlimit, say); `program` is quenlar or
  // its test build.
  void Start(std::vector<std::string> wrap = {}, const std::string& program = "quenlar",
             std::vector<std::string> env = {}) {
    std::vector<std::string> argv = std::move(wrap);
    for (const std::string& a :
         {kBin + "/" + program, std::string("-data"), dir_ + "/data", std::string("-panel"),
          "127.0.0.1:" + std::to_string(kPanelPort), std::string("-proxy-host"),
          std::string("127.0.0.1"), std::string("-mihomo"), kBin + "/minicore",
          // Tests share the host's nftables: the kernel guard is tested in
          // namespaces of its own.
          std::string("-egress-guard"), std::string("off")}) {
      argv.push_back(a);
    }
    q_ = std::make_unique<e2e::Process>(argv, log(), std::move(env));
    ASSERT_EQ(panel_.Login(dir_ + "/data"), "") << e2e::ReadFile(log());
  }

  static constexpr int kPanelPort = 8443;
  test_support::TempDir tmp_{"quenlar-limits"};
  std::string dir_;
  e2e::Panel panel_;
  std::unique_ptr<e2e::Process> q_;
};

// 50 stored ports, a hard limit of 300 descriptors: 256 stay in reserve, so
// 44 ports open and 6 stay closed with the reason; the panel serves, the
// soft limit is raised to the hard one, and a further port is refused.
TEST_F(LimitsE2E, MorePortsThanTheDescriptorBudgetStillStartsAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string up = panel_.CreateId(
      "/api/upstreams", R"({"name":"u","type":"socks5","host":"192.0.2.1","port":1080})");
  auto bulk = panel_.Api("POST", "/api/ports/bulk",
                         R"({"count":50,"startPort":30000,"authMode":"open","upstreamId":")" + up +
                             R"("})");
  ASSERT_EQ(bulk.second, 200) << bulk.first;
  q_->Signal(SIGTERM);
  ASSERT_EQ(q_->Wait(20s), 0);

  ASSERT_NO_FATAL_FAILURE(Start({"/usr/bin/prlimit", "--nofile=256:300"}));
  // "Max open files   <soft>   <hard>   files"
  std::string limits = e2e::ReadFile("/proc/" + std::to_string(q_->pid()) + "/limits");
  std::istringstream line(limits.substr(limits.find("Max open files") + 14));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, "300") << limits;
  EXPECT_EQ(hard, "300") << limits;
  ASSERT_TRUE(e2e::WaitForPort(30043, 20s));
  EXPECT_FALSE(e2e::PortOpen(30044));
  EXPECT_FALSE(e2e::PortOpen(30049));

  auto list = panel_.Api("GET", "/api/ports");
  ASSERT_EQ(list.second, 200);
  auto v = common::ParseJSON(list.first);
  ASSERT_TRUE(v && v->is_array()) << list.first;
  int closed = 0;
  for (const auto& p : v->as_array()) {
    const auto& o = p.as_object();
    const int64_t number = o.at("portNumber").as_int64();
    const std::string why(o.at("listenError").as_string());
    if (number >= 30044) {
      ++closed;
      EXPECT_NE(why.find("open-file limit 300"), std::string::npos) << number << ": " << why;
    } else {
      EXPECT_EQ(why, "") << number;
    }
  }
  EXPECT_EQ(closed, 6);

  auto more = panel_.Api("POST", "/api/ports",
                         R"({"portNumber":31000,"authMode":"open","enabled":true})");
  EXPECT_EQ(more.second, 409) << more.first;
  EXPECT_NE(more.first.find("LimitNOFILE"), std::string::npos) << more.first;
  // Disabling a port is always allowed, and hands its place to a closed one.
  std::string first_id;
  for (const auto& p : v->as_array()) {
    if (p.as_object().at("portNumber").as_int64() == 30000) {
      first_id = std::string(p.as_object().at("id").as_string());
    }
  }
  EXPECT_EQ(panel_.Api("PUT", "/api/ports/" + first_id, R"({"enabled":false})").second, 200);
  EXPECT_TRUE(e2e::WaitForPort(30044, 20s));
  EXPECT_EQ(panel_.Api("GET", "/api/health").second, 200);

  std::string text = e2e::ReadFile(log());
  EXPECT_NE(text.find("open-file limit: 300 (raised from 256); up to 44 proxy listeners, 256 "
                      "descriptors kept"),
            std::string::npos);
  EXPECT_NE(text.find("edge: 6 enabled ports left closed"), std::string::npos);
}

// An address added while the service runs joins the guard of the generated
// configuration within the check period, through the ordinary reload.
TEST_F(LimitsE2E, AnAddressAddedWhileRunningJoinsTheGuard) {
  ASSERT_NO_FATAL_FAILURE(Start({}, "quenlar_testhooks", {"QUENLAR_TEST_ADDR_CHECK_MS=200"}));
  const std::string config = dir_ + "/data/mihomo/config.yaml";
  ASSERT_TRUE(e2e::Eventually([&] { return !e2e::ReadFile(config).empty(); }, 20s));
  EXPECT_EQ(e2e::ReadFile(config).find("10.77.0.5"), std::string::npos);

  ASSERT_EQ(e2e::Run("ip addr add 10.77.0.5/32 dev lo").status, 0);
  EXPECT_TRUE(e2e::Eventually(
      [&] { return e2e::ReadFile(config).find("IP-CIDR,10.77.0.5/32,REJECT") != std::string::npos; },
      10s))
      << e2e::ReadFile(config);
  EXPECT_NE(e2e::ReadFile(log()).find("local addresses changed (added: 10.77.0.5; removed: none)"),
            std::string::npos);

  ASSERT_EQ(e2e::Run("ip addr del 10.77.0.5/32 dev lo").status, 0);
  EXPECT_TRUE(e2e::Eventually(
      [&] { return e2e::ReadFile(config).find("10.77.0.5") == std::string::npos; }, 10s));
}

}  // namespace

namespace {

// A SOCKS5 relay (no auth) through `proxy_port` to the echo target that
// answers "hi" within 3 seconds; -1 when refused or silent.
int OpenRelay(int proxy_port, int target_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto fail = [&] {
    close(fd);
    return -1;
  };
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail();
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
  std::string req("\x05\x01\x00", 3);
  if (write(fd, req.data(), req.size()) != 3 || recv_n(2) != std::string("\x05\x00", 2)) return fail();
  req = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += char(target_port >> 8);
  req += char(target_port & 0xFF);
  if (write(fd, req.data(), req.size()) != 10) return fail();
  std::string rep = recv_n(10);
  if (rep.size() != 10 || rep[1] != 0) return fail();
  if (write(fd, "hi", 2) != 2 || recv_n(2) != "hi") return fail();
  return fd;
}

bool StillEchoes(int fd) {
  char buf[8];
  return write(fd, "ok", 2) == 2 && read(fd, buf, 2) == 2 && std::string(buf, 2) == "ok";
}

}  // namespace

// The service out of descriptors: new clients are refused at once (not left
// hanging in the backlog) with one log line, the relays already open keep
// moving bytes, and new clients get through again once relays end. Only the
// service's limit is lowered; the core keeps its own.
TEST_F(LimitsE2E, OutOfDescriptorsRefusesNewClientsAndRecovers) {
  e2e::EchoTarget echo(256);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(e2e::AllowLocalTargets(dir_ + "/data/quenlar.db"), "");
  std::string up = panel_.CreateId(
      "/api/upstreams", R"({"name":"u","type":"socks5","host":"192.0.2.1","port":1080})");
  // No profile: every destination leaves directly, so no upstream is needed.
  ASSERT_FALSE(panel_.CreateId("/api/ports", R"({"portNumber":30000,"authMode":"open","enabled":true,"upstreamId":")" +
                                                 up + R"("})")
                   .empty());
  int first = -1;
  ASSERT_TRUE(e2e::Eventually([&] { return (first = OpenRelay(30000, echo.port())) >= 0; }, 20s));
  std::vector<int> relays = {first};

  const std::string pid = std::to_string(q_->pid());
  const auto open_now = std::distance(std::filesystem::directory_iterator("/proc/" + pid + "/fd"),
                                      std::filesystem::directory_iterator{});
  const std::string limit = std::to_string(open_now + 40);
  ASSERT_EQ(e2e::Run("/usr/bin/prlimit --pid " + pid + " --nofile=" + limit + ":" + limit).status, 0);

  int refused = 0;
  for (int i = 0; i < 200 && refused < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = OpenRelay(30000, echo.port());
    if (fd >= 0) {
      relays.push_back(fd);
      continue;
    }
    ++refused;
    // Refused, not left waiting for the read timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  }
  ASSERT_EQ(refused, 3) << relays.size() << " relays opened";
  EXPECT_GE(relays.size(), 5u);
  EXPECT_TRUE(e2e::Eventually([&] {
    return e2e::ReadFile(log()).find("edge: out of descriptors") != std::string::npos;
  }, 5s));
  for (int fd : relays) EXPECT_TRUE(StillEchoes(fd));

  for (size_t i = relays.size() / 2; i < relays.size(); ++i) close(relays[i]);
  relays.resize(relays.size() / 2);
  int again = -1;
  EXPECT_TRUE(e2e::Eventually([&] { return (again = OpenRelay(30000, echo.port())) >= 0; }, 10s));
  if (again >= 0) relays.push_back(again);
  EXPECT_NE(e2e::ReadFile(log()).find("edge: descriptors free again"), std::string::npos);
  for (int fd : relays) EXPECT_TRUE(StillEchoes(fd));
  for (int fd : relays) close(fd);
}
