/*
 * An in-memory store that keeps its records in maps and vectors guarded by mu_. Most operations
 * begin with FAULT, which locks mu_, counts the call and may fail it before a record is touched.
 * Upserts fill in a missing ID, and for several kinds of record a new row also gets a tick that
 * later decides its place in lists. Transact copies the records, runs a callback made of these
 * same operations and puts the copy back if it fails. Since the operations lock mu_ themselves,
 * helpers that call them must not hold it.
 */
#include "fake_store.h"

#include <algorithm>
#include <tuple>

#include "common/text.h"
#include "store/seed.h"

namespace fakes {

namespace {

// Used for records that arrive with an empty ID. When RandomHex gives nothing, twelve zeros take
// its place, so the caller always gets an ID and needs no error path.
std::string newID(const char* prefix) {
  auto hex = common::RandomHex(6);
  return std::string(prefix) + (hex ? *hex : std::string("000000000000"));
}

std::string nowText() { return common::FormatRFC3339(std::chrono::system_clock::now()); }

// Newest first, as lists ordered by created_at DESC, rowid DESC.
template <class Row, class T>
std::vector<T> newestFirst(const std::map<std::string, Row>& m) {
  // Sorts pointers and copies each record once at the end. The pointers stay valid because the
  // callers hold mu_ throughout.
  std::vector<const Row*> rows;
  for (const auto& [id, r] : m) rows.push_back(&r);
  // created is the tick given on insert. Updates replace only rec, so an edited record keeps its
  // place.
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->created > b->created; });
  std::vector<T> out;
  for (auto* r : rows) out.push_back(r->rec);
  return out;
}

// As lists ordered by added_at DESC, rowid DESC: the stored time stamp first,
// whatever order the records came in.
template <class Row, class T>
std::vector<T> latestAddedFirst(const std::map<std::string, Row>& m) {
  std::vector<const Row*> rows;
  for (const auto& [id, r] : m) rows.push_back(&r);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) {
    // The stamps decide first: a record inserted last but carrying an older AddedAt still comes
    // after the newer ones. The tick only settles equal stamps.
    if (a->rec.AddedAt != b->rec.AddedAt) return a->rec.AddedAt > b->rec.AddedAt;
    return a->created > b->created;
  });
  std::vector<T> out;
  for (auto* r : rows) out.push_back(r->rec);
  return out;
}

// Runs one upsert, chosen by member pointer, over a list. R is left open because each upsert
// returns its own record type, of which only the error is passed on. Stops at the first failure
// and keeps what was stored before it: if the second of three records fails, one is stored. Call
// it without mu_, which each upsert takes.
template <class T, class R>
core::Result<void> seedAll(FakeStore& st, R (FakeStore::*upsert)(const T&),
                           const std::vector<T>& v) {
  for (const auto& rec : v) {
    auto r = (st.*upsert)(rec);
    if (!r) return core::Fail(r.error());
  }
  return {};
}

}  // namespace

// Expands to two statements, so it must stand directly in a function body, not under an if without
// braces. lk then lives until the method returns, which keeps the whole operation under mu_. The
// method must return a core::Result, as a fault leaves it from inside the macro.
#define FAULT(op)                                  \
  std::lock_guard lk(mu_);                         \
  if (auto e = hitLocked(op)) return core::Fail(*e)

// A new store is not empty: it already has the simple profile and an auto-bypass configuration.
// The other seed records come only with SeedDefaults.
FakeStore::FakeStore() {
  model::RuleProfile simple;
  simple.ID = store::kSimpleProfileID;
  simple.Name = store::kSimpleProfileName;
  simple.Mode = "bypass_list";
  profiles_[simple.ID] = simple;
  ab_config_ = store::DefaultAutoBypassConfig();
}

void FakeStore::SeedDefaults() {
  std::lock_guard lk(mu_);
  for (const auto& p : store::kSeedProfiles) {
    // try_emplace leaves a record with the same ID as it is, so calling this twice, or after a
    // test has changed a seeded profile, overwrites nothing. It also goes round the upserts, so no
    // calls are counted and no fault can hit.
    profiles_.try_emplace(p.id, model::RuleProfile{p.id, p.name, p.mode, "", 0});
  }
  for (const auto& n : store::kSeedNeverBypass) {
    never_.try_emplace(n.id, model::NeverBypassRule{n.id, n.pattern, n.kind, ""});
  }
}

// The lock ends before Seed because UpsertPort takes mu_ itself. The old ports are gone even when
// seeding fails part-way, unlike UpsertPorts, which puts them back.
core::Result<void> FakeStore::Replace(const std::vector<model::Port>& v) {
  {
    std::lock_guard lk(mu_);
    ports_.clear();
  }
  return Seed(v);
}

core::Result<void> FakeStore::Replace(const std::vector<model::WhitelistIP>& v) {
  {
    std::lock_guard lk(mu_);
    whitelist_.clear();
  }
  return Seed(v);
}

// With nth 0 each later call of op fails until ClearFaults; with nth 3 only the third call from
// now on fails. Calls made earlier do not count towards nth, and a second FailOn for the same op
// starts afresh.
void FakeStore::FailOn(const std::string& op, core::Error err, int nth) {
  std::lock_guard lk(mu_);
  faults_.insert_or_assign(op, Fault{std::move(err), nth});
}

void FakeStore::ClearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

int FakeStore::Calls(const std::string& op) {
  std::lock_guard lk(mu_);
  // An op that was never called gives 0, as operator[] creates the entry. Calls that failed on
  // demand are included, and ClearFaults does not reset the counts.
  return calls_[op];
}

// Needs mu_ held. With nth 2 the first call lowers the countdown to 1 and passes, the second
// brings it to 0, fails and removes the fault, and the third passes again.
std::optional<core::Error> FakeStore::hitLocked(const std::string& op) {
  ++calls_[op];
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  // Zero here can only come from FailOn, since a countdown that reaches zero below is erased at
  // once. It therefore marks a lasting fault.
  if (it->second.countdown == 0) return it->second.err;
  if (--it->second.countdown == 0) {
    // Copied first, because erase destroys the stored error.
    core::Error e = it->second.err;
    faults_.erase(it);
    return e;
  }
  return std::nullopt;
}

void FakeStore::SetAdmin(model::Admin a) {
  std::lock_guard lk(mu_);
  admin_ = std::move(a);
}

void FakeStore::RemoveAdmin() {
  std::lock_guard lk(mu_);
  admin_.reset();
}

std::vector<model::AuditEntry> FakeStore::Audit() {
  std::lock_guard lk(mu_);
  return audit_;
}

// Seeding goes through the ordinary upserts, so each record counts as a call and can hit a fault.
// Tests that count or fail upserts should seed before they set the fault, and compare counts with
// those after seeding.
core::Result<void> FakeStore::Seed(const std::vector<model::Upstream>& v) {
  return seedAll(*this, &FakeStore::UpsertUpstream, v);
}
core::Result<void> FakeStore::Seed(const std::vector<model::Port>& v) {
  return seedAll(*this, &FakeStore::UpsertPort, v);
}
core::Result<void> FakeStore::Seed(const std::vector<model::RuleProfile>& v) {
  return seedAll(*this, &FakeStore::UpsertProfile, v);
}
// The profiles must be there first, since UpsertDomainRule rejects a rule whose ProfileID is
// unknown.
core::Result<void> FakeStore::Seed(const std::vector<model::DomainRule>& v) {
  return seedAll(*this, &FakeStore::UpsertDomainRule, v);
}
core::Result<void> FakeStore::Seed(const std::vector<model::WhitelistIP>& v) {
  return seedAll(*this, &FakeStore::UpsertWhitelist, v);
}
core::Result<void> FakeStore::Seed(const std::vector<model::AutoBypassedDomain>& v) {
  return seedAll(*this, &FakeStore::UpsertAutoBypassed, v);
}
core::Result<void> FakeStore::Seed(const std::vector<model::NeverBypassRule>& v) {
  return seedAll(*this, &FakeStore::UpsertNeverBypass, v);
}
core::Result<void> FakeStore::Seed(const std::vector<model::ResourceProxy>& v) {
  return seedAll(*this, &FakeStore::UpsertResourceProxy, v);
}

core::Result<model::Admin> FakeStore::GetAdmin() {
  FAULT("GetAdmin");
  if (!admin_) return core::Fail(core::ErrNotFound());
  return *admin_;
}

core::Result<void> FakeStore::UpdateAdminPassword(const std::string& hash) {
  FAULT("UpdateAdminPassword");
  if (!admin_) return core::Fail(core::ErrNotFound());
  admin_->PasswordHash = hash;
  return {};
}

core::Result<std::optional<std::string>> FakeStore::GetSetting(const std::string& key) {
  FAULT("GetSetting");
  auto it = settings_.find(key);
  // A missing key is a success with an empty optional, not ErrNotFound as in the getters that look
  // up a record by ID.
  if (it == settings_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

core::Result<void> FakeStore::SetSetting(const std::string& key, const std::string& value) {
  FAULT("SetSetting");
  settings_[key] = value;
  return {};
}

// ---- upstreams ----

core::Result<std::vector<model::Upstream>> FakeStore::ListUpstreams() {
  FAULT("ListUpstreams");
  return newestFirst<Row<model::Upstream>, model::Upstream>(upstreams_);
}

core::Result<model::Upstream> FakeStore::GetUpstream(const std::string& id) {
  FAULT("GetUpstream");
  auto it = upstreams_.find(id);
  if (it == upstreams_.end()) return core::Fail(core::ErrNotFound());
  return it->second.rec;
}

// Returns the record as stored, which is how a caller learns the new ID and Seq.
core::Result<model::Upstream> FakeStore::UpsertUpstream(const model::Upstream& u) {
  FAULT("UpsertUpstream");
  model::Upstream rec = u;
  if (rec.ID.empty()) rec.ID = newID("up-");
  auto it = upstreams_.find(rec.ID);
  if (it == upstreams_.end()) {
    // Like a row id: one past the highest in the table.
    int64_t seq = 0;
    // With Seq 1, 2 and 4 in the table the next is 5; an empty table starts at 1. Deleting the
    // record with the highest Seq frees that number for the next insert.
    for (const auto& [id, r] : upstreams_) seq = std::max(seq, r.rec.Seq);
    rec.Seq = seq + 1;
    upstreams_[rec.ID] = {rec, tickLocked()};
  } else {
    // Seq is fixed at insert; whatever the caller sends in an update is ignored.
    rec.Seq = it->second.rec.Seq;
    it->second.rec = rec;
  }
  return rec;
}

core::Result<void> FakeStore::DeleteUpstream(const std::string& id) {
  FAULT("DeleteUpstream");
  if (upstreams_.erase(id) == 0) return core::Fail(core::ErrNotFound());
  return {};
}

// ---- ports ----

core::Result<std::vector<model::Port>> FakeStore::ListPorts() {
  FAULT("ListPorts");
  std::vector<model::Port> out;
  for (const auto& [id, r] : ports_) out.push_back(r.rec);
  // The map is ordered by ID, so the order by port number has to be made here.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.PortNumber < b.PortNumber; });
  return out;
}

core::Result<std::vector<model::PortRef>> FakeStore::ListPortRefs() {
  FAULT("ListPortRefs");
  std::vector<model::PortRef> out;
  for (const auto& [id, r] : ports_) out.push_back({r.rec.ID, r.rec.PortNumber});
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.PortNumber < b.PortNumber; });
  return out;
}

core::Result<std::optional<model::PortRef>> FakeStore::FirstPortInRange(int64_t first, int64_t last) {
  FAULT("FirstPortInRange");
  std::optional<model::PortRef> out;
  for (const auto& [id, r] : ports_) {
    const int64_t n = r.rec.PortNumber;
    // Both bounds are included. With ports 8001, 8005 and 8007, the range 8002 to 8010 gives 8005.
    // The map is not in number order, so the loop goes through every port and keeps the lowest
    // match; a range with first above last gives an empty result.
    if (n >= first && n <= last && (!out || n < out->PortNumber)) out = model::PortRef{id, n};
  }
  return out;
}

core::Result<int64_t> FakeStore::CountEnabledPorts() {
  FAULT("CountEnabledPorts");
  return static_cast<int64_t>(
      std::count_if(ports_.begin(), ports_.end(), [](const auto& kv) { return kv.second.rec.Enabled; }));
}

core::Result<std::vector<model::PortPlanRef>> FakeStore::ListPortPlans() {
  FAULT("ListPortPlans");
  std::vector<model::PortPlanRef> out;
  for (const auto& [id, r] : ports_) {
    // Ports without a plan are left out, which also makes the dereference valid.
    if (r.rec.Plan) out.push_back({r.rec.ID, r.rec.PortNumber, *r.rec.Plan});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.PortNumber < b.PortNumber; });
  return out;
}

core::Result<model::Port> FakeStore::GetPort(const std::string& id) {
  FAULT("GetPort");
  auto it = ports_.find(id);
  if (it == ports_.end()) return core::Fail(core::ErrNotFound());
  return it->second.rec;
}

// All or nothing: if the third port clashes with the first on its number, the two already saved
// are undone as well. It has no fault name of its own; a fault on "UpsertPort" with nth 2 fails it
// at the second port. The UpsertPort calls stay counted after the undo.
core::Result<std::vector<model::Port>> FakeStore::UpsertPorts(const std::vector<model::Port>& v) {
  decltype(ports_) before;
  {
    std::lock_guard lk(mu_);
    // Copied in a short lock of its own, because the loop below calls UpsertPort, which locks mu_.
    before = ports_;
  }
  std::vector<model::Port> out;
  for (const auto& p : v) {
    auto saved = UpsertPort(p);
    if (!saved) {
      std::lock_guard lk(mu_);
      ports_ = std::move(before);
      return core::Fail(saved.error());
    }
    out.push_back(std::move(*saved));
  }
  return out;
}

core::Result<model::Port> FakeStore::UpsertPort(const model::Port& p) {
  FAULT("UpsertPort");
  model::Port rec = p;
  if (rec.ID.empty()) rec.ID = newID("port-");
  for (const auto& [id, r] : ports_) {
    // Mimics the database's unique index on the port number. A record with the same ID is skipped,
    // so a port can be saved again with its own number. The check comes before the write, so a
    // clash changes nothing.
    if (id != rec.ID && r.rec.PortNumber == rec.PortNumber) {
      return core::Fail(core::Error("UNIQUE constraint failed: ports.port_number", core::ErrKind::kConstraint));
    }
  }
  auto it = ports_.find(rec.ID);
  if (it == ports_.end()) {
    ports_[rec.ID] = {rec, tickLocked()};
  } else {
    it->second.rec = rec;
  }
  return rec;
}

core::Result<void> FakeStore::DeletePort(const std::string& id) {
  FAULT("DeletePort");
  if (ports_.erase(id) == 0) return core::Fail(core::ErrNotFound());
  return {};
}

// ---- profiles and domain rules ----

core::Result<std::vector<model::RuleProfile>> FakeStore::ListProfiles() {
  FAULT("ListProfiles");
  std::vector<model::RuleProfile> out;
  // The built-in simple profile always leads the list; the others follow in ID order, as the map
  // keeps them.
  if (auto it = profiles_.find("simple-1"); it != profiles_.end()) out.push_back(it->second);
  for (const auto& [id, p] : profiles_) {
    if (id != "simple-1") out.push_back(p);
  }
  for (auto& p : out) {
    // RuleCount is worked out from rules_ on each read, so adding or deleting a rule needs no
    // update of the profile.
    p.RuleCount = std::count_if(rules_.begin(), rules_.end(),
                                [&](const auto& kv) { return kv.second.rec.ProfileID == p.ID; });
  }
  return out;
}

core::Result<model::RuleProfile> FakeStore::GetProfile(const std::string& id) {
  FAULT("GetProfile");
  auto it = profiles_.find(id);
  if (it == profiles_.end()) return core::Fail(core::ErrNotFound());
  // Works on a copy, so the computed count goes to the caller and not into the map.
  model::RuleProfile p = it->second;
  p.RuleCount = std::count_if(rules_.begin(), rules_.end(),
                              [&](const auto& kv) { return kv.second.rec.ProfileID == id; });
  return p;
}

core::Result<model::RuleProfile> FakeStore::UpsertProfile(const model::RuleProfile& p) {
  FAULT("UpsertProfile");
  model::RuleProfile rec = p;
  if (rec.ID.empty()) rec.ID = newID("prof-");
  // Stored with whatever RuleCount the caller sent. That does no harm, since the reads and the
  // returned record count again.
  profiles_[rec.ID] = rec;
  rec.RuleCount = std::count_if(rules_.begin(), rules_.end(),
                                [&](const auto& kv) { return kv.second.rec.ProfileID == rec.ID; });
  return rec;
}

core::Result<int64_t> FakeStore::CountPortsUsingProfile(const std::string& profile_id) {
  FAULT("CountPortsUsingProfile");
  return static_cast<int64_t>(std::count_if(ports_.begin(), ports_.end(), [&](const auto& kv) {
    return kv.second.rec.ProfileID == profile_id;
  }));
}

core::Result<void> FakeStore::DeleteProfile(const std::string& id) {
  FAULT("DeleteProfile");
  if (profiles_.erase(id) == 0) return core::Fail(core::ErrNotFound());
  // The profile's rules go with it, so no rule is left pointing at a missing profile. Ports that
  // use the profile are neither checked nor changed; CountPortsUsingProfile answers that question.
  std::erase_if(rules_, [&](const auto& kv) { return kv.second.rec.ProfileID == id; });
  return {};
}

// In the order they were added, as the store keeps them.
std::vector<model::DomainRule> FakeStore::rulesInOrderLocked(const std::string* profile_id) const {
  // Needs mu_ held. A null profile_id selects the rules of all profiles.
  std::vector<const Row<model::DomainRule>*> rows;
  for (const auto& [id, r] : rules_) {
    if (!profile_id || r.rec.ProfileID == *profile_id) rows.push_back(&r);
  }
  // Oldest first, the opposite of newestFirst.
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->created < b->created; });
  std::vector<model::DomainRule> out;
  for (const auto* r : rows) out.push_back(r->rec);
  return out;
}

core::Result<std::vector<model::DomainRule>> FakeStore::ListDomainRules(const std::string& profile_id) {
  FAULT("ListDomainRules");
  // An unknown profile gives an empty list, not an error.
  return rulesInOrderLocked(&profile_id);
}

core::Result<std::vector<model::DomainRule>> FakeStore::ListAllDomainRules() {
  FAULT("ListAllDomainRules");
  return rulesInOrderLocked(nullptr);
}

core::Result<model::DomainRule> FakeStore::GetDomainRule(const std::string& id) {
  FAULT("GetDomainRule");
  auto it = rules_.find(id);
  if (it == rules_.end()) return core::Fail(core::ErrNotFound());
  return it->second.rec;
}

core::Result<model::DomainRule> FakeStore::UpsertDomainRule(const model::DomainRule& r) {
  FAULT("UpsertDomainRule");
  // Mimics the database's foreign key. It applies to updates too, so a rule cannot be moved to a
  // profile that does not exist.
  if (!profiles_.contains(r.ProfileID)) {
    return core::Fail(core::Error("FOREIGN KEY constraint failed", core::ErrKind::kConstraint));
  }
  model::DomainRule rec = r;
  if (rec.ID.empty()) rec.ID = newID("dr-");
  // An update keeps the rule's place.
  if (auto it = rules_.find(rec.ID); it != rules_.end()) {
    it->second.rec = rec;
  } else {
    rules_[rec.ID] = {rec, tickLocked()};
  }
  return rec;
}

core::Result<void> FakeStore::DeleteDomainRule(const std::string& id) {
  FAULT("DeleteDomainRule");
  if (rules_.erase(id) == 0) return core::Fail(core::ErrNotFound());
  return {};
}

// ---- whitelist ----

core::Result<std::vector<model::WhitelistIP>> FakeStore::ListWhitelist() {
  FAULT("ListWhitelist");
  return latestAddedFirst<Row<model::WhitelistIP>, model::WhitelistIP>(whitelist_);
}

core::Result<model::WhitelistIP> FakeStore::UpsertWhitelist(const model::WhitelistIP& w) {
  FAULT("UpsertWhitelist");
  model::WhitelistIP rec = w;
  if (rec.ID.empty()) rec.ID = newID("ip-");
  // Holds for updates as well: saving an existing entry with an empty AddedAt stamps it anew and
  // can move it up in ListWhitelist.
  if (rec.AddedAt.empty()) rec.AddedAt = nowText();
  auto it = whitelist_.find(rec.ID);
  if (it == whitelist_.end()) {
    whitelist_[rec.ID] = {rec, tickLocked()};
  } else {
    it->second.rec = rec;
  }
  return rec;
}

core::Result<void> FakeStore::DeleteWhitelist(const std::string& id) {
  FAULT("DeleteWhitelist");
  if (whitelist_.erase(id) == 0) return core::Fail(core::ErrNotFound());
  return {};
}

// ---- auto-bypass and never-bypass ----

core::Result<model::AutoBypassConfig> FakeStore::GetAutoBypassConfig() {
  FAULT("GetAutoBypassConfig");
  if (!ab_config_) return core::Fail(core::ErrNotFound());
  return *ab_config_;
}

core::Result<model::AutoBypassConfig> FakeStore::SaveAutoBypassConfig(const model::AutoBypassConfig& c) {
  FAULT("SaveAutoBypassConfig");
  ab_config_ = c;
  return c;
}

core::Result<std::vector<model::AutoBypassedDomain>> FakeStore::ListAutoBypassed() {
  FAULT("ListAutoBypassed");
  return latestAddedFirst<Row<model::AutoBypassedDomain>, model::AutoBypassedDomain>(auto_bypassed_);
}

core::Result<model::AutoBypassedDomain> FakeStore::UpsertAutoBypassed(const model::AutoBypassedDomain& d) {
  FAULT("UpsertAutoBypassed");
  model::AutoBypassedDomain rec = d;
  if (rec.ID.empty()) rec.ID = newID("ab-");
  if (rec.AddedAt.empty()) rec.AddedAt = nowText();
  auto it = auto_bypassed_.find(rec.ID);
  if (it == auto_bypassed_.end()) {
    auto_bypassed_[rec.ID] = {rec, tickLocked()};
  } else {
    it->second.rec = rec;
  }
  return rec;
}

core::Result<void> FakeStore::SetAutoBypassedPinned(const std::string& id, bool pinned) {
  FAULT("SetAutoBypassedPinned");
  auto it = auto_bypassed_.find(id);
  if (it == auto_bypassed_.end()) return core::Fail(core::ErrNotFound());
  // Changes only the flag; AddedAt and the tick stay, so the entry keeps its place in the list.
  it->second.rec.Pinned = pinned;
  return {};
}

core::Result<void> FakeStore::DeleteAutoBypassed(const std::string& id) {
  FAULT("DeleteAutoBypassed");
  if (auto_bypassed_.erase(id) == 0) return core::Fail(core::ErrNotFound());
  return {};
}

core::Result<std::vector<model::NeverBypassRule>> FakeStore::ListNeverBypass() {
  FAULT("ListNeverBypass");
  std::vector<model::NeverBypassRule> out;
  // These rules carry no tick, so they come out in ID order and not in the order they were added.
  for (const auto& [id, r] : never_) out.push_back(r);
  return out;
}

core::Result<model::NeverBypassRule> FakeStore::GetNeverBypass(const std::string& id) {
  FAULT("GetNeverBypass");
  auto it = never_.find(id);
  if (it == never_.end()) return core::Fail(core::ErrNotFound());
  return it->second;
}

core::Result<model::NeverBypassRule> FakeStore::UpsertNeverBypass(const model::NeverBypassRule& r) {
  FAULT("UpsertNeverBypass");
  model::NeverBypassRule rec = r;
  if (rec.ID.empty()) rec.ID = newID("nb-");
  // Replaces the whole record; nothing of an earlier one with this ID is kept.
  never_[rec.ID] = rec;
  return rec;
}

core::Result<void> FakeStore::DeleteNeverBypass(const std::string& id) {
  FAULT("DeleteNeverBypass");
  if (never_.erase(id) == 0) return core::Fail(core::ErrNotFound());
  return {};
}

// ---- resource proxies ----

core::Result<std::vector<model::ResourceProxy>> FakeStore::ListResourceProxies() {
  FAULT("ListResourceProxies");
  return newestFirst<Row<model::ResourceProxy>, model::ResourceProxy>(resources_);
}

core::Result<model::ResourceProxy> FakeStore::UpsertResourceProxy(const model::ResourceProxy& r) {
  FAULT("UpsertResourceProxy");
  model::ResourceProxy rec = r;
  if (rec.ID.empty()) rec.ID = newID("rp-");
  auto it = resources_.find(rec.ID);
  if (it == resources_.end()) {
    resources_[rec.ID] = {rec, tickLocked()};
  } else {
    it->second.rec = rec;
  }
  return rec;
}

core::Result<void> FakeStore::DeleteResourceProxy(const std::string& id) {
  FAULT("DeleteResourceProxy");
  if (resources_.erase(id) == 0) return core::Fail(core::ErrNotFound());
  return {};
}

// ---- statistics and audit ----

core::Result<void> FakeStore::InsertRouteBandwidth(const std::vector<model::RouteBandwidthSample>& s) {
  FAULT("InsertRouteBandwidth");
  // One row per (minute, route): a second sample adds to it.
  for (const auto& x : s) {
    // Also merges samples within one call, since rows pushed earlier in the loop are found again.
    // Two samples with the same bucket and route and UpBytes of 10 and 5 leave one row with 15.
    auto it = std::find_if(route_bw_.begin(), route_bw_.end(), [&](const auto& r) {
      return r.TSBucket == x.TSBucket && r.Route == x.Route;
    });
    if (it == route_bw_.end()) {
      route_bw_.push_back(x);
    } else {
      it->UpBytes += x.UpBytes;
      it->DownBytes += x.DownBytes;
    }
  }
  return {};
}

core::Result<std::vector<model::RouteBandwidthPoint>> FakeStore::QueryRouteSeries(int64_t since_ms) {
  FAULT("QueryRouteSeries");
  std::vector<model::RouteBandwidthPoint> out;
  for (const auto& s : route_bw_) {
    // A bucket that starts exactly at since_ms is included, here and in QueryRouteSummary.
    if (s.TSBucket >= since_ms) out.push_back({s.TSBucket, s.Route, s.UpBytes, s.DownBytes});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Orders by time and then by route, so routes that share a bucket come out in a fixed order.
    return std::tie(a.TS, a.Route) < std::tie(b.TS, b.Route);
  });
  return out;
}

core::Result<model::RouteTotals> FakeStore::QueryRouteSummary(int64_t since_ms) {
  FAULT("QueryRouteSummary");
  model::RouteTotals t;
  for (const auto& s : route_bw_) {
    if (s.TSBucket < since_ms) continue;
    t.Of(s.Route).Up += s.UpBytes;
    t.Of(s.Route).Down += s.DownBytes;
  }
  return t;
}

core::Result<void> FakeStore::PruneRouteBandwidth(int64_t before_ms) {
  FAULT("PruneRouteBandwidth");
  // A row exactly at before_ms stays, which fits the queries: pruning before a time loses nothing
  // that a query since that time would return.
  std::erase_if(route_bw_, [&](const auto& s) { return s.TSBucket < before_ms; });
  return {};
}

// No data is kept for this one, so it ignores the cut-off and only counts the call or fails on
// demand.
core::Result<void> FakeStore::PruneBandwidth(int64_t) {
  FAULT("PruneBandwidth");
  return {};
}

core::Result<void> FakeStore::AppendAudit(const model::AuditEntry& e) {
  FAULT("AppendAudit");
  model::AuditEntry rec = e;
  if (rec.ID.empty()) rec.ID = newID("au-");
  // Filled only when empty, so a test can give its own stamps to fix the order in ListAudit.
  if (rec.TS.empty()) rec.TS = common::FormatRFC3339Nano(std::chrono::system_clock::now());
  audit_.push_back(rec);
  return {};
}

core::Result<std::vector<model::AuditEntry>> FakeStore::ListAudit(int64_t limit) {
  FAULT("ListAudit");
  // Newest time stamp first, later entries first among equal ones; 200 when
  // no positive limit is given.
  std::vector<model::AuditEntry> out(audit_.rbegin(), audit_.rend());
  // Must be a stable sort: the reversed copy already has later entries first, and a plain sort
  // could mix those with equal stamps. If A and then B are appended with one stamp, the result is
  // B, A.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.TS > b.TS; });
  if (limit <= 0) limit = 200;
  // Only ever shortens: without the size check, resize would pad a short list with empty entries.
  if (out.size() > static_cast<size_t>(limit)) out.resize(limit);
  return out;
}

#undef FAULT

// Runs fn and restores the records if it returns an error. Faults, call counts and the tick are
// not among them, so a test can still see which calls an undone transaction made.
core::Result<void> FakeStore::Transact(const std::function<core::Result<void>()>& fn) {
  // std::tie makes a tuple of references, so the same lambda serves to copy the records out and to
  // assign them back. A new record container has to be added here and to the type of `saved`, or a
  // failed transaction would leave its changes in place.
  auto records = [this] {
    return std::tie(admin_, settings_, upstreams_, ports_, profiles_, rules_, whitelist_,
                    ab_config_, auto_bypassed_, never_, resources_, route_bw_, audit_);
  };
  decltype(std::make_tuple(admin_, settings_, upstreams_, ports_, profiles_, rules_, whitelist_,
                           ab_config_, auto_bypassed_, never_, resources_, route_bw_,
                           audit_)) saved;
  // Held while fn runs, so transactions from different threads follow one another. Nested calls
  // come from the same thread, so tx_mu_ has to be a mutex that its owner may lock again.
  std::lock_guard tx(tx_mu_);
  {
    std::lock_guard lk(mu_);
    // Calls hitLocked directly because FAULT would keep mu_ until the method returns, and the
    // first store operation inside fn needs that lock.
    if (auto e = hitLocked("Transact")) return core::Fail(*e);
    // Only the outermost call copies the records; a nested one would never use its copy.
    if (tx_depth_ == 0) saved = records();
  }
  // A nested failure undoes nothing by itself: if the outer fn ignores it and succeeds, the writes
  // made so far remain.
  if (tx_depth_ > 0) return fn();  // nested: the outer one keeps or undoes
  ++tx_depth_;
  auto r = fn();
  --tx_depth_;
  if (!r) {
    std::lock_guard lk(mu_);
    // Assigning to the tuple of references writes through to the members and puts them all back
    // under one lock.
    records() = std::move(saved);
  }
  return r;
}

}  // namespace fakes
