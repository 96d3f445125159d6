// The contracts through which components reach each other. The entry point
// creates one implementation of each and hands out references that live for
// the whole process. Every implementation accepts calls from many threads.
// Calls that wait on I/O take a Context and block the calling thread; callers
// on an event loop run them on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "model/model.h"

namespace contracts {

// Durable state (SQLite). Lists are new vectors owned by the caller.
class Store {
 public:
  virtual ~Store() = default;

  virtual void Close() = 0;

  virtual core::Result<model::Admin> GetAdmin() = 0;
  virtual core::Result<void> UpdateAdminPassword(const std::string& bcrypt_hash) = 0;

  // nullopt when the key is not set.
  virtual core::Result<std::optional<std::string>> GetSetting(const std::string& key) = 0;
  virtual core::Result<void> SetSetting(const std::string& key, const std::string& value) = 0;

  virtual core::Result<std::vector<model::Upstream>> ListUpstreams() = 0;
  virtual core::Result<model::Upstream> GetUpstream(const std::string& id) = 0;
  virtual core::Result<model::Upstream> UpsertUpstream(const model::Upstream& u) = 0;
  virtual core::Result<void> DeleteUpstream(const std::string& id) = 0;
  // Writes only the outcome of a health check (kind "upstream" or
  // "resource"), so that it never races an operator's edit of the record.
  // The default reads and rewrites the record (fakes); the database updates
  // the three columns alone. A record that is gone is no error.
  virtual core::Result<void> RecordProxyHealth(const std::string& kind, const std::string& id,
                                               const std::string& status,
                                               std::optional<int64_t> latency_ms,
                                               const std::string& checked_at) {
    if (kind == "upstream") {
      auto u = GetUpstream(id);
      if (!u) return {};
      u->Status = status;
      u->LatencyMs = latency_ms;
      u->LastCheckAt = checked_at;
      auto saved = UpsertUpstream(*u);
      if (!saved) return std::unexpected(saved.error());
      return {};
    }
    auto list = ListResourceProxies();
    if (!list) return std::unexpected(list.error());
    for (auto& r : *list) {
      if (r.ID != id) continue;
      r.Status = status;
      r.LatencyMs = latency_ms;
      auto saved = UpsertResourceProxy(r);
      if (!saved) return std::unexpected(saved.error());
    }
    return {};
  }

  virtual core::Result<std::vector<model::Port>> ListPorts() = 0;
  virtual core::Result<model::Port> GetPort(const std::string& id) = 0;
  // Every port's ID and number, in port-number order; reads no password.
  virtual core::Result<std::vector<model::PortRef>> ListPortRefs() = 0;
  // The ports that have a plan, in port-number order, with their IDs and
  // numbers alone: no password is unsealed. The default reads every port.
  virtual core::Result<std::vector<model::PortPlanRef>> ListPortPlans() {
    auto ports = ListPorts();
    if (!ports) return std::unexpected(ports.error());
    std::vector<model::PortPlanRef> out;
    for (auto& p : *ports) {
      if (p.Plan) out.push_back({std::move(p.ID), p.PortNumber, std::move(*p.Plan)});
    }
    return out;
  }
  // The port with the lowest number in [first, last], nullopt when none;
  // reads no password, so a save can check a number without reading every
  // port.
  virtual core::Result<std::optional<model::PortRef>> FirstPortInRange(int64_t first,
                                                                       int64_t last) = 0;
  // How many ports are switched on, counted from their stored switch alone
  // (no password is opened).
  virtual core::Result<int64_t> CountEnabledPorts() = 0;
  virtual core::Result<model::Port> UpsertPort(const model::Port& p) = 0;
  // All or nothing: either every port is saved or none is.
  virtual core::Result<std::vector<model::Port>> UpsertPorts(const std::vector<model::Port>& ports) = 0;
  virtual core::Result<void> DeletePort(const std::string& id) = 0;
  // The used figures of port plans, by port ID; a port's figure goes with
  // the port. Saving skips figures of ports deleted meanwhile. Stores that
  // keep nothing across restarts (fakes) may keep none.
  virtual core::Result<std::map<std::string, model::PlanUsage>> ListPlanUsage() {
    return std::map<std::string, model::PlanUsage>{};
  }
  virtual core::Result<void> SavePlanUsage(const std::map<std::string, model::PlanUsage>& usage) {
    (void)usage;
    return {};
  }

  virtual core::Result<std::vector<model::RuleProfile>> ListProfiles() = 0;
  virtual core::Result<model::RuleProfile> GetProfile(const std::string& id) = 0;
  virtual core::Result<model::RuleProfile> UpsertProfile(const model::RuleProfile& p) = 0;
  virtual core::Result<int64_t> CountPortsUsingProfile(const std::string& profile_id) = 0;
  virtual core::Result<void> DeleteProfile(const std::string& id) = 0;

  virtual core::Result<std::vector<model::DomainRule>> ListDomainRules(const std::string& profile_id) = 0;
  virtual core::Result<std::vector<model::DomainRule>> ListAllDomainRules() = 0;
  virtual core::Result<model::DomainRule> GetDomainRule(const std::string& id) = 0;
  virtual core::Result<model::DomainRule> UpsertDomainRule(const model::DomainRule& r) = 0;
  virtual core::Result<void> DeleteDomainRule(const std::string& id) = 0;

  virtual core::Result<std::vector<model::WhitelistIP>> ListWhitelist() = 0;
  virtual core::Result<model::WhitelistIP> UpsertWhitelist(const model::WhitelistIP& w) = 0;
  virtual core::Result<void> DeleteWhitelist(const std::string& id) = 0;

  virtual core::Result<model::AutoBypassConfig> GetAutoBypassConfig() = 0;
  virtual core::Result<model::AutoBypassConfig> SaveAutoBypassConfig(const model::AutoBypassConfig& c) = 0;
  virtual core::Result<std::vector<model::AutoBypassedDomain>> ListAutoBypassed() = 0;
  virtual core::Result<model::AutoBypassedDomain> UpsertAutoBypassed(const model::AutoBypassedDomain& d) = 0;
  virtual core::Result<void> SetAutoBypassedPinned(const std::string& id, bool pinned) = 0;
  virtual core::Result<void> DeleteAutoBypassed(const std::string& id) = 0;

  virtual core::Result<std::vector<model::NeverBypassRule>> ListNeverBypass() = 0;
  virtual core::Result<model::NeverBypassRule> GetNeverBypass(const std::string& id) = 0;
  virtual core::Result<model::NeverBypassRule> UpsertNeverBypass(const model::NeverBypassRule& r) = 0;
  virtual core::Result<void> DeleteNeverBypass(const std::string& id) = 0;

  virtual core::Result<std::vector<model::ResourceProxy>> ListResourceProxies() = 0;
  virtual core::Result<model::ResourceProxy> UpsertResourceProxy(const model::ResourceProxy& r) = 0;
  virtual core::Result<void> DeleteResourceProxy(const std::string& id) = 0;

  virtual core::Result<void> InsertRouteBandwidth(const std::vector<model::RouteBandwidthSample>& s) = 0;
  virtual core::Result<std::vector<model::RouteBandwidthPoint>> QueryRouteSeries(int64_t since_ms) = 0;
  virtual core::Result<model::RouteTotals> QueryRouteSummary(int64_t since_ms) = 0;
  virtual core::Result<void> PruneRouteBandwidth(int64_t before_ms) = 0;
  virtual core::Result<void> PruneBandwidth(int64_t before_ms) = 0;

  virtual core::Result<void> AppendAudit(const model::AuditEntry& e) = 0;
  virtual core::Result<std::vector<model::AuditEntry>> ListAudit(int64_t limit) = 0;

  // Runs fn as one transaction: the writes fn makes through this store are
  // kept together when it succeeds and none of them when it fails (its error
  // is returned). Other callers wait until it ends, so fn must not wait on
  // another thread that uses the store. A nested call joins the outer one.
  virtual core::Result<void> Transact(const std::function<core::Result<void>()>& fn) = 0;
};

using SnapshotQueue = core::DropOldestQueue<model::ConnSnapshot>;

// The core controller. Blocking calls honour the Context's deadline.
// The last change the core did not take (a refused check, a failed load):
// what was applied, when (Unix ms) and the core's own message.
struct ApplyFailure {
  std::string action;  // "reload", "restart", "start" or "provider <name>"
  int64_t atMs = 0;
  std::string message;
};

class Mihomo {
 public:
  virtual ~Mihomo() = default;

  // The failure of the latest apply, until an apply of the same reach succeeds.
  virtual std::optional<ApplyFailure> LastApplyError() { return std::nullopt; }

  // Applies the saved state; asks the core for no more than what changed
  // against what it runs (nothing, some rule files, or everything).
  virtual core::Result<void> Reload(const core::Context& ctx) = 0;
  // Checks and loads the whole configuration even when the core already runs
  // every change: the operator's explicit reload.
  virtual core::Result<void> ReloadAll(const core::Context& ctx) { return Reload(ctx); }
  virtual core::Result<void> ReloadProvider(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Result<void> Restart(const core::Context& ctx) = 0;
  // The core's output text; on failure the error (and the output, when any).
  virtual core::Result<std::string> CheckConfig(const core::Context& ctx) = 0;
  // Latency in milliseconds.
  virtual core::Result<int64_t> CheckUpstream(const core::Context& ctx, const model::Upstream& u) = 0;
  virtual core::Result<void> DeleteConnection(const core::Context& ctx, const std::string& id) = 0;

  virtual model::MihomoStatus Status() = 0;
  virtual model::LiveStats Live() = 0;
  virtual double SavedRatio() = 0;
  virtual model::RouteTotals TrafficTotals() = 0;
  virtual model::ReportHealth ReportHealth() = 0;
  // The connection polls for the auto-bypass engine (16 frames, oldest dropped).
  // The queue lives as long as the controller.
  virtual SnapshotQueue& ConnSnapshots() = 0;
  virtual model::DomainReport DomainStats(int64_t since_ms) = 0;
  virtual void ResetDomainStats() = 0;
  // Counted: each WatchPort needs one UnwatchPort.
  virtual void WatchPort(const std::string& port_identity) = 0;
  virtual void UnwatchPort(const std::string& port_identity) = 0;
  virtual std::pair<std::vector<model::DomainLive>, model::PortLive> PortDomains(
      const std::string& port_identity, int limit) = 0;
  virtual std::vector<model::DomainClosed> PortClosed(const std::string& port_identity,
                                                      int limit) = 0;
  // Per port identity: bytes by route class over the billing windows, and
  // the start of a new since-reset figure. In memory: they start again with
  // the service.
  virtual std::map<std::string, model::PortTotals> PortTotals() { return {}; }
  virtual void ResetPortTotals(const std::string& port_identity) { (void)port_identity; }
  // Running byte totals per port identity and route class since the start;
  // they only grow.
  virtual std::map<std::string, model::RouteTotals> PortRouteTotals() { return {}; }
  // The core's IDs of the port's live connections on a route class, as of
  // its latest report (edge mode: connections relayed by the edge).
  virtual std::vector<std::string> PortConnectionIDs(const std::string& port_identity,
                                                     std::string_view route) {
    (void)port_identity;
    (void)route;
    return {};
  }
};

// Port plans at run time: the used figures, their periods and warnings.
class Plans {
 public:
  virtual ~Plans() = default;
  // By port ID, for the ports whose plan sets a limit.
  virtual std::map<std::string, model::PlanState> States() = 0;
  // Starts the port's used figure again from 0 (saved at once); ErrNotFound
  // for an unknown port, a validation error for a port without a plan.
  virtual core::Result<model::PlanState> Reset(const std::string& port_id) = 0;
};

// The proxy front end: edge listeners, or the core's listeners behind nftables.
class Inbound {
 public:
  virtual ~Inbound() = default;
  // Opens listeners / applies the firewall for the stored ports. Background
  // work ends when `stop` fires or Stop() is called.
  virtual core::Result<void> Start(const core::Context& ctx) = 0;
  // All ports from the store, enabled or not.
  virtual core::Result<void> Reconcile(const std::vector<model::Port>& ports) = 0;
  virtual core::Result<void> Stop() = 0;
  // Why the listener of an enabled port could not be opened (address in use,
  // permission), by port ID; ports that listen, or whose listeners this front
  // end does not open itself, are absent.
  virtual std::map<std::string, std::string> ListenErrors() const { return {}; }
};

class FirewallStatusProvider {
 public:
  virtual ~FirewallStatusProvider() = default;
  virtual model::FirewallStatus Status() = 0;
};

// Panel sessions.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual core::Result<std::string> Login(const std::string& user, const std::string& password,
                                          const std::string& client_addr) = 0;
  // The user name when the token names a live session.
  virtual std::optional<std::string> Validate(const std::string& token) = 0;
  virtual void Logout(const std::string& token) = 0;
  virtual core::Result<void> ChangePassword(const std::string& user, const std::string& current,
                                      const std::string& next, const std::string& client_addr) = 0;
  // Seconds until a locked address may try again (rounded up); 0 when it is
  // not locked.
  virtual int64_t LockSecondsLeft(const std::string& client_addr) {
    (void)client_addr;
    return 0;
  }
  // Remembers a client address whose login succeeded; the panel lets logins
  // from such an address go ahead of unknown ones, so guessers from many
  // addresses cannot keep the operator out.
  virtual void NoteGoodAddress(const std::string& client_addr) { (void)client_addr; }
  // Whether a login from the address succeeded recently.
  virtual bool KnownGoodAddress(const std::string& client_addr) {
    (void)client_addr;
    return false;
  }
};

}  // namespace contracts
