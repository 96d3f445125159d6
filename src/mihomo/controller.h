// The service's single handle on the proxy core (contracts::Mihomo): applies
// configuration changes, keeps the latest traffic rates, exposes telemetry and
// runs the report watchdog. Everything that touches the core's files or
// process (start, restart, reload, check, provider reload) runs on the
// controller's lane, one after another, with no lock held; status, live
// figures and the last apply error never wait for it. Its background work
// (traffic feed, connection telemetry, watchdog) runs on threads tied to the
// context given to Start and to the controller's own life. Any thread may call
// any operation.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "config/config.h"
#include "contracts/contracts.h"
#include "core/clock.h"
#include "core/lane.h"
#include "core/mutex.h"
#include "mihomo/client.h"
#include "mihomo/connstream.h"
#include "mihomo/egress_keeper.h"
#include "mihomo/generator.h"
#include "mihomo/probe.h"
#include "mihomo/supervisor.h"
#include "mihomo/watchdog.h"

namespace mihomo {

struct ControllerOptions {
  SupervisorTimings supervisor;
  ClientLimits client;
  ConnStreamTimings stream;
  ProbeLimits probe;
  std::chrono::milliseconds traffic_redial{3000};
  std::chrono::milliseconds watchdog_tick{5000};
  std::chrono::milliseconds watchdog_version{2000};
  std::chrono::milliseconds live_stale{15000};
  // The kernel guard against the core dialing the server (may be null: the
  // resolving rule guard then). Must outlive the controller.
  EgressKeeper* egress = nullptr;
};

class Controller final : public contracts::Mihomo {
 public:
  // `store` and `clock` must outlive the controller; the supervisor, the
  // telemetry and the watchdog all follow `clock`. Never fails.
  Controller(contracts::Store& store, config::Config cfg, ControllerOptions opts = {},
             const core::Clock& clock = core::SystemClock());
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts the core, then the traffic feed, the telemetry and the watchdog.
  core::Result<void> Start(const core::Context& ctx);
  core::Result<void> Stop();

  core::Result<void> Reload(const core::Context& ctx) override;
  core::Result<void> ReloadAll(const core::Context& ctx) override;
  core::Result<void> ReloadProvider(const core::Context& ctx, const std::string& name) override;
  core::Result<void> Restart(const core::Context& ctx) override;
  core::Result<std::string> CheckConfig(const core::Context& ctx) override;
  core::Result<int64_t> CheckUpstream(const core::Context& ctx, const model::Upstream& u) override;
  core::Result<void> DeleteConnection(const core::Context& ctx, const std::string& id) override;

  std::optional<contracts::ApplyFailure> LastApplyError() override;
  model::MihomoStatus Status() override;
  model::LiveStats Live() override;
  double SavedRatio() override;
  std::map<std::string, model::PortTotals> PortTotals() override { return stream_.PortTotals(); }
  void ResetPortTotals(const std::string& port_identity) override {
    stream_.ResetPortTotals(port_identity);
  }
  model::RouteTotals TrafficTotals() override;
  // Byte totals per port identity and route class (ConnStream::PortRouteTotals).
  std::map<std::string, model::RouteTotals> PortRouteTotals() override {
    return stream_.PortRouteTotals();
  }
  std::vector<std::string> PortConnectionIDs(const std::string& port_identity,
                                             std::string_view route) override {
    return stream_.PortConnectionIDs(port_identity, route);
  }
  model::ReportHealth ReportHealth() override;
  contracts::SnapshotQueue& ConnSnapshots() override;
  model::DomainReport DomainStats(int64_t since_ms) override;
  void ResetDomainStats() override;
  void WatchPort(const std::string& port_identity) override;
  void UnwatchPort(const std::string& port_identity) override;
  std::pair<std::vector<model::DomainLive>, model::PortLive> PortDomains(
      const std::string& port_identity, int limit) override;
  std::vector<model::DomainClosed> PortClosed(const std::string& port_identity,
                                              int limit) override;

  // For tests.
  ConnStream& stream() { return stream_; }
  ReportWatchdog& watchdog() { return wd_; }

 private:
  void watchTraffic(std::stop_token st);
  void reportWatchdog(std::stop_token st);
  void markReportFresh(int64_t t_ms);
  // Records (and logs) an apply's outcome: a failure replaces the last one; a
  // success clears a failure it supersedes (a provider reload only its own).
  void noteApply(const std::string& action, const core::Result<void>& r) QL_EXCLUDES(apply_mu_);
  int64_t now() const { return clock_.NowMs(); }
  // Logs a reload the core took: what the configuration holds, and what moved.
  void noteReloaded(const BuildCounts& counts) QL_EXCLUDES(apply_mu_);
  // The stream decides unlisted connections' routes from this from now on.
  // On the lane.
  void noteRoutes(const RoutePlan& plan);
  RoutePlan installed_;  // the routing the core runs; read and written on the lane
  // The texts the core last loaded, while config.yaml and the rule files on
  // disk are known to hold exactly them; empty once a write, check or failed
  // load may have left the disk ahead of the core. On the lane.
  struct Loaded {
    std::string config;
    std::map<std::string, std::string> providers;  // "<provider>.yaml" -> text
  };
  std::optional<Loaded> loaded_;
  // Applies `built` without a full load when its config.yaml is the one the
  // core runs: the rule files that differ are rewritten and reloaded one by
  // one, and nothing at all is done when none differs. nullopt when a full
  // load is needed (also after a failed provider reload, which the full
  // load then repairs). On the lane.
  std::optional<std::vector<std::string>> reloadRuleFilesOnly(const core::Context& ctx,
                                                              const BuildOutput& built);

  const config::Config cfg_;
  contracts::Store& store_;
  const ControllerOptions opts_;
  const core::Clock& clock_;
  ApiClient api_;
  ConnStream stream_;
  Supervisor sup_;
  ReportWatchdog wd_;

  core::Mutex mu_;
  TrafficMsg latestTraff_ QL_GUARDED_BY(mu_);
  std::atomic<int64_t> lastTrafficAt_{0};

  // Runs every start (Start, a Restart's start, a Reload that starts a core
  // that is not running) and every write of the core's files (reload, check,
  // provider reload share the candidate name), so none of them overlap.
  core::Lane lane_;
  core::Result<void> startLocked(const core::Context& ctx) QL_REQUIRES(lane_)
      QL_EXCLUDES(base_mu_, apply_mu_);
  core::Result<void> reloadLocked(const core::Context& ctx) QL_REQUIRES(lane_)
      QL_EXCLUDES(base_mu_, apply_mu_);
  core::Result<std::string> checkConfigLocked(const core::Context& ctx) QL_REQUIRES(lane_);
  core::Result<void> reloadProviderLocked(const core::Context& ctx, const std::string& name)
      QL_REQUIRES(lane_) QL_EXCLUDES(apply_mu_);
  core::Result<void> restartLocked(const core::Context& ctx) QL_REQUIRES(lane_) QL_EXCLUDES(base_mu_, apply_mu_);
  core::Mutex apply_mu_;
  std::optional<contracts::ApplyFailure> lastApplyErr_ QL_GUARDED_BY(apply_mu_);
  std::optional<BuildCounts> lastReloadCounts_ QL_GUARDED_BY(apply_mu_);

  core::Mutex base_mu_;
  core::Context baseCtx_ QL_GUARDED_BY(base_mu_);
  bool startCalled_ QL_GUARDED_BY(base_mu_) = false;
  bool stopCalled_ QL_GUARDED_BY(base_mu_) = false;
  std::stop_source bg_;
  // The background tasks, started by the first successful start.
  std::unique_ptr<std::stop_callback<std::function<void()>>> bg_link_ QL_GUARDED_BY(lane_);
  std::vector<std::thread> tasks_ QL_GUARDED_BY(lane_);
};

}  // namespace mihomo
