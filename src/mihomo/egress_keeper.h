// Keeps the kernel guard (firewall::EgressGuard) in step with the core's
// configuration: decides at start whether the guard can be had (the setting,
// nft, and the permission to manage nftables and to start the core under a
// group of its own), loads the table for every configuration built while it
// is in force, repairs it on a watchdog thread, reports it, and removes it on
// Stop. Where the guard cannot be had, the configuration carries the rule
// guard the operator chose instead, and the start says so loudly.
// Every nft call runs on the keeper's lane, which owns the state; readers
// (Mode, CoreGid, Status) get the last published view without waiting for
// nft. Any thread may call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/lane.h"
#include "core/mutex.h"
#include "firewall/egress.h"
#include "mihomo/generator.h"
#include "mihomo/self_guard.h"
#include "model/model.h"

namespace mihomo {

struct EgressOptions {
  std::chrono::milliseconds watch_interval{20000};
  std::chrono::milliseconds nft_timeout{15000};
  // Whether this process may manage nftables and set the core's group; read
  // from the process's capabilities when empty.
  std::function<std::optional<std::string>()> permission_problem;
};

// Why this process cannot manage nftables or start a child under another
// group (CAP_NET_ADMIN and CAP_SETGID effective), or nullopt.
std::optional<std::string> EgressPermissionProblem();

class EgressKeeper {
 public:
  // `runner` must outlive the keeper.
  // `runner` and `clock` must outlive the keeper.
  EgressKeeper(const config::Config& cfg, firewall::Runner& runner, EgressOptions opts = {},
               const core::Clock& clock = core::SystemClock());
  ~EgressKeeper();
  EgressKeeper(const EgressKeeper&) = delete;
  EgressKeeper& operator=(const EgressKeeper&) = delete;

  // Settles whether the guard is in force (logs loudly when it cannot be) and
  // starts the watchdog when it is. The table itself is loaded by the first
  // Apply, before the core starts.
  void Start(const core::Context& ctx) QL_EXCLUDES(watch_mu_);
  // Loads the table for one configuration. False when the guard is not in
  // force or the load failed (the guard is then given up until the service
  // restarts, loudly): the configuration must carry Mode()'s rule guard.
  bool Apply(const firewall::EgressSpec& spec);
  // Ends the watchdog and removes the table.
  void Stop() QL_EXCLUDES(watch_mu_);

  // The rule guard a configuration built now must carry.
  RuleGuard Mode();
  // The group to start the core under; -1 when the guard is not in force.
  int64_t CoreGid();
  model::EgressGuardStatus Status();
  // One drift check, as the watchdog runs it: re-applies a table that was
  // removed or changed.
  void checkOnce(std::stop_token st = {});

 private:
  // What readers see, replaced whole after every job on the lane.
  struct View {
    model::EgressGuardStatus status;
    bool active = false;
  };
  // The ...Locked helpers run on the lane.
  void startLocked(const core::Context& ctx) QL_REQUIRES(lane_) QL_EXCLUDES(watch_mu_);
  bool applyLocked(const firewall::EgressSpec& spec) QL_REQUIRES(lane_);
  void checkOnceLocked(std::stop_token st) QL_REQUIRES(lane_);
  void giveUpLocked(const std::string& why) QL_REQUIRES(lane_);
  void publishLocked() QL_REQUIRES(lane_);
  // Runs `fn` on the lane and publishes the state it leaves.
  template <class F>
  auto onLane(F fn);
  std::shared_ptr<const View> view() const { return view_.load(); }
  void watchdog(std::stop_token st);

  const config::Config cfg_;
  firewall::EgressGuard guard_;
  const EgressOptions opts_;
  const core::Clock& clock_;
  const RuleGuard fallback_;

  core::Lane lane_;  // runs every nft call, one after another
  model::EgressGuardStatus status_ QL_GUARDED_BY(lane_);
  bool active_ QL_GUARDED_BY(lane_) = false;
  std::optional<firewall::EgressSpec> last_ QL_GUARDED_BY(lane_);  // what was loaded last, for repairs
  std::atomic<std::shared_ptr<const View>> view_;
  core::Mutex watch_mu_;
  std::jthread watch_ QL_GUARDED_BY(watch_mu_);
};

// Builds the configuration with the rule guard the keeper asks for and, when
// `load` and the kernel guard is in force, loads the table for it first; a
// failed load gives a configuration with the fallback rule guard. A null
// keeper builds with the resolving rule guard.
core::Result<BuildOutput> BuildWithGuard(contracts::Store& store, const config::Config& cfg,
                                         EgressKeeper* keeper, bool load);

// "literal", "resolving", "none".
std::string RuleGuardName(RuleGuard g);

}  // namespace mihomo
