// A file at the buffer's path that cannot serve as it is: the agent's own damaged buffer is set
// aside and a fresh one starts; anything else is left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "store/buffer.h"
#include "store/recovery.h"
#include "store_test.h"
#include "support/error.h"
#include "testutil.h"

namespace fs = std::filesystem;
using store_test::BufferTest;
using store_test::Db;
using testutil::mode_of;
using zemtally::Error;
using zemtally::store::AgentBuffer;
using zemtally::store::OpenPolicy;
using zemtally::store::SetAside;

TEST_F(BufferTest, DamagedFilesAreSetAsideAndAFreshBufferStarts) {
  // A real buffer, truncated to half its size, is one of the damaged files.
  const fs::path whole = dir / "whole.db";
  AgentBuffer(whole.string()).close();
  Db(whole).exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      " INSERT INTO activities (app, title, start_ts, end_ts, duration)"
      " SELECT 'app' || i, printf('%.60c', 't'), i * 100.0, i * 100.0 + 5, 5 FROM n");
  const std::string full = testutil::read_file(whole);
  auto another_program = [&](const std::string& name, const std::string& sql) {
    fs::path p = dir / name;
    Db(p).exec(sql);
    return testutil::read_file(p);
  };
  std::string random(8192, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
  struct Case {
    std::string name, content, reason;
    bool ours;  // plainly a buffer of the agent's, wherever it is
  };
  const Case cases[] = {
      {"random bytes", random, "file is not a database", false},
      {"text", "hello, this is not a database\n", "file is not a database", false},
      {"truncated", full.substr(0, full.size() / 2), "malformed", true},
      {"same table names, other columns",
       another_program("o1.db", "CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT);"
                                "INSERT INTO activities (name) VALUES ('keep me')"),
       "its table activities has no column app", false},
      {"unrelated tables",
       another_program("o2.db", "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT);"
                                "INSERT INTO moz_places (url) VALUES ('https://example.org')"),
       "another program's tables", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir d;
    const fs::path p = d / "agent-buffer.db";
    testutil::write_file(p, c.content);
    // A journal beside a file that is no database at all goes with it, untouched. (Beside a
    // database, SQLite plays it back or discards it as its own.)
    const bool database = c.content.rfind("SQLite format 3", 0) == 0;
    if (!database) testutil::write_file(p.string() + "-journal", "journal of " + c.name);

    // Without the policy the error reaches the caller and nothing moves.
    EXPECT_THROW(AgentBuffer{p.string()}, Error);
    EXPECT_EQ(testutil::read_file(p), c.content);

    std::vector<SetAside> told;
    OpenPolicy policy;
    policy.set_aside_damaged = true;
    policy.on_set_aside = [&](const SetAside& s) { told.push_back(s); };

    // At a path the user chose, only the agent's own file is set aside; any other stays as it
    // is, even for a writer that retries.
    {
      testutil::TempDir chosen_dir;
      const fs::path chosen = chosen_dir / "chosen.db";
      testutil::write_file(chosen, c.content);
      OpenPolicy at_chosen = policy;
      at_chosen.retry_open = true;
      if (c.ours) {
        AgentBuffer kept(chosen.string(), at_chosen);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(zemtally::store::set_aside_files(chosen.string()).size(), 1u);
        told.clear();
      } else {
        try {
          AgentBuffer refused(chosen.string(), at_chosen);
          ADD_FAILURE() << "opened";
        } catch (const zemtally::store::ForeignFile& e) {
          const std::string what = e.what();
          EXPECT_NE(what.find(chosen.string() + ": this file is not an activity buffer ("),
                    std::string::npos)
              << what;
          EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
        EXPECT_TRUE(told.empty());
        EXPECT_EQ(testutil::read_file(chosen), c.content);
        EXPECT_EQ(std::distance(fs::directory_iterator(chosen_dir.path()), fs::directory_iterator()), 1);
      }
    }

    policy.own_path = true;
    AgentBuffer b(p.string(), policy);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].path, p.string());
    EXPECT_NE(told[0].reason.find(c.reason), std::string::npos) << told[0].reason;
    const std::string aside = told[0].aside;
    EXPECT_EQ(fs::path(aside).parent_path(), p.parent_path());
    EXPECT_EQ(fs::path(aside).filename().string().rfind("agent-buffer.db.damaged-", 0), 0u) << aside;
    EXPECT_EQ(testutil::read_file(aside), c.content);
    if (!database) {
      EXPECT_EQ(testutil::read_file(aside + "-journal"), "journal of " + c.name);
    }
    EXPECT_FALSE(fs::exists(p.string() + "-journal"));
    EXPECT_EQ(zemtally::store::set_aside_files(p.string()), std::vector<std::string>{aside});

    // The fresh buffer works.
    b.add_activity("xterm", "vim", "productive", false, 5, 100);
    EXPECT_EQ(b.pending_counts(), (std::pair<int64_t, int64_t>{1, 0}));
    EXPECT_EQ(mode_of(p), 0600u);
  }
}

TEST_F(BufferTest, ASecondDamagedFileGetsItsOwnName) {
  OpenPolicy policy;
  policy.set_aside_damaged = true;
  policy.own_path = true;
  std::vector<std::string> asides;
  policy.on_set_aside = [&](const SetAside& s) { asides.push_back(s.aside); };
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(path.parent_path());
    testutil::write_file(path, "damaged " + std::to_string(i));
    AgentBuffer b(path.string(), policy);
  }
  ASSERT_EQ(asides.size(), 3u);
  EXPECT_EQ(zemtally::store::set_aside_files(path.string()).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testutil::read_file(asides[i]), "damaged " + std::to_string(i));
}

TEST_F(BufferTest, AFailedOpenIsTriedAgainByLaterOperations) {
  // The buffer's folder cannot be made while a file is in its way.
  fs::create_directories(dir / "data");
  const fs::path blocker = dir / "data/sub";
  testutil::write_file(blocker, "in the way");
  const fs::path p = blocker / "agent-buffer.db";
  OpenPolicy policy;
  policy.retry_open = true;
  AgentBuffer b(p.string(), policy);
  EXPECT_THROW(b.add_activity("a", "t", "neutral", false, 1, 1), Error);
  EXPECT_THROW(b.pending_counts(), Error);
  fs::remove(blocker);
  b.add_activity("a", "t", "neutral", false, 1, 1);
  EXPECT_EQ(b.pending_counts(), (std::pair<int64_t, int64_t>{1, 0}));
  b.close();
  EXPECT_THROW(b.pending_counts(), Error);  // closed stays closed
}
