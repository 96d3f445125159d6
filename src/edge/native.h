// MihomoNativeInbound: the front end of the "native" inbound mode. The core
// listens on the proxy ports itself; this keeps the nftables table in step
// with the ports so that "whitelist" ports admit only whitelisted sources,
// fails closed when it cannot, re-verifies the table on a watchdog thread and
// publishes the firewall status. Every change to the table (start, reconcile,
// drift check, stop) runs on the inbound's lane, one after another; the port
// list and the working status belong to the lane, and readers get the last
// published status without waiting for nft. The Store and the Manager must
// outlive this object; any thread may call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd_budget.h"
#include "config/config.h"
#include "contracts/contracts.h"
#include "core/clock.h"
#include "core/lane.h"
#include "core/mutex.h"
#include "firewall/firewall.h"

namespace edge {

struct NativeOptions {
  std::chrono::milliseconds watch_interval{20000};
  // Bound of each round of nft calls (reconcile, drift check, stop).
  std::chrono::milliseconds nft_timeout{15000};
  // The core's listener budget; the open-file limit (which the core
  // inherits) when empty.
  std::function<common::ListenerBudget()> listener_budget;
};

class MihomoNativeInbound final : public contracts::Inbound, public contracts::FirewallStatusProvider {
 public:
  // `store`, `fw` and `clock` must outlive the inbound.
  MihomoNativeInbound(contracts::Store& store, config::Config cfg, firewall::Manager& fw,
                      NativeOptions opts = {}, const core::Clock& clock = core::SystemClock());
  // Ends the watchdog; the table stays (Stop removes it).
  ~MihomoNativeInbound() override;
  MihomoNativeInbound(const MihomoNativeInbound&) = delete;
  MihomoNativeInbound& operator=(const MihomoNativeInbound&) = delete;

  // Applies the firewall for the stored ports and starts the watchdog. An
  // error means the managed ports are not protected: do not start the core.
  core::Result<void> Start(const core::Context& ctx) override;
  // Re-applies for a new port list; an error means the managed ports are not
  // protected (do not reload the core).
  core::Result<void> Reconcile(const std::vector<model::Port>& ports) override;
  // Ends the watchdog and removes the table.
  core::Result<void> Stop() QL_EXCLUDES(watch_mu_) override;
  // The last published status; never waits for a change in progress.
  model::FirewallStatus Status() override;
  // Enabled ports the core gets no listener for (over the descriptor budget).
  std::map<std::string, std::string> ListenErrors() const QL_EXCLUDES(errs_mu_) override;

  // The whitelist's CIDR texts, trimmed, empty ones dropped; empty (deny-all)
  // when the store cannot be read.
  std::vector<std::string> whitelistCIDRs();
  // One drift check, as the watchdog runs it (tests call it directly).
  void checkOnce(std::stop_token st = {});

 private:
  struct Desired {
    std::vector<int64_t> ports;
    std::vector<std::string> whitelist;
  };
  // The ...Locked helpers run on the lane (QL_REQUIRES(lane_)).
  core::Result<void> startLocked(const core::Context& ctx) QL_REQUIRES(lane_)
      QL_EXCLUDES(watch_mu_);
  core::Result<void> reconcileLocked(const std::vector<model::Port>& ports) QL_REQUIRES(lane_);
  void checkOnceLocked(std::stop_token st) QL_REQUIRES(lane_);
  Desired desiredLocked() QL_REQUIRES(lane_);
  std::vector<int64_t> managedPortsLocked() const QL_REQUIRES(lane_);
  core::Result<void> applyDesiredLocked(const core::Context& ctx, const Desired& d)
      QL_REQUIRES(lane_);
  void refreshStatusLocked(const Desired& d, const core::Error* err) QL_REQUIRES(lane_);
  std::vector<std::string> computeWarningsLocked(const Desired& d) const QL_REQUIRES(lane_);
  // Makes the working status the one readers see.
  void publishLocked() QL_REQUIRES(lane_);
  // Runs `fn` on the lane and publishes the status it leaves.
  template <class F>
  auto onLane(F fn);
  core::Context nftContext(std::stop_token st = {}) const;
  void watchdog(std::stop_token st);
  void noteBudgetLocked() QL_REQUIRES(lane_) QL_EXCLUDES(errs_mu_);

  contracts::Store& store_;
  const config::Config cfg_;
  const std::map<int, std::string> reserved_;
  firewall::Manager& fw_;
  const NativeOptions opts_;
  const core::Clock& clock_;

  // Runs every nft call, so reconciles, drift checks and Stop never
  // interleave their changes to the table.
  core::Lane lane_;
  std::vector<model::Port> ports_ QL_GUARDED_BY(lane_);
  model::FirewallStatus status_ QL_GUARDED_BY(lane_);  // the working copy
  std::atomic<std::shared_ptr<const model::FirewallStatus>> published_;
  core::Mutex watch_mu_;
  std::jthread watch_ QL_GUARDED_BY(watch_mu_);  // running watchdog, if any; taken by Stop
  mutable core::Mutex errs_mu_;
  std::map<std::string, std::string> over_budget_ QL_GUARDED_BY(errs_mu_);
};

// True for an empty text, 0.0.0.0, ::, a host name, or any non-loopback IP.
bool isPublicBind(std::string_view host);
// "8001, 8002"
std::string joinPorts(const std::vector<int64_t>& ports);

}  // namespace edge
