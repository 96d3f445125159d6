#include "server/jobs.h"

#include <set>

#include "common/log.h"
#include "model/model.h"

namespace server {

Jobs::Jobs(size_t threads) {
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { worker(); });
}

Jobs::~Jobs() { Stop(); }

void Jobs::Post(std::function<void(std::stop_token)> fn) {
  {
    core::MutexLock lk(mu_);
    if (stopping_) return;
    queue_.push_back({{}, std::move(fn)});
  }
  cv_.NotifyOne();
}

bool Jobs::PostOnce(std::string kind, std::function<void(std::stop_token)> fn) {
  {
    core::MutexLock lk(mu_);
    if (stopping_) return false;
    for (const auto& q : queue_) {
      if (q.kind == kind) return false;
    }
    queue_.push_back({std::move(kind), std::move(fn)});
  }
  cv_.NotifyOne();
  return true;
}

bool Jobs::WaitIdle(std::chrono::milliseconds timeout) {
  core::MutexLock lk(mu_);
  return idle_cv_.WaitFor(lk, timeout, [&] {
    mu_.AssertHeld();
    return queue_.empty() && running_ == 0;
  });
}

void Jobs::Stop() {
  {
    core::MutexLock lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    queue_.clear();
  }
  stop_.request_stop();
  cv_.NotifyAll();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  idle_cv_.NotifyAll();
}

void Jobs::RunLatest(const std::function<void()>& fn) {
  {
    core::MutexLock lk(mu_);
    if (latest_running_) {
      latest_again_ = true;
      return;
    }
    latest_running_ = true;
  }
  for (;;) {
    fn();
    core::MutexLock lk(mu_);
    if (!latest_again_) {
      latest_running_ = false;
      return;
    }
    latest_again_ = false;
  }
}

void Jobs::worker() {
  while (true) {
    std::function<void(std::stop_token)> fn;
    {
      core::MutexLock lk(mu_);
      while (!stopping_ && queue_.empty()) cv_.Wait(lk);
      if (stopping_) return;
      fn = std::move(queue_.front().fn);
      queue_.pop_front();
      running_++;
    }
    fn(stop_.get_token());
    {
      core::MutexLock lk(mu_);
      running_--;
    }
    idle_cv_.NotifyAll();
  }
}

void runReload(const Deps& d, const core::Context& ctx) { (void)d.Mihomo->Reload(ctx); }

namespace {

// A port whose upstream or profile is gone is left out of the core's
// configuration; its listener closes too, so that clients are refused at
// once instead of being let in and failed (its row says why).
void closeBrokenPorts(const Deps& d, std::vector<model::Port>& ports) {
  auto upstreams = d.Store->ListUpstreams();
  auto profiles = d.Store->ListProfiles();
  if (!upstreams || !profiles) return;  // unknown: keep the listeners as they are
  std::set<std::string> up, prof;
  for (const auto& u : *upstreams) up.insert(u.ID);
  for (const auto& p : *profiles) prof.insert(p.ID);
  for (auto& p : ports) {
    if (!p.Enabled) continue;
    const std::string why = model::PortBrokenReason(
        p, [&](const std::string& id) { return up.contains(id); },
        [&](const std::string& id) { return prof.contains(id); });
    if (!why.empty()) p.Enabled = false;
  }
}

}  // namespace

void runReloadAndReconcile(const Deps& d, const core::Context& ctx, Jobs* lane) {
  if (d.Cfg.UseEdge) {
    if (auto r = d.Mihomo->Reload(ctx); !r) {
      common::Logf("mihomo reload failed: {}", r.error().Text());
    }
    // The ports are read after the reload, through the lane, so a slow
    // reload cannot close a listener that a later change opened.
    auto reconcile = [&d] { runReconcileInbound(d); };
    if (lane) {
      lane->RunLatest(reconcile);
    } else {
      reconcile();
    }
    return;
  }
  auto ports = d.Store->ListPorts();
  if (!ports) {
    common::Logf("reload+reconcile: cannot list ports: {}", ports.error().Text());
  } else {
    closeBrokenPorts(d, *ports);
  }
  // Native mode: the firewall must be in place before the core opens any
  // listener, so a failed reconcile leaves the core on its old configuration.
  if (ports) {
    if (auto r = d.Inbound->Reconcile(*ports); !r) {
      common::Logf("firewall reconcile FAILED (skipping mihomo reload to stay fail-closed): {}",
                   r.error().Text());
      return;
    }
  }
  if (auto r = d.Mihomo->Reload(ctx); !r) {
    common::Logf("mihomo reload failed: {}", r.error().Text());
  }
}

void runReconcileInbound(const Deps& d) {
  auto ports = d.Store->ListPorts();
  if (!ports) {
    common::Logf("reconcile inbound: cannot list ports: {}", ports.error().Text());
    return;
  }
  closeBrokenPorts(d, *ports);
  if (auto r = d.Inbound->Reconcile(*ports); !r) {
    common::Logf("inbound reconcile failed: {}", r.error().Text());
  }
}

void runReloadProvider(const Deps& d, const core::Context& ctx, const std::string& name) {
  if (d.Mihomo->ReloadProvider(ctx, name)) return;
  (void)d.Mihomo->Reload(ctx);
}

namespace {

// Every job reads the store when it runs, so a job of the same kind still
// waiting in the queue applies this change as well: the new one is dropped.
void post(const Env& env, std::string kind,
          std::function<void(const Deps&, const core::Context&)> fn, bool deadline = true) {
  env.jobs->PostOnce(std::move(kind), [deps = env.deps, fn = std::move(fn), deadline](std::stop_token st) {
    core::Context ctx = deadline ? core::Context::WithTimeout(kJobDeadline, st)
                                 : core::Context{core::Context::Clock::time_point::max(), st};
    fn(deps, ctx);
  });
}

}  // namespace

// Every change that reloads the core may add or edit a proxy or a port's
// upstreams; the health checks look at them now rather than an interval later.
void asyncReload(const Env& env) {
  if (env.deps.HealthWake) env.deps.HealthWake();
  post(env, "reload", runReload);
}
void asyncReloadAndReconcile(const Env& env) {
  if (env.deps.HealthWake) env.deps.HealthWake();
  post(env, "reload+reconcile", [lane = env.jobs](const Deps& d, const core::Context& ctx) {
    runReloadAndReconcile(d, ctx, lane);
  });
}
void asyncReconcileInbound(const Env& env) {
  post(env, "reconcile", [](const Deps& d, const core::Context&) { runReconcileInbound(d); }, false);
}
void asyncReloadProvider(const Env& env, std::string name) {
  std::string kind = "provider " + name;
  post(env, std::move(kind), [name = std::move(name)](const Deps& d, const core::Context& ctx) {
    runReloadProvider(d, ctx, name);
  });
}

}  // namespace server
