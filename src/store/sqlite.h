// A small RAII layer over the SQLite C API: one connection (Db) with a cache
// of prepared statements, and Stmt, a borrowed cached statement.
// Not thread-safe: the owner (store::Store) serialises every call on a Db.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace store::sql {

// A cached prepared statement borrowed from a Db. Bindings and the cursor are
// cleared when the borrow ends, so the next user starts fresh.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  ~Stmt();

  // Parameters are numbered from 1.
  void Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Bind(int i, int v) { sqlite3_bind_int64(s_, i, v); }
  void Bind(int i, bool v) { sqlite3_bind_int64(s_, i, v ? 1 : 0); }
  void Bind(int i, double v) { sqlite3_bind_double(s_, i, v); }
  void Bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, const std::string& v) { Bind(i, std::string_view(v)); }
  void Bind(int i, const char* v) { Bind(i, std::string_view(v)); }
  void BindNull(int i) { sqlite3_bind_null(s_, i); }
  void Bind(int i, const std::optional<int64_t>& v) {
    if (v) Bind(i, *v); else BindNull(i);
  }

  template <class... A>
  void BindAll(const A&... a) {
    int i = 0;
    (Bind(++i, a), ...);
  }

  // true: a row is ready; false: the statement finished.
  core::Result<bool> Step();
  // Runs to completion, ignoring rows.
  core::Result<void> Exec();

  // Columns are numbered from 0.
  int64_t Int(int c) const { return sqlite3_column_int64(s_, c); }
  double Real(int c) const { return sqlite3_column_double(s_, c); }
  bool IsNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  std::optional<int64_t> OptInt(int c) const {
    if (IsNull(c)) return std::nullopt;
    return Int(c);
  }
  std::string Text(int c) const;
  // Valid until the next Step or the end of the borrow.
  std::string_view TextView(int c) const {
    const unsigned char* p = sqlite3_column_text(s_, c);
    if (p == nullptr) return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, c))};
  }

 private:
  sqlite3_stmt* s_;
};

class Db {
 public:
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { Close(); }

  // Opens (creating when missing) the file at path. Errors carry SQLite's text.
  core::Result<void> Open(const std::string& path);
  bool IsOpen() const { return db_ != nullptr; }
  // Finalises cached statements and closes the connection; idempotent.
  void Close();

  // The cached statement for sql, prepared on first use.
  core::Result<Stmt> Prepare(const std::string& sql);
  // Runs one or more statements without parameters or results.
  core::Result<void> ExecScript(const std::string& sql);
  int64_t Changes() const { return sqlite3_changes64(db_); }
  sqlite3* Handle() const { return db_; }
  // True inside an open transaction (BEGIN without its COMMIT or ROLLBACK yet).
  bool InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// The error for the connection's last failure, "<sqlite message>".
core::Error LastError(sqlite3* db, int rc);

}  // namespace store::sql
