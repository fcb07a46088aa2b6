/*
 * Tests for AgentBuffer, an SQLite file that buffers activity spans and screenshots until they are
 * marked synced. They cover schema creation and the upgrade of older layouts, the rule that grows
 * the newest unsynced span, paged reads of pending rows, marking and setting rows aside, marks
 * kept in memory when a write fails, and waiting on other connections, threads and processes. Most
 * tests drive a buffer on the fixture's path in a fresh folder and then check the file through a
 * plain Db connection, so the assertions hold for what any other program would read. Tests where
 * only the buffer's own view matters use ":memory:".
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "store/buffer.h"
#include "store/locking.h"
#include "store_test.h"
#include "support/error.h"
#include "testutil.h"

namespace fs = std::filesystem;
using store_test::BufferTest;
using store_test::change_counter;
using store_test::Db;
using zemtally::Error;
using zemtally::store::AgentBuffer;
using zemtally::store::BufferedActivity;

// Three missing folders above the file show that the constructor creates the whole chain, not just
// the last level.
TEST_F(BufferTest, CreatesDirectoryAndExactSchema) {
  fs::path deep = dir / "a/b/c/buf.db";
  {
    // Scoped so the buffer is closed before the file is checked from outside.
    AgentBuffer b(deep.string());
    EXPECT_EQ(b.db_path(), deep.string());
    // The pair is (pending activities, pending screenshots), as the later 250/60 checks show.
    EXPECT_EQ(b.pending_counts(), (std::pair<int64_t, int64_t>{0, 0}));
  }
  ASSERT_TRUE(fs::is_regular_file(deep));
  // In each expected row the default is SQL text: '' is an empty-string default and NULL means
  // none.
  Db db(deep);
  // name|type|notnull|default|pk, in creation order
  EXPECT_EQ(db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('activities')"),
            (std::vector<std::string>{"id|INTEGER|0|NULL|1", "app|TEXT|1|NULL|0", "title|TEXT|1|''|0",
                                      "url|TEXT|1|''|0", "category|TEXT|1|'neutral'|0",
                                      "idle|INTEGER|1|0|0", "start_ts|REAL|1|NULL|0",
                                      "end_ts|REAL|1|NULL|0", "duration|REAL|1|0|0",
                                      "synced|INTEGER|1|0|0"}));
  // blurred is the one nullable column with no default, so rows from a layout without it read back
  // as not said rather than false.
  EXPECT_EQ(db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('screenshots')"),
            (std::vector<std::string>{"id|INTEGER|0|NULL|1", "ts|REAL|1|NULL|0", "path|TEXT|1|NULL|0",
                                      "app|TEXT|1|''|0", "title|TEXT|1|''|0",
                                      "width|INTEGER|1|0|0", "height|INTEGER|1|0|0",
                                      "synced|INTEGER|1|0|0", "blurred|INTEGER|0|NULL|0"}));
  EXPECT_EQ(db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('shot_policy')"),
            (std::vector<std::string>{"id|INTEGER|0|NULL|1", "enabled|INTEGER|1|NULL|0",
                                      "blur|INTEGER|1|NULL|0", "random|INTEGER|1|NULL|0",
                                      "interval|REAL|1|NULL|0", "at|REAL|1|NULL|0"}));
  // The autoindex is the one SQLite builds for set_aside's two-column primary key, kind then
  // row_id (pk 1 and 2 below).
  EXPECT_EQ(db.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
            (std::vector<std::string>{"idx_act_long|activities", "idx_act_start|activities",
                                      "idx_act_synced|activities", "idx_shot_synced|screenshots",
                                      "idx_shot_ts|screenshots",
                                      "sqlite_autoindex_set_aside_1|set_aside"}));
  EXPECT_EQ(db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('set_aside')"),
            (std::vector<std::string>{"kind|TEXT|1|NULL|1", "row_id|INTEGER|1|NULL|2",
                                      "status|INTEGER|1|NULL|0", "reason|TEXT|1|''|0",
                                      "at|REAL|1|NULL|0"}));
  // Only checks that AUTOINCREMENT appears in each table's CREATE text.
  for (const char* t : {"activities", "screenshots"})
    EXPECT_NE(db.rows(std::string("SELECT sql FROM sqlite_master WHERE name = '") + t + "'")[0]
                  .find("AUTOINCREMENT"),
              std::string::npos);
  // The pending queries use the index.
  auto plan = db.rows("EXPLAIN QUERY PLAN SELECT * FROM activities WHERE synced = 0 ORDER BY id LIMIT 5");
  // An empty plan would make plan[0] out of range, hence ASSERT rather than EXPECT.
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("idx_act_synced"), std::string::npos) << plan[0];
}

TEST_F(BufferTest, FirstSampleInsertsRowOne) {
  AgentBuffer b(path.string());
  // start_ts is now minus duration: 5 s ending at 1000 gives 995.
  b.add_activity("firefox", "Docs", "productive", false, 5.0, 1000.0, "docs.example.com");
  auto rows = b.unsynced_activities();
  ASSERT_EQ(rows.size(), 1u);
  const BufferedActivity& r = rows[0];
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.app, "firefox");
  EXPECT_EQ(r.title, "Docs");
  EXPECT_EQ(r.url, "docs.example.com");
  EXPECT_EQ(r.category, "productive");
  EXPECT_FALSE(r.idle);
  EXPECT_DOUBLE_EQ(r.start_ts, 995.0);
  EXPECT_DOUBLE_EQ(r.end_ts, 1000.0);
  EXPECT_DOUBLE_EQ(r.duration, 5.0);
}

// The merge rule: each case adds a first sample (app "a", title "T", url "", neutral, not idle,
// 5 s ending at 100) and then a second; `merged` says whether one row remains.
TEST_F(BufferTest, MergeRule) {
  // Defaults match the first sample except now = 105, so an unchanged Sample starts exactly where
  // the first span (95 to 100) ends.
  struct Sample {
    std::string app = "a", title = "T", category = "neutral";
    bool idle = false;
    double duration = 5.0, now = 105.0;
    std::string url;
  };
  struct Case {
    const char* name;
    Sample second;
    bool merged;
  };
  // Builds a default Sample and applies one change, so each case differs from the first sample in
  // one field only.
  auto s = [](auto f) {
    Sample x;
    f(x);
    return x;
  };
  // Timing worked out: now 111 with 5 s starts at 106, 6 s after the end, so split; now 101 starts
  // at 96, inside the span, so merged. With 0.4 s, 101.3 starts 0.9 s late and merges while 101.5
  // starts 1.1 s late and splits, so a short sample is not held to its own duration as the allowed
  // gap. Text fields must match exactly, case and blanks included.
  const Case cases[] = {
      {"continues at the end", Sample{}, true},
      {"gap larger than duration", s([](Sample& x) { x.now = 111.0; }), false},
      {"starts within duration before the end", s([](Sample& x) { x.now = 101.0; }), true},
      {"0.4 s starting 0.9 s late", s([](Sample& x) { x.duration = 0.4; x.now = 101.3; }), true},
      {"0.4 s starting 1.1 s late", s([](Sample& x) { x.duration = 0.4; x.now = 101.5; }), false},
      {"title differs in case", s([](Sample& x) { x.title = "t"; }), false},
      {"title with a trailing blank", s([](Sample& x) { x.title = "T "; }), false},
      {"other app", s([](Sample& x) { x.app = "b"; }), false},
      {"other category", s([](Sample& x) { x.category = "productive"; }), false},
      {"other url", s([](Sample& x) { x.url = "example.com"; }), false},
      {"idle", s([](Sample& x) { x.idle = true; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new in-memory buffer per case keeps the cases from seeing each other's rows.
    AgentBuffer b(":memory:");
    b.add_activity("a", "T", "neutral", false, 5.0, 100.0);
    const Sample& x = c.second;
    b.add_activity(x.app, x.title, x.category, x.idle, x.duration, x.now, x.url);
    auto rows = b.unsynced_activities();
    ASSERT_EQ(rows.size(), c.merged ? 1u : 2u);
    if (c.merged) {
      // A merged row keeps the first start and sums durations: the case ending at 101 gives 95 to
      // 101 with duration 10, so duration is not end minus start.
      EXPECT_DOUBLE_EQ(rows[0].start_ts, 95.0);
      EXPECT_DOUBLE_EQ(rows[0].end_ts, x.now);
      EXPECT_DOUBLE_EQ(rows[0].duration, 5.0 + x.duration);
    } else {
      EXPECT_DOUBLE_EQ(rows[0].end_ts, 100.0);
      // A split leaves the first row untouched and starts the new one at now minus duration.
      EXPECT_DOUBLE_EQ(rows[1].start_ts, x.now - x.duration);
    }
  }
}

// Shows the merge candidate is only the newest unsynced row, never an older match.
TEST_F(BufferTest, OnlyTheNewestUnsyncedRowIsExtended) {
  AgentBuffer b(path.string());
  b.add_activity("a", "T", "neutral", false, 5.0, 100.0);
  // A synced row is never grown, so the next identical sample starts row 2 at 100.
  b.mark_activities_synced({1});
  b.add_activity("a", "T", "neutral", false, 5.0, 105.0);  // newest row synced: new row
  b.add_activity("b", "U", "neutral", false, 5.0, 110.0);
  b.add_activity("a", "T", "neutral", false, 5.0, 115.0);  // matches row 2, but row 3 is newest
  Db db(path);
  EXPECT_EQ(db.rows("SELECT id, app, start_ts, end_ts, duration, synced FROM activities"),
            (std::vector<std::string>{"1|a|95.0|100.0|5.0|1", "2|a|100.0|105.0|5.0|0",
                                      "3|b|105.0|110.0|5.0|0", "4|a|110.0|115.0|5.0|0"}));
  // Any non-zero idle value counts as idle, for merging and for reading.
  db.exec("UPDATE activities SET idle = 7 WHERE id = 4");
  // Matches row 4 even though its stored idle is 7, so the merge compares truthiness; duration
  // becomes 5 + 5 = 10.
  b.add_activity("a", "T", "neutral", true, 5.0, 120.0);
  auto rows = b.unsynced_activities();
  ASSERT_EQ(rows.size(), 3u);
  // Row 1 is synced, so the three unsynced rows are 2, 3 and 4 and rows[2] is row 4.
  EXPECT_TRUE(rows[2].idle);
  EXPECT_DOUBLE_EQ(rows[2].duration, 10.0);
}

TEST_F(BufferTest, PendingReadsOldestFirstWithLimits) {
  AgentBuffer b(path.string());
  {
    // Rows in bulk, in one transaction of another connection.
    Db db(path);
    // The recursive CTE inserts 450 activities (i = 0 to 449) and 60 screenshots (0 to 59)
    // directly, bypassing the merge rule; every activity has its own title.
    db.exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 449)"
        " INSERT INTO activities (app, title, start_ts, end_ts, duration)"
        "  SELECT 'app', 'title ' || i, i * 10, i * 10 + 1, 1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59)"
        " INSERT INTO screenshots (ts, path, app, title, width, height)"
        "  SELECT i, '/s/' || i || '.jpg', 'app', 't', 800, 600 FROM n;"
        "COMMIT;");
  }

  // With no argument one page holds 200 activities, oldest id first.
  auto first = b.unsynced_activities();
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first.front().id, 1);
  EXPECT_EQ(first.back().id, 200);
  // A limit of 0 returns nothing and a negative limit returns every pending row.
  EXPECT_EQ(b.unsynced_activities(0).size(), 0u);
  EXPECT_EQ(b.unsynced_activities(-1).size(), 450u);

  std::vector<int64_t> ids;
  for (const auto& a : first) ids.push_back(a.id);
  // After 1 to 200 are marked, the next page starts at 201 and only 250 remain, whatever the
  // limit.
  b.mark_activities_synced(ids);
  auto second = b.unsynced_activities();
  ASSERT_EQ(second.size(), 200u);
  EXPECT_EQ(second.front().id, 201);
  EXPECT_EQ(b.unsynced_activities(1000).size(), 250u);
  EXPECT_EQ(b.pending_counts(), (std::pair<int64_t, int64_t>{250, 60}));

  // The default screenshot page holds 50 of the 60.
  auto shots = b.unsynced_screenshots();
  ASSERT_EQ(shots.size(), 50u);
  EXPECT_EQ(shots[0].id, 1);
  EXPECT_EQ(shots[0].path, "/s/0.jpg");
  EXPECT_EQ(shots[0].width, 800);
  EXPECT_EQ(shots[0].height, 600);
  b.mark_screenshot_synced(1);
  // Marking an id that does not exist neither throws nor changes the counts.
  b.mark_screenshot_synced(999);  // no such row: ignored
  EXPECT_EQ(b.unsynced_screenshots(-1).front().id, 2);
  EXPECT_EQ(b.pending_counts(), (std::pair<int64_t, int64_t>{250, 59}));
}

TEST_F(BufferTest, MarkingSynced) {
  {
    AgentBuffer b(path.string());
    // Distinct titles keep the five samples apart, giving ids 1 to 5.
    for (int i = 0; i < 5; ++i) b.add_activity("a", std::to_string(i), "neutral", false, 1, 10.0 * i);
    // The header's change counter moves on any commit, so an unchanged value proves no transaction
    // ran.
    uint32_t before = change_counter(path);
    b.mark_activities_synced({});
    EXPECT_EQ(change_counter(path), before) << "an empty list writes nothing";
    // 77 has no row; only 1, 2 and 3 are marked.
    b.mark_activities_synced({1, 2, 3, 77});
  }
  Db db(path);
  EXPECT_EQ(db.rows("SELECT id FROM activities WHERE synced = 1"),
            (std::vector<std::string>{"1", "2", "3"}));

  // A list longer than SQLite's parameter limit still goes through, as one transaction.
  AgentBuffer b(path.string());
  std::vector<int64_t> many;
  // Ids run from 100000 down to 1, so they are unsorted and mostly absent, yet they include the
  // last two rows, 4 and 5, which must end up synced.
  for (int64_t i = 100000; i > 0; --i) many.push_back(i);
  b.mark_activities_synced(many);
  EXPECT_EQ(b.pending_counts().first, 0);
}

// The hand-made older table has no url column and the file has no screenshots table.
TEST_F(BufferTest, OlderLayoutGainsUrlColumn) {
  fs::create_directories(path.parent_path());
  {
    Db db(path);
    db.exec(
        "CREATE TABLE activities (id INTEGER PRIMARY KEY AUTOINCREMENT, app TEXT NOT NULL,"
        " title TEXT NOT NULL DEFAULT '', category TEXT NOT NULL DEFAULT 'neutral',"
        " idle INTEGER NOT NULL DEFAULT 0, start_ts REAL NOT NULL, end_ts REAL NOT NULL,"
        " duration REAL NOT NULL DEFAULT 0, synced INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO activities (app, title, category, idle, start_ts, end_ts, duration)"
        " VALUES ('old', 'Old title', 'productive', 1, 10, 20, 10);");
  }
  {
    // Opening upgrades the file in place; the old row keeps all its values and reads an empty url.
    AgentBuffer b(path.string());
    auto rows = b.unsynced_activities();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].app, "old");
    EXPECT_EQ(rows[0].title, "Old title");
    EXPECT_EQ(rows[0].url, "");
    EXPECT_EQ(rows[0].category, "productive");
    EXPECT_TRUE(rows[0].idle);
    EXPECT_DOUBLE_EQ(rows[0].duration, 10.0);
    // New rows land in the right columns although url is now the last one.
    b.add_activity("new", "N", "neutral", false, 2, 30, "example.com");
    auto again = b.unsynced_activities();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].url, "example.com");
    EXPECT_EQ(again[1].category, "neutral");
  }
  Db db(path);
  auto cols = db.rows("SELECT name FROM pragma_table_info('activities')");
  // The added column goes to the end of the table, which is why writes must name their columns.
  EXPECT_EQ(cols.back(), "url");
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'screenshots'").size(), 1u);
  // Read after the upgrading buffer is destroyed, so only a second open could move the counter.
  uint32_t before = change_counter(path);
  { AgentBuffer again(path.string()); }
  EXPECT_EQ(change_counter(path), before) << "a second open changes nothing";
  EXPECT_EQ(db.rows("SELECT name FROM pragma_table_info('activities')"), cols);
}

// This older layout has url but no blurred column and no shot_policy table.
TEST_F(BufferTest, OlderLayoutGainsTheBlurMarkAndTheRememberedScreenshotSettings) {
  fs::create_directories(path.parent_path());
  {
    Db db(path);
    db.exec(
        "CREATE TABLE activities (id INTEGER PRIMARY KEY AUTOINCREMENT, app TEXT NOT NULL,"
        " title TEXT NOT NULL DEFAULT '', url TEXT NOT NULL DEFAULT '',"
        " category TEXT NOT NULL DEFAULT 'neutral', idle INTEGER NOT NULL DEFAULT 0,"
        " start_ts REAL NOT NULL, end_ts REAL NOT NULL, duration REAL NOT NULL DEFAULT 0,"
        " synced INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE screenshots (id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL NOT NULL,"
        " path TEXT NOT NULL, app TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '',"
        " width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,"
        " synced INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO screenshots (ts, path, app, title, width, height)"
        " VALUES (1, '/s/old.jpg', 'a', 't', 8, 6);");
  }
  using zemtally::store::ShotSettings;
  {
    AgentBuffer b(path.string());
    // Nothing remembered yet reads as nullopt, not as default settings.
    EXPECT_EQ(b.remembered_shot_settings(), std::nullopt);
    // The last argument records whether the image was blurred.
    b.add_screenshot(2, "/s/sharp.jpg", "a", "t", 8, 6, false);
    b.add_screenshot(3, "/s/blurred.jpg", "a", "t", 8, 6, true);
    auto shots = b.unsynced_screenshots();
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_EQ(shots[0].blurred, std::nullopt);  // the older version did not say
    EXPECT_EQ(shots[1].blurred, std::optional<bool>(false));
    EXPECT_EQ(shots[2].blurred, std::optional<bool>(true));
    // shot_policy keeps one row, so each call replaces the previous one, as the COUNT of 1 below
    // shows.
    b.remember_shot_settings(ShotSettings{true, true, false, 240.0});
    b.remember_shot_settings(ShotSettings{false, true, false, 300.0});  // the last one counts
  }
  // Read back through a new buffer to show the settings outlive the connection.
  AgentBuffer b(path.string());
  EXPECT_EQ(b.remembered_shot_settings(), (ShotSettings{false, true, false, 300.0}));
  Db db(path);
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM shot_policy"), std::vector<std::string>{"1"});
}

TEST_F(BufferTest, ErrorsReachTheCaller) {
  // A file that is not a database.
  testutil::write_file(dir / "junk.db", std::string(4096, 'x'));
  try {
    AgentBuffer b((dir / "junk.db").string());
    FAIL() << "opened a file that is not a database";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  // A directory that cannot be created (its parent is a file).
  EXPECT_THROW(AgentBuffer((dir / "junk.db/sub/buf.db").string()), Error);
  // Any operation after close.
  AgentBuffer b(path.string());
  // After close every call throws Error rather than touching a closed connection.
  b.close();
  EXPECT_THROW(b.add_activity("a", "t", "neutral", false, 1, 1), Error);
  EXPECT_THROW(b.pending_counts(), Error);
  EXPECT_THROW(b.unsynced_activities(), Error);
  EXPECT_THROW(b.mark_activities_synced({1}), Error);
  b.close();  // a second close is harmless
}

TEST_F(BufferTest, MemoryDatabaseIsPrivateAndLeavesNothing) {
  {
    // Each ":memory:" open is its own database: the second buffer sees none of the first's rows
    // and no file of that name appears.
    AgentBuffer b(":memory:");
    b.add_activity("a", "t", "neutral", false, 1, 1);
    EXPECT_EQ(b.pending_counts().first, 1);
  }
  AgentBuffer b(":memory:");
  EXPECT_EQ(b.pending_counts().first, 0);
  EXPECT_FALSE(fs::exists(":memory:"));
}

TEST_F(BufferTest, WaitsForAnotherConnectionsLock) {
  AgentBuffer b(path.string());
  Db other(path);
  // The exclusive lock blocks all other access until the helper thread commits 800 ms later.
  other.exec("BEGIN EXCLUSIVE");
  auto start = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    other.exec("COMMIT");
  });
  // Returns only after the commit, hence the 700 ms lower bound, which leaves room for timer
  // slack.
  b.add_activity("a", "t", "neutral", false, 1, 1);  // waits instead of failing
  release.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  EXPECT_EQ(b.pending_counts().first, 1);
}

TEST_F(BufferTest, ThreadsShareOneBuffer) {
  // One thread samples (every sample a new span), one flushes what is pending; nothing is lost
  // and nothing is marked twice.
  AgentBuffer b(path.string());
  std::atomic<bool> done{false};
  std::atomic<int64_t> marked{0};
  // The flusher runs until the sampler is done and nothing is pending, taking batches of 7.
  std::thread flusher([&] {
    while (!done || b.pending_counts().first > 0) {
      auto batch = b.unsynced_activities(7);
      std::vector<int64_t> ids;
      for (const auto& a : batch) ids.push_back(a.id);
      b.mark_activities_synced(ids);
      marked += static_cast<int64_t>(ids.size());
    }
  });
  std::thread sampler2([&] {
    // Screenshots are written at the same time but never flushed, so all 100 stay pending.
    for (int i = 0; i < 100; ++i) b.add_screenshot(i, "p", "a", "t", 1, 1);
  });
  // Distinct titles make each sample a new row, so MAX(id) of 100 means no row was merged or
  // skipped.
  for (int i = 0; i < 100; ++i) b.add_activity("app", std::to_string(i), "neutral", false, 1.0, i * 10.0);
  sampler2.join();
  done = true;
  flusher.join();
  // marked counts ids read back, so a row read twice would push it past 100.
  EXPECT_EQ(marked.load(), 100);
  EXPECT_EQ(b.pending_counts(), (std::pair<int64_t, int64_t>{0, 100}));
  Db db(path);
  EXPECT_EQ(db.rows("SELECT COUNT(*), MAX(id) FROM activities")[0], "100|100");
}

TEST_F(BufferTest, TwoProcessesOnOneFile) {
  { AgentBuffer init(path.string()); }
  auto work = [&](const std::string& app) {
    AgentBuffer b(path.string());
    for (int i = 0; i < 100; ++i) {
      b.add_activity(app, std::to_string(i), "neutral", false, 1.0, i * 10.0);
      // A read every fifth sample mixes reads into each process's writes.
      if (i % 5 == 0) b.unsynced_activities();
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      work("child");
      // _exit ends the child without running the parent's test teardown; status 1 reports any
      // exception.
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  work("parent");
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  Db db(path);
  // All 100 rows of each process are present, so neither lost a write to the other's locks.
  EXPECT_EQ(db.rows("SELECT app, COUNT(*) FROM activities GROUP BY app ORDER BY app"),
            (std::vector<std::string>{"child|100", "parent|100"}));
}

TEST_F(BufferTest, ABoundedSampleWriteGivesUpOnALockedFileAndWritesNothing) {
  using namespace std::chrono;
  AgentBuffer b(path.string());
  b.add_activity("a", "T", "neutral", false, 5.0, 100.0);
  Db other(path);
  // BEGIN IMMEDIATE takes the write lock another program would hold mid-write.
  other.exec("BEGIN IMMEDIATE");  // another program in the middle of a write
  auto t0 = steady_clock::now();
  // The bounded write gives up after its own 200 ms and returns false instead of throwing.
  EXPECT_FALSE(b.try_add_activity("a", "T", "neutral", false, 5.0, 105.0, "", milliseconds(200)));
  auto waited = steady_clock::now() - t0;
  EXPECT_LT(waited, seconds(2)) << "the bounded write waited for SQLite's own time-out";
  // The plain write waits for SQLite's time-out and then fails as before.
  EXPECT_THROW(b.add_activity("b", "U", "neutral", false, 5.0, 105.0), zemtally::store::BufferBusy);
  other.exec("COMMIT");
  // Nothing half-written: the same sample goes in whole once the lock is gone.
  EXPECT_TRUE(b.try_add_activity("a", "T", "neutral", false, 5.0, 105.0, "", milliseconds(200)));
  auto rows = b.unsynced_activities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].duration, 10.0);
}

namespace {

using testutil::mode_of;
using testutil::Umask;

}  // namespace

TEST_F(BufferTest, FilesArePrivateFromCreationWhateverTheUmask) {
  // Each mask gets its own root, so every folder is created fresh under it.
  for (mode_t mask : {022, 002}) {
    SCOPED_TRACE(mask);
    fs::path root = dir / ("umask" + std::to_string(mask));
    fs::path db_path = root / "a/b/agent-buffer.db";
    Umask um(mask);
    AgentBuffer b(db_path.string());
    b.add_activity("xterm", "vim", "productive", false, 5, 100);
    // The created folders get 0700 and the file 0600 with either mask.
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "a/b"), 0700u);
    EXPECT_EQ(mode_of(db_path), 0600u);
    // The seal's lock files, which the sample opened (the other two wait for a flush).
    for (const char* suffix : {zemtally::store::SEAL_SUFFIX, zemtally::store::OLD_SEAL_SUFFIX})
      EXPECT_EQ(mode_of(db_path.string() + suffix), 0600u) << suffix;
    // The journal of a write in progress (another connection's, held open) gets the file's mode.
    Db other(db_path);
    // The other connection's open write creates the journal, whose mode is checked before the
    // rollback removes it.
    other.exec("BEGIN IMMEDIATE; INSERT INTO activities (app, start_ts, end_ts) VALUES ('x', 1, 2)");
    EXPECT_EQ(mode_of(db_path.string() + "-journal"), 0600u);
    other.exec("ROLLBACK");
  }
}


TEST_F(BufferTest, SetAsideRowsAreKeptShownAndNeverReadAsPendingAgain) {
  {
    AgentBuffer b(path.string());
    for (int i = 1; i <= 3; ++i)
      b.add_activity("app", "span " + std::to_string(i), "neutral", false, 5.0, 100.0 * i);
    b.add_screenshot(10, (dir / "s1.jpg").string(), "app", "one", 8, 6);
    b.add_screenshot(20, (dir / "s2.jpg").string(), "app", "two", 8, 6);
    // Setting aside records a status and reason per row in set_aside.
    b.set_aside_activities({3}, 413, "Request Entity Too Large");
    b.set_aside_screenshot(1, 422, "image: not a JPEG");
    std::vector<int64_t> ids;
    for (const auto& a : b.unsynced_activities()) ids.push_back(a.id);
    // Row 3 is no longer pending though its synced flag is still 0.
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
    ASSERT_EQ(b.unsynced_screenshots().size(), 1u);
    EXPECT_EQ(b.unsynced_screenshots()[0].id, 2);
    EXPECT_EQ(b.pending_counts(), (std::pair<int64_t, int64_t>{2, 1}));
    // The overloads taking a number read the set-aside rows back with their content.
    ASSERT_EQ(b.set_aside_activities(10).size(), 1u);
    EXPECT_EQ(b.set_aside_activities(10)[0].title, "span 3");
    ASSERT_EQ(b.set_aside_screenshots(10).size(), 1u);
    auto summary = b.set_aside_summary();
    EXPECT_EQ(summary.activities, 1);
    EXPECT_EQ(summary.screenshots, 1);
    // latest is set once anything has been set aside.
    ASSERT_TRUE(summary.latest);
    // A sample of the same window never grows a row that is set aside.
    b.add_activity("app", "span 3", "neutral", false, 5.0, 305.0);
    // The sample matching row 3 starts row 4 instead.
    EXPECT_EQ(b.unsynced_activities().back().id, 4);
    // Sent again on request and taken: synced like any other.
    b.mark_activities_synced({3});
    // The summary drops to 0 though the set_aside row stays, as the check of that table below
    // shows.
    EXPECT_EQ(b.set_aside_summary().activities, 0);
  }
  Db db(path);
  EXPECT_EQ(db.rows("SELECT id, synced FROM activities ORDER BY id"),
            (std::vector<std::string>{"1|0", "2|0", "3|1", "4|0"}));
  EXPECT_EQ(db.rows("SELECT kind, row_id, status, reason FROM set_aside ORDER BY kind"),
            (std::vector<std::string>{"activity|3|413|Request Entity Too Large",
                                      "screenshot|1|422|image: not a JPEG"}));
  // What an older agent reads as pending leaves the set-aside rows out too.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM screenshots WHERE synced = 0"),
            std::vector<std::string>{"1"});
}

// A full disk, as SQLite reports it: marks that cannot be written are kept in memory, the rows
// are not read as pending again by this buffer, and the next write that can be made writes them
// first, so a sample never grows a span the server already took.
TEST_F(BufferTest, MarksThatCannotBeWrittenAreKeptUntilTheyCanBe) {
  AgentBuffer b(path.string());
  b.add_activity("app", "editor", "neutral", false, 5.0, 100.0);
  b.add_activity("app", "mail", "neutral", false, 5.0, 105.0);
  b.add_screenshot(1, (dir / "s1.jpg").string(), "app", "one", 8, 6);
  {
    Db db(path);
    // Both triggers fail any update of synced with SQLite's disk-full message, standing in for a
    // full disk.
    db.exec("CREATE TRIGGER full_a BEFORE UPDATE OF synced ON activities "
            "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;"
            "CREATE TRIGGER full_s BEFORE UPDATE OF synced ON screenshots "
            "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;");
  }
  // The marks throw, yet the buffer keeps them, so the rows are hidden from its pending reads.
  EXPECT_THROW(b.mark_activities_synced({1, 2}), Error);
  EXPECT_THROW(b.mark_screenshot_synced(1), Error);
  EXPECT_TRUE(b.has_kept_marks());
  EXPECT_TRUE(b.unsynced_activities().empty());
  EXPECT_TRUE(b.unsynced_screenshots().empty());
  EXPECT_EQ(b.pending_counts(), (std::pair<int64_t, int64_t>{0, 0}));
  // Every write owes the marks first, and fails while they cannot be written.
  EXPECT_THROW(b.add_activity("app", "mail", "neutral", false, 5.0, 110.0), Error);
  EXPECT_THROW(b.write_kept_marks(), Error);
  {
    Db db(path);
    db.exec("DROP TRIGGER full_a; DROP TRIGGER full_s;");
  }
  // The same window again: a new span, the one the server took stays as it was sent.
  b.add_activity("app", "mail", "neutral", false, 5.0, 110.0);
  EXPECT_FALSE(b.has_kept_marks());
  Db db(path);
  EXPECT_EQ(db.rows("SELECT id, end_ts, synced FROM activities ORDER BY id"),
            (std::vector<std::string>{"1|100.0|1", "2|105.0|1", "3|110.0|0"}));
  // The kept screenshot mark was written by the same write.
  EXPECT_EQ(db.rows("SELECT synced FROM screenshots"), std::vector<std::string>{"1"});
}
