// Keeps the kernel guard (firewall::EgressGuard) in step with the core's
// configuration: decides at start whether the guard can be had (the setting,
// nft, and the permission to manage nftables and to start the core under a
// group of its own), loads the table for every configuration built while it
// is in force, repairs it on a watchdog thread, reports it, and removes it on
// Stop. Where the guard cannot be had, the configuration carries the rule
// guard the operator chose instead, and the start says so loudly.
// One lock `mu_` guards the state and every nft call; any thread may call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "config/config.h"
#include "core/context.h"
#include "core/mutex.h"
#include "firewall/egress.h"
#include "mihomo/generator.h"
#include "mihomo/self_guard.h"
#include "model/model.h"

namespace mihomo {

struct EgressOptions {
  std::chrono::milliseconds watch_interval{20000};
  std::chrono::milliseconds nft_timeout{15000};
  std::function<int64_t()> now;  // Unix ms; the system clock when empty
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
  EgressKeeper(const config::Config& cfg, firewall::Runner& runner, EgressOptions opts = {});
  ~EgressKeeper();
  EgressKeeper(const EgressKeeper&) = delete;
  EgressKeeper& operator=(const EgressKeeper&) = delete;

  // Settles whether the guard is in force (logs loudly when it cannot be) and
  // starts the watchdog when it is. The table itself is loaded by the first
  // Apply, before the core starts.
  void Start(const core::Context& ctx) QL_EXCLUDES(mu_);
  // Loads the table for one configuration. False when the guard is not in
  // force or the load failed (the guard is then given up until the service
  // restarts, loudly): the configuration must carry Mode()'s rule guard.
  bool Apply(const firewall::EgressSpec& spec) QL_EXCLUDES(mu_);
  // Ends the watchdog and removes the table.
  void Stop() QL_EXCLUDES(mu_);

  // The rule guard a configuration built now must carry.
  RuleGuard Mode() QL_EXCLUDES(mu_);
  // The group to start the core under; -1 when the guard is not in force.
  int64_t CoreGid() QL_EXCLUDES(mu_);
  model::EgressGuardStatus Status() QL_EXCLUDES(mu_);
  // One drift check, as the watchdog runs it: re-applies a table that was
  // removed or changed.
  void checkOnce(std::stop_token st = {}) QL_EXCLUDES(mu_);

 private:
  void giveUpLocked(const std::string& why) QL_REQUIRES(mu_);
  void watchdog(std::stop_token st);
  int64_t nowMs() const;

  const config::Config cfg_;
  firewall::EgressGuard guard_;
  const EgressOptions opts_;
  const RuleGuard fallback_;

  core::Mutex mu_;
  model::EgressGuardStatus status_ QL_GUARDED_BY(mu_);
  bool active_ QL_GUARDED_BY(mu_) = false;
  std::optional<firewall::EgressSpec> last_ QL_GUARDED_BY(mu_);  // what was loaded last, for repairs
  std::jthread watch_ QL_GUARDED_BY(mu_);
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
