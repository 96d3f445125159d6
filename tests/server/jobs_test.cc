// Background apply jobs: order of core reload and inbound reconcile, the
// fail-closed rule in native mode, fallbacks and deadlines.
#include "server/jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/log.h"
#include "fakes/fake_inbound.h"
#include "fakes/fake_mihomo.h"
#include "fakes/fake_store.h"

namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

struct JobsFixture : ::testing::Test {
  JobsFixture() {
    env.deps.Store = &store;
    env.deps.Mihomo = &mihomo;
    env.deps.Inbound = &inbound;
    env.jobs = &jobs;
    store.UpsertPort(model::Port{.PortNumber = 1000});
    common::SetLogSink([this](std::string_view l) { logged.emplace_back(l); });
  }
  ~JobsFixture() override { common::SetLogSink(nullptr); }

  Calls run(void (*async)(const server::Env&), bool edge) {
    env.deps.Cfg.UseEdge = edge;
    log.Clear();
    async(env);
    EXPECT_TRUE(jobs.WaitIdle(5s));
    return log.Calls();
  }
  bool loggedLine(std::string_view text) {
    for (const auto& l : logged) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fakes::CallLog log;
  fakes::FakeStore store;
  fakes::FakeMihomo mihomo{&log};
  fakes::FakeInbound inbound{&log};
  server::Jobs jobs{2};
  server::Env env;
  std::vector<std::string> logged;
};

TEST_F(JobsFixture, ReloadAndReconcileOrder) {
  EXPECT_EQ(run(server::asyncReloadAndReconcile, true), (Calls{"Reload", "Reconcile:1"}));
  EXPECT_EQ(run(server::asyncReloadAndReconcile, false), (Calls{"Reconcile:1", "Reload"}));

  // Edge mode goes on after a failed reload; native mode stays fail-closed.
  mihomo.FailOn("Reload", core::Errorf("boom"));
  EXPECT_EQ(run(server::asyncReloadAndReconcile, true), (Calls{"Reload", "Reconcile:1"}));
  EXPECT_TRUE(loggedLine("mihomo reload failed: boom"));
  mihomo.ClearFaults();
  inbound.FailReconcile(core::Errorf("nft: permission denied"));
  EXPECT_EQ(run(server::asyncReloadAndReconcile, false), (Calls{"Reconcile:1"}));
  EXPECT_TRUE(loggedLine(
      "firewall reconcile FAILED (skipping mihomo reload to stay fail-closed): nft: permission denied"));
  EXPECT_EQ(run(server::asyncReloadAndReconcile, true), (Calls{"Reload", "Reconcile:1"}));
  EXPECT_TRUE(loggedLine("inbound reconcile failed: nft: permission denied"));
  inbound.FailReconcile(std::nullopt);

  // Without the port list no reconcile runs, but the core is still reloaded.
  store.FailOn("ListPorts", core::Errorf("db gone"));
  EXPECT_EQ(run(server::asyncReloadAndReconcile, false), (Calls{"Reload"}));
  EXPECT_TRUE(loggedLine("reload+reconcile: cannot list ports: db gone"));
  EXPECT_EQ(run(server::asyncReconcileInbound, false), Calls{});
  EXPECT_TRUE(loggedLine("reconcile inbound: cannot list ports: db gone"));
}

TEST_F(JobsFixture, DeadlinesAndProviderFallback) {
  EXPECT_EQ(run(server::asyncReload, true), Calls{"Reload"});
  auto left = mihomo.LastRemaining();
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 25s);
  EXPECT_LE(*left, 30s);

  log.Clear();
  server::asyncReloadProvider(env, "auto-bypass");
  ASSERT_TRUE(jobs.WaitIdle(5s));
  EXPECT_EQ(log.Calls(), Calls{"ReloadProvider:auto-bypass"});
  log.Clear();
  mihomo.FailOn("ReloadProvider", core::Errorf("no such provider"));
  server::asyncReloadProvider(env, "never-bypass");
  ASSERT_TRUE(jobs.WaitIdle(5s));
  EXPECT_EQ(log.Calls(), (Calls{"ReloadProvider:never-bypass", "Reload"}));
}

// A job that waited in the queue still gets its whole deadline when it runs.
TEST_F(JobsFixture, DeadlineStartsWhenTheJobRuns) {
  server::Jobs one(1);
  env.jobs = &one;
  std::promise<void> release;
  one.Post([released = release.get_future().share()](std::stop_token) { released.wait(); });
  server::asyncReload(env);
  // The reload waits in the queue long enough that a deadline counted from
  // the queueing would have lost more than the margin below.
  std::this_thread::sleep_for(1500ms);
  release.set_value();
  ASSERT_TRUE(one.WaitIdle(5s));
  EXPECT_GT(*mihomo.LastRemaining(), 29s);
}

// A burst of changes while the worker is busy costs one job of each kind,
// and that job applies the last change: it reads the store when it runs.
TEST_F(JobsFixture, ChangesQueuedBehindABusyWorkerShareOneJob) {
  server::Jobs one(1);
  env.jobs = &one;
  env.deps.Cfg.UseEdge = true;
  std::promise<void> release;
  auto released = release.get_future().share();
  one.Post([&](std::stop_token) { released.wait(); });
  for (int n = 1001; n <= 1003; n++) {
    store.UpsertPort(model::Port{.PortNumber = n});
    server::asyncReloadAndReconcile(env);
    server::asyncReload(env);
    server::asyncReloadProvider(env, "auto-bypass");
  }
  server::asyncReloadProvider(env, "never-bypass");
  release.set_value();
  ASSERT_TRUE(one.WaitIdle(5s));
  EXPECT_EQ(log.Calls(), (Calls{"Reload", "Reconcile:4", "Reload", "ReloadProvider:auto-bypass",
                                "ReloadProvider:never-bypass"}));
}

TEST_F(JobsFixture, StopCancelsRunningJobs) {
  server::Jobs own(1);
  std::atomic<bool> saw_stop{false};
  std::promise<void> running;
  own.Post([&](std::stop_token st) {
    running.set_value();
    std::mutex mu;
    std::condition_variable_any stopped;
    std::unique_lock lk(mu);
    stopped.wait(lk, st, [] { return false; });  // returns once the token fires
    saw_stop = st.stop_requested();
  });
  // Stop drops a job still queued: wait until this one runs.
  ASSERT_EQ(running.get_future().wait_for(10s), std::future_status::ready);
  own.Stop();
  EXPECT_TRUE(saw_stop);
  own.Post([](std::stop_token) { FAIL() << "ran after Stop"; });
}

}  // namespace

namespace {

// A reconcile requested while another runs is not lost and does not run
// beside it: the running one goes round once more, so the last reconcile
// reads the ports after the last change (an older, slower reload would
// otherwise close a listener a newer change had opened).
TEST(JobsRunLatest, ACallDuringARunMakesItRunOnceMore) {
  server::Jobs jobs(1);
  std::promise<void> first_entered, release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  std::thread a([&] {
    jobs.RunLatest([&] {
      if (runs.fetch_add(1) == 0) {
        first_entered.set_value();
        released.wait();
      }
    });
  });
  first_entered.get_future().wait();
  jobs.RunLatest([&] { runs.fetch_add(100); });  // returns at once: the first will go again
  jobs.RunLatest([&] { runs.fetch_add(100); });  // coalesced with the call before
  EXPECT_EQ(runs.load(), 1);
  release.set_value();
  a.join();
  EXPECT_EQ(runs.load(), 2);  // the running body went round once more
}

}  // namespace
