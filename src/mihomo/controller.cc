#include "mihomo/controller.h"

#include <filesystem>

#include "common/log.h"
#include "common/text.h"
#include "mihomo/generator.h"

namespace mihomo {

namespace {

// Refused connections mean no core is listening.
core::Error MapRefused(const core::Error& err) {
  if (isConnRefused(err)) return core::ErrMihomoNotRunning();
  return err;
}

}  // namespace

Controller::Controller(core::Store& store, config::Config cfg, ControllerOptions opts)
    : cfg_(std::move(cfg)),
      store_(store),
      opts_(std::move(opts)),
      now_(opts_.now ? opts_.now : std::function<int64_t()>([] { return common::NowMs(); })),
      api_("http://" + cfg_.MihomoController, cfg_.MihomoSecret, opts_.client),
      stream_(&api_, now_, opts_.stream,
              cfg_.UseGoEdge ? PortAttribution::kUserThenName : PortAttribution::kListenerName),
      sup_(store, api_, cfg_, opts_.supervisor),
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
                std::lock_guard lk(mu_);
                latestTraff_ = {};
              },
      }) {}

Controller::~Controller() {
  bg_.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  bg_link_.reset();
}

core::Result<void> Controller::Start(const core::Context& ctx) {
  {
    std::lock_guard lk(base_mu_);
    baseCtx_ = ctx;
  }
  if (auto r = sup_.Start(ctx); !r) return r;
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

core::Result<void> Controller::Stop() { return sup_.Stop(); }

core::Result<void> Controller::Reload(const core::Context& ctx) {
  auto built = BuildConfig(store_, cfg_);
  if (!built) return core::Fail(core::Wrap("build config", built.error()));
  if (auto r = sup_.writeConfigAtomic(built->config, built->providers); !r) {
    return core::Fail(core::Wrap("write config", r.error()));
  }
  if (auto r = sup_.validate(sup_.configPath(), ctx.stop); !r) return r;
  if (auto r = api_.PutConfigs(ctx, sup_.configPath(), true); !r) {
    return core::Fail(MapRefused(r.error()));
  }
  return {};
}

core::Result<std::string> Controller::CheckConfig(const core::Context& ctx) {
  auto built = BuildConfig(store_, cfg_);
  if (!built) return core::Fail(core::Wrap("build config", built.error()));
  if (auto r = sup_.writeConfigAtomic(built->config, built->providers); !r) {
    return core::Fail(core::Wrap("write config", r.error()));
  }
  auto [output, err] = sup_.validateVerbose(sup_.configPath(), ctx.stop);
  if (!err) {
    // The operator needs the checker's explanation, not only its exit status.
    if (output.empty()) return core::Fail(err.error());
    return core::Fail(core::Wrapf(err.error(), "{}\n{}", err.error().Text(), output));
  }
  return output;
}

core::Result<void> Controller::ReloadProvider(const core::Context& ctx, const std::string& name) {
  auto built = BuildConfig(store_, cfg_);
  if (!built) return core::Fail(core::Wrap("build config", built.error()));
  auto it = built->providers.find(name + ".yaml");
  if (it == built->providers.end()) return core::Failf("unknown provider {}", common::Quote(name));
  std::string path = (std::filesystem::path(cfg_.MihomoWorkDir) / "rules" / it->first).string();
  if (auto r = atomicWrite(path, it->second); !r) {
    return core::Fail(core::Wrap("write provider file", r.error()));
  }
  if (auto r = api_.PutProvider(ctx, name); !r) return core::Fail(MapRefused(r.error()));
  return {};
}

core::Result<void> Controller::Restart(const core::Context&) {
  if (auto r = sup_.Stop(); !r) return core::Fail(core::Wrap("stop", r.error()));
  core::Context base;
  {
    std::lock_guard lk(base_mu_);
    base = baseCtx_;
  }
  return sup_.Start(base);
}

core::Result<int64_t> Controller::CheckUpstream(const core::Context& ctx,
                                                const model::Upstream& u) {
  return mihomo::CheckUpstream(ctx, u, opts_.probe);
}

core::Result<void> Controller::DeleteConnection(const core::Context& ctx, const std::string& id) {
  if (auto r = api_.DeleteConnection(ctx, id); !r) return core::Fail(MapRefused(r.error()));
  return {};
}

model::MihomoStatus Controller::Status() { return sup_.Status(); }

model::LiveStats Controller::Live() {
  model::LiveStats s;
  {
    std::lock_guard lk(mu_);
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
core::SnapshotQueue& Controller::ConnSnapshots() { return stream_.Snapshots(); }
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
      std::lock_guard lk(mu_);
      latestTraff_ = *msg;
    }
    feed.join();
    if (!SleepFor(st, opts_.traffic_redial)) return;
  }
}

void Controller::reportWatchdog(std::stop_token st) {
  while (SleepFor(st, opts_.watchdog_tick)) wd_.Tick(now());
}

}  // namespace mihomo
