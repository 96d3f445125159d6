/*
 * Opens the SQLite connection, compiles and runs statements, and turns result codes into
 * core::Error values. Db::Prepare compiles a given SQL text once and keeps it in the cache; a Stmt
 * borrows that handle, steps it, and resets it on destruction. The cache owns the handles, so a
 * Stmt must be gone before Close finalises them.
 */
#include "store/sqlite.h"

namespace store::sql {

// The low byte of rc decides the kind, so an extended code such as 2067 (unique) also counts: 2067
// & 0xff is 19, SQLITE_CONSTRAINT.
core::Error LastError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  // A refused constraint (a port number taken, a record another one names)
  // carries its kind, so callers and tests need not read SQLite's wording.
  const bool constraint = (rc & 0xff) == SQLITE_CONSTRAINT;
  return core::Error(msg, constraint ? core::ErrKind::kConstraint : core::ErrKind::kNone);
}

Stmt::~Stmt() {
  // A moved-from Stmt holds null and must not reset the handle its successor now uses.
  if (s_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

core::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::Fail(LastError(sqlite3_db_handle(s_), rc));
}

core::Result<void> Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return core::Fail(r.error());
    if (!*r) return {};
  }
}

std::string Stmt::Text(int c) const {
  const unsigned char* p = sqlite3_column_text(s_, c);
  if (p == nullptr) return {};
  // The byte count is read after the text, as SQLite requires, and keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(s_, c)));
}

core::Result<void> Db::Open(const std::string& path) {
  Close();
  sqlite3* db = nullptr;
  // NOMUTEX: the store serialises all use of the connection itself.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    core::Error err = LastError(db, rc);
    sqlite3_close(db);
    return core::Fail(err);
  }
  sqlite3_extended_result_codes(db, 0);
  db_ = db;
  return {};
}

void Db::Close() {
  // Statements go first: sqlite3_close refuses with SQLITE_BUSY while one is still alive.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

core::Result<Stmt> Db::Prepare(const std::string& sql) {
  if (db_ == nullptr) return core::Failf("database is closed");
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(it->second);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return core::Fail(LastError(db_, rc));
  }
  // Only a successful compile is cached, so a failed text is compiled again next time.
  cache_.emplace(sql, s);
  return Stmt(s);
}

core::Result<void> Db::ExecScript(const std::string& sql) {
  if (db_ == nullptr) return core::Failf("database is closed");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    core::Error err(msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return core::Fail(err);
  }
  return {};
}

}  // namespace store::sql
