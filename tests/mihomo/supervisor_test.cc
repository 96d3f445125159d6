// Supervisor with real child processes: a shell script stands in for the core
// (it records how it was started and then sleeps or exits), and a scripted
// controller answers /version while the test wants the core "healthy". The
// supervisor's waits run on a fake clock, so back-off, cool-off and health
// limits are counted in waits, not in the machine's speed.
#include "mihomo/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "fakes/fake_store.h"
#include "metrics/instruments.h"
#include "script_server.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using mihomo_test::FakeClock;
using mihomo_test::LogCapture;
using test_support::ReadFile;
using mihomo_test::Reply;
using mihomo_test::ScriptServer;
using mihomo_test::SeenRequest;
using test_support::TempDir;
using mihomo_test::WriteFile;

class MihomoSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    work = tmp / "work";
    runs = tmp / "runs.log";
    // Records "<cwd> <args>" per start; "-t" obeys the switch files.
    WriteFile(tmp / "core.sh",
              "#!/bin/sh\n"
              "echo \"$PWD $*\" >> " + runs + "\n"
              "if [ \"$1\" = -t ]; then\n"
              "  [ -f " + (tmp / "failcheck") + " ] && { echo boom; exit 1; }\n"
              "  [ -f " + (tmp / "hangcheck") + " ] && exec sleep 10\n"
              "  echo ok; exit 0\n"
              "fi\n"
              "[ -f " + (tmp / "exitstart") + " ] && { echo $$ > " + (tmp / "pid") + "; exit 3; }\n"
              "exec sleep 1000\n",
              0755);
    srv.SetHandler([this](const SeenRequest&) {
      if (!healthy.load()) return Reply{503, ""};
      return Reply{200, R"({"version":"v1.19.2"})"};
    });
    cfg.MihomoWorkDir = work;
    cfg.MihomoBinary = tmp / "core.sh";
    cfg.MihomoController = srv.addr();
    cfg.MihomoSocksAddr = "127.0.0.1:7890";
    cfg.EdgeInternalSecret = "e";
    cfg.MihomoSecret = "s";
    cfg.UseEdge = true;
    // On the fake clock: ten probes, each answered at once.
    t.health_limit = 150ms;
    t.health_poll = 15ms;
    t.health_probe = 5s;  // real time; only a silent controller waits it out
    t.backoff_first = 10ms;
    t.backoff_max = 300ms;
    t.cooloff = 200ms;
    t.check_limit = 300ms;
  }

  std::unique_ptr<mihomo::Supervisor> Make() {
    api = std::make_unique<mihomo::ApiClient>("http://" + cfg.MihomoController, "s");
    return std::make_unique<mihomo::Supervisor>(store, *api, cfg, t, nullptr, clock);
  }

  // Waits until the script has recorded n starts of the core: the controller
  // answers before the script writes, so a start returns before that.
  bool WaitRuns(int n) {
    return Eventually([&] { return Runs() >= n; }) && Runs() == n;
  }

  int Runs() {
    const std::string needle = work + " -d ";
    int n = 0;
    std::istringstream in(ReadFile(runs));
    for (std::string l; std::getline(in, l);) n += l.find(needle) != std::string::npos;
    return n;
  }

  TempDir tmp;
  std::string work, runs;
  ScriptServer srv;
  std::atomic<bool> healthy{true};
  config::Config cfg;
  mihomo::SupervisorTimings t;
  FakeClock clock;
  fakes::FakeStore store;
  std::unique_ptr<mihomo::ApiClient> api;
};

TEST_F(MihomoSupervisor, ControlPlaneOnlyWhenBinaryMissing) {
  LogCapture logs;
  cfg.MihomoBinary = tmp / "no-such-core";
  auto sup = Make();
  ASSERT_TRUE(sup->Start(core::Context{}).has_value());
  EXPECT_TRUE(std::filesystem::exists(work + "/config.yaml"));
  EXPECT_EQ(ReadFile(work + "/rules/auto-bypass.yaml"), "payload: []\n");
  EXPECT_EQ((std::filesystem::status(work + "/config.yaml").permissions() &
             std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto st = sup->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.State, "stopped");
  EXPECT_FALSE(st.Configured);
  EXPECT_EQ(logs.Matching("running in control-plane-only mode").size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("[mihomo] binary not found at \"" + cfg.MihomoBinary + "\""),
            std::string::npos);
}

// The new file is checked under its candidate name; a refused one never
// replaces config.yaml (the last accepted configuration).
TEST_F(MihomoSupervisor, RejectedConfigStartsNothing) {
  WriteFile(tmp / "failcheck", "");
  std::filesystem::create_directories(work);
  WriteFile(work + "/config.yaml", "LAST GOOD");
  auto sup = Make();
  auto r = sup->Start(core::Context{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mihomo -t failed: exit status 1\nboom\n");
  EXPECT_EQ(ReadFile(work + "/config.yaml"), "LAST GOOD");
  EXPECT_FALSE(std::filesystem::exists(work + "/config.candidate.yaml"));
  EXPECT_TRUE(std::filesystem::exists(work + "/rules/never-bypass.yaml"));
  EXPECT_EQ(Runs(), 0);  // the check only
  EXPECT_EQ(ReadFile(runs), work + " -t -d " + work + " -f " + work + "/config.candidate.yaml\n");
  EXPECT_EQ(sup->Status().State, "stopped");

  std::filesystem::remove(tmp / "failcheck");
  ASSERT_TRUE(sup->installChecked("mode: rule\n", {}).has_value());
  EXPECT_EQ(ReadFile(work + "/config.yaml"), "mode: rule\n");
}

TEST_F(MihomoSupervisor, CheckTimeLimitAndVerbose) {
  std::filesystem::create_directories(work);
  auto sup = Make();
  auto path = sup->files().configPath();
  auto ok = sup->validateVerbose(path);
  EXPECT_TRUE(ok.second.has_value());
  EXPECT_EQ(ok.first, "ok\n");
  WriteFile(tmp / "hangcheck", "");
  auto slow = sup->validate(path);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Text().starts_with("mihomo -t failed: signal: killed")) << slow.error().Text();

  cfg.MihomoBinary = "";
  EXPECT_EQ(Make()->validateVerbose(path).second.error().Text(),
            "chưa cấu hình đường dẫn mihomo — không thể kiểm tra");
  EXPECT_TRUE(Make()->validate(path).has_value());
  cfg.MihomoBinary = "/nonexistent/mihomo";
  EXPECT_EQ(Make()->validateVerbose(path).second.error().Text(),
            "không tìm thấy mihomo tại \"/nonexistent/mihomo\"");
  EXPECT_TRUE(Make()->validate(path).has_value());
}

// A core that dies during its start never answers: the start says so, with
// how it ended, instead of waiting out the health limit. The controller
// answers "not ready" only once that core has ended, so the start sees the
// end whatever the machine's speed.
TEST_F(MihomoSupervisor, CoreDyingDuringStartIsReportedAsSuch) {
  WriteFile(tmp / "exitstart", "", 0644);
  const std::string pidfile = tmp / "pid";
  srv.SetHandler([pidfile](const SeenRequest&) {
    auto ended = [&] {
      std::string pid = ReadFile(pidfile);
      while (!pid.empty() && pid.back() == '\n') pid.pop_back();
      if (pid.empty()) return false;
      std::string stat = ReadFile("/proc/" + pid + "/stat");
      size_t close = stat.rfind(')');
      return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    };
    test_support::Eventually(ended, std::chrono::seconds(5));
    return Reply{503, ""};
  });
  auto sup = Make();
  auto r = sup->Start(core::Context{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mihomo exited before it answered: exit status 3");
  EXPECT_EQ(sup->Status().State, "stopped");
}

// A controller that accepts but never answers: each probe ends at its own limit.
TEST_F(MihomoSupervisor, HealthTimeout) {
  srv.SetHandler([](const SeenRequest&) { return Reply{.silent = true}; });
  t.health_probe = 50ms;
  t.health_poll = 50ms;
  auto sup = Make();
  auto r = sup->Start(core::Context{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mihomo health timeout: timed out after 150ms");
  auto st = sup->Status();
  EXPECT_EQ(st.State, "stopped");
  EXPECT_GT(st.Pid, 0);
  EXPECT_NE(kill(static_cast<pid_t>(st.Pid), 0), 0);  // killed and reaped
  EXPECT_EQ(clock.Waits(50ms), 3);
}

TEST_F(MihomoSupervisor, RunKickRestartStop) {
  LogCapture logs;
  auto sup = Make();
  ASSERT_TRUE(sup->Start(core::Context{}).has_value());
  auto st = sup->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.State, "running");
  EXPECT_EQ(st.Version, "v1.19.2");
  EXPECT_TRUE(st.Configured);
  pid_t first = static_cast<pid_t>(st.Pid);
  const uint64_t restarts = metrics::Global().core_restarts.Value();
  ASSERT_TRUE(WaitRuns(1)) << ReadFile(runs);
  EXPECT_NE(ReadFile(runs).find(work + " -d " + work + " -f " + work + "/config.yaml"),
            std::string::npos)
      << ReadFile(runs);

  ASSERT_TRUE(sup->KickRestart());
  EXPECT_EQ(logs.Matching("[mihomo] watchdog kick: signalled mihomo (pid " +
                          std::to_string(first) + ") to restart and reset telemetry")
                .size(),
            1u);
  ASSERT_TRUE(Eventually([&] {
    auto s = sup->Status();
    return s.Running && s.Pid != first;
  }));
  // The line gives the exit status the kick caused.
  EXPECT_EQ(logs.Matching("[mihomo] process exited (signal: killed) — restarting in 10ms").size(),
            1u);
  EXPECT_NE(kill(first, 0), 0);

  pid_t second = static_cast<pid_t>(sup->Status().Pid);
  ASSERT_TRUE(WaitRuns(2));  // the script has really started
  ASSERT_TRUE(sup->Stop().has_value());
  st = sup->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.State, "stopped");
  EXPECT_EQ(st.UptimeSec, 0);
  ASSERT_TRUE(Eventually([&] { return kill(second, 0) != 0; }))
      << ReadFile("/proc/" + std::to_string(second) + "/status").substr(0, 200) << ReadFile(runs);
  size_t before = logs.Lines().size();
  EXPECT_FALSE(sup->KickRestart());
  EXPECT_EQ(logs.Lines().size(), before);
  sup.reset();  // joins the restart loop: nothing can start after this
  // Every restart waits out a back-off first: one wait means none after Stop.
  EXPECT_EQ(clock.Waits(10ms), 1);
  EXPECT_EQ(Runs(), 2);
  // The kick's restart counts once; stopping the core is no restart.
  EXPECT_EQ(metrics::Global().core_restarts.Value(), restarts + 1);
}

TEST_F(MihomoSupervisor, BackoffAndCoolOff) {
  clock.Hold(t.cooloff);
  LogCapture logs;
  auto sup = Make();
  ASSERT_TRUE(sup->Start(core::Context{}).has_value());
  healthy = false;
  ASSERT_TRUE(sup->KickRestart());
  ASSERT_TRUE(clock.WaitAsleep(t.cooloff));
  EXPECT_EQ(sup->Status().State, "stopped");
  auto delays = logs.Matching(") — restarting in");
  std::vector<std::string> want = {"10ms", "20ms", "40ms", "80ms", "160ms", "300ms"};
  ASSERT_EQ(delays.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(delays[i].ends_with(want[i])) << delays[i];
  auto failed = logs.Matching("[mihomo] restart failed (");
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_NE(failed[0].find("(1/6): mihomo health timeout: timed out after 150ms"), std::string::npos);
  EXPECT_NE(failed[5].find("(6/6)"), std::string::npos);
  EXPECT_EQ(logs.Matching("[mihomo] 6 consecutive restart failures — cooling off for 200ms before "
                          "retrying")
                .size(),
            1u);
  // Each failed start probed until its limit ran out on the clock.
  EXPECT_EQ(clock.Waits(t.health_poll), 6 * 10);
  // After the pause the sequence starts again at the first delay.
  healthy = true;
  clock.Advance(t.cooloff);
  ASSERT_TRUE(Eventually([&] { return sup->Status().Running; }));
  delays = logs.Matching(") — restarting in");
  ASSERT_EQ(delays.size(), 7u);
  EXPECT_TRUE(delays.back().ends_with("10ms")) << delays.back();
  ASSERT_TRUE(sup->Stop().has_value());
}

// A core that keeps dying soon after each start: every restart waits twice as
// long as the one before (up to the cap), three within the window make a
// crash loop, a core that stayed up starts the back-off again, and the
// restarts age out of the window. All on the fake clock.
TEST_F(MihomoSupervisor, CrashLoopBacksOffAndIsReported) {
  t.stable_after = 1s;
  t.restart_window = 10min;
  LogCapture logs;
  auto sup = Make();
  ASSERT_TRUE(sup->Start(core::Context{}).has_value());
  auto st = sup->Status();
  EXPECT_EQ(st.RecentRestarts, 0);
  EXPECT_FALSE(st.CrashLoop);
  EXPECT_EQ(st.RestartWindowSec, 600);
  EXPECT_EQ(st.NextRestartDelayMs, 10);
  // Kills the running core and waits until its successor runs.
  auto killCore = [&] {
    pid_t before = static_cast<pid_t>(sup->Status().Pid);
    EXPECT_TRUE(sup->KickRestart());
    EXPECT_TRUE(Eventually([&] {
      auto s = sup->Status();
      return s.Running && s.Pid != before;
    }));
  };
  struct Step {
    int64_t restarts;
    bool crash_loop;
    int64_t next_delay;
  };
  for (Step want : {Step{1, false, 20}, Step{2, false, 40}, Step{3, true, 80}, Step{4, true, 160},
                    Step{5, true, 300}, Step{6, true, 300}}) {
    killCore();
    st = sup->Status();
    EXPECT_EQ(st.RecentRestarts, want.restarts);
    EXPECT_EQ(st.CrashLoop, want.crash_loop) << want.restarts;
    EXPECT_EQ(st.NextRestartDelayMs, want.next_delay) << want.restarts;
  }
  auto delays = logs.Matching(") — restarting in");
  std::vector<std::string> seq = {"10ms", "20ms", "40ms", "80ms", "160ms", "300ms"};
  ASSERT_EQ(delays.size(), seq.size());
  for (size_t i = 0; i < seq.size(); ++i) EXPECT_TRUE(delays[i].ends_with(seq[i])) << delays[i];

  // Up for a while: the next death starts the sequence again.
  clock.Advance(t.stable_after);
  EXPECT_EQ(sup->Status().NextRestartDelayMs, 10);
  killCore();
  EXPECT_TRUE(logs.Matching(") — restarting in").back().ends_with("10ms"));
  EXPECT_EQ(sup->Status().NextRestartDelayMs, 20);
  EXPECT_EQ(sup->Status().RecentRestarts, 7);

  // Stop and Start (a restart from the panel) do not wipe the record.
  ASSERT_TRUE(sup->Stop().has_value());
  EXPECT_EQ(sup->Status().NextRestartDelayMs, 0);
  ASSERT_TRUE(sup->Start(core::Context{}).has_value());
  EXPECT_TRUE(sup->Status().CrashLoop);

  // The restarts age out of the window.
  clock.Advance(t.restart_window - t.stable_after);
  st = sup->Status();
  EXPECT_EQ(st.RecentRestarts, 1) << "only the last restart is inside the window";
  EXPECT_FALSE(st.CrashLoop);
  clock.Advance(t.stable_after);
  EXPECT_EQ(sup->Status().RecentRestarts, 0);
  ASSERT_TRUE(sup->Stop().has_value());
}

TEST_F(MihomoSupervisor, StopDuringDelayStartsNothing) {
  t.backoff_first = 1s;
  clock.Hold(1s);
  LogCapture logs;
  auto sup = Make();
  ASSERT_TRUE(sup->Start(core::Context{}).has_value());
  ASSERT_TRUE(WaitRuns(1));
  ASSERT_TRUE(sup->KickRestart());
  ASSERT_TRUE(clock.WaitAsleep(1s));  // the loop is inside its back-off
  EXPECT_EQ(logs.Matching("restarting in 1s").size(), 1u);
  EXPECT_EQ(sup->Status().State, "restarting");
  EXPECT_EQ(sup->Status().UptimeSec, 0);
  ASSERT_TRUE(sup->Stop().has_value());
  ASSERT_TRUE(clock.WaitCancelled(1s));  // Stop cut the back-off short
  clock.Advance(1h);
  EXPECT_EQ(sup->Status().State, "stopped");
  sup.reset();  // joins the restart loop
  EXPECT_EQ(clock.Waits(1s), 1);
  EXPECT_EQ(Runs(), 1);
}

TEST_F(MihomoSupervisor, CancelledContextKillsCore) {
  auto sup = Make();
  std::stop_source ss;
  ASSERT_TRUE(sup->Start(core::Context{core::Context::Clock::time_point::max(), ss.get_token()}));
  pid_t pid = static_cast<pid_t>(sup->Status().Pid);
  ss.request_stop();
  ASSERT_TRUE(Eventually([&] { return kill(pid, 0) != 0; }));
  sup.reset();  // joins the restart loop
  EXPECT_EQ(clock.Waits(t.backoff_first), 0);  // no restart under a cancelled context
  EXPECT_LE(Runs(), 1);
}

TEST_F(MihomoSupervisor, WriteFailures) {
  WriteFile(tmp / "file", "");
  cfg.MihomoWorkDir = tmp / "file";
  auto sup = Make();
  auto w = sup->files().writeProviders({});
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Text().starts_with("create rules dir: ")) << w.error().Text();
  auto s = sup->Start(core::Context{});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("write config: create rules dir: "));
  store.FailOn("ListPorts", core::Error("db gone"));
  EXPECT_EQ(sup->Start(core::Context{}).error().Text(), "build config: list ports: db gone");
}

TEST(MihomoAtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir d;
  std::string p = d / "f.yaml";
  ASSERT_TRUE(mihomo::atomicWrite(p, "one\n").has_value());
  ASSERT_TRUE(mihomo::atomicWrite(p, "two\n").has_value());
  EXPECT_EQ(ReadFile(p), "two\n");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(mihomo::atomicWrite(d / "missing/f.yaml", "x").has_value());
}

// The service dies by SIGKILL: its core must get SIGTERM. A forked child plays
// the service; this process becomes the subreaper that inherits the core.
TEST_F(MihomoSupervisor, ServiceKilledCoreGetsSigterm) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string pidfile = tmp / "core.pid";
  pid_t service = fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    ScriptServer own;
    own.SetHandler([](const SeenRequest&) { return Reply{200, R"({"version":"x"})"}; });
    cfg.MihomoController = own.addr();
    auto sup = Make();
    if (!sup->Start(core::Context{})) _exit(3);
    WriteFile(pidfile + ".tmp", std::to_string(sup->Status().Pid));
    rename((pidfile + ".tmp").c_str(), pidfile.c_str());
    pause();
    _exit(0);
  }
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(pidfile); }));
  pid_t corepid = std::stoi(ReadFile(pidfile));
  kill(service, SIGKILL);
  int st = 0;
  waitpid(service, &st, 0);
  int core_status = 0;
  bool reaped = Eventually([&] { return waitpid(corepid, &core_status, WNOHANG) == corepid; });
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(reaped);
  ASSERT_TRUE(WIFSIGNALED(core_status));
  EXPECT_EQ(WTERMSIG(core_status), SIGTERM);
}

}  // namespace
