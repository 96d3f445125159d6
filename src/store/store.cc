// Opening, schema, migrations, seed, administrator and settings.
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/bcrypt.h"
#include "common/log.h"
#include "common/text.h"
#include "store/seed.h"

namespace store {
namespace {

// Created in this order at every start; no other indexes than the keys imply.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS admin (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, "
    "password_hash TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS upstreams (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', "
    "type TEXT NOT NULL DEFAULT 'http', host TEXT NOT NULL DEFAULT '', "
    "port INTEGER NOT NULL DEFAULT 0, username TEXT NOT NULL DEFAULT '', "
    "password TEXT NOT NULL DEFAULT '', geo TEXT NOT NULL DEFAULT '', "
    "status TEXT NOT NULL DEFAULT 'unknown', latency_ms INTEGER, "
    "last_check_at TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS rule_profiles (id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL DEFAULT '', mode TEXT NOT NULL DEFAULT 'bypass_list', "
    "catch_all TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS domain_rules (id TEXT PRIMARY KEY, "
    "profile_id TEXT NOT NULL REFERENCES rule_profiles(id) ON DELETE CASCADE, "
    "pattern TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT 'suffix', "
    "action TEXT NOT NULL DEFAULT 'direct', note TEXT NOT NULL DEFAULT '', "
    "resource_group TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS ports (id TEXT PRIMARY KEY, port_number INTEGER NOT NULL UNIQUE, "
    "upstream_id TEXT NOT NULL DEFAULT '', profile_id TEXT NOT NULL DEFAULT '', "
    "auth_mode TEXT NOT NULL DEFAULT 'open', username TEXT NOT NULL DEFAULT '', "
    "password TEXT NOT NULL DEFAULT '', grp TEXT NOT NULL DEFAULT '', "
    "enabled INTEGER NOT NULL DEFAULT 1, shard_id INTEGER NOT NULL DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'idle', up_bps INTEGER NOT NULL DEFAULT 0, "
    "down_bps INTEGER NOT NULL DEFAULT 0, connections INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL DEFAULT '', plan TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS whitelist_ips (id TEXT PRIMARY KEY, cidr TEXT NOT NULL DEFAULT '', "
    "note TEXT NOT NULL DEFAULT '', added_at TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS auto_bypass_config (id INTEGER PRIMARY KEY DEFAULT 1, "
    "enabled INTEGER NOT NULL DEFAULT 1, threshold_mbps INTEGER NOT NULL DEFAULT 3, "
    "window_sec INTEGER NOT NULL DEFAULT 20, include_root_wildcard INTEGER NOT NULL DEFAULT 0, "
    "pin_ttl_hours INTEGER NOT NULL DEFAULT 24)",
    "CREATE TABLE IF NOT EXISTS auto_bypassed_domains (id TEXT PRIMARY KEY, "
    "host TEXT NOT NULL DEFAULT '', scope TEXT NOT NULL DEFAULT 'global', "
    "peak_mbps REAL NOT NULL DEFAULT 0, added_at TEXT NOT NULL DEFAULT '', "
    "expires_at TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS never_bypass (id TEXT PRIMARY KEY, "
    "pattern TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT 'suffix', "
    "note TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS resource_proxies (id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL DEFAULT '', type TEXT NOT NULL DEFAULT 'http', "
    "host TEXT NOT NULL DEFAULT '', port INTEGER NOT NULL DEFAULT 0, "
    "username TEXT NOT NULL DEFAULT '', password TEXT NOT NULL DEFAULT '', "
    "grp TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'unknown', "
    "latency_ms INTEGER, created_at TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS stats_bw (port_id TEXT NOT NULL, ts INTEGER NOT NULL, "
    "up_bytes INTEGER NOT NULL DEFAULT 0, down_bytes INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (port_id, ts))",
    "CREATE TABLE IF NOT EXISTS stats_route (ts INTEGER NOT NULL, route TEXT NOT NULL, "
    "up_bytes INTEGER NOT NULL DEFAULT 0, down_bytes INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (ts, route))",
    "CREATE TABLE IF NOT EXISTS audit_log (id TEXT PRIMARY KEY, ts TEXT NOT NULL DEFAULT '', "
    "actor TEXT NOT NULL DEFAULT '', action TEXT NOT NULL DEFAULT '', "
    "detail TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS port_usage (port_id TEXT PRIMARY KEY "
    "REFERENCES ports(id) ON DELETE CASCADE, used_bytes INTEGER NOT NULL DEFAULT 0, "
    "period_start_ms INTEGER NOT NULL DEFAULT 0, period_end_ms INTEGER NOT NULL DEFAULT 0, "
    "period_key TEXT NOT NULL DEFAULT '', warned_percent INTEGER NOT NULL DEFAULT 0, "
    "reset_at_ms INTEGER NOT NULL DEFAULT 0)",
};

// A column that a table from an earlier start may lack, with the statement that adds it.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* sql;
};
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so new columns reach it through
// this list. backup_upstream_ids is absent from kSchema, so even a new database gets it here. Each
// column has a non-null default, which SQLite demands when adding a NOT NULL column.
constexpr AddedColumn kAddedColumns[] = {
    {"rule_profiles", "catch_all",
     "ALTER TABLE rule_profiles ADD COLUMN catch_all TEXT NOT NULL DEFAULT ''"},
    {"domain_rules", "resource_group",
     "ALTER TABLE domain_rules ADD COLUMN resource_group TEXT NOT NULL DEFAULT ''"},
    {"ports", "backup_upstream_ids",
     "ALTER TABLE ports ADD COLUMN backup_upstream_ids TEXT NOT NULL DEFAULT '[]'"},
    {"ports", "plan", "ALTER TABLE ports ADD COLUMN plan TEXT NOT NULL DEFAULT ''"},
};

// Run on every open, because foreign_keys and busy_timeout belong to the connection and not to the
// file. Without foreign_keys the ON DELETE CASCADE clauses in kSchema would do nothing. The
// timeout is in milliseconds, so a locked database is retried for up to 5 seconds.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA foreign_keys=ON",
    "PRAGMA busy_timeout=5000",
};

// Shared by the first seed and by a reset that finds no administrator.
constexpr const char* kInsertAdmin =
    "INSERT INTO admin(id,username,password_hash,created_at) VALUES(?,?,?,?)";

}  // namespace

Store::Store(std::string aes_key, std::string data_dir, OpenOptions opts)
    : aes_key_(std::move(aes_key)), data_dir_(std::move(data_dir)), opts_(std::move(opts)) {}

common::SysTime Store::now() const { return opts_.clock->Now(); }

core::Result<std::unique_ptr<Store>> Store::Open(const config::Config& cfg, OpenOptions opts) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Store> s(new Store(cfg.AESKey, cfg.DataDir, std::move(opts)));
  {
    core::RecursiveMutexLock c(s->db_mu_);
    if (auto r = s->db_.Open(cfg.DBPath); !r) {
      return core::Fail(core::Wrap("store: open", r.error()));
    }
  }
  // Outside any transaction on purpose: SQLite ignores a change of foreign_keys inside one and
  // cannot switch to WAL there.
  for (const char* p : kPragmas) {
    core::Result<void> r;
    {
      core::RecursiveMutexLock c(s->db_mu_);
      r = s->db_.ExecScript(p);
    }
    if (!r) {
      s->Close();
      return core::Fail(core::Wrapf(r.error(), "store: pragma {}: {}", common::Quote(p),
                                    r.error().Text()));
    }
  }
  if (auto r = s->migrate(); !r) {
    s->Close();
    return core::Fail(core::Wrap("store: migrate", r.error()));
  }
  if (auto r = s->seed(); !r) {
    s->Close();
    return core::Fail(core::Wrap("store: seed", r.error()));
  }
  return s;
}

// Waits for a running write or statement to finish. Calling it again, as the destructor does, is
// harmless; later calls that prepare a statement get the "database is closed" error.
void Store::Close() {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  db_.Close();
}

// One transaction, so a start that dies half way through an upgrade leaves
// the old schema rather than a mix.
core::Result<void> Store::migrate() {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  return inTxLocked(TxKind::kWrite, [&]() -> core::Result<void> {
    db_mu_.AssertHeld();
    return migrateLocked();
  });
}

// Runs at every start, so each step must be repeatable: tables are created only when missing,
// columns added only when absent, and the rename touches only a differing name.
core::Result<void> Store::migrateLocked() {
  for (const char* ddl : kSchema) {
    if (auto r = db_.ExecScript(ddl); !r) return core::Fail(core::Wrap("ddl", r.error()));
  }
  for (const auto& col : kAddedColumns) {
    auto fail = [&](const core::Error& e) {
      return core::Fail(core::Wrapf(e, "migrate {}.{}: {}", col.table, col.column, e.Text()));
    };
    bool present = false;
    {  // the borrow ends (and the statement resets) before the table changes
      auto st = db_.Prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?");
      if (!st) return fail(st.error());
      st->BindAll(col.table, col.column);
      auto row = st->Step();
      if (!row) return fail(row.error());
      // COUNT(*) yields 1 when the column exists and 0 when it does not, also for an unknown
      // table.
      present = *row && st->Int(0) > 0;
    }
    if (present) continue;
    if (auto r = db_.ExecScript(col.sql); !r) return fail(r.error());
  }
  // Zero changed rows is fine here. On a new database the profile does not exist yet, because seed
  // runs after migration, and on later starts the name already matches.
  auto r = execLocked("UPDATE rule_profiles SET name=? WHERE id=? AND name<>?",
                      kSimpleProfileName, kSimpleProfileID, kSimpleProfileName);
  if (!r) return core::Fail(core::Wrapf(r.error(), "migrate rename {}: {}", kSimpleProfileID,
                                        r.error().Text()));
  return {};
}

// Replaces the file's content with the bare password, without a newline. Called by seed and
// ResetAdminPassword; the caller decides what a failure means for the database.
core::Result<void> Store::writePasswordFile(const std::string& password) {
  const std::string path = (std::filesystem::path(data_dir_) / kInitialPasswordFile).string();
  // Never follow a link planted at the path; the file holds a credential.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Failf("open {}: {}", path, std::strerror(errno));
  // An older file may have looser permissions.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return core::Failf("chmod {}: {}", path, std::strerror(e));
  }
  size_t off = 0;
  // write may take only part of the data: if it accepts 10 of 16 bytes, off becomes 10 and the
  // next round sends the remaining 6.
  while (off < password.size()) {
    ssize_t n = ::write(fd, password.data() + off, password.size() - off);
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::Failf("write {}: {}", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so this result counts too.
  if (::close(fd) != 0) return core::Failf("close {}: {}", path, std::strerror(errno));
  return {};
}

// Fills a new database once. mu_ is held throughout, so no other write through this store can slip
// in between the count and the inserts, while db_mu_ is released during the slow bcrypt hash so
// that readers are not held up.
core::Result<void> Store::seed() {
  core::RecursiveMutexLock w(mu_);
  {
    core::RecursiveMutexLock c(db_mu_);
    auto st = db_.Prepare("SELECT COUNT(*) FROM admin");
    if (!st) return core::Fail(core::Wrap("seed count", st.error()));
    auto row = st->Step();
    if (!row) return core::Fail(core::Wrap("seed count", row.error()));
    // An existing administrator skips the whole seed, so default profiles or rules deleted later
    // do not come back at the next start.
    if (*row && st->Int(0) > 0) return {};
  }
  auto password = common::RandomHex(8);
  if (!password) return core::Fail(core::Wrap("seed rand", password.error()));
  auto hash = common::BcryptHash(*password, opts_.bcrypt_cost);
  if (!hash) return core::Fail(core::Wrap("seed bcrypt", hash.error()));
  // Written before the rows. If this fails there is still no administrator and the next start
  // tries again; if the transaction fails instead, the next start overwrites the file with a new
  // password. The reverse order could leave an administrator whose password nobody knows.
  if (auto r = writePasswordFile(*password); !r) {
    return core::Fail(core::Wrap("seed write password file", r.error()));
  }

  // The seed rows go in as one transaction: a half-written seed would leave
  // an administrator and so never be completed by a later start.
  core::RecursiveMutexLock c(db_mu_);
  return inTxLocked(TxKind::kWrite, [&]() -> core::Result<void> {
    db_mu_.AssertHeld();
    if (auto r = execLocked(kInsertAdmin, "admin-1", "admin", *hash, nowText()); !r) {
      return core::Fail(core::Wrap("seed admin", r.error()));
    }
    for (const auto& p : kSeedProfiles) {
      // OR IGNORE keeps a row that already has this id, so the seed can also run on a database
      // that has data but no administrator.
      auto r = execLocked("INSERT OR IGNORE INTO rule_profiles(id,name,mode) VALUES(?,?,?)", p.id,
                          p.name, p.mode);
      if (!r) return core::Fail(core::Wrap(fmt::format("seed profile {}", p.id), r.error()));
    }
    const model::AutoBypassConfig ab = DefaultAutoBypassConfig();
    // The settings live in a single row, always seeded under id 1.
    auto r = execLocked(
        "INSERT OR IGNORE INTO auto_bypass_config(id,enabled,threshold_mbps,window_sec,"
        "include_root_wildcard,pin_ttl_hours) VALUES(?,?,?,?,?,?)",
        1, ab.Enabled, ab.ThresholdMbps, ab.WindowSec, ab.IncludeRootWildcard, ab.PinTtlHours);
    if (!r) return core::Fail(core::Wrap("seed auto_bypass_config", r.error()));
    for (const auto& n : kSeedNeverBypass) {
      auto r2 = execLocked("INSERT OR IGNORE INTO never_bypass(id,pattern,kind,note) VALUES(?,?,?,'')",
                           n.id, n.pattern, n.kind);
      if (!r2) return core::Fail(core::Wrap(fmt::format("seed never_bypass {}", n.pattern), r2.error()));
    }
    return {};
  }, "seed");
}

void Store::rollbackLocked() {
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail, hence
  // the check. The result is dropped so that the caller reports the error that led here.
  if (db_.InTransaction()) (void)db_.ExecScript("ROLLBACK");
}

// A read, so it takes db_mu_ alone and does not wait for mu_. An empty table gives ErrNotFound.
core::Result<model::Admin> Store::GetAdmin() {
  core::RecursiveMutexLock c(db_mu_);
  auto st = db_.Prepare("SELECT id,username,password_hash,created_at FROM admin LIMIT 1");
  if (!st) return core::Fail(st.error());
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  if (!*row) return core::Fail(core::ErrNotFound());
  return model::Admin{st->Text(0), st->Text(1), st->Text(2), st->Text(3)};
}

core::Result<void> Store::UpdateAdminPassword(const std::string& bcrypt_hash) {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  // Stores the hash as given; hashing is the caller's job. There is no WHERE clause, so the update
  // covers every row of the table.
  auto r = execLocked("UPDATE admin SET password_hash=?", bcrypt_hash);
  if (!r) return core::Fail(r.error());
  // No administrator means nothing was changed; saying so beats a silent success.
  if (*r == 0) return core::Fail(core::ErrNotFound());
  // The initial password no longer logs in: a file that still offered it
  // would mislead whoever reads it (scripts/run prints it as the login).
  const auto path = std::filesystem::path(data_dir_) / kInitialPasswordFile;
  // A file that is already gone is the normal case after the first change. Any other failure is
  // only logged, because the new password is already stored and an error would suggest it was not.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    common::Logf("store: remove {}: {}", path.string(), std::strerror(errno));
  }
  return {};
}

// Generates and hashes first, then changes the database, then writes the file. An error with an
// empty password means the old one still applies; an error with a password set means only the file
// write failed.
Store::ResetOutcome Store::ResetAdminPassword() {
  ResetOutcome out;
  // Held until the file is written, so a concurrent UpdateAdminPassword cannot store its hash and
  // remove the file in between, which would leave a file with a password that no longer works.
  core::RecursiveMutexLock w(mu_);
  auto password = common::RandomHex(8);
  if (!password) {
    out.err = core::Wrap("reset rand", password.error());
    return out;
  }
  auto hash = common::BcryptHash(*password, opts_.bcrypt_cost);
  if (!hash) {
    out.err = core::Wrap("reset bcrypt", hash.error());
    return out;
  }
  {
    core::RecursiveMutexLock c(db_mu_);
    // Copied out of the row so that the SELECT is reset before the write below starts.
    std::optional<std::pair<std::string, std::string>> admin;  // id, user name
    {
      auto st = db_.Prepare("SELECT id,username FROM admin LIMIT 1");
      if (!st) {
        out.err = core::Wrap("reset read admin", st.error());
        return out;
      }
      auto row = st->Step();
      if (!row) {
        out.err = core::Wrap("reset read admin", row.error());
        return out;
      }
      if (*row) admin.emplace(st->Text(0), st->Text(1));
    }
    if (!admin) {
      if (auto r = execLocked(kInsertAdmin, "admin-1", "admin", *hash, nowText()); !r) {
        out.err = core::Wrap("reset insert admin", r.error());
        return out;
      }
      out.user = "admin";
    } else {
      // Only the row that was read is changed, so the user name returned belongs to the new
      // password.
      if (auto r = execLocked("UPDATE admin SET password_hash=? WHERE id=?", *hash, admin->first);
          !r) {
        out.err = core::Wrap("reset update admin", r.error());
        return out;
      }
      out.user = admin->second;
    }
  }
  // Set only now that the database has accepted the hash, and before the file write, so the caller
  // can still show the password if that write fails.
  out.password = *password;
  if (auto r = writePasswordFile(*password); !r) {
    out.err = core::Wrap("reset write password file", r.error());
  }
  return out;
}

// A key that was never stored gives an empty optional, which callers can tell apart from a stored
// empty string.
core::Result<std::optional<std::string>> Store::GetSetting(const std::string& key) {
  core::RecursiveMutexLock c(db_mu_);
  auto st = db_.Prepare("SELECT value FROM settings WHERE key=?");
  if (!st) return core::Fail(st.error());
  st->BindAll(key);
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->Text(0));
}

core::Result<void> Store::SetSetting(const std::string& key, const std::string& value) {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  // One statement both inserts and replaces, so there is no gap between looking for the key and
  // writing it.
  auto r = execLocked(
      "INSERT INTO settings(key,value) VALUES(?,?) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, value);
  if (!r) return core::Fail(r.error());
  return {};
}

// Runs fn with both locks held, so other threads wait until it returns. Store methods called from
// fn on the same thread take the recursive locks again and join this transaction. Their failure
// undoes nothing by itself: fn must return the error, since a successful result commits whatever
// was done before.
core::Result<void> Store::Transact(const std::function<core::Result<void>()>& fn) {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  return inTxLocked(TxKind::kWrite, fn, "transaction");
}

// The statement takes the id as its one parameter. Rows removed by ON DELETE CASCADE are not part
// of SQLite's change count, so the zero test below concerns only the record itself.
core::Result<void> Store::deleteByID(const std::string& sql, const std::string& id) {
  core::RecursiveMutexLock w(mu_);
  core::RecursiveMutexLock c(db_mu_);
  auto r = execLocked(sql, id);
  if (!r) return core::Fail(r.error());
  if (*r == 0) return core::Fail(core::ErrNotFound());
  return {};
}

}  // namespace store
