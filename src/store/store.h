// The service's durable state: one SQLite database behind the contracts::Store
// contract, plus Open/Close and the administrator password reset.
// Thread-safe: every statement runs under db_mu_ on the one connection; every
// write also holds mu_ for its whole duration (lock order: mu_, then db_mu_).
// No lock is held while calling out of the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/text.h"
#include "config/config.h"
#include "contracts/contracts.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "store/seed.h"
#include "store/sqlite.h"

namespace store {

inline constexpr const char* kInitialPasswordFile = "initial-admin-password.txt";

struct OpenOptions {
  // bcrypt cost of the seeded and reset administrator passwords.
  int bcrypt_cost = 12;
  // The wall clock of stored time stamps; must outlive the store.
  const core::Clock* clock = &core::SystemClock();
};

class Store final : public contracts::Store {
 public:
  // Opens, migrates and seeds the database at cfg.DBPath.
  static core::Result<std::unique_ptr<Store>> Open(const config::Config& cfg,
                                                   OpenOptions opts = {});
  ~Store() override { Close(); }

  void Close() override;

  // New random password for the administrator (recreated when missing),
  // also written to the initial password file. `password` is set whenever a
  // new one is in force, even when `err` reports that the file write failed.
  struct ResetOutcome {
    std::string user;
    std::string password;
    std::optional<core::Error> err;
  };
  ResetOutcome ResetAdminPassword();

  core::Result<model::Admin> GetAdmin() override;
  // Also removes the initial password file: the password it holds is gone.
  core::Result<void> UpdateAdminPassword(const std::string& bcrypt_hash) override;

  core::Result<std::optional<std::string>> GetSetting(const std::string& key) override;
  core::Result<void> SetSetting(const std::string& key, const std::string& value) override;

  core::Result<std::vector<model::Upstream>> ListUpstreams() override;
  core::Result<model::Upstream> GetUpstream(const std::string& id) override;
  core::Result<model::Upstream> UpsertUpstream(const model::Upstream& u) override;
  core::Result<void> DeleteUpstream(const std::string& id) override;
  core::Result<void> RecordProxyHealth(const std::string& kind, const std::string& id,
                                       const std::string& status,
                                       std::optional<int64_t> latency_ms,
                                       const std::string& checked_at) override;

  core::Result<std::vector<model::Port>> ListPorts() override;
  core::Result<std::vector<model::PortRef>> ListPortRefs() override;
  core::Result<std::vector<model::PortPlanRef>> ListPortPlans() override;
  core::Result<model::Port> GetPort(const std::string& id) override;
  core::Result<std::optional<model::PortRef>> FirstPortInRange(int64_t first, int64_t last) override;
  core::Result<int64_t> CountEnabledPorts() override;
  core::Result<model::Port> UpsertPort(const model::Port& p) override;
  core::Result<std::vector<model::Port>> UpsertPorts(const std::vector<model::Port>& ports) override;
  core::Result<void> DeletePort(const std::string& id) override;
  core::Result<std::map<std::string, model::PlanUsage>> ListPlanUsage() override;
  core::Result<void> SavePlanUsage(const std::map<std::string, model::PlanUsage>& usage) override;

  core::Result<std::vector<model::RuleProfile>> ListProfiles() override;
  core::Result<model::RuleProfile> GetProfile(const std::string& id) override;
  core::Result<model::RuleProfile> UpsertProfile(const model::RuleProfile& p) override;
  core::Result<int64_t> CountPortsUsingProfile(const std::string& profile_id) override;
  core::Result<void> DeleteProfile(const std::string& id) override;

  core::Result<std::vector<model::DomainRule>> ListDomainRules(
      const std::string& profile_id) override;
  core::Result<std::vector<model::DomainRule>> ListAllDomainRules() override;
  core::Result<model::DomainRule> GetDomainRule(const std::string& id) override;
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
  core::Result<void> SetAutoBypassedPinned(const std::string& id, bool pinned) override;
  core::Result<void> DeleteAutoBypassed(const std::string& id) override;

  core::Result<std::vector<model::NeverBypassRule>> ListNeverBypass() override;
  core::Result<model::NeverBypassRule> GetNeverBypass(const std::string& id) override;
  core::Result<model::NeverBypassRule> UpsertNeverBypass(const model::NeverBypassRule& r) override;
  core::Result<void> DeleteNeverBypass(const std::string& id) override;

  core::Result<std::vector<model::ResourceProxy>> ListResourceProxies() override;
  core::Result<model::ResourceProxy> UpsertResourceProxy(const model::ResourceProxy& r) override;
  core::Result<void> DeleteResourceProxy(const std::string& id) override;

  core::Result<void> InsertRouteBandwidth(
      const std::vector<model::RouteBandwidthSample>& s) override;
  core::Result<std::vector<model::RouteBandwidthPoint>> QueryRouteSeries(int64_t since_ms) override;
  core::Result<model::RouteTotals> QueryRouteSummary(int64_t since_ms) override;
  core::Result<void> PruneRouteBandwidth(int64_t before_ms) override;
  core::Result<void> PruneBandwidth(int64_t before_ms) override;

  core::Result<void> AppendAudit(const model::AuditEntry& e) override;
  core::Result<std::vector<model::AuditEntry>> ListAudit(int64_t limit) override;

  core::Result<void> Transact(const std::function<core::Result<void>()>& fn) override;

 private:
  Store(std::string aes_key, std::string data_dir, OpenOptions opts);

  core::Result<void> migrate();
  core::Result<void> migrateLocked() QL_REQUIRES(db_mu_);
  core::Result<void> seed();
  core::Result<void> writePasswordFile(const std::string& password);
  common::SysTime now() const;
  std::string nowText() const { return common::FormatRFC3339(now()); }

  // One parameterised statement that returns no rows; the number of changed rows.
  template <class... A>
  core::Result<int64_t> execLocked(const std::string& sql, const A&... args) QL_REQUIRES(db_mu_);
  // Runs `body` (returning a core::Result) as one transaction on db_: BEGIN
  // (kWrite: BEGIN IMMEDIATE, which takes the write lock up front so another
  // writer makes us wait instead of failing half way), then COMMIT when the
  // body succeeded, whose failure is the result, else ROLLBACK. An open
  // transaction is never left behind. `what` prefixes begin/commit errors
  // ("<what> begin: ...") when not empty. Lambdas passed here start with
  // `db_mu_.AssertHeld()`.
  enum class TxKind { kRead, kWrite };
  template <class F>
  std::invoke_result_t<F&> inTxLocked(TxKind kind, F&& body, std::string_view what = {})
      QL_REQUIRES(db_mu_);
  void rollbackLocked() QL_REQUIRES(db_mu_);
  // A delete by identifier: ErrNotFound when no row went away. Takes both locks.
  core::Result<void> deleteByID(const std::string& sql, const std::string& id)
      QL_EXCLUDES(mu_, db_mu_);
  // Every row of a query, each turned into a record by `read`. Takes db_mu_.
  template <class T, class... A>
  core::Result<std::vector<T>> query(const std::string& sql, T (*read)(const sql::Stmt&),
                                     const A&... args) QL_EXCLUDES(db_mu_);
  // Opens the sealed Password of every record; a value that cannot be opened
  // leaves its record with an empty password (a port disabled), said once.
  template <class T>
  core::Result<void> openPasswords(std::vector<T>& records) const;
  void logUnreadableOnce(std::string_view kind, const std::string& id, const std::string& sealed,
                         const core::Error& err) const QL_EXCLUDES(unreadable_mu_);

  // Both are recursive so that the operations called inside Transact, which
  // holds them for the whole transaction, can take them again.
  core::RecursiveMutex mu_;  // held by every write for its whole duration
  core::RecursiveMutex db_mu_;  // one statement (or transaction) at a time on db_
  sql::Db db_ QL_GUARDED_BY(db_mu_);
  const std::string aes_key_;
  const std::string data_dir_;
  const OpenOptions opts_;
  // Sealed values already said to be unreadable ("kind/id/sealed"): lists
  // run on every reload, and each value is logged once per store.
  mutable core::Mutex unreadable_mu_;
  mutable std::set<std::string> unreadable_logged_ QL_GUARDED_BY(unreadable_mu_);
};

template <class... A>
core::Result<int64_t> Store::execLocked(const std::string& sql, const A&... args) {
  auto st = db_.Prepare(sql);
  if (!st) return core::Fail(st.error());
  st->BindAll(args...);
  auto r = st->Exec();
  if (!r) return core::Fail(r.error());
  return db_.Changes();
}

template <class F>
std::invoke_result_t<F&> Store::inTxLocked(TxKind kind, F&& body, std::string_view what) {
  auto wrap = [&](const char* step, const core::Error& e) {
    return what.empty() ? e : core::Wrap(fmt::format("{} {}", what, step), e);
  };
  // Inside a caller's transaction (Transact) the outer one commits or undoes.
  if (db_.InTransaction()) return body();
  if (auto r = db_.ExecScript(kind == TxKind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN"); !r) {
    return core::Fail(wrap("begin", r.error()));
  }
  auto res = body();
  if (!res) {
    rollbackLocked();
    return res;
  }
  if (auto r = db_.ExecScript("COMMIT"); !r) {
    rollbackLocked();
    return core::Fail(wrap("commit", r.error()));
  }
  return res;
}

template <class T, class... A>
core::Result<std::vector<T>> Store::query(const std::string& sql, T (*read)(const sql::Stmt&),
                                          const A&... args) {
  core::RecursiveMutexLock c(db_mu_);
  auto st = db_.Prepare(sql);
  if (!st) return core::Fail(st.error());
  st->BindAll(args...);
  std::vector<T> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    if (!*row) break;
    out.push_back(read(*st));
  }
  return out;
}

}  // namespace store
