/*
 * Turns SQLite failures into the store's exceptions and wraps prepared statements so that result
 * columns are read by name. fail, exec and every checked Stmt call end in the same throw. A Stmt
 * either prepares and finalizes its own statement or borrows a kept one and resets it.
 */
#include "store/statement.h"

#include <cstring>

#include "store/errors.h"

namespace zemtally::store {

void fail(sqlite3* db, const std::string& path) {
  if (!db) throw Error("buffer " + path + ": out of memory");
  // Masking keeps only the primary code, so an extended code such as SQLITE_IOERR_READ (266)
  // becomes SQLITE_IOERR (10) before it is sorted.
  int code = sqlite3_extended_errcode(db) & 0xff;
  std::string msg = sqlite3_errmsg(db);
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) throw DamagedFile(path, msg);
  if (code == SQLITE_BUSY) throw BufferBusy("buffer " + path + ": " + msg);
  // The system's word for it ("Read-only file system", "No space left on device") says more
  // than SQLite's alone.
  if (int e = sqlite3_system_errno(db); e != 0 && code != SQLITE_CONSTRAINT)
    msg += std::string(" (") + std::strerror(e) + ")";
  throw Error("buffer " + path + ": " + msg);
}

void exec(sqlite3* db, const std::string& path, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, path);
}

Stmt::Stmt(sqlite3* db, const std::string& path, const char* sql) : db_(db), path_(path) {
  if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail(db_, path_);
  // Set only after a successful prepare; a failed prepare throws before the object exists, so its
  // destructor never runs.
  owned_ = true;
}

Stmt::~Stmt() {
  if (owned_) {
    sqlite3_finalize(st_);
  } else {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

void Stmt::bind(int i, std::string_view s) {
  check(sqlite3_bind_text64(st_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Stmt::bind(int i, int64_t v) { check(sqlite3_bind_int64(st_, i, v)); }
void Stmt::bind(int i, double v) { check(sqlite3_bind_double(st_, i, v)); }

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) {
    // Names are mapped once, at the first row, and reused for later rows of the same scope.
    if (cols_.empty())
      for (int i = 0, n = sqlite3_column_count(st_); i < n; ++i)
        cols_[sqlite3_column_name(st_, i)] = i;
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  // fail never returns, so no value is needed after it.
  fail(db_, path_);
}

int Stmt::col(const char* name) const {
  auto it = cols_.find(name);
  if (it == cols_.end()) throw Error("buffer " + path_ + ": no column " + name);
  return it->second;
}

std::string Stmt::text(const char* name) const {
  int i = col(name);
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  // A NULL column gives a null pointer and so an empty string; the length comes from the column
  // itself, so zero bytes inside the text are kept.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
}

}  // namespace zemtally::store
