// Background health of every upstream and resource proxy, and which of a
// port's listed upstreams carries it. Owns the state both keep; Run is one
// thread of the entry point's, Report, Wake and Hint may be called from any
// thread, Round and CheckHinted by one caller at a time (Run, or a test).
// The store outlives the monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "contracts/contracts.h"
#include "core/error.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "model/model.h"

namespace mihomo {

using SteadyTime = std::chrono::steady_clock::time_point;

// One upstream a port lists, as the choice sees it.
struct Candidate {
  std::string id;
  bool online = false;
  std::chrono::steady_clock::duration up_for{};  // how long it has answered without a miss
};

// The upstream that should carry a port whose upstreams are `ordered`
// (primary first), now carried by `current`. A carrier that fails moves at
// once to the first listed upstream that answers, preferring one that has
// answered for the whole hold-down; a port goes back to an upstream listed
// before its carrier only once that one has answered for the hold-down and
// the port has not moved for as long. With nothing answering the port stays
// where it is. Never returns an upstream outside `ordered` (or `current`
// when the list is empty).
std::string ChooseCarrier(const std::vector<Candidate>& ordered, const std::string& current,
                          std::chrono::steady_clock::duration since_move,
                          std::chrono::steady_clock::duration hold_down);

struct HealthOptions {
  // Checks one proxy through to the configured target; CheckThrough when empty.
  std::function<core::Result<int64_t>(const model::Upstream&, const model::HealthCheckConfig&)>
      check;
  // Called (without any lock held) when a port's carrier changed, so that
  // the core takes the new configuration.
  std::function<void()> on_route_change;
};

class HealthMonitor {
 public:
  // `store` and `clock` must outlive the monitor.
  HealthMonitor(contracts::Store& store, HealthOptions opts,
                const core::Clock& clock = core::SystemClock());

  // Checks every proxy, then sleeps the configured interval (jittered by up
  // to a tenth either way) or until Wake, until `stop`.
  void Run(std::stop_token stop);

  // Starts the next round now (after a change of settings, upstreams or
  // ports) instead of at the end of the interval. Any thread.
  void Wake();

  // A connection through the port `port_identity` ("port-NNNN") failed: it
  // ended without a byte from its destination. When the port has a backup,
  // its carrier is checked at once (by Run, through CheckHinted) instead of
  // at the next round, so that a dead upstream is left within seconds of
  // its first failed dials. The hint itself marks nothing: the check
  // decides. An upstream is checked this way at most once per kHintGap,
  // however many connections fail. Any thread; takes the lock briefly and
  // never waits for I/O.
  void Hint(std::string_view port_identity);
  static constexpr std::chrono::seconds kHintGap{2};

  // Checks the upstreams hinted since the last call (a failed check is
  // confirmed once), records the outcomes and moves ports as a round does.
  // Returns the IDs checked.
  std::vector<std::string> CheckHinted(std::stop_token stop = {});

  // One round: check every proxy, record the outcomes, move ports whose
  // carrier should change. Returns the settings it ran with. A stop cuts the
  // checks short and records nothing.
  model::HealthCheckConfig Round(std::stop_token stop = {});

  model::HealthReport Report() const;

 private:
  struct ProxyState {
    std::string kind;
    std::string name;
    std::string status{model::kStatusChecking};
    std::optional<int64_t> latency;
    std::string last_check_at;
    std::string changed_at;
    std::string last_error;
    SteadyTime online_since{};
  };
  struct PortState {
    std::string carrier;
    SteadyTime moved{};
    std::string moved_at;
    bool has_backup = false;  // lists another existing upstream
  };
  struct Target {
    std::string kind;
    model::Upstream proxy;  // a resource proxy in the same form
  };
  struct Outcome {
    bool ok = false;
    int64_t latency = 0;
    std::string error;
  };

  void loadCarriersOnce();
  model::HealthCheckConfig readConfig();
  // The checks of `targets`, at most the configured number at a time.
  std::vector<Outcome> checkAll(const std::vector<Target>& targets,
                                const model::HealthCheckConfig& cfg, const std::stop_token& stop);
  // Records one check of each of `targets` (the state, the log, the store).
  void record(const std::vector<Target>& targets, const std::vector<Outcome>& outcomes);
  // Lists the ports and moves those whose carrier should change; tells the
  // core when any did.
  void settle(const model::HealthCheckConfig& cfg, const std::vector<model::Upstream>& ups);
  // Returns true when any carrier changed.
  bool moveCarriers(const model::HealthCheckConfig& cfg, const std::vector<model::Port>& ports,
                    const std::vector<model::Upstream>& ups);

  contracts::Store& store_;
  HealthOptions opts_;
  const core::Clock& clock_;
  mutable core::Mutex mu_;
  bool loaded_ QL_GUARDED_BY(mu_) = false;
  model::HealthCheckConfig cfg_ QL_GUARDED_BY(mu_);
  std::map<std::string, ProxyState> proxies_ QL_GUARDED_BY(mu_);  // by ID
  std::map<std::string, PortState> ports_ QL_GUARDED_BY(mu_);     // by port ID
  std::map<std::string, int64_t> port_numbers_ QL_GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> port_by_identity_ QL_GUARDED_BY(mu_);
  std::map<std::string, SteadyTime> hinted_at_ QL_GUARDED_BY(mu_);  // upstream ID: last check asked
  std::set<std::string> hinted_ QL_GUARDED_BY(mu_);  // upstreams waiting for CheckHinted

  core::Mutex wake_mu_;
  core::StopCondVar wake_cv_;
  bool woken_ QL_GUARDED_BY(wake_mu_) = false;
  bool hint_waiting_ QL_GUARDED_BY(wake_mu_) = false;
};

}  // namespace mihomo
