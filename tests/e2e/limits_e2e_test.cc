// The service at the edges of its host: a descriptor limit smaller than the
// stored ports need, and an address that appears while it runs. Each test
// runs in a network namespace of its own (root needed), so fixed port
// numbers are safe and `ip addr add` touches nothing outside it.
#include <sched.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/json_read.h"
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
