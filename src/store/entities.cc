// Configuration entities: upstreams, ports, profiles, domain rules, whitelist,
// auto-bypass, never-bypass and resource proxies.
#include <mutex>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "common/json.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/seal.h"
#include "store/ids.h"
#include "store/store.h"

namespace store {
namespace {

using sql::Stmt;

// readUpstream reads these columns by position, rowid at 0 through last_check_at at 11, so a new
// column goes at the end or both change together. The text stops after the table name because
// callers append their own WHERE or ORDER BY.
const std::string kUpstreamCols =
    "SELECT rowid,id,name,type,host,port,username,password,geo,status,latency_ms,last_check_at "
    "FROM upstreams";

// Password comes out still sealed here; ListUpstreams and GetUpstream run openPasswords over the
// rows before handing them on.
model::Upstream readUpstream(const Stmt& s) {
  model::Upstream u;
  u.Seq = s.Int(0);
  u.ID = s.Text(1);
  u.Name = s.Text(2);
  u.Type = s.Text(3);
  u.Host = s.Text(4);
  u.Port = s.Int(5);
  u.Username = s.Text(6);
  u.Password = s.Text(7);
  u.Geo = s.Text(8);
  u.Status = s.Text(9);
  // Optional, so that a missing latency stays distinct from a measured 0; RecordProxyHealth can
  // store either.
  u.LatencyMs = s.OptInt(10);
  u.LastCheckAt = s.Text(11);
  return u;
}

// The positions are shared with readPort: backup_upstream_ids is 14 and plan is 15. created_at is
// left out, so these indexes do not match the parameter order of kUpsertPortSQL.
const std::string kPortCols =
    "SELECT id,port_number,upstream_id,profile_id,auth_mode,username,password,grp,enabled,"
    "shard_id,status,up_bps,down_bps,connections,backup_upstream_ids,plan FROM ports";

model::PortRef readPortRef(const Stmt& s) { return model::PortRef{s.Text(0), s.Int(1)}; }

// The plan column holds the plan's JSON; empty for a port without one. A
// text that no longer reads (written by a later version) leaves the port
// without limits rather than unlistable, and says so in the log.
std::optional<model::PortPlan> planOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  model::PortPlan plan;
  if (auto r = common::DecodeJSON(text, plan); !r) {
    common::Logf("store: port plan unreadable, ignored: {}", r.error().Text());
    return std::nullopt;
  }
  return plan;
}

// The reference holds a plain plan, not an optional one, so an unreadable text becomes a default
// plan, which ListPortPlans then drops through Empty().
model::PortPlanRef readPortPlanRef(const Stmt& s) {
  return model::PortPlanRef{s.Text(0), s.Int(1), planOf(s.Text(2)).value_or(model::PortPlan{})};
}

// The inverse of planOf: a port without a plan is stored as empty text, which planOf turns back
// into nullopt and which the query of ListPortPlans filters out.
std::string planText(const model::Port& p) {
  return p.Plan ? common::ToJSON(*p.Plan) : std::string();
}

// Gives the row as stored, with the password still sealed; the caller must pass it through
// openPasswords, which may also turn Enabled off.
model::Port readPort(const Stmt& s) {
  model::Port p;
  p.ID = s.Text(0);
  p.PortNumber = s.Int(1);
  p.UpstreamID = s.Text(2);
  p.ProfileID = s.Text(3);
  p.AuthMode = s.Text(4);
  p.Username = s.Text(5);
  p.Password = s.Text(6);
  p.Group = s.Text(7);
  // Any non-zero value counts as enabled, the same test that CountEnabledPorts makes in SQL.
  p.Enabled = s.Int(8) != 0;
  p.ShardID = s.Int(9);
  p.Status = s.Text(10);
  p.UpBps = s.Int(11);
  p.DownBps = s.Int(12);
  p.Connections = s.Int(13);
  // A list that does not decode is no list: the port keeps its primary only.
  if (!common::DecodeJSON(s.Text(14), p.BackupUpstreamIDs)) p.BackupUpstreamIDs.clear();
  p.Plan = planOf(s.Text(15));
  return p;
}

// The fifth column has to be a rule count, which is no column of rule_profiles; GetProfile
// supplies it with a subquery.
model::RuleProfile readProfile(const Stmt& s) {
  return model::RuleProfile{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4)};
}

const std::string kRuleCols =
    "SELECT id,profile_id,pattern,kind,action,note,resource_group FROM domain_rules";

// Filled by position: the order in kRuleCols must equal the member order of DomainRule. All seven
// values are text, so two swapped columns would still compile and land in the wrong members.
model::DomainRule readRule(const Stmt& s) {
  return model::DomainRule{s.Text(0), s.Text(1), s.Text(2), s.Text(3),
                           s.Text(4), s.Text(5), s.Text(6)};
}

model::WhitelistIP readWhitelist(const Stmt& s) {
  return model::WhitelistIP{s.Text(0), s.Text(1), s.Text(2), s.Text(3)};
}

// The SELECT in GetAutoBypassConfig must keep this order: enabled, threshold, window, root
// wildcard, pin hours. The two flags are stored as integers and become true for any non-zero
// value.
model::AutoBypassConfig readAutoBypassConfig(const Stmt& s) {
  return model::AutoBypassConfig{s.Int(0) != 0, s.Int(1), s.Int(2), s.Int(3) != 0, s.Int(4)};
}

model::AutoBypassedDomain readAutoBypassed(const Stmt& s) {
  return model::AutoBypassedDomain{s.Text(0), s.Text(1), s.Text(2),      s.Real(3),
                                   s.Text(4), s.Text(5), s.Int(6) != 0};
}

const std::string kNeverBypassCols = "SELECT id,pattern,kind,note FROM never_bypass";

model::NeverBypassRule readNeverBypass(const Stmt& s) {
  return model::NeverBypassRule{s.Text(0), s.Text(1), s.Text(2), s.Text(3)};
}

// The password is still sealed at this point; ListResourceProxies opens it afterwards.
model::ResourceProxy readResourceProxy(const Stmt& s) {
  model::ResourceProxy r;
  r.ID = s.Text(0);
  r.Name = s.Text(1);
  r.Type = s.Text(2);
  r.Host = s.Text(3);
  r.Port = s.Int(4);
  r.Username = s.Text(5);
  r.Password = s.Text(6);
  r.Group = s.Text(7);
  r.Status = s.Text(8);
  r.LatencyMs = s.OptInt(9);
  return r;
}

// The single record of a one-row query, ErrNotFound when there is none.
template <class T>
core::Result<T> single(core::Result<std::vector<T>> rows) {
  // A failed query is passed on before the emptiness test, so ErrNotFound made here means that the
  // query ran and matched nothing.
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(core::ErrNotFound());
  return std::move(rows->front());
}

// A new identifier when the record has none.
core::Result<void> ensureID(std::string& id, std::string_view prefix) {
  // An ID sent by the caller is kept, and that is what turns the later upsert into an update when
  // the row exists. An empty one is replaced, for example by "port-" and 12 hex characters.
  if (!id.empty()) return {};
  auto made = newID(prefix);
  if (!made) return core::Fail(made.error());
  id = *made;
  return {};
}

}  // namespace

// Lists are read again and again, so each unreadable value is reported once instead of on every
// read. The sealed text is part of the key: if another unreadable value is saved for the same
// record, that one is logged as well.
void Store::logUnreadableOnce(std::string_view kind, const std::string& id,
                              const std::string& sealed, const core::Error& err) const {
  {
    // The block ends the lock before Logf runs, so threads do not wait on each other's log output.
    core::MutexLock lk(unreadable_mu_);
    // Bounds the memory of the set. It can grow to 10001 entries; the next call then empties it,
    // after which values already reported may be logged once more.
    if (unreadable_logged_.size() > 10000) unreadable_logged_.clear();
    if (!unreadable_logged_.insert(std::string(kind) + "/" + id + "/" + sealed).second) return;
  }
  common::Logf("store: the stored password of {} {} cannot be opened ({}); it is treated as "
               "empty{} until a new password is saved",
               kind, id, err.Text(), kind == "port" ? " and the port as disabled" : "");
}

// A value that cannot be opened (sealed under another key, altered) must not
// take every list down with it: the record is kept with an empty password.
// A port is also reported disabled, so that it never serves without the
// credentials it was given.
template <class T>
core::Result<void> Store::openPasswords(std::vector<T>& records) const {
  // One opener serves the whole list, so the key is handed over once and not for each record.
  common::SealOpener opener(aes_key_);
  for (auto& r : records) {
    auto plain = opener.Open(r.Password);
    if (!plain) {
      std::string_view kind = "record";
      // Chosen at compile time, so the access to Enabled is compiled only for ports and the other
      // record types need no such member.
      if constexpr (std::is_same_v<T, model::Port>) {
        kind = "port";
        // Changes only the record being returned; the row keeps its stored enabled value.
        r.Enabled = false;
      } else if constexpr (std::is_same_v<T, model::Upstream>) {
        kind = "upstream";
      } else if constexpr (std::is_same_v<T, model::ResourceProxy>) {
        kind = "resource proxy";
      }
      // Must run before the password is cleared, because the sealed text is part of the log-once
      // key.
      logUnreadableOnce(kind, r.ID, r.Password, plain.error());
      r.Password.clear();
      continue;
    }
    r.Password = std::move(*plain);
  }
  // Unreadable passwords are not reported as an error; callers see them only as empty passwords
  // and, for ports, as Enabled being false.
  return {};
}

// ---- upstreams ----

core::Result<std::vector<model::Upstream>> Store::ListUpstreams() {
  // Newest first, with rowid settling equal creation times. An edit does not move an upstream,
  // since UpsertUpstream leaves created_at alone on conflict.
  auto rows = query(kUpstreamCols + " ORDER BY created_at DESC, rowid DESC", readUpstream);
  if (!rows) return rows;
  if (auto r = openPasswords(*rows); !r) return core::Fail(r.error());
  return rows;
}

// A failed query skips the password step and reaches single() unchanged, which returns its error.
// No match gives an empty list, which openPasswords passes through and single() turns into
// ErrNotFound.
core::Result<model::Upstream> Store::GetUpstream(const std::string& id) {
  auto rows = query(kUpstreamCols + " WHERE id=?", readUpstream, id);
  if (rows) {
    if (auto r = openPasswords(*rows); !r) return core::Fail(r.error());
  }
  return single(std::move(rows));
}

// Inserts or updates by ID and returns the caller's record completed with its ID and Seq. The
// password in the result is the plain one; only the bound value is sealed. Every column but
// created_at is overwritten, so the caller must send a full record.
core::Result<model::Upstream> Store::UpsertUpstream(const model::Upstream& in) {
  model::Upstream u = in;
  if (auto r = ensureID(u.ID, "up-"); !r) return core::Fail(r.error());
  // Sealing before the locks keeps the cipher work outside them and lets a failure return before
  // anything is written.
  auto sealed = common::Seal(aes_key_, u.Password);
  if (!sealed) return core::Fail(sealed.error());
  // Writers here take mu_ first and db_mu_ second. Keep that order in new methods: two threads
  // taking them in opposite orders could deadlock.
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  // created_at is bound for the insert but missing from the DO UPDATE list, so an existing row
  // keeps its first creation time and its place in the list.
  auto r = execLocked(
      "INSERT INTO upstreams(id,name,type,host,port,username,password,geo,status,latency_ms,"
      "last_check_at,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name,type=excluded.type,host=excluded.host,"
      "port=excluded.port,username=excluded.username,password=excluded.password,"
      "geo=excluded.geo,status=excluded.status,latency_ms=excluded.latency_ms,"
      "last_check_at=excluded.last_check_at",
      u.ID, u.Name, u.Type, u.Host, u.Port, u.Username, *sealed, u.Geo, u.Status, u.LatencyMs,
      u.LastCheckAt, nowText());
  if (!r) return core::Fail(r.error());
  // When the upsert took the update branch nothing was inserted, so a last-insert rowid would not
  // name this row. It is looked up by ID instead, with both locks still held.
  auto st = db_.Prepare("SELECT rowid FROM upstreams WHERE id=?");
  if (!st) return core::Fail(st.error());
  st->BindAll(u.ID);
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  if (!*row) return core::Fail(core::ErrNotFound());
  u.Seq = st->Int(0);
  return u;
}

// Writes only the health columns, so a probe that finishes late cannot overwrite a host or
// password edited meanwhile. An ID that matches no row still gives success, so a proxy deleted
// during its probe raises no error.
core::Result<void> Store::RecordProxyHealth(const std::string& kind, const std::string& id,
                                            const std::string& status,
                                            std::optional<int64_t> latency_ms,
                                            const std::string& checked_at) {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  // Any kind other than "upstream" goes to resource_proxies, where checked_at is not stored.
  auto r = kind == "upstream"
               ? execLocked("UPDATE upstreams SET status=?,latency_ms=?,last_check_at=? WHERE id=?",
                            status, latency_ms, checked_at, id)
               : execLocked("UPDATE resource_proxies SET status=?,latency_ms=? WHERE id=?",
                            status, latency_ms, id);
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<void> Store::DeleteUpstream(const std::string& id) {
  return deleteByID("DELETE FROM upstreams WHERE id=?", id);
}

// ---- ports ----

core::Result<std::vector<model::Port>> Store::ListPorts() {
  // A port whose password cannot be opened stays in the list, but with an empty password and
  // Enabled false.
  auto rows = query(kPortCols + " ORDER BY port_number ASC", readPort);
  if (!rows) return rows;
  if (auto r = openPasswords(*rows); !r) return core::Fail(r.error());
  return rows;
}

// Reads two columns only, so no password is opened and no plan or backup list is decoded, unlike
// ListPorts.
core::Result<std::vector<model::PortRef>> Store::ListPortRefs() {
  return query("SELECT id,port_number FROM ports ORDER BY port_number ASC", readPortRef);
}

// SQL removes the ports without plan text first, so JSON is decoded only for the rest; plans that
// turn out to limit nothing are removed afterwards.
core::Result<std::vector<model::PortPlanRef>> Store::ListPortPlans() {
  auto rows = query(
      "SELECT id,port_number,plan FROM ports WHERE plan IS NOT NULL AND plan<>'' "
      "ORDER BY port_number ASC",
      readPortPlanRef);
  if (!rows) return rows;
  // An unreadable plan limits nothing, as when the whole port is read.
  std::erase_if(*rows, [](const model::PortPlanRef& r) { return r.Plan.Empty(); });
  return rows;
}

// Follows the same path as GetUpstream, including the effect of an unreadable password: the port
// is returned disabled, not as an error.
core::Result<model::Port> Store::GetPort(const std::string& id) {
  auto rows = query(kPortCols + " WHERE id=?", readPort, id);
  if (rows) {
    if (auto r = openPasswords(*rows); !r) return core::Fail(r.error());
  }
  return single(std::move(rows));
}

// Both ends are included. With ports 10000 and 10005 stored, the range 10001 to 10010 gives 10005.
// If first is greater than last, nothing matches.
core::Result<std::optional<model::PortRef>> Store::FirstPortInRange(int64_t first, int64_t last) {
  // The unique index on port_number answers this without a scan.
  auto rows = query(
      "SELECT id,port_number FROM ports WHERE port_number BETWEEN ? AND ? "
      "ORDER BY port_number ASC LIMIT 1",
      readPortRef, first, last);
  if (!rows) return core::Fail(rows.error());
  // A free range is a normal answer here, so it gives an empty optional and not ErrNotFound as
  // single() would.
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// Counts the stored flag without opening passwords, so the figure can exceed the enabled ports in
// ListPorts, which shows a port with an unreadable password as disabled.
core::Result<int64_t> Store::CountEnabledPorts() {
  core::RecursiveMutexLock c(db_mu_);
  auto st = db_.Prepare("SELECT COUNT(1) FROM ports WHERE enabled<>0");
  if (!st) return core::Fail(st.error());
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  return *row ? st->Int(0) : 0;
}

namespace {

// Shared by UpsertPort and UpsertPorts, which must both bind 17 values in this order, with
// created_at between connections and backup_upstream_ids. Only a clash on id becomes an update; a
// port_number already held by another port breaks the unique index and fails the statement.
const char* const kUpsertPortSQL =
    "INSERT INTO ports(id,port_number,upstream_id,profile_id,auth_mode,username,password,grp,"
    "enabled,shard_id,status,up_bps,down_bps,connections,created_at,backup_upstream_ids,plan) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET port_number=excluded.port_number,"
    "upstream_id=excluded.upstream_id,profile_id=excluded.profile_id,"
    "auth_mode=excluded.auth_mode,username=excluded.username,password=excluded.password,"
    "grp=excluded.grp,enabled=excluded.enabled,shard_id=excluded.shard_id,"
    "status=excluded.status,up_bps=excluded.up_bps,down_bps=excluded.down_bps,"
    "connections=excluded.connections,backup_upstream_ids=excluded.backup_upstream_ids,"
    "plan=excluded.plan";

}  // namespace

// The whole record is written, status and traffic figures included, so a caller changing one field
// must start from the current port. The result carries the new ID, if one was made, and the plain
// password.
core::Result<model::Port> Store::UpsertPort(const model::Port& in) {
  model::Port p = in;
  if (auto r = ensureID(p.ID, "port-"); !r) return core::Fail(r.error());
  auto sealed = common::Seal(aes_key_, p.Password);
  if (!sealed) return core::Fail(sealed.error());
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  auto r = execLocked(kUpsertPortSQL, p.ID, p.PortNumber, p.UpstreamID, p.ProfileID, p.AuthMode,
                      p.Username, *sealed, p.Group, p.Enabled, p.ShardID, p.Status, p.UpBps,
                      p.DownBps, p.Connections, nowText(), common::ToJSON(p.BackupUpstreamIDs),
                      planText(p));
  if (!r) return core::Fail(r.error());
  return p;
}

// One transaction, so a process killed half-way leaves no partial batch.
core::Result<std::vector<model::Port>> Store::UpsertPorts(const std::vector<model::Port>& in) {
  // A working copy, because missing IDs are filled in and the completed ports are returned in the
  // order given.
  std::vector<model::Port> ports = in;
  std::vector<std::string> sealed;
  sealed.reserve(ports.size());
  // All IDs and sealed passwords are made before the transaction opens, so a failure here writes
  // nothing. sealed[i] belongs to ports[i], which the insert loop relies on.
  for (auto& p : ports) {
    if (auto r = ensureID(p.ID, "port-"); !r) return core::Fail(r.error());
    auto s = common::Seal(aes_key_, p.Password);
    if (!s) return core::Fail(s.error());
    sealed.push_back(std::move(*s));
  }
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  // Taken once, so all new ports of a batch share one creation time.
  const std::string now = nowText();
  auto done = inTxLocked(TxKind::kWrite, [&]() -> core::Result<void> {
    // The lambda body runs under the lock taken by the enclosing method; this states it where
    // execLocked needs it.
    db_mu_.AssertHeld();
    for (size_t i = 0; i < ports.size(); ++i) {
      const auto& p = ports[i];
      auto r = execLocked(kUpsertPortSQL, p.ID, p.PortNumber, p.UpstreamID, p.ProfileID,
                          p.AuthMode, p.Username, sealed[i], p.Group, p.Enabled, p.ShardID,
                          p.Status, p.UpBps, p.DownBps, p.Connections, now,
                          common::ToJSON(p.BackupUpstreamIDs), planText(p));
      // Stops at the first row that fails, for example on a port number already in use, and hands
      // that error to inTxLocked.
      if (!r) return core::Fail(r.error());
    }
    return {};
  });
  if (!done) return core::Fail(done.error());
  return ports;
}

core::Result<void> Store::DeletePort(const std::string& id) {
  return deleteByID("DELETE FROM ports WHERE id=?", id);
}

// ---- rule profiles and domain rules ----

// The rule counts come from one scan of domain_rules tallied in memory: a
// join on the unindexed profile_id makes SQLite build a throw-away index (or
// sort all rules) on every call. Both reads share one snapshot.
core::Result<std::vector<model::RuleProfile>> Store::ListProfiles() {
  core::RecursiveMutexLock c(db_mu_);
  return inTxLocked(TxKind::kRead, [&]() -> core::Result<std::vector<model::RuleProfile>> {
    db_mu_.AssertHeld();
    std::vector<model::RuleProfile> out;
    {
      // The expression (id <> ?) is 0 for the simple setup's profile and 1 for the others, so that
      // profile comes first. The rest follow in text order, where "prof-10" precedes "prof-2".
      auto st = db_.Prepare(
          "SELECT id,name,mode,catch_all FROM rule_profiles ORDER BY (id <> ?), id ASC");
      if (!st) return core::Fail(st.error());
      st->BindAll(kSimpleProfileID);
      for (;;) {
        auto row = st->Step();
        if (!row) return core::Fail(row.error());
        if (!*row) break;
        // The count starts at 0 and is raised by the scan of domain_rules below.
        out.push_back({st->Text(0), st->Text(1), st->Text(2), st->Text(3), 0});
      }
    }
    // Keys are views of the IDs inside out and values point at its elements. From here until the
    // tally ends, out must not grow, shrink or be reordered, or both would dangle.
    std::unordered_map<std::string_view, model::RuleProfile*> by_id;
    by_id.reserve(out.size());
    for (auto& p : out) by_id.emplace(p.ID, &p);
    auto st = db_.Prepare("SELECT profile_id FROM domain_rules");
    if (!st) return core::Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return core::Fail(row.error());
      if (!*row) break;
      // Looks the ID up through a view, sparing a string copy per rule; the view is used before
      // the next Step moves the statement on.
      auto it = by_id.find(st->TextView(0));
      // Rules whose profile is not in the list are passed over.
      if (it != by_id.end()) ++it->second->RuleCount;
    }
    return out;
  });
}

// For one profile a subquery does the counting; ListProfiles tallies in memory instead. A profile
// without rules gets 0, and an unknown ID gives ErrNotFound.
core::Result<model::RuleProfile> Store::GetProfile(const std::string& id) {
  return single(query(
      "SELECT rp.id,rp.name,rp.mode,rp.catch_all,"
      "(SELECT COUNT(id) FROM domain_rules dr WHERE dr.profile_id=rp.id) "
      "FROM rule_profiles rp WHERE rp.id=?",
      readProfile, id));
}

core::Result<model::RuleProfile> Store::UpsertProfile(const model::RuleProfile& in) {
  model::RuleProfile p = in;
  if (auto r = ensureID(p.ID, "prof-"); !r) return core::Fail(r.error());
  // Held until the method returns, so another writer that takes mu_ cannot change the profile
  // between the write and the read-back.
  core::RecursiveMutexLock w(mu_);
  {
    core::RecursiveMutexLock c(db_mu_);
    auto r = execLocked(
        "INSERT INTO rule_profiles(id,name,mode,catch_all) VALUES(?,?,?,?) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name,mode=excluded.mode,"
        "catch_all=excluded.catch_all",
        p.ID, p.Name, p.Mode, p.CatchAll);
    if (!r) return core::Fail(r.error());
  }
  // Read back (still under mu_) so RuleCount is the stored one, not whatever
  // the caller sent.
  return GetProfile(p.ID);
}

// Disabled ports are counted too, since they still name the profile.
core::Result<int64_t> Store::CountPortsUsingProfile(const std::string& profile_id) {
  core::RecursiveMutexLock c(db_mu_);
  auto st = db_.Prepare("SELECT COUNT(1) FROM ports WHERE profile_id=?");
  if (!st) return core::Fail(st.error());
  st->BindAll(profile_id);
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  return *row ? st->Int(0) : 0;
}

core::Result<void> Store::DeleteProfile(const std::string& id) {
  return deleteByID("DELETE FROM rule_profiles WHERE id=?", id);
}

core::Result<std::vector<model::DomainRule>> Store::ListDomainRules(const std::string& profile_id) {
  // In the order they were added: a list is shown as the operator typed it.
  return query(kRuleCols + " WHERE profile_id=? ORDER BY rowid ASC", readRule, profile_id);
}

// Rules of all profiles mixed in the order they were added; picking out one profile_id gives the
// same sequence as ListDomainRules.
core::Result<std::vector<model::DomainRule>> Store::ListAllDomainRules() {
  return query(kRuleCols + " ORDER BY rowid ASC", readRule);
}

core::Result<model::DomainRule> Store::GetDomainRule(const std::string& id) {
  return single(query(kRuleCols + " WHERE id=?", readRule, id));
}

// An update keeps the row's rowid, so an edited rule stays at its place in the lists, which sort
// by rowid. Deleting and inserting it again would move it to the end.
core::Result<model::DomainRule> Store::UpsertDomainRule(const model::DomainRule& in) {
  model::DomainRule d = in;
  if (auto r = ensureID(d.ID, "dr-"); !r) return core::Fail(r.error());
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  auto r = execLocked(
      "INSERT INTO domain_rules(id,profile_id,pattern,kind,action,note,resource_group) "
      "VALUES(?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET profile_id=excluded.profile_id,"
      "pattern=excluded.pattern,kind=excluded.kind,action=excluded.action,note=excluded.note,"
      "resource_group=excluded.resource_group",
      d.ID, d.ProfileID, d.Pattern, d.Kind, d.Action, d.Note, d.ResourceGroup);
  if (!r) return core::Fail(r.error());
  return d;
}

core::Result<void> Store::DeleteDomainRule(const std::string& id) {
  return deleteByID("DELETE FROM domain_rules WHERE id=?", id);
}

// ---- proxy whitelist ----

core::Result<std::vector<model::WhitelistIP>> Store::ListWhitelist() {
  return query("SELECT id,cidr,note,added_at FROM whitelist_ips ORDER BY added_at DESC, rowid DESC",
               readWhitelist);
}

core::Result<model::WhitelistIP> Store::UpsertWhitelist(const model::WhitelistIP& in) {
  model::WhitelistIP e = in;
  if (auto r = ensureID(e.ID, "ip-"); !r) return core::Fail(r.error());
  // The update branch writes added_at as well, so saving an existing entry with an empty AddedAt
  // stamps it anew and moves it to the top of ListWhitelist. Send the old value to keep its place.
  if (e.AddedAt.empty()) e.AddedAt = nowText();
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  auto r = execLocked(
      "INSERT INTO whitelist_ips(id,cidr,note,added_at) VALUES(?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET cidr=excluded.cidr,note=excluded.note,"
      "added_at=excluded.added_at",
      e.ID, e.CIDR, e.Note, e.AddedAt);
  if (!r) return core::Fail(r.error());
  return e;
}

core::Result<void> Store::DeleteWhitelist(const std::string& id) {
  return deleteByID("DELETE FROM whitelist_ips WHERE id=?", id);
}

// ---- auto-bypass ----

core::Result<model::AutoBypassConfig> Store::GetAutoBypassConfig() {
  // The configuration is one row with id 1; when that row is absent the result is ErrNotFound, not
  // a default configuration.
  return single(query(
      "SELECT enabled,threshold_mbps,window_sec,include_root_wildcard,pin_ttl_hours "
      "FROM auto_bypass_config WHERE id=1",
      readAutoBypassConfig));
}

// The fixed id 1 makes every save after the first an update of the same row. Values are stored as
// given, with no range check here.
core::Result<model::AutoBypassConfig> Store::SaveAutoBypassConfig(const model::AutoBypassConfig& c) {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock g(db_mu_);
  auto r = execLocked(
      "INSERT INTO auto_bypass_config(id,enabled,threshold_mbps,window_sec,include_root_wildcard,"
      "pin_ttl_hours) VALUES(1,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET enabled=excluded.enabled,"
      "threshold_mbps=excluded.threshold_mbps,window_sec=excluded.window_sec,"
      "include_root_wildcard=excluded.include_root_wildcard,pin_ttl_hours=excluded.pin_ttl_hours",
      c.Enabled, c.ThresholdMbps, c.WindowSec, c.IncludeRootWildcard, c.PinTtlHours);
  if (!r) return core::Fail(r.error());
  return c;
}

core::Result<std::vector<model::AutoBypassedDomain>> Store::ListAutoBypassed() {
  // There is no filter on expires_at, so entries past their expiry are listed for as long as their
  // rows exist.
  return query(
      "SELECT id,host,scope,peak_mbps,added_at,expires_at,pinned FROM auto_bypassed_domains "
      "ORDER BY added_at DESC, rowid DESC",
      readAutoBypassed);
}

// Entries are matched by ID, not by host: a caller refreshing a known host must send its ID to
// reach the update branch.
core::Result<model::AutoBypassedDomain> Store::UpsertAutoBypassed(const model::AutoBypassedDomain& in) {
  model::AutoBypassedDomain d = in;
  if (auto r = ensureID(d.ID, "ab-"); !r) return core::Fail(r.error());
  if (d.AddedAt.empty()) d.AddedAt = nowText();
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  auto r = execLocked(
      "INSERT INTO auto_bypassed_domains(id,host,scope,peak_mbps,added_at,expires_at,pinned) "
      "VALUES(?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET host=excluded.host,"
      "scope=excluded.scope,peak_mbps=excluded.peak_mbps,added_at=excluded.added_at,"
      "expires_at=excluded.expires_at,pinned=excluded.pinned",
      d.ID, d.Host, d.Scope, d.PeakMbps, d.AddedAt, d.ExpiresAt, d.Pinned);
  if (!r) return core::Fail(r.error());
  return d;
}

core::Result<void> Store::SetAutoBypassedPinned(const std::string& id, bool pinned) {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  auto r = execLocked("UPDATE auto_bypassed_domains SET pinned=? WHERE id=?", pinned, id);
  if (!r) return core::Fail(r.error());
  // SQLite counts matched rows even when the value stays the same, so pinning an already pinned
  // entry succeeds and 0 means that the ID is unknown.
  if (*r == 0) return core::Fail(core::ErrNotFound());
  return {};
}

core::Result<void> Store::DeleteAutoBypassed(const std::string& id) {
  return deleteByID("DELETE FROM auto_bypassed_domains WHERE id=?", id);
}

// ---- never-bypass ----

core::Result<std::vector<model::NeverBypassRule>> Store::ListNeverBypass() {
  // Sorted by ID text, not by age: a generated ID such as "nb-0a…" comes before the seeded
  // "nb-seed1", because hex characters sort before "s".
  return query(kNeverBypassCols + " ORDER BY id ASC", readNeverBypass);
}

core::Result<model::NeverBypassRule> Store::GetNeverBypass(const std::string& id) {
  return single(query(kNeverBypassCols + " WHERE id=?", readNeverBypass, id));
}

core::Result<model::NeverBypassRule> Store::UpsertNeverBypass(const model::NeverBypassRule& in) {
  model::NeverBypassRule n = in;
  if (auto r = ensureID(n.ID, "nb-"); !r) return core::Fail(r.error());
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  auto r = execLocked(
      "INSERT INTO never_bypass(id,pattern,kind,note) VALUES(?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET pattern=excluded.pattern,kind=excluded.kind,"
      "note=excluded.note",
      n.ID, n.Pattern, n.Kind, n.Note);
  if (!r) return core::Fail(r.error());
  return n;
}

core::Result<void> Store::DeleteNeverBypass(const std::string& id) {
  return deleteByID("DELETE FROM never_bypass WHERE id=?", id);
}

// ---- resource proxies ----

core::Result<std::vector<model::ResourceProxy>> Store::ListResourceProxies() {
  // The column order is the one readResourceProxy expects, password at 6 and latency_ms at 9.
  // Creation time sets the order, so edits do not move a proxy.
  auto rows = query(
      "SELECT id,name,type,host,port,username,password,grp,status,latency_ms "
      "FROM resource_proxies ORDER BY created_at DESC, rowid DESC",
      readResourceProxy);
  if (!rows) return rows;
  if (auto r = openPasswords(*rows); !r) return core::Fail(r.error());
  return rows;
}

// Works as UpsertUpstream does, sealing before the locks and keeping created_at on update, but has
// no Seq to read back. Status and latency are overwritten with the caller's values, replacing what
// RecordProxyHealth stored.
core::Result<model::ResourceProxy> Store::UpsertResourceProxy(const model::ResourceProxy& in) {
  model::ResourceProxy p = in;
  if (auto r = ensureID(p.ID, "rp-"); !r) return core::Fail(r.error());
  auto sealed = common::Seal(aes_key_, p.Password);
  if (!sealed) return core::Fail(sealed.error());
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  auto r = execLocked(
      "INSERT INTO resource_proxies(id,name,type,host,port,username,password,grp,status,"
      "latency_ms,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name,type=excluded.type,host=excluded.host,"
      "port=excluded.port,username=excluded.username,password=excluded.password,"
      "grp=excluded.grp,status=excluded.status,latency_ms=excluded.latency_ms",
      p.ID, p.Name, p.Type, p.Host, p.Port, p.Username, *sealed, p.Group, p.Status, p.LatencyMs,
      nowText());
  if (!r) return core::Fail(r.error());
  return p;
}

core::Result<void> Store::DeleteResourceProxy(const std::string& id) {
  return deleteByID("DELETE FROM resource_proxies WHERE id=?", id);
}

}  // namespace store
