// Controller facade against a scripted controller, with a script standing in
// for the core process where a running core matters, and an injected clock.
#include "mihomo/controller.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "fakes/fake_store.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::ReadFile;
using mihomo_test::Reply;
using mihomo_test::ScriptServer;
using mihomo_test::SeenRequest;
using test_support::TempDir;
using mihomo_test::WriteFile;
using mihomo_test::WsScript;

int ClosedPort() { return test_support::FreePort(); }

class MihomoController : public ::testing::Test {
 protected:
  void SetUp() override {
    work = tmp / "work";
    WriteFile(tmp / "core.sh",
              "#!/bin/sh\n"
              "if [ \"$1\" = -t ]; then\n"
              "  [ -f " + (tmp / "failcheck") + " ] && { echo boom; exit 1; }\n"
              "  echo ok; exit 0\n"
              "fi\n"
              "exec sleep 1000\n",
              0755);
    srv.SetHandler([this](const SeenRequest& r) -> Reply {
      if (!healthy.load()) return Reply{.silent = true};
      if (r.target == "/version") return {200, R"({"version":"v1.19.2"})"};
      if (r.target.starts_with("/configs")) return {configs_status.load(), configs_body};
      if (r.target.starts_with("/providers/")) {
        const int st = providers_status.load();
        return {st, st == 204 ? "" : R"({"message":"file must have a `payload` field"})"};
      }
      return {204, ""};
    });
    cfg.MihomoWorkDir = work;
    cfg.MihomoBinary = tmp / "absent";
    cfg.MihomoController = srv.addr();
    cfg.MihomoSocksAddr = "127.0.0.1:7890";
    cfg.EdgeInternalSecret = "e";
    cfg.MihomoSecret = "s";
    cfg.UseEdge = true;
    opts.supervisor.health_limit = 300ms;
    opts.supervisor.health_probe = 100ms;
    opts.supervisor.health_poll = 10ms;
    opts.supervisor.backoff_first = 10ms;
    opts.client.feed_message = 500ms;
    opts.stream.reconnect_first = 20ms;
    opts.traffic_redial = 20ms;
    opts.watchdog_tick = 20ms;
  }

  // The stand-in core checks configurations (native mode, so its listeners
  // are checked too) and the store holds port p1 (18080) through upstream u1.
  // False when the stand-in core is not built.
  bool MinicoreWithOnePort() {
    std::string minicore = std::string(QUENLAR_BIN_DIR) + "/minicore";
    if (access(minicore.c_str(), X_OK) != 0) return false;
    cfg.MihomoBinary = minicore;
    cfg.UseEdge = false;
    cfg.ProxyBindHost = "127.0.0.1";
    model::Upstream u;
    u.ID = "u1", u.Type = "http", u.Host = "10.0.0.1", u.Port = 3128;
    model::Port p;
    p.ID = "p1", p.PortNumber = 18080, p.UpstreamID = "u1", p.Enabled = true;
    p.AuthMode = "open";  // a port without an auth mode gets no native listener
    EXPECT_TRUE(store.Seed({u}).has_value());
    EXPECT_TRUE(store.Seed({p}).has_value());
    return true;
  }

  std::unique_ptr<mihomo::Controller> Make() {
    return std::make_unique<mihomo::Controller>(store, cfg, opts, clock);
  }

  TempDir tmp;
  std::string work;
  ScriptServer srv;
  std::atomic<bool> healthy{true};
  std::atomic<int> configs_status{204};
  std::atomic<int> providers_status{204};
  std::string configs_body;
  std::atomic<int64_t> now{1'700'000'000'000};
  // Real waits (a real core script runs); the wall time is `now`.
  struct WallAt : core::RealClock {
    explicit WallAt(const std::atomic<int64_t>& ms) : ms(ms) {}
    WallTime Now() const override { return WallTime(std::chrono::milliseconds(ms.load())); }
    const std::atomic<int64_t>& ms;
  } clock{now};
  config::Config cfg;
  mihomo::ControllerOptions opts;
  fakes::FakeStore store;
};

TEST_F(MihomoController, ReloadProviderRewritesOnlyThatFile) {
  auto c = Make();
  ASSERT_TRUE(c->Start(core::Context{}).has_value());  // control-plane-only
  for (auto f : {"/config.yaml", "/rules/never-bypass.yaml", "/rules/auto-bypass.yaml"}) {
    WriteFile(work + f, "MARK");
  }
  model::AutoBypassedDomain d;
  d.ID = "ab-1";
  d.Host = "cdn.example";
  ASSERT_TRUE(store.UpsertAutoBypassed(d).has_value());
  ASSERT_TRUE(c->ReloadProvider(core::Context::WithTimeout(5s), "auto-bypass").has_value());
  EXPECT_EQ(ReadFile(work + "/rules/auto-bypass.yaml"), "payload:\n  - \"+.cdn.example\"\n");
  EXPECT_EQ(ReadFile(work + "/rules/never-bypass.yaml"), "MARK");
  EXPECT_EQ(ReadFile(work + "/config.yaml"), "MARK");
  EXPECT_EQ(srv.CountTarget("/providers/rules/auto-bypass"), 1);

  auto bad = c->ReloadProvider(core::Context::WithTimeout(5s), "nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown provider \"nope\"");
  EXPECT_FALSE(std::filesystem::exists(work + "/rules/nope.yaml"));
  EXPECT_EQ(srv.CountTarget("/providers/rules/nope"), 0);

  store.FailOn("ListPorts", core::Error("db gone"));
  EXPECT_EQ(c->ReloadProvider(core::Context::WithTimeout(5s), "auto-bypass").error().Text(),
            "build config: list ports: db gone");
}

TEST_F(MihomoController, ReloadSendsConfigPath) {
  auto c = Make();
  ASSERT_TRUE(c->Reload(core::Context::WithTimeout(5s)).has_value());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/configs?force=true");
  EXPECT_EQ(reqs[0].body, "{\"path\":\"" + work + "/config.yaml\"}");
  EXPECT_NE(ReadFile(work + "/config.yaml").find("tcp-concurrent: true"), std::string::npos);
  model::Upstream u;
  u.ID = "u1", u.Type = "http", u.Host = "10.0.0.1", u.Port = 3128;
  ASSERT_TRUE(store.Seed({u}).has_value());  // a configuration the core does not run yet
  configs_status = 400;
  configs_body = "bad";
  EXPECT_EQ(c->Reload(core::Context::WithTimeout(5s)).error().Text(),
            "PUT /configs: status 400: bad");
}

TEST_F(MihomoController, RefusedControllerIsNotRunning) {
  cfg.MihomoController = "127.0.0.1:" + std::to_string(ClosedPort());
  auto c = Make();
  auto ctx = core::Context::WithTimeout(5s);
  for (auto r : {c->Reload(ctx), c->ReloadProvider(ctx, "never-bypass"),
                 c->DeleteConnection(ctx, "abc")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(core::ErrKind::kMihomoNotRunning));
    EXPECT_EQ(r.error().Text(), "mihomo is not running");
  }
}

TEST_F(MihomoController, CheckConfigAndRejectedReload) {
  cfg.MihomoBinary = tmp / "core.sh";
  auto c = Make();
  auto ok = c->CheckConfig(core::Context::WithTimeout(5s));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, "ok\n");
  WriteFile(tmp / "failcheck", "");
  auto bad = c->CheckConfig(core::Context::WithTimeout(5s));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "exit status 1\nboom\n");
  auto rl = c->Reload(core::Context::WithTimeout(5s));
  ASSERT_FALSE(rl.has_value());
  EXPECT_EQ(rl.error().Text(), "mihomo -t failed: exit status 1\nboom\n");
  EXPECT_EQ(srv.CountTarget("/configs?force=true"), 0);  // the core keeps its old config

  cfg.MihomoBinary = "";
  EXPECT_EQ(Make()->CheckConfig(core::Context::WithTimeout(5s)).error().Text(),
            "chưa cấu hình đường dẫn mihomo — không thể kiểm tra");
}

// The stand-in core is stricter than the generator's inputs: a stored port
// outside 1-65535 gives a native listener that `minicore -t` refuses. Such a
// configuration is never pushed, config.yaml keeps the running one, the
// failure is logged and kept until a later reload succeeds.
TEST_F(MihomoController, RefusedConfigurationIsNeverPushedAndIsReported) {
  if (!MinicoreWithOnePort()) GTEST_SKIP() << "stand-in core not built";
  model::Port bad = *store.GetPort("p1");
  bad.ID = "p2", bad.PortNumber = 70000;
  auto c = Make();
  ASSERT_TRUE(c->Reload(core::Context::WithTimeout(10s)).has_value());
  EXPECT_FALSE(c->LastApplyError().has_value()) << c->LastApplyError()->message;
  const std::string running = ReadFile(work + "/config.yaml");
  ASSERT_NE(running.find("port-18080"), std::string::npos);

  ASSERT_TRUE(store.Seed({bad}).has_value());
  std::vector<std::string> logs;
  common::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  auto r = c->Reload(core::Context::WithTimeout(10s));
  common::SetLogSink(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("port out of range 70000"), std::string::npos) << r.error().Text();
  EXPECT_EQ(srv.CountTarget("/configs?force=true"), 1);  // only the first, good one
  EXPECT_EQ(ReadFile(work + "/config.yaml"), running);
  EXPECT_FALSE(std::filesystem::exists(work + "/config.candidate.yaml"));
  auto fail = c->LastApplyError();
  ASSERT_TRUE(fail.has_value());
  EXPECT_EQ(fail->action, "reload");
  EXPECT_EQ(fail->atMs, now.load());
  EXPECT_NE(fail->message.find("port out of range 70000"), std::string::npos);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("[mihomo] configuration not applied (reload): mihomo -t failed"),
            std::string::npos) << logs[0];

  // A provider reload does not hide the refused full reload; a good reload does.
  ASSERT_TRUE(c->ReloadProvider(core::Context::WithTimeout(5s), "auto-bypass").has_value());
  EXPECT_TRUE(c->LastApplyError().has_value());
  ASSERT_TRUE(store.DeletePort("p2").has_value());
  ASSERT_TRUE(c->Reload(core::Context::WithTimeout(10s)).has_value());
  EXPECT_FALSE(c->LastApplyError().has_value());
}

// Panel jobs reload in parallel; they share the candidate file, so one must
// never check or promote a file another has just moved away.
TEST_F(MihomoController, ParallelReloadsAllApply) {
  if (!MinicoreWithOnePort()) GTEST_SKIP() << "stand-in core not built";
  auto c = Make();
  std::atomic<int> failed{0};
  std::string first_error;
  std::mutex mu;
  {
    std::vector<std::jthread> jobs;
    for (int t = 0; t < 4; ++t) {
      jobs.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          // Each reload follows a change of its own, so each has something to load.
          model::Upstream u;
          u.ID = "up-" + std::to_string(t * 3 + i), u.Type = "http", u.Host = "10.0.0.9";
          u.Port = 1000 + t * 3 + i;
          EXPECT_TRUE(store.Seed({u}).has_value());
          auto r = c->Reload(core::Context::WithTimeout(30s));
          if (!r) {
            std::lock_guard lk(mu);
            if (failed++ == 0) first_error = r.error().Text();
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0) << first_error;
  EXPECT_FALSE(c->LastApplyError().has_value());
  EXPECT_FALSE(std::filesystem::exists(work + "/config.candidate.yaml"));
  // Reloads that found the core already running their state pushed nothing;
  // the last one loaded every change.
  const int pushed = srv.CountTarget("/configs?force=true");
  EXPECT_GE(pushed, 1);
  EXPECT_LE(pushed, 12);
  const std::string running = ReadFile(work + "/config.yaml");
  for (int i = 0; i < 12; ++i) {
    EXPECT_NE(running.find("port: " + std::to_string(1000 + i) + "\n"), std::string::npos) << i;
  }
}

// What a reload asks of the core follows from what changed against what the
// core runs: nothing, some rule files, or the whole configuration (checked
// first). A rule file the core refuses sends the change down the full path.
TEST_F(MihomoController, ReloadAsksTheCoreOnlyForWhatChanged) {
  cfg.MihomoBinary = tmp / "core.sh";  // checks pass; the controller is scripted
  model::Upstream u1, u2;
  u1.ID = "u1", u1.Type = "http", u1.Host = "10.0.0.1", u1.Port = 3128;
  u2.ID = "u2", u2.Type = "http", u2.Host = "10.0.0.2", u2.Port = 3128;
  ASSERT_TRUE(store.Seed({u1, u2}).has_value());
  auto port = [](std::string id, int64_t n, std::string up) {
    model::Port p;
    p.ID = std::move(id), p.PortNumber = n, p.UpstreamID = std::move(up), p.Enabled = true;
    p.AuthMode = "open";
    return p;
  };
  ASSERT_TRUE(store.Seed({port("a", 18080, "u1"), port("b", 18081, "u1"), port("c", 18082, "u2")})
                  .has_value());
  auto c = Make();
  ASSERT_TRUE(c->Reload(core::Context::WithTimeout(5s)).has_value());
  ASSERT_EQ(srv.CountTarget("/configs?force=true"), 1);

  auto providerPuts = [&] {
    int n = 0;
    for (const auto& r : srv.Requests()) n += r.target.starts_with("/providers/rules/ports-");
    return n;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    int configs;    // PUT /configs (each after a passing check)
    int providers;  // PUT /providers/rules/ports-*
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, 0, 0},
      {"credentials only: the edge checks them",
       [&] {
         model::Port p = *store.GetPort("a");
         p.AuthMode = "userpass", p.Username = "u", p.Password = "p";
         ASSERT_TRUE(store.Seed({p}).has_value());
       },
       0, 0},
      {"a port moves to the upstream another port uses",
       [&] {
         model::Port p = *store.GetPort("a");
         p.UpstreamID = "u2";
         ASSERT_TRUE(store.Seed({p}).has_value());
       },
       0, 2},
      {"a port added", [&] { ASSERT_TRUE(store.Seed({port("d", 18083, "u1")}).has_value()); }, 1,
       0},
      {"a rule file refused: the whole configuration instead",
       [&] {
         providers_status = 503;
         model::Port p = *store.GetPort("d");
         p.UpstreamID = "u2";
         ASSERT_TRUE(store.Seed({p}).has_value());
       },
       1, 1},
      {"after a check the disk may be ahead of the core",
       [&] {
         providers_status = 204;
         ASSERT_TRUE(c->CheckConfig(core::Context::WithTimeout(5s)).has_value());
       },
       1, 0},
      {"the operator's reload loads everything",
       [&] { ASSERT_TRUE(c->ReloadAll(core::Context::WithTimeout(5s)).has_value()); }, 1, 0},
  };
  for (const auto& k : cases) {
    const int configs0 = srv.CountTarget("/configs?force=true"), prov0 = providerPuts();
    k.change();
    auto r = c->Reload(core::Context::WithTimeout(5s));
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().Text();
    EXPECT_EQ(srv.CountTarget("/configs?force=true") - configs0, k.configs) << k.name;
    EXPECT_EQ(providerPuts() - prov0, k.providers) << k.name;
    // Whatever the path, the disk holds what a full load would have written.
    auto built = mihomo::BuildConfig(store, cfg);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(ReadFile(work + "/config.yaml"), built->config) << k.name;
    for (const auto& [file, text] : built->providers) {
      EXPECT_EQ(ReadFile(work + "/rules/" + file), text) << k.name << " " << file;
    }
  }
  EXPECT_FALSE(c->LastApplyError().has_value());
}

TEST_F(MihomoController, LiveRatesGoStaleAfterFifteenSeconds) {
  srv.SetFeed("/traffic", WsScript{.messages = {R"({"up":100,"down":200})"}, .interval = 10ms,
                                   .repeat = true});
  srv.SetFeed("/connections",
              WsScript{.messages = {R"({"connections":[{"id":"a","upload":1,"download":1,)"
                                    R"("chains":["DIRECT"],"metadata":{"host":"h",)"
                                    R"("inboundUser":"port-8080"}}]})"},
                       .interval = 10ms,
                       .repeat = true});
  auto c = Make();
  ASSERT_TRUE(c->Start(core::Context{}).has_value());
  ASSERT_TRUE(Eventually([&] { return c->Live().UpBps == 100 && c->Live().PerPort.size() == 1; }));
  EXPECT_EQ(c->Live().DownBps, 200);
  srv.SetFeed("/traffic", WsScript{.reject_status = 503});
  srv.Stop();  // both feeds go quiet
  now += 15'000;
  auto live = c->Live();
  EXPECT_EQ(live.UpBps, 0);
  EXPECT_EQ(live.DownBps, 0);
  EXPECT_TRUE(live.PerPort.contains("port-8080"));
  // The core is not running (no executable): the report is never stalled.
  auto h = c->ReportHealth();
  EXPECT_FALSE(h.Stalled);
  EXPECT_EQ(h.TrafficAgeMs, 0);
  EXPECT_EQ(h.ConnAgeMs, 0);
}

TEST_F(MihomoController, FailedStartStartsNoFeeds) {
  cfg.MihomoBinary = tmp / "core.sh";
  healthy = false;
  auto c = Make();
  auto r = c->Start(core::Context{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("mihomo health timeout: "));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.FeedConnects("/traffic"), 0);
  EXPECT_EQ(srv.FeedConnects("/connections"), 0);
}

// Starts take their turn on the controller's lane; Stop does not wait for
// one: it ends a start that is still waiting for the core's controller, and
// status reads answer meanwhile.
TEST_F(MihomoController, StopEndsAStartWaitingForHealth) {
  cfg.MihomoBinary = tmp / "core.sh";
  healthy = false;
  opts.supervisor.health_limit = 10min;  // only Stop can end this wait
  auto c = Make();
  core::Result<void> started;
  std::jthread start([&] { started = c->Start(core::Context{}); });
  ASSERT_TRUE(Eventually([&] { return c->Status().State == "running"; }, 20s));
  EXPECT_FALSE(c->LastApplyError().has_value());
  EXPECT_FALSE(c->ReportHealth().Stalled);
  ASSERT_TRUE(c->Stop().has_value());
  start.join();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "mihomo health timeout: context canceled");
  EXPECT_EQ(c->Status().State, "stopped");
}

TEST_F(MihomoController, WatchdogRestartsCoreWhenReportFreezes) {
  cfg.MihomoBinary = tmp / "core.sh";
  auto c = Make();
  ASSERT_TRUE(c->Start(core::Context{}).has_value());
  pid_t first = static_cast<pid_t>(c->Status().Pid);
  EXPECT_FALSE(c->ReportHealth().Stalled);
  // No feed ever delivers anything; 50 s pass on the injected clock.
  now += 50'000;
  EXPECT_TRUE(c->ReportHealth().Stalled);
  ASSERT_TRUE(Eventually([&] { return c->ReportHealth().Restarts == 1; }));
  auto h = c->ReportHealth();
  EXPECT_EQ(h.LastResetMs, now.load());
  EXPECT_EQ(h.Reason, "đã tự khởi động lại mihomo để làm mới báo cáo");
  ASSERT_TRUE(Eventually([&] {
    auto s = c->Status();
    return s.Running && s.Pid != first;
  }));
  EXPECT_EQ(kill(first, 0), -1);

  // Restart replaces the core under the context given to Start.
  pid_t second = static_cast<pid_t>(c->Status().Pid);
  ASSERT_TRUE(c->Restart(core::Context::WithTimeout(1ms)).has_value());
  EXPECT_NE(c->Status().Pid, second);
  EXPECT_TRUE(c->Status().Running);
  ASSERT_TRUE(c->Stop().has_value());
  EXPECT_EQ(c->Status().State, "stopped");
}

}  // namespace
