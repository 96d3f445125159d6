// PlanKeeper: the run-time side of port plans. Once a tick it adds each
// planned port's new bytes (all, or the paid upstream's) to its used figure,
// moves the figure into a new period when one begins, sends the warnings the
// figure crossed (log, audit, optional webhook), tells the front end which
// ports refuse for their spent quota, holds back in the core's configuration
// what the front end cannot refuse itself (a "bypass only" port's paid route;
// in native mode an expired or refusing port's listener), and has the core
// close the live connections those ports may no longer have. The figures are saved to the
// store every few seconds and when the keeper stops. Called by the entry
// point (Run on its own thread) and by the panel (States, Reset) from any
// thread; one lock `mu_`, never held across a call into another component.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "contracts/contracts.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "model/model.h"

namespace stats {

struct PlanKeeperOptions {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds save_every{5000};
  // Receives the IDs of the ports whose spent quota makes them refuse
  // clients, whenever that set changes (edge mode). May be empty.
  std::function<void(std::set<std::string>)> publish_refused;
  // "edge" when the edge enforces, "core" when the core's configuration
  // does (native mode), "observe" when nothing does.
  std::string enforcement = "edge";
  std::chrono::milliseconds enforcement_lag{2000};
  // Plan limits this mode cannot enforce (PortPlan JSON keys), named in
  // each port's state when its plan sets them.
  std::vector<std::string> not_enforced;
  // Native mode: the core itself refuses an expired port and one whose
  // spent quota refuses, by leaving its listener out.
  bool hold_listeners = false;
  // Asked for after the ports held back in the core's configuration changed
  // (the setting is written by then): start a reload of the core; false
  // when it cannot yet (the next round asks again). May be empty.
  std::function<bool()> reload;
  // Receives each warning as it is sent (the webhook). May be empty.
  std::function<void(const std::string& json)> notify;
};

class PlanKeeper final : public contracts::Plans {
 public:
  // `store`, `mihomo` and `clock` must outlive the keeper.
  PlanKeeper(contracts::Store& store, contracts::Mihomo& mihomo, PlanKeeperOptions opts = {},
             const core::Clock& clock = core::SystemClock());

  // Loads the saved figures; then ticks until `st` fires, and saves.
  void Run(std::stop_token st);
  // One round (tests drive it directly).
  void Tick() QL_EXCLUDES(mu_);
  core::Result<void> Save() QL_EXCLUDES(mu_);
  core::Result<void> Load() QL_EXCLUDES(mu_);

  std::map<std::string, model::PlanState> States() override QL_EXCLUDES(mu_);
  core::Result<model::PlanState> Reset(const std::string& port_id) override QL_EXCLUDES(mu_);

 private:
  struct Tracked {
    model::PlanUsage usage;
    std::string identity;   // "port-NNNN" whose counters were read
    bool counts_all = false;
    bool has_base = false;  // `base` holds the counter of the last tick
    int64_t base = 0;
    model::PlanState state;
  };
  struct Warning {
    std::string port_id, identity;
    int64_t percent = 0, used = 0, quota = 0;
  };
  int64_t now() const;
  model::PlanState stateOf(const model::PortPlan& plan, const model::PlanUsage& u,
                           int64_t now) const;
  void audit(const std::string& action, const std::string& detail);
  // How the core must hold the port back ("" when it need not).
  std::string holdOf(const model::PortPlan& plan, const model::PlanState& s) const;
  // Stores the newest holds and asks for a reload; false when either failed.
  bool publishHeld() QL_EXCLUDES(mu_);

  contracts::Store& store_;
  contracts::Mihomo& mihomo_;
  const PlanKeeperOptions opts_;
  const core::Clock& clock_;

  core::Mutex mu_;
  std::map<std::string, Tracked> tracked_ QL_GUARDED_BY(mu_);  // by port ID
  std::map<std::string, model::PlanUsage> saved_ QL_GUARDED_BY(mu_);  // as loaded
  // Every port's counters as the previous round read them.
  std::map<std::string, model::RouteTotals> prev_totals_ QL_GUARDED_BY(mu_);
  std::set<std::string> refused_ QL_GUARDED_BY(mu_);
  bool refused_published_ QL_GUARDED_BY(mu_) = false;
  // Port ID -> model::kHold*, as last stored; the generator reads the store.
  std::map<std::string, std::string> held_ QL_GUARDED_BY(mu_);
  bool held_published_ QL_GUARDED_BY(mu_) = false;
  uint64_t held_gen_ QL_GUARDED_BY(mu_) = 0;  // counts the changes of held_
  bool dirty_ QL_GUARDED_BY(mu_) = false;
  int64_t saved_at_ QL_GUARDED_BY(mu_) = 0;
};

}  // namespace stats
