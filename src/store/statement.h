#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// The store's own use of an SQLite connection: its errors as the buffer's, and statements whose
// columns are read by name.
namespace zemtally::store {

// Throws the connection's last error: DamagedFile for a damaged file, BufferBusy for a lock held
// too long, else Error with the system's word for it.
[[noreturn]] void fail(sqlite3* db, const std::string& path);

// Runs statements that return no rows.
void exec(sqlite3* db, const std::string& path, const char* sql);

// A prepared statement whose result columns are looked up by name.
class Stmt {
 public:
  // A statement of its own, finalized at the end of the scope.
  Stmt(sqlite3* db, const std::string& path, const char* sql);
  // A kept statement, reset and cleared for its next use at the end of the scope.
  Stmt(sqlite3* db, const std::string& path, sqlite3_stmt* kept)
      : db_(db), path_(path), st_(kept) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void bind(int i, std::string_view s);
  void bind(int i, int64_t v);
  void bind(int i, double v);

  // True while a row is available.
  bool step();
  void run() {
    while (step()) {
    }
  }

  int col(const char* name) const;
  std::string text(const char* name) const;
  int64_t integer(const char* name) const { return sqlite3_column_int64(st_, col(name)); }
  double real(const char* name) const { return sqlite3_column_double(st_, col(name)); }
  int64_t first_int() const { return sqlite3_column_int64(st_, 0); }
  bool is_null(const char* name) const { return sqlite3_column_type(st_, col(name)) == SQLITE_NULL; }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, path_);
  }
  sqlite3* db_;
  const std::string& path_;
  sqlite3_stmt* st_ = nullptr;
  bool owned_ = false;
  std::map<std::string, int> cols_;
};

}  // namespace zemtally::store
