// An in-memory contracts::Store for unit tests, with the list orders, upsert
// semantics and not-found errors of the real store, plus fault switches that
// fail a named operation (every call, or the N-th from now). Thread-safe.
// tests/store/contract_test.cc runs the same cases against this and the
// SQLite store, so a difference between the two fails there.
//
// It starts as a new database from which the seeded profiles and rules were
// removed (SeedDefaults puts them back), plus the simple setup's profile and
// without an administrator (SetAdmin).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "contracts/contracts.h"

namespace fakes {

class FakeStore : public contracts::Store {
 public:
  FakeStore();

  // ---- fault switches and introspection ----
  // The nth call (1 = the next one) of `op` (a method name such as "UpsertPort")
  // fails with `err`; with nth = 0 every call fails until ClearFaults().
  void FailOn(const std::string& op, core::Error err, int nth = 0);
  void ClearFaults();
  int Calls(const std::string& op);
  // Sets the admin row directly (hash as given).
  void SetAdmin(model::Admin a);
  void RemoveAdmin();
  std::vector<model::AuditEntry> Audit();
  // Adds the profiles and never-bypass rules a new database is seeded with.
  void SeedDefaults();

  // Replaces every record of the kind with `v`, inserted in order (ports are
  // checked as UpsertPort checks them; the first failure is returned).
  core::Result<void> Replace(const std::vector<model::Port>& v);
  core::Result<void> Replace(const std::vector<model::WhitelistIP>& v);

  // Seeding in one call: each record goes through its Upsert operation, in the
  // order given (so lists kept newest first show the last one first, and
  // domain rules need their profile seeded before them). Stops at the first
  // failure and returns it.
  core::Result<void> Seed(const std::vector<model::Upstream>& v);
  core::Result<void> Seed(const std::vector<model::Port>& v);
  core::Result<void> Seed(const std::vector<model::RuleProfile>& v);
  core::Result<void> Seed(const std::vector<model::DomainRule>& v);
  core::Result<void> Seed(const std::vector<model::WhitelistIP>& v);
  core::Result<void> Seed(const std::vector<model::AutoBypassedDomain>& v);
  core::Result<void> Seed(const std::vector<model::NeverBypassRule>& v);
  core::Result<void> Seed(const std::vector<model::ResourceProxy>& v);

  // ---- contracts::Store ----
  void Close() override {}
  core::Result<model::Admin> GetAdmin() override;
  core::Result<void> UpdateAdminPassword(const std::string& bcrypt_hash) override;
  core::Result<std::optional<std::string>> GetSetting(const std::string& key) override;
  core::Result<void> SetSetting(const std::string& key, const std::string& value) override;

  core::Result<std::vector<model::Upstream>> ListUpstreams() override;
  core::Result<model::Upstream> GetUpstream(const std::string& id) override;
  core::Result<model::Upstream> UpsertUpstream(const model::Upstream& u) override;
  core::Result<void> DeleteUpstream(const std::string& id) override;

  core::Result<std::vector<model::Port>> ListPorts() override;
  core::Result<std::vector<model::PortRef>> ListPortRefs() override;
  core::Result<std::vector<model::PortPlanRef>> ListPortPlans() override;
  core::Result<std::optional<model::PortRef>> FirstPortInRange(int64_t first, int64_t last) override;
  core::Result<int64_t> CountEnabledPorts() override;
  core::Result<model::Port> GetPort(const std::string& id) override;
  core::Result<model::Port> UpsertPort(const model::Port& p) override;
  // All or nothing, like the database: one UpsertPort per record (each counted
  // and open to faults), the earlier ones undone when one fails.
  core::Result<std::vector<model::Port>> UpsertPorts(const std::vector<model::Port>& v) override;
  core::Result<void> DeletePort(const std::string& id) override;
  // Kept in memory, for ports that exist (as the database does).
  core::Result<std::map<std::string, model::PlanUsage>> ListPlanUsage() override {
    std::lock_guard lk(mu_);
    return usage_;
  }
  core::Result<void> SavePlanUsage(const std::map<std::string, model::PlanUsage>& u) override {
    std::lock_guard lk(mu_);
    for (const auto& [id, v] : u) {
      if (ports_.contains(id)) usage_[id] = v;
    }
    return {};
  }

  core::Result<std::vector<model::RuleProfile>> ListProfiles() override;
  core::Result<model::RuleProfile> GetProfile(const std::string& id) override;
  core::Result<model::RuleProfile> UpsertProfile(const model::RuleProfile& p) override;
  core::Result<int64_t> CountPortsUsingProfile(const std::string& profile_id) override;
  core::Result<void> DeleteProfile(const std::string& id) override;

  core::Result<std::vector<model::DomainRule>> ListDomainRules(const std::string& profile_id) override;
  core::Result<std::vector<model::DomainRule>> ListAllDomainRules() override;
  core::Result<model::DomainRule> GetDomainRule(const std::string& id) override;
  core::Result<model::DomainRule> UpsertDomainRule(const model::DomainRule& r) override;
  core::Result<void> DeleteDomainRule(const std::string& id) override;

  core::Result<std::vector<model::WhitelistIP>> ListWhitelist() override;
  core::Result<model::WhitelistIP> UpsertWhitelist(const model::WhitelistIP& w) override;
  core::Result<void> DeleteWhitelist(const std::string& id) override;

  core::Result<model::AutoBypassConfig> GetAutoBypassConfig() override;
  core::Result<model::AutoBypassConfig> SaveAutoBypassConfig(const model::AutoBypassConfig& c) override;
  core::Result<std::vector<model::AutoBypassedDomain>> ListAutoBypassed() override;
  core::Result<model::AutoBypassedDomain> UpsertAutoBypassed(const model::AutoBypassedDomain& d) override;
  core::Result<void> SetAutoBypassedPinned(const std::string& id, bool pinned) override;
  core::Result<void> DeleteAutoBypassed(const std::string& id) override;

  core::Result<std::vector<model::NeverBypassRule>> ListNeverBypass() override;
  core::Result<model::NeverBypassRule> GetNeverBypass(const std::string& id) override;
  core::Result<model::NeverBypassRule> UpsertNeverBypass(const model::NeverBypassRule& r) override;
  core::Result<void> DeleteNeverBypass(const std::string& id) override;

  core::Result<std::vector<model::ResourceProxy>> ListResourceProxies() override;
  core::Result<model::ResourceProxy> UpsertResourceProxy(const model::ResourceProxy& r) override;
  core::Result<void> DeleteResourceProxy(const std::string& id) override;

  core::Result<void> InsertRouteBandwidth(const std::vector<model::RouteBandwidthSample>& s) override;
  core::Result<std::vector<model::RouteBandwidthPoint>> QueryRouteSeries(int64_t since_ms) override;
  core::Result<model::RouteTotals> QueryRouteSummary(int64_t since_ms) override;
  core::Result<void> PruneRouteBandwidth(int64_t before_ms) override;
  core::Result<void> PruneBandwidth(int64_t before_ms) override;

  core::Result<void> AppendAudit(const model::AuditEntry& e) override;
  core::Result<std::vector<model::AuditEntry>> ListAudit(int64_t limit) override;
  // Puts the records back as they were when fn fails (writes that other
  // threads made meanwhile are lost with them). One transaction at a time; a
  // nested call joins the outer one.
  core::Result<void> Transact(const std::function<core::Result<void>()>& fn) override;

 private:
  struct Fault {
    core::Error err;
    int countdown;  // 0 = always
  };
  // Counts the call and returns the injected error, if any. Holds mu_.
  std::optional<core::Error> hitLocked(const std::string& op);
  int64_t tickLocked() { return ++clock_; }

  template <class T>
  struct Row {
    T rec;
    int64_t created;  // insertion order stands in for created_at + rowid
  };
  std::vector<model::DomainRule> rulesInOrderLocked(const std::string* profile_id) const;

  std::recursive_mutex tx_mu_;  // held for a whole Transact, before mu_
  int tx_depth_ = 0;            // guarded by tx_mu_
  std::mutex mu_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> calls_;
  int64_t clock_ = 0;
  std::optional<model::Admin> admin_;
  std::map<std::string, std::string> settings_;
  std::map<std::string, Row<model::Upstream>> upstreams_;
  std::map<std::string, Row<model::Port>> ports_;
  std::map<std::string, model::RuleProfile> profiles_;
  std::map<std::string, Row<model::DomainRule>> rules_;
  std::map<std::string, Row<model::WhitelistIP>> whitelist_;
  std::optional<model::AutoBypassConfig> ab_config_;
  std::map<std::string, Row<model::AutoBypassedDomain>> auto_bypassed_;
  std::map<std::string, model::NeverBypassRule> never_;
  std::map<std::string, Row<model::ResourceProxy>> resources_;
  std::vector<model::RouteBandwidthSample> route_bw_;
  std::vector<model::AuditEntry> audit_;
  std::map<std::string, model::PlanUsage> usage_;
};

}  // namespace fakes
