// An in-memory core::Store for tests, with fault switches: Fail("ListPorts")
// makes that operation return an error until Heal(). Lists come back in the
// store's documented orders. Thread-safe (one lock).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts.h"

namespace mihomo_test {

// The lock covers the methods, not the public fields. A test that shares the store with running
// threads should touch the fields directly only while no other thread can be inside a method. The
// mutex member makes the class impossible to copy or move, so pass it by reference or pointer.
class MemStore : public core::Store {
 public:
  // Makes operation `op` (its method name) fail with `text`.
  void Fail(const std::string& op, const std::string& text = "injected failure");
  // Lets `op` work again; data stored before the fault is still there.
  void Heal(const std::string& op);

  // Direct seeding, bypassing validation (tests want odd data too).
  std::vector<model::Upstream> upstreams;
  // Seed in any order; ListPorts sorts its own copy by PortNumber.
  std::vector<model::Port> ports;
  // Listed in ID order, whatever the order here.
  std::vector<model::RuleProfile> profiles;
  // Rules of all profiles together. ListDomainRules picks those whose ProfileID matches, and both
  // list methods return ID order.
  std::vector<model::DomainRule> domainRules;
  // Listed in stored order, so the seeding order is what callers see.
  std::vector<model::WhitelistIP> whitelist;
  std::vector<model::NeverBypassRule> neverBypass;
  // Listed in stored order, unlike neverBypass, which is sorted by ID.
  std::vector<model::AutoBypassedDomain> autoBypassed;
  // Seed it newest first too, since listing does not sort; just UpsertResourceProxy puts new
  // entries at the front.
  std::vector<model::ResourceProxy> resources;  // newest first, as the store lists them
  // An absent key and a key with an empty value give different results from GetSetting.
  std::map<std::string, std::string> settings;
  model::AutoBypassConfig autoBypassConfig;
  model::Admin admin;
  // Kept in insertion order. The queries and PruneRouteBandwidth select by TSBucket and do not
  // need it sorted.
  std::vector<model::RouteBandwidthSample> routeSamples;
  // Oldest first, the opposite of resources: ListAudit reverses it when reading.
  std::vector<model::AuditEntry> audit;

  // Keeps all data readable and does not look at the faults, so Fail("Close") has no effect.
  void Close() override {}
  core::Result<model::Admin> GetAdmin() override;
  core::Result<void> UpdateAdminPassword(const std::string& h) override;
  core::Result<std::optional<std::string>> GetSetting(const std::string& key) override;
  core::Result<void> SetSetting(const std::string& key, const std::string& value) override;
  core::Result<std::vector<model::Upstream>> ListUpstreams() override;
  core::Result<model::Upstream> GetUpstream(const std::string& id) override;
  core::Result<model::Upstream> UpsertUpstream(const model::Upstream& u) override;
  core::Result<void> DeleteUpstream(const std::string& id) override;
  core::Result<std::vector<model::Port>> ListPorts() override;
  core::Result<model::Port> GetPort(const std::string& id) override;
  core::Result<model::Port> UpsertPort(const model::Port& p) override;
  core::Result<void> DeletePort(const std::string& id) override;
  core::Result<std::vector<model::RuleProfile>> ListProfiles() override;
  core::Result<model::RuleProfile> GetProfile(const std::string& id) override;
  core::Result<model::RuleProfile> UpsertProfile(const model::RuleProfile& p) override;
  // An unknown profile gives 0, not an error.
  core::Result<int64_t> CountPortsUsingProfile(const std::string& profile_id) override;
  core::Result<void> DeleteProfile(const std::string& id) override;
  core::Result<std::vector<model::DomainRule>> ListDomainRules(const std::string& pid) override;
  core::Result<std::vector<model::DomainRule>> ListAllDomainRules() override;
  core::Result<model::DomainRule> UpsertDomainRule(const model::DomainRule& r) override;
  core::Result<void> DeleteDomainRule(const std::string& id) override;
  core::Result<std::vector<model::WhitelistIP>> ListWhitelist() override;
  core::Result<model::WhitelistIP> UpsertWhitelist(const model::WhitelistIP& w) override;
  core::Result<void> DeleteWhitelist(const std::string& id) override;
  core::Result<model::AutoBypassConfig> GetAutoBypassConfig() override;
  core::Result<model::AutoBypassConfig> SaveAutoBypassConfig(
      const model::AutoBypassConfig& c) override;
  core::Result<std::vector<model::AutoBypassedDomain>> ListAutoBypassed() override;
  core::Result<model::AutoBypassedDomain> UpsertAutoBypassed(
      const model::AutoBypassedDomain& d) override;
  // Gives ErrNotFound for an unknown id instead of creating an entry.
  core::Result<void> SetAutoBypassedPinned(const std::string& id, bool pinned) override;
  core::Result<void> DeleteAutoBypassed(const std::string& id) override;
  core::Result<std::vector<model::NeverBypassRule>> ListNeverBypass() override;
  core::Result<model::NeverBypassRule> UpsertNeverBypass(const model::NeverBypassRule& r) override;
  core::Result<void> DeleteNeverBypass(const std::string& id) override;
  core::Result<std::vector<model::ResourceProxy>> ListResourceProxies() override;
  core::Result<model::ResourceProxy> UpsertResourceProxy(const model::ResourceProxy& r) override;
  core::Result<void> DeleteResourceProxy(const std::string& id) override;
  core::Result<void> InsertRouteBandwidth(
      const std::vector<model::RouteBandwidthSample>& s) override;
  core::Result<std::vector<model::RouteBandwidthPoint>> QueryRouteSeries(int64_t since) override;
  core::Result<model::RouteTotals> QueryRouteSummary(int64_t since_ms) override;
  core::Result<void> PruneRouteBandwidth(int64_t before_ms) override;
  // The argument is ignored, because no bandwidth samples other than the per-route ones are held
  // here.
  core::Result<void> PruneBandwidth(int64_t before_ms) override;
  core::Result<void> AppendAudit(const model::AuditEntry& e) override;
  core::Result<std::vector<model::AuditEntry>> ListAudit(int64_t limit) override;

 private:
  // Call with mu_ held. Returns nullopt when `op` should run normally.
  std::optional<core::Error> Fault(const std::string& op);
  // Guards the data fields inside the methods, and faults_ as well.
  std::mutex mu_;
  // Operation name to error text. The presence of the key makes the operation fail, even if its
  // text is empty.
  std::map<std::string, std::string> faults_;
};

}  // namespace mihomo_test
