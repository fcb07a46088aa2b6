#pragma once
// What the store's tests share: a plain second connection and a buffer path in a fresh folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace store_test {

namespace fs = std::filesystem;

// A second, plain connection to inspect or prepare a file the way another program would.
class Db {
 public:
  explicit Db(const fs::path& p) {
    EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  // Rows as text, columns joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto t = sqlite3_column_text(st, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// SQLite's file change counter: it moves with every committed write transaction.
inline uint32_t change_counter(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  unsigned char h[28] = {};
  f.read(reinterpret_cast<char*>(h), sizeof h);
  return (uint32_t(h[24]) << 24) | (uint32_t(h[25]) << 16) | (uint32_t(h[26]) << 8) | h[27];
}

class BufferTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  fs::path path = dir / "data/agent-buffer.db";
};

}  // namespace store_test
