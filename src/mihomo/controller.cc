#include "mihomo/controller.h"

#include <utility>


#include "common/log.h"
#include "common/text.h"
#include "metrics/instruments.h"
#include "mihomo/generator.h"
#include "mihomo/route_plan.h"

namespace mihomo {

namespace {

// A refused connection means no core is listening; the panel shows the bare
// kind, not the client's dial details.
core::Error mapRefused(const core::Error& err) {
  if (core::Is(err, core::ErrKind::kMihomoNotRunning)) return core::ErrMihomoNotRunning();
  return err;
}

}  // namespace

Controller::Controller(contracts::Store& store, config::Config cfg, ControllerOptions opts,
                       const core::Clock& clock)
    : cfg_(std::move(cfg)),
      store_(store),
      opts_(std::move(opts)),
      clock_(clock),
      api_("http://" + cfg_.MihomoController, cfg_.MihomoSecret, opts_.client),
      stream_(&api_, clock_, opts_.stream,
              cfg_.UseEdge ? PortAttribution::kUserThenName : PortAttribution::kListenerName),
      sup_(store, api_, cfg_, opts_.supervisor, opts_.egress, clock_),
      wd_(WatchdogHooks{
          .running = [this] { return sup_.Status().Running; },
          .traffic_at = [this] { return lastTrafficAt_.load(); },
          .conn_at = [this] { return stream_.LastFrameAt(); },
          .mark_fresh = [this](int64_t t) { markReportFresh(t); },
          .version =
              [this]() -> core::Result<void> {
            auto v = api_.Version(core::Context::WithTimeout(opts_.watchdog_version));
            if (!v) return core::Fail(v.error());
            return {};
          },
          .kick = [this] { return sup_.KickRestart(); },
          .zero_traffic =
              [this] {
                core::MutexLock lk(mu_);
                latestTraff_ = {};
              },
      }) {
  sup_.SetOnInstalled([this](const BuildOutput& built) {
    noteRoutes(built.routes);
    loaded_ = Loaded{built.config, built.providers};
  });
}

void Controller::noteRoutes(const RoutePlan& plan) {
  installed_ = plan;
  stream_.SetRoutes(RouteDecider::Compile(plan));
}

Controller::~Controller() {
  lane_.Shutdown();  // no start is under way, and none comes
  bg_.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  bg_link_.reset();
}

core::Result<void> Controller::Start(const core::Context& ctx) {
  return lane_.Call([&] {
    lane_.AssertHeld();
    return startLocked(ctx);
  });
}

core::Result<void> Controller::startLocked(const core::Context& ctx) {
  {
    core::MutexLock lk(base_mu_);
    baseCtx_ = ctx;
    startCalled_ = true;
    stopCalled_ = false;
  }
  core::Result<void> started = sup_.Start(ctx);
  noteApply("start", started);
  if (!started) return started;
  markReportFresh(now());
  if (!tasks_.empty()) return {};  // the background tasks already run
  bg_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.stop, std::function<void()>([this] { bg_.request_stop(); }));
  std::stop_token st = bg_.get_token();
  tasks_.emplace_back([this, st] { watchTraffic(st); });
  tasks_.emplace_back([this, st] { stream_.Run(st); });
  tasks_.emplace_back([this, st] { reportWatchdog(st); });
  return {};
}

core::Result<void> Controller::Stop() {
  {
    core::MutexLock lk(base_mu_);
    stopCalled_ = true;
  }
  return sup_.Stop();
}

core::Result<void> Controller::Reload(const core::Context& ctx) {
  return lane_.Call([&] {
    lane_.AssertHeld();
    return reloadLocked(ctx);
  });
}

core::Result<void> Controller::ReloadAll(const core::Context& ctx) {
  return lane_.Call([&] {
    lane_.AssertHeld();
    loaded_.reset();
    return reloadLocked(ctx);
  });
}

core::Result<void> Controller::reloadLocked(const core::Context& ctx) {
  // A core that never came up (bad stored data at start, say) or whose start
  // failed is started by the next reload, once the data allows it, instead of
  // staying down until the service restarts.
  core::Context base;
  bool started_once = false;
  bool stopped = false;
  {
    core::MutexLock lk(base_mu_);
    base = baseCtx_;
    started_once = startCalled_ && !stopCalled_;
    stopped = stopCalled_;
  }
  // A stopped core runs nothing: what it last loaded is no reason to skip a
  // load, and the load itself then reports that the core is down.
  if (stopped) loaded_.reset();
  if (started_once && !base.stop.stop_requested() && !sup_.Supervising() &&
      !sup_.Status().Running) {
    common::Logf("[mihomo] core not running — starting it for this reload");
    return startLocked(base);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = [&]() -> core::Result<void> {
    // Reloads from parallel jobs take turns on the lane: they share the
    // candidate file, and each builds from the store as it is when its turn
    // comes.
    auto built = BuildWithGuard(store_, cfg_, opts_.egress, true);
    if (!built) return core::Fail(core::Wrap("build config", built.error()));
    if (auto files = reloadRuleFilesOnly(ctx, *built)) {
      noteRoutes(built->routes);
      if (files->empty()) {
        common::Infof("[mihomo] configuration unchanged for the core: nothing to reload");
      } else {
        std::string list;
        for (const std::string& f : *files) list += (list.empty() ? "" : ", ") + f;
        common::Infof("[mihomo] rule files reloaded: {}", list);
      }
      return {};
    }
    // From here the files on disk may run ahead of the core until it loads them.
    loaded_.reset();
    // The core only ever loads a file its checker accepted; a refused one
    // leaves the running configuration (and config.yaml) as they were.
    if (auto r = sup_.installChecked(built->config, built->providers, ctx.stop); !r) return r;
    if (auto r = api_.PutConfigs(ctx, sup_.files().configPath(), true); !r) {
      return core::Fail(mapRefused(r.error()));
    }
    loaded_ = Loaded{built->config, built->providers};
    noteRoutes(built->routes);
    noteReloaded(built->counts);
    return {};
  }();
  auto& m = metrics::Global();
  m.core_reload.Observe(std::chrono::steady_clock::now() - t0);
  (r ? m.core_reloads_ok : m.core_reloads_failed).Add();
  noteApply("reload", r);
  return r;
}

std::optional<std::vector<std::string>> Controller::reloadRuleFilesOnly(const core::Context& ctx,
                                                                        const BuildOutput& built) {
  // A different config.yaml (ports added or removed, other upstreams, new
  // sets of rules) needs the checker and a full load; so does a core whose
  // files are not known to match what it runs.
  if (!loaded_ || loaded_->config != built.config ||
      loaded_->providers.size() != built.providers.size()) {
    return std::nullopt;
  }
  std::vector<std::string> changed;
  for (const auto& [file, text] : built.providers) {
    auto it = loaded_->providers.find(file);
    if (it == loaded_->providers.end()) return std::nullopt;
    if (it->second != text) changed.push_back(file);
  }
  // The checker never reads rule files (the core drops a line it cannot
  // parse when it loads the file), so checking config.yaml again would
  // prove nothing about them.
  std::vector<std::string> names;
  for (const std::string& file : changed) {
    const std::string name = file.substr(0, file.size() - std::string_view(".yaml").size());
    auto r = atomicWrite(sup_.files().providerPath(file), built.providers.at(file));
    if (r) r = api_.PutProvider(ctx, name);
    if (!r) {
      common::Logf("[mihomo] reloading rule file {} failed, loading the whole configuration: {}",
                   name, r.error().Text());
      loaded_.reset();
      return std::nullopt;
    }
    loaded_->providers[file] = built.providers.at(file);
    names.push_back(name);
  }
  return names;
}

core::Result<std::string> Controller::CheckConfig(const core::Context& ctx) {
  return lane_.Call([&] {
    lane_.AssertHeld();
    return checkConfigLocked(ctx);
  });
}

core::Result<std::string> Controller::checkConfigLocked(const core::Context& ctx) {
  auto built = BuildWithGuard(store_, cfg_, opts_.egress, false);
  if (!built) return core::Fail(core::Wrap("build config", built.error()));
  // The check writes the rule files, which the core reads again when it
  // restarts: the next reload loads everything rather than trust a record
  // the disk no longer matches.
  loaded_.reset();
  // Checked under the candidate name: a check never replaces config.yaml.
  auto [output, err] = sup_.checkCandidate(built->config, built->providers, ctx.stop);
  if (!err) {
    // The operator needs the checker's explanation, not only its exit status.
    if (output.empty()) return core::Fail(err.error());
    return core::Fail(core::Wrapf(err.error(), "{}\n{}", err.error().Text(), output));
  }
  return output;
}

core::Result<void> Controller::ReloadProvider(const core::Context& ctx, const std::string& name) {
  return lane_.Call([&] {
    lane_.AssertHeld();
    return reloadProviderLocked(ctx, name);
  });
}

core::Result<void> Controller::reloadProviderLocked(const core::Context& ctx,
                                                    const std::string& name) {
  auto built = BuildWithGuard(store_, cfg_, opts_.egress, false);
  if (!built) return core::Fail(core::Wrap("build config", built.error()));
  auto it = built->providers.find(name + ".yaml");
  if (it == built->providers.end()) return core::Failf("unknown provider {}", common::Quote(name));
  auto r = [&]() -> core::Result<void> {
    if (auto r = atomicWrite(sup_.files().providerPath(it->first), it->second); !r) {
      loaded_.reset();
      return core::Fail(core::Wrap("write provider file", r.error()));
    }
    if (auto r = api_.PutProvider(ctx, name); !r) {
      loaded_.reset();
      return core::Fail(mapRefused(r.error()));
    }
    if (loaded_) loaded_->providers[it->first] = it->second;
    // Only this file changed for the core; the rest of its rules are the
    // ones it loaded last.
    if (auto p = built->routes.providers.find(name); p != built->routes.providers.end()) {
      RoutePlan plan = installed_;
      plan.providers[name] = p->second;
      noteRoutes(plan);
    }
    return {};
  }();
  noteApply("provider " + name, r);
  return r;
}

core::Result<void> Controller::Restart(const core::Context& ctx) {
  return lane_.Call([&] {
    lane_.AssertHeld();
    return restartLocked(ctx);
  });
}

core::Result<void> Controller::restartLocked(const core::Context& ctx) {
  // Check the new configuration while the old core still runs, so a refused
  // one does not leave the service without a core.
  if (sup_.Status().Configured) {
    auto built = BuildWithGuard(store_, cfg_, opts_.egress, true);
    if (!built) return core::Fail(core::Wrap("build config", built.error()));
    loaded_.reset();
    if (auto r = sup_.installChecked(built->config, built->providers, ctx.stop); !r) {
      noteApply("restart", r);
      return r;
    }
  }
  if (auto r = sup_.Stop(); !r) return core::Fail(core::Wrap("stop", r.error()));
  core::Context base;
  {
    core::MutexLock lk(base_mu_);
    base = baseCtx_;
  }
  return startLocked(base);  // also starts the feeds when the first start had failed
}

void Controller::noteApply(const std::string& action, const core::Result<void>& r) {
  if (r) {
    bool provider = action.starts_with("provider ");
    core::MutexLock lk(apply_mu_);
    if (lastApplyErr_ && (!provider || lastApplyErr_->action == action)) lastApplyErr_.reset();
    return;
  }
  // No core to tell is not a refusal: the next start loads config.yaml.
  if (core::Is(r.error(), core::ErrKind::kMihomoNotRunning)) return;
  common::Logf("[mihomo] configuration not applied ({}): {}", action, r.error().Text());
  contracts::ApplyFailure f{action, now(), r.error().Text()};
  core::MutexLock lk(apply_mu_);
  lastApplyErr_ = std::move(f);
}

void Controller::noteReloaded(const BuildCounts& counts) {
  std::optional<BuildCounts> before;
  {
    core::MutexLock lk(apply_mu_);
    before = std::exchange(lastReloadCounts_, counts);
  }
  common::Infof("[mihomo] configuration reloaded: {}",
                DescribeCounts(counts, before ? &*before : nullptr));
}

std::optional<contracts::ApplyFailure> Controller::LastApplyError() {
  core::MutexLock lk(apply_mu_);
  return lastApplyErr_;
}

core::Result<int64_t> Controller::CheckUpstream(const core::Context& ctx,
                                                const model::Upstream& u) {
  return mihomo::CheckUpstream(ctx, u, opts_.probe);
}

core::Result<void> Controller::DeleteConnection(const core::Context& ctx, const std::string& id) {
  if (auto r = api_.DeleteConnection(ctx, id); !r) return core::Fail(mapRefused(r.error()));
  return {};
}

model::MihomoStatus Controller::Status() { return sup_.Status(); }

model::LiveStats Controller::Live() {
  model::LiveStats s;
  {
    core::MutexLock lk(mu_);
    s.UpBps = latestTraff_.Up;
    s.DownBps = latestTraff_.Down;
  }
  int64_t at = lastTrafficAt_.load();
  if (at > 0 && now() - at >= opts_.live_stale.count()) {
    s.UpBps = 0;
    s.DownBps = 0;
  }
  auto [ports, conns] = stream_.LivePorts();
  s.PerPort = std::move(ports);
  s.Connections = conns;
  auto ex = stream_.LiveExtra();
  s.RejectConns = ex.RejectConns;
  s.RejectTotal = ex.RejectTotal;
  s.BypassBps = ex.BypassBps;
  s.UpstreamBps = ex.UpstreamBps;
  return s;
}

model::ReportHealth Controller::ReportHealth() {
  model::ReportHealth h;
  int64_t n = now();
  bool running = sup_.Status().Running;
  if (running) {
    h.TrafficAgeMs = ageSince(n, lastTrafficAt_.load());
    h.ConnAgeMs = ageSince(n, stream_.LastFrameAt());
  }
  h.Stalled = running && std::max(h.TrafficAgeMs, h.ConnAgeMs) >= ReportWatchdog::kStallMs;
  auto rep = wd_.Get();
  h.LastResetMs = rep.lastResetMs;
  h.Restarts = rep.restarts;
  h.Reason = rep.reason;
  return h;
}

double Controller::SavedRatio() { return stream_.SavedRatio(); }
model::RouteTotals Controller::TrafficTotals() { return stream_.TrafficTotals(); }
contracts::SnapshotQueue& Controller::ConnSnapshots() { return stream_.Snapshots(); }
model::DomainReport Controller::DomainStats(int64_t since_ms) {
  return stream_.DomainStats(since_ms);
}
void Controller::ResetDomainStats() { stream_.ResetDomainStats(); }
void Controller::WatchPort(const std::string& p) { stream_.WatchPort(p); }
void Controller::UnwatchPort(const std::string& p) { stream_.UnwatchPort(p); }
std::pair<std::vector<model::DomainLive>, model::PortLive> Controller::PortDomains(
    const std::string& p, int limit) {
  return stream_.PortDomains(p, limit);
}
std::vector<model::DomainClosed> Controller::PortClosed(const std::string& p, int limit) {
  return stream_.PortClosed(p, limit);
}

void Controller::markReportFresh(int64_t t_ms) {
  lastTrafficAt_.store(t_ms);
  stream_.MarkFresh();
}

void Controller::watchTraffic(std::stop_token st) {
  while (!st.stop_requested()) {
    FeedQueue<TrafficMsg> q(4);
    std::thread feed([&] {
      q.Finish(api_.WatchTraffic(core::Context{core::Context::Clock::time_point::max(), st}, q));
    });
    for (;;) {
      std::optional<TrafficMsg> msg;
      core::Result<void> end;
      if (q.Wait(st, msg, end) != FeedQueue<TrafficMsg>::Event::kMessage) break;
      lastTrafficAt_.store(now());
      core::MutexLock lk(mu_);
      latestTraff_ = *msg;
    }
    feed.join();
    if (!clock_.WaitFor(opts_.traffic_redial, st)) return;
  }
}

void Controller::reportWatchdog(std::stop_token st) {
  while (clock_.WaitFor(opts_.watchdog_tick, st)) wd_.Tick(now());
}

}  // namespace mihomo
