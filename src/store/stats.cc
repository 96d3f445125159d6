// Per-minute route statistics, the old per-port history's prune, and the audit log.
#include "store/ids.h"
#include "store/store.h"

namespace store {
namespace {

// Reads columns by position, so the order must match the SELECT in QueryRouteSeries. The readers
// here are plain functions because query takes a function pointer.
model::RouteBandwidthPoint readPoint(const sql::Stmt& s) {
  return model::RouteBandwidthPoint{s.Int(0), s.Text(1), s.Int(2), s.Int(3)};
}

struct RouteSum {
  std::string route;
  int64_t up = 0;
  int64_t down = 0;
};

RouteSum readRouteSum(const sql::Stmt& s) { return RouteSum{s.Text(0), s.Int(1), s.Int(2)}; }

model::AuditEntry readAudit(const sql::Stmt& s) {
  return model::AuditEntry{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)};
}

constexpr int64_t kDefaultAuditLimit = 200;

// Column 0 becomes the map key and the rest the value; the indexes follow the SELECT in
// ListPlanUsage.
std::pair<std::string, model::PlanUsage> readUsage(const sql::Stmt& s) {
  model::PlanUsage u;
  u.UsedBytes = s.Int(1);
  u.PeriodStartMs = s.Int(2);
  u.PeriodEndMs = s.Int(3);
  u.PeriodKey = s.Text(4);
  u.WarnedPercent = s.Int(5);
  u.ResetAtMs = s.Int(6);
  return {s.Text(0), u};
}

}  // namespace

core::Result<std::map<std::string, model::PlanUsage>> Store::ListPlanUsage() {
  auto rows = query(
      "SELECT port_id,used_bytes,period_start_ms,period_end_ms,period_key,warned_percent,"
      "reset_at_ms FROM port_usage",
      readUsage);
  if (!rows) return core::Fail(rows.error());
  // port_id is the table's primary key, so no two rows compete for one map entry.
  return std::map<std::string, model::PlanUsage>(rows->begin(), rows->end());
}

core::Result<void> Store::SavePlanUsage(const std::map<std::string, model::PlanUsage>& usage) {
  // Nothing to save: return before taking the locks or opening a write transaction.
  if (usage.empty()) return {};
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  return inTxLocked(TxKind::kWrite, [&]() -> core::Result<void> {
    db_mu_.AssertHeld();
    for (const auto& [id, u] : usage) {
      // The id is bound twice, as the first value and in the EXISTS test. A port deleted meanwhile
      // therefore inserts nothing, where a plain INSERT would break the foreign key and undo the
      // whole batch. An existing row is overwritten with the new figures, not added to.
      auto r = execLocked(
          "INSERT INTO port_usage(port_id,used_bytes,period_start_ms,period_end_ms,period_key,"
          "warned_percent,reset_at_ms) SELECT ?,?,?,?,?,?,? WHERE EXISTS "
          "(SELECT 1 FROM ports WHERE id=?) ON CONFLICT(port_id) DO UPDATE SET "
          "used_bytes=excluded.used_bytes,period_start_ms=excluded.period_start_ms,"
          "period_end_ms=excluded.period_end_ms,period_key=excluded.period_key,"
          "warned_percent=excluded.warned_percent,reset_at_ms=excluded.reset_at_ms",
          id, u.UsedBytes, u.PeriodStartMs, u.PeriodEndMs, u.PeriodKey, u.WarnedPercent,
          u.ResetAtMs, id);
      if (!r) return core::Fail(r.error());
    }
    return {};
  }, "save plan usage");
}

core::Result<void> Store::InsertRouteBandwidth(const std::vector<model::RouteBandwidthSample>& s) {
  if (s.empty()) return {};
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  return inTxLocked(TxKind::kWrite, [&]() -> core::Result<void> {
    db_mu_.AssertHeld();
    for (const auto& x : s) {
      // Adds to an existing bucket instead of replacing it: in the DO UPDATE part a bare up_bytes
      // is the stored value and excluded.up_bytes the new one, so 100 stored plus 50 new gives
      // 150. Two samples in one batch with the same time and route add up the same way.
      auto r = execLocked(
          "INSERT INTO stats_route(ts,route,up_bytes,down_bytes) VALUES(?,?,?,?) "
          "ON CONFLICT(ts,route) DO UPDATE SET up_bytes=up_bytes+excluded.up_bytes,"
          "down_bytes=down_bytes+excluded.down_bytes",
          x.TSBucket, x.Route, x.UpBytes, x.DownBytes);
      // Failing here makes inTxLocked roll back the samples already added, unless an outer
      // transaction is open, which then decides.
      if (!r) return core::Fail(r.error());
    }
    return {};
  });
}

core::Result<std::vector<model::RouteBandwidthPoint>> Store::QueryRouteSeries(int64_t since_ms) {
  return query(
      "SELECT ts,route,up_bytes,down_bytes FROM stats_route WHERE ts>=? ORDER BY ts ASC, route ASC",
      readPoint, since_ms);
}

core::Result<model::RouteTotals> Store::QueryRouteSummary(int64_t since_ms) {
  auto rows = query(
      "SELECT route,SUM(up_bytes),SUM(down_bytes) FROM stats_route WHERE ts>=? GROUP BY route",
      readRouteSum, since_ms);
  if (!rows) return core::Fail(rows.error());
  model::RouteTotals t;
  for (const auto& r : *rows) {
    // Several route names can map to one bucket, so the sums are added; assigning would keep only
    // the last.
    auto& b = t.Of(r.route);  // anything unrecognised lands in Unknown
    b.Up += r.up;
    b.Down += r.down;
  }
  return t;
}

core::Result<void> Store::PruneRouteBandwidth(int64_t before_ms) {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  // The bound is exclusive, while the queries above use ts>=?. Pruning before 1000 keeps the row
  // at 1000, which a query since 1000 still returns.
  auto r = execLocked("DELETE FROM stats_route WHERE ts<?", before_ms);
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<void> Store::PruneBandwidth(int64_t before_ms) {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  auto r = execLocked("DELETE FROM stats_bw WHERE ts<?", before_ms);
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<void> Store::AppendAudit(const model::AuditEntry& in) {
  // Works on a copy, since the missing ID and time are filled in before the insert; values the
  // caller supplied are kept.
  model::AuditEntry e = in;
  auto id = e.ID.empty() ? newID("au-") : core::Result<std::string>(e.ID);
  if (!id) return core::Fail(id.error());
  e.ID = *id;
  if (e.TS.empty()) e.TS = common::FormatRFC3339Nano(now());
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  // A plain INSERT: an ID already in the log fails with a constraint error and leaves the earlier
  // entry untouched.
  auto r = execLocked("INSERT INTO audit_log(id,ts,actor,action,detail) VALUES(?,?,?,?,?)", e.ID,
                      e.TS, e.Actor, e.Action, e.Detail);
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<std::vector<model::AuditEntry>> Store::ListAudit(int64_t limit) {
  // Zero and negative limits both become 200; SQLite itself would read a negative LIMIT as no
  // limit.
  if (limit <= 0) limit = kDefaultAuditLimit;
  // ts is text and is compared as text. Entries with equal stamps fall back to rowid, so the one
  // inserted later normally comes first.
  return query("SELECT id,ts,actor,action,detail FROM audit_log ORDER BY ts DESC, rowid DESC LIMIT ?",
               readAudit, limit);
}

}  // namespace store
