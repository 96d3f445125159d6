// An in-memory core::Store for edge tests: ports and whitelist are real,
// with a read counter and a fault switch for the whitelist; every other
// operation fails loudly (the edge must not call them). Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "core/contracts.h"

namespace edge_test {

// Serves port and whitelist rows from two vectors that a test can swap while other threads read
// them. The Set calls replace a whole list under the mutex and the List calls copy it out under
// the same mutex, so a reader gets the old list or the new one, not a mix. The fault switches are
// checked before the lock and leave the rows alone, so switching a fault off brings the same data
// back.
class MemStore final : public core::Store {
 public:
  void SetPorts(std::vector<model::Port> p) {
    std::lock_guard lk(mu_);
    ports_ = std::move(p);
  }
  void SetWhitelist(std::vector<std::string> cidrs) {
    std::lock_guard lk(mu_);
    wl_.clear();
    for (auto& c : cidrs) wl_.push_back(model::WhitelistIP{"ip-" + c, c, "", ""});
  }
  // Atomic, so a test can read the counter and flip the switches without the mutex while List
  // calls run.
  std::atomic<int> whitelist_reads{0};
  std::atomic<bool> fail_whitelist{false};
  std::atomic<bool> fail_ports{false};

  core::Result<std::vector<model::Port>> ListPorts() override {
    if (fail_ports) return core::Failf("database is locked");
    std::lock_guard lk(mu_);
    // The copy into the result is made before the guard unlocks, so a later SetPorts can't change
    // what the caller holds.
    return ports_;
  }
  core::Result<std::vector<model::WhitelistIP>> ListWhitelist() override {
    // Counted before the fault check, so failed reads count too: two good reads and one failed one
    // give 3.
    ++whitelist_reads;
    if (fail_whitelist) return core::Failf("disk I/O error");
    std::lock_guard lk(mu_);
    return wl_;
  }

// The operation's name becomes part of the error text: GetAdmin reports "memstore: GetAdmin not
// supported". Parameters come last because they may hold several commas, while a return type with
// a comma outside parentheses would be split into two macro arguments.
#define UNUSED_OP(ret, name, ...) \
  ret name(__VA_ARGS__) override { return core::Failf("memstore: " #name " not supported"); }
  void Close() override {}
  // Fails without running the function it is given, so no work inside a transaction takes place.
  UNUSED_OP(core::Result<void>, Transact, const std::function<core::Result<void>()>&)
  UNUSED_OP(core::Result<model::Admin>, GetAdmin)
  UNUSED_OP(core::Result<void>, UpdateAdminPassword, const std::string&)
  UNUSED_OP(core::Result<std::optional<std::string>>, GetSetting, const std::string&)
  UNUSED_OP(core::Result<void>, SetSetting, const std::string&, const std::string&)
  UNUSED_OP(core::Result<std::vector<model::Upstream>>, ListUpstreams)
  UNUSED_OP(core::Result<model::Upstream>, GetUpstream, const std::string&)
  UNUSED_OP(core::Result<model::Upstream>, UpsertUpstream, const model::Upstream&)
  UNUSED_OP(core::Result<void>, DeleteUpstream, const std::string&)
  UNUSED_OP(core::Result<model::Port>, GetPort, const std::string&)
  UNUSED_OP(core::Result<model::Port>, UpsertPort, const model::Port&)
  UNUSED_OP(core::Result<void>, DeletePort, const std::string&)
  UNUSED_OP(core::Result<std::vector<model::RuleProfile>>, ListProfiles)
  UNUSED_OP(core::Result<model::RuleProfile>, GetProfile, const std::string&)
  UNUSED_OP(core::Result<model::RuleProfile>, UpsertProfile, const model::RuleProfile&)
  UNUSED_OP(core::Result<int64_t>, CountPortsUsingProfile, const std::string&)
  UNUSED_OP(core::Result<void>, DeleteProfile, const std::string&)
  UNUSED_OP(core::Result<std::vector<model::DomainRule>>, ListDomainRules, const std::string&)
  UNUSED_OP(core::Result<std::vector<model::DomainRule>>, ListAllDomainRules)
  UNUSED_OP(core::Result<model::DomainRule>, UpsertDomainRule, const model::DomainRule&)
  UNUSED_OP(core::Result<void>, DeleteDomainRule, const std::string&)
  UNUSED_OP(core::Result<model::WhitelistIP>, UpsertWhitelist, const model::WhitelistIP&)
  UNUSED_OP(core::Result<void>, DeleteWhitelist, const std::string&)
  UNUSED_OP(core::Result<model::AutoBypassConfig>, GetAutoBypassConfig)
  UNUSED_OP(core::Result<model::AutoBypassConfig>, SaveAutoBypassConfig,
            const model::AutoBypassConfig&)
  UNUSED_OP(core::Result<std::vector<model::AutoBypassedDomain>>, ListAutoBypassed)
  UNUSED_OP(core::Result<model::AutoBypassedDomain>, UpsertAutoBypassed,
            const model::AutoBypassedDomain&)
  UNUSED_OP(core::Result<void>, SetAutoBypassedPinned, const std::string&, bool)
  UNUSED_OP(core::Result<void>, DeleteAutoBypassed, const std::string&)
  UNUSED_OP(core::Result<std::vector<model::NeverBypassRule>>, ListNeverBypass)
  UNUSED_OP(core::Result<model::NeverBypassRule>, UpsertNeverBypass, const model::NeverBypassRule&)
  UNUSED_OP(core::Result<void>, DeleteNeverBypass, const std::string&)
  UNUSED_OP(core::Result<std::vector<model::ResourceProxy>>, ListResourceProxies)
  UNUSED_OP(core::Result<model::ResourceProxy>, UpsertResourceProxy, const model::ResourceProxy&)
  UNUSED_OP(core::Result<void>, DeleteResourceProxy, const std::string&)
  UNUSED_OP(core::Result<void>, InsertRouteBandwidth,
            const std::vector<model::RouteBandwidthSample>&)
  UNUSED_OP(core::Result<std::vector<model::RouteBandwidthPoint>>, QueryRouteSeries, int64_t)
  UNUSED_OP(core::Result<model::RouteTotals>, QueryRouteSummary, int64_t)
  UNUSED_OP(core::Result<void>, PruneRouteBandwidth, int64_t)
  UNUSED_OP(core::Result<void>, PruneBandwidth, int64_t)
  UNUSED_OP(core::Result<void>, AppendAudit, const model::AuditEntry&)
  UNUSED_OP(core::Result<std::vector<model::AuditEntry>>, ListAudit, int64_t)
#undef UNUSED_OP

 private:
  // Guards the two vectors below; the public atomics are used without it.
  std::mutex mu_;
  std::vector<model::Port> ports_;
  std::vector<model::WhitelistIP> wl_;
};

}  // namespace edge_test
