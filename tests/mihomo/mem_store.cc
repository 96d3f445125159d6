/*
 * Backs the store interface with plain vectors, a map and single structs that tests can also fill
 * by hand. An operation of the interface defined here starts with the FAULT macro, which locks the
 * one mutex and returns an injected error if the operation's name has one, so a fault leaves the
 * data unchanged. After that, most methods hand one vector to the small templates below, which
 * search, replace, erase or sort by ID. Those helpers take no lock themselves and rely on the
 * caller holding it. Results are returned by value, so sorting a list for a caller does not
 * reorder the stored one.
 */
#include "mem_store.h"

#include <algorithm>

namespace mihomo_test {

namespace {

// Linear scan that returns the first match. An empty vector or an unknown id gives ErrNotFound.
template <class T>
core::Result<T> Find(const std::vector<T>& v, const std::string& id) {
  for (const auto& x : v) {
    if (x.ID == id) return x;
  }
  return core::Fail(core::ErrNotFound());
}

// Replaces the item with the same ID, or inserts it. A replaced item keeps its position, and front
// matters just for a new one: with front set, [b, a] stays in that order after updating a, but
// becomes [c, b, a] after adding c. No ID is generated, so two items with empty IDs count as the
// same item.
template <class T>
T Upsert(std::vector<T>& v, const T& item, bool front = false) {
  for (auto& x : v) {
    if (x.ID == item.ID) {
      x = item;
      return x;
    }
  }
  if (front) {
    v.insert(v.begin(), item);
  } else {
    v.push_back(item);
  }
  return item;
}

// Removes the first match and keeps the order of the rest. If a test seeded duplicate IDs, the
// later ones stay.
template <class T>
core::Result<void> Erase(std::vector<T>& v, const std::string& id) {
  auto it = std::find_if(v.begin(), v.end(), [&](const T& x) { return x.ID == id; });
  if (it == v.end()) return core::Fail(core::ErrNotFound());
  v.erase(it);
  return {};
}

// Takes the vector by value, so the sort works on a copy. IDs compare as text, which puts "10"
// before "2".
template <class T>
std::vector<T> SortedByID(std::vector<T> v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.ID < b.ID; });
  return v;
}

}  // namespace

// Expands to statements in the method's own scope, so the lock is held until the method returns,
// not just for the fault check. The mutex is not recursive: a method using FAULT must not call
// another one that does. core::Fail is written in full because plain Fail would find the member
// function.
#define FAULT(op)                                   \
  std::lock_guard lk(mu_);                          \
  if (auto f = Fault(op)) return core::Fail(*f)

// The name is not checked: a misspelled op is stored but matches no operation. A second call for
// the same op replaces its text.
void MemStore::Fail(const std::string& op, const std::string& text) {
  std::lock_guard lk(mu_);
  faults_[op] = text;
}

// Does nothing if op has no fault set.
void MemStore::Heal(const std::string& op) {
  std::lock_guard lk(mu_);
  faults_.erase(op);
}

// Takes no lock because FAULT and its callers already hold mu_; locking here would deadlock.
// Looking up a fault does not use it up, so the operation keeps failing until Heal.
std::optional<core::Error> MemStore::Fault(const std::string& op) {
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  return core::Error(it->second);
}

core::Result<model::Admin> MemStore::GetAdmin() { FAULT("GetAdmin"); return admin; }
// Stores h as given, without hashing it, and leaves the other admin fields alone.
core::Result<void> MemStore::UpdateAdminPassword(const std::string& h) {
  FAULT("UpdateAdminPassword");
  admin.PasswordHash = h;
  return {};
}
// A missing key is a success with an empty optional, not ErrNotFound, so callers can tell it from
// a key stored with an empty value.
core::Result<std::optional<std::string>> MemStore::GetSetting(const std::string& key) {
  FAULT("GetSetting");
  auto it = settings.find(key);
  if (it == settings.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}
core::Result<void> MemStore::SetSetting(const std::string& key, const std::string& value) {
  FAULT("SetSetting");
  settings[key] = value;
  return {};
}
core::Result<std::vector<model::Upstream>> MemStore::ListUpstreams() {
  FAULT("ListUpstreams");
  return upstreams;
}
core::Result<model::Upstream> MemStore::GetUpstream(const std::string& id) {
  FAULT("GetUpstream");
  return Find(upstreams, id);
}
core::Result<model::Upstream> MemStore::UpsertUpstream(const model::Upstream& u) {
  FAULT("UpsertUpstream");
  return Upsert(upstreams, u);
}
core::Result<void> MemStore::DeleteUpstream(const std::string& id) {
  FAULT("DeleteUpstream");
  return Erase(upstreams, id);
}
core::Result<std::vector<model::Port>> MemStore::ListPorts() {
  FAULT("ListPorts");
  auto v = ports;
  // Sorts a copy by port number. The stable sort leaves ports with equal numbers in stored order.
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.PortNumber < b.PortNumber; });
  return v;
}
core::Result<model::Port> MemStore::GetPort(const std::string& id) {
  FAULT("GetPort");
  return Find(ports, id);
}
// Matches on ID alone, so two ports with the same PortNumber but different IDs are both kept.
core::Result<model::Port> MemStore::UpsertPort(const model::Port& p) {
  FAULT("UpsertPort");
  return Upsert(ports, p);
}
core::Result<void> MemStore::DeletePort(const std::string& id) {
  FAULT("DeletePort");
  return Erase(ports, id);
}
core::Result<std::vector<model::RuleProfile>> MemStore::ListProfiles() {
  FAULT("ListProfiles");
  return SortedByID(profiles);
}
core::Result<model::RuleProfile> MemStore::GetProfile(const std::string& id) {
  FAULT("GetProfile");
  return Find(profiles, id);
}
core::Result<model::RuleProfile> MemStore::UpsertProfile(const model::RuleProfile& p) {
  FAULT("UpsertProfile");
  return Upsert(profiles, p);
}
core::Result<int64_t> MemStore::CountPortsUsingProfile(const std::string& pid) {
  FAULT("CountPortsUsingProfile");
  return static_cast<int64_t>(
      std::count_if(ports.begin(), ports.end(), [&](const auto& p) { return p.ProfileID == pid; }));
}
// Does not consult CountPortsUsingProfile. Ports and domain rules that name this profile stay as
// they are.
core::Result<void> MemStore::DeleteProfile(const std::string& id) {
  FAULT("DeleteProfile");
  return Erase(profiles, id);
}
core::Result<std::vector<model::DomainRule>> MemStore::ListDomainRules(const std::string& pid) {
  FAULT("ListDomainRules");
  std::vector<model::DomainRule> out;
  // Sorting before filtering gives the selected rules in ID order as well.
  for (const auto& r : SortedByID(domainRules)) {
    if (r.ProfileID == pid) out.push_back(r);
  }
  return out;
}
core::Result<std::vector<model::DomainRule>> MemStore::ListAllDomainRules() {
  FAULT("ListAllDomainRules");
  return SortedByID(domainRules);
}
core::Result<model::DomainRule> MemStore::UpsertDomainRule(const model::DomainRule& r) {
  FAULT("UpsertDomainRule");
  return Upsert(domainRules, r);
}
core::Result<void> MemStore::DeleteDomainRule(const std::string& id) {
  FAULT("DeleteDomainRule");
  return Erase(domainRules, id);
}
core::Result<std::vector<model::WhitelistIP>> MemStore::ListWhitelist() {
  FAULT("ListWhitelist");
  return whitelist;
}
core::Result<model::WhitelistIP> MemStore::UpsertWhitelist(const model::WhitelistIP& w) {
  FAULT("UpsertWhitelist");
  return Upsert(whitelist, w);
}
core::Result<void> MemStore::DeleteWhitelist(const std::string& id) {
  FAULT("DeleteWhitelist");
  return Erase(whitelist, id);
}
core::Result<model::AutoBypassConfig> MemStore::GetAutoBypassConfig() {
  FAULT("GetAutoBypassConfig");
  return autoBypassConfig;
}
core::Result<model::AutoBypassConfig> MemStore::SaveAutoBypassConfig(
    const model::AutoBypassConfig& c) {
  FAULT("SaveAutoBypassConfig");
  autoBypassConfig = c;
  return c;
}
core::Result<std::vector<model::AutoBypassedDomain>> MemStore::ListAutoBypassed() {
  FAULT("ListAutoBypassed");
  return autoBypassed;
}
core::Result<model::AutoBypassedDomain> MemStore::UpsertAutoBypassed(
    const model::AutoBypassedDomain& d) {
  FAULT("UpsertAutoBypassed");
  return Upsert(autoBypassed, d);
}
// Changes the flag in place, so the entry's other fields and its position stay the same.
core::Result<void> MemStore::SetAutoBypassedPinned(const std::string& id, bool pinned) {
  FAULT("SetAutoBypassedPinned");
  for (auto& d : autoBypassed) {
    if (d.ID == id) {
      d.Pinned = pinned;
      return {};
    }
  }
  return core::Fail(core::ErrNotFound());
}
core::Result<void> MemStore::DeleteAutoBypassed(const std::string& id) {
  FAULT("DeleteAutoBypassed");
  return Erase(autoBypassed, id);
}
core::Result<std::vector<model::NeverBypassRule>> MemStore::ListNeverBypass() {
  FAULT("ListNeverBypass");
  return SortedByID(neverBypass);
}
core::Result<model::NeverBypassRule> MemStore::UpsertNeverBypass(const model::NeverBypassRule& r) {
  FAULT("UpsertNeverBypass");
  return Upsert(neverBypass, r);
}
core::Result<void> MemStore::DeleteNeverBypass(const std::string& id) {
  FAULT("DeleteNeverBypass");
  return Erase(neverBypass, id);
}
core::Result<std::vector<model::ResourceProxy>> MemStore::ListResourceProxies() {
  FAULT("ListResourceProxies");
  return resources;
}
core::Result<model::ResourceProxy> MemStore::UpsertResourceProxy(const model::ResourceProxy& r) {
  FAULT("UpsertResourceProxy");
  // New entries go to the front to keep the list newest first; an updated entry does not move.
  return Upsert(resources, r, /*front=*/true);
}
core::Result<void> MemStore::DeleteResourceProxy(const std::string& id) {
  FAULT("DeleteResourceProxy");
  return Erase(resources, id);
}
// Appends the samples as they are; two with the same bucket and route remain separate entries.
core::Result<void> MemStore::InsertRouteBandwidth(
    const std::vector<model::RouteBandwidthSample>& s) {
  FAULT("InsertRouteBandwidth");
  routeSamples.insert(routeSamples.end(), s.begin(), s.end());
  return {};
}
// The lower bound is inclusive, and points come back in insertion order, not sorted by bucket.
core::Result<std::vector<model::RouteBandwidthPoint>> MemStore::QueryRouteSeries(int64_t since) {
  FAULT("QueryRouteSeries");
  std::vector<model::RouteBandwidthPoint> out;
  for (const auto& s : routeSamples) {
    if (s.TSBucket >= since) out.push_back({s.TSBucket, s.Route, s.UpBytes, s.DownBytes});
  }
  return out;
}
// Adds up traffic per route from since_ms on. With samples of 5 up bytes at 100 and 7 at 200 on
// one route, since_ms 200 gives 7 and since_ms 100 gives 12.
core::Result<model::RouteTotals> MemStore::QueryRouteSummary(int64_t since_ms) {
  FAULT("QueryRouteSummary");
  model::RouteTotals t;
  for (const auto& s : routeSamples) {
    if (s.TSBucket < since_ms) continue;
    t.Of(s.Route).Up += s.UpBytes;
    t.Of(s.Route).Down += s.DownBytes;
  }
  return t;
}
core::Result<void> MemStore::PruneRouteBandwidth(int64_t before_ms) {
  FAULT("PruneRouteBandwidth");
  // A sample exactly at before_ms stays, which matches the inclusive bound of the two queries
  // above.
  std::erase_if(routeSamples, [&](const auto& s) { return s.TSBucket < before_ms; });
  return {};
}
// Removes nothing and leaves routeSamples alone, but can still be made to fail.
core::Result<void> MemStore::PruneBandwidth(int64_t) {
  FAULT("PruneBandwidth");
  return {};
}
core::Result<void> MemStore::AppendAudit(const model::AuditEntry& e) {
  FAULT("AppendAudit");
  audit.push_back(e);
  return {};
}
core::Result<std::vector<model::AuditEntry>> MemStore::ListAudit(int64_t limit) {
  FAULT("ListAudit");
  // Entries are appended oldest first, so copying in reverse gives the newest first. With a, b, c
  // stored and a limit of 2 the result is c, b.
  std::vector<model::AuditEntry> out(audit.rbegin(), audit.rend());
  // Zero or a negative limit means no limit. Testing limit > 0 first also keeps a negative value
  // from turning into a huge size in the cast.
  if (limit > 0 && static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace mihomo_test
