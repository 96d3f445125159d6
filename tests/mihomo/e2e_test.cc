// End to end with the stand-in core: the Controller starts minicore from a
// store holding one microsocks upstream and one port behind a "bypass_list"
// profile; curl sends traffic through the shared inbound as port-8080, and
// the telemetry must attribute it to the port, the host and the upstream
// route; after "localhost" is auto-bypassed and only that provider is
// reloaded, the next connection leaves directly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fakes/fake_store.h"
#include "mihomo/controller.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::FreePort;
using test_support::PortOpen;
using test_support::ScopedProcess;
using test_support::TempDir;

// An HTTP target that answers every request with a body sent slowly
// (kChunks chunks, kGap apart) so each transfer spans several feed frames.
class SlowTarget {
 public:
  static constexpr int kChunks = 16;
  static constexpr size_t kChunk = 16 * 1024;
  static constexpr auto kGap = 200ms;

  SlowTarget() {
    lfd_ = test_support::ListenLoopback(16, port_);
    th_ = std::thread([this] {
      for (;;) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    });
  }
  ~SlowTarget() {
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    th_.join();
    while (active_.load() > 0) std::this_thread::sleep_for(10ms);
  }
  int port() const { return port_; }
  static constexpr size_t BodySize() { return kChunks * kChunk; }

 private:
  void Serve(int fd) {
    active_++;
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BodySize()) +
                       "\r\nConnection: close\r\n\r\n";
    (void)!write(fd, head.data(), head.size());
    std::string chunk(kChunk, 'x');
    for (int i = 0; i < kChunks; ++i) {
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(kGap);
    }
    close(fd);
    active_--;
  }

  int lfd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::atomic<int> active_{0};
};

std::string MinicorePath() {
  if (const char* p = std::getenv("QUENLAR_MINICORE"); p && *p) return p;
  return std::string(QUENLAR_BIN_DIR) + "/minicore";
}

int Curl(int socks_port, int target_port) {
  std::string cmd = "curl -s -o /dev/null --max-time 20 --socks5-hostname 127.0.0.1:" +
                    std::to_string(socks_port) +
                    " --proxy-user port-8080:edge-secret http://localhost:" +
                    std::to_string(target_port) + "/";
  return std::system(cmd.c_str());
}

TEST(MihomoEndToEnd, TrafficThroughMinicoreIsAttributedAndRerouted) {
  const std::string minicore = MinicorePath();
  if (access(minicore.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "stand-in core not built: " << minicore
                 << " is missing (build the minicore target, or set QUENLAR_MINICORE)";
  }
  if (std::system("command -v microsocks >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "microsocks or curl is not installed";
  }

  TempDir tmp;
  SlowTarget target;
  int socks_up = FreePort();
  ScopedProcess upstream({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_up)});
  ASSERT_TRUE(Eventually([&] { return PortOpen(socks_up); }));

  fakes::FakeStore store;
  model::Upstream up;
  up.ID = "up-000000000001";
  up.Type = "socks5";
  up.Host = "127.0.0.1";
  up.Port = socks_up;
  ASSERT_TRUE(store.Seed({up}).has_value());
  model::RuleProfile prof;
  prof.ID = "prof-000000000001";
  prof.Mode = "bypass_list";  // everything through the upstream, auto-bypassed hosts direct
  ASSERT_TRUE(store.Seed({prof}).has_value());
  model::Port port;
  port.ID = "port-000000000001";
  port.PortNumber = 8080;
  port.UpstreamID = up.ID;
  port.ProfileID = prof.ID;
  port.AuthMode = "open";
  port.Enabled = true;
  ASSERT_TRUE(store.Seed({port}).has_value());

  // The target listens on loopback, which proxy clients may reach only when
  // the operator allows it.
  ASSERT_TRUE(store.SetSetting("local-access-config", R"({"enable":true})").has_value());

  config::Config cfg;
  cfg.MihomoBinary = minicore;
  cfg.MihomoWorkDir = tmp / "mihomo";
  std::filesystem::create_directories(cfg.MihomoWorkDir + "/rules");
  int socks_in = FreePort();
  cfg.MihomoSocksAddr = "127.0.0.1:" + std::to_string(socks_in);
  cfg.MihomoController = "127.0.0.1:" + std::to_string(FreePort());
  cfg.MihomoSecret = "controller-secret";
  cfg.EdgeInternalSecret = "edge-secret";
  cfg.UseEdge = true;
  cfg.PanelAddr = "127.0.0.1:0";

  mihomo::Controller ctl(store, cfg);
  std::stop_source stop;
  auto started = ctl.Start(core::Context{core::Context::Clock::time_point::max(), stop.get_token()});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ASSERT_TRUE(ctl.Status().Running);
  ASSERT_TRUE(Eventually([&] { return PortOpen(socks_in); }));

  // 1. Through the upstream.
  std::atomic<bool> sawLive{false};
  std::thread watcher([&] {
    for (int i = 0; i < 100 && !sawLive; ++i) {
      auto live = ctl.Live();
      auto it = live.PerPort.find("port-8080");
      if (it != live.PerPort.end() && it->second.Active && it->second.Connections >= 1) {
        sawLive = true;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_EQ(Curl(socks_in, target.port()), 0);
  watcher.join();
  EXPECT_TRUE(sawLive.load()) << "port-8080 never showed up live";

  auto totals = ctl.TrafficTotals();
  EXPECT_GT(totals.Upstream.Down, 0);
  EXPECT_LE(totals.Upstream.Down, static_cast<int64_t>(SlowTarget::BodySize()) + 4096);
  EXPECT_EQ(totals.Direct.Down, 0);
  auto live = ctl.Live();
  ASSERT_TRUE(live.PerPort.contains("port-8080"));
  EXPECT_EQ(live.PerPort["port-8080"].DownBytes, totals.Upstream.Down);
  auto rep = ctl.DomainStats(0);
  ASSERT_EQ(rep.Domains.size(), 1u);
  EXPECT_EQ(rep.Domains[0].Host, "localhost");
  EXPECT_EQ(rep.Domains[0].Route, "upstream");
  EXPECT_EQ(rep.Domains[0].DownBytes, totals.Upstream.Down);

  // 2. Auto-bypass the host and reload that provider alone.
  model::AutoBypassedDomain ab;
  ab.ID = "ab-000000000001";
  ab.Host = "localhost";
  ASSERT_TRUE(store.UpsertAutoBypassed(ab).has_value());
  auto rp = ctl.ReloadProvider(core::Context::WithTimeout(10s), "auto-bypass");
  ASSERT_TRUE(rp.has_value()) << rp.error().Text();
  ASSERT_EQ(Curl(socks_in, target.port()), 0);
  // The last frame of the transfer may still be on its way.
  ASSERT_TRUE(Eventually([&] { return ctl.TrafficTotals().Direct.Down > 0; }, 5s));
  auto after = ctl.TrafficTotals();
  EXPECT_EQ(after.Upstream.Down, totals.Upstream.Down) << "the second transfer used the upstream";
  EXPECT_LE(after.Direct.Down, static_cast<int64_t>(SlowTarget::BodySize()) + 4096);
  EXPECT_EQ(ctl.Live().PerPort["port-8080"].DownBytes, after.Upstream.Down + after.Direct.Down);

  stop.request_stop();
  ASSERT_TRUE(ctl.Stop().has_value());
}

}  // namespace

namespace {

// Data that keeps the core from starting (a store list failing) is repaired
// while the service runs: the next reload starts the core, no restart needed.
TEST(MihomoEndToEnd, ReloadStartsACoreThatNeverCameUp) {
  const std::string minicore = MinicorePath();
  if (access(minicore.c_str(), X_OK) != 0) GTEST_SKIP() << "stand-in core not built";
  TempDir tmp;
  fakes::FakeStore store;
  config::Config cfg;
  cfg.MihomoBinary = minicore;
  cfg.MihomoWorkDir = tmp / "mihomo";
  std::filesystem::create_directories(cfg.MihomoWorkDir + "/rules");
  cfg.MihomoSocksAddr = "127.0.0.1:" + std::to_string(FreePort());
  cfg.MihomoController = "127.0.0.1:" + std::to_string(FreePort());
  cfg.MihomoSecret = "controller-secret";
  cfg.EdgeInternalSecret = "edge-secret";
  cfg.UseEdge = true;
  cfg.PanelAddr = "127.0.0.1:0";

  mihomo::Controller ctl(store, cfg);
  std::stop_source stop;
  core::Context base{core::Context::Clock::time_point::max(), stop.get_token()};
  store.FailOn("ListPorts", core::Errorf("decrypt open: message authentication failed"));
  ASSERT_FALSE(ctl.Start(base).has_value());
  EXPECT_FALSE(ctl.Status().Running);
  store.ClearFaults();
  auto r = ctl.Reload(core::Context::WithTimeout(20s));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(ctl.Status().Running);
  // Once running, a reload is a plain reload.
  ASSERT_TRUE(ctl.Reload(core::Context::WithTimeout(10s)).has_value());
  stop.request_stop();
  ASSERT_TRUE(ctl.Stop().has_value());
  // After a stop, a reload starts nothing.
  EXPECT_FALSE(ctl.Reload(core::Context::WithTimeout(5s)).has_value());
  EXPECT_FALSE(ctl.Status().Running);
}

}  // namespace
