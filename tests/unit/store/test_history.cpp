// The history of a day as the buffer reads it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/buffer.h"
#include "store/history.h"
#include "store_test.h"

using store_test::BufferTest;
using store_test::Db;
using zemtally::store::AgentBuffer;
using zemtally::store::shots_between;
using zemtally::store::spans_between;

TEST_F(BufferTest, SpansOfADayIncludeThoseCrossingItsEdges) {
  AgentBuffer b(path.string());
  const double S = 1'000'000.0, E = S + 86400;
  // (start, end): ids in insertion order
  const std::pair<double, double> spans[] = {
      {S - 7200, S - 10},        // 1: before, ends before the day
      {S - 10, S},               // 2: ends exactly at the start
      {S - 600, S + 600},        // 3: crosses the start, shorter than an hour
      {S - 5 * 86400, S + 60},   // 4: began days before (offline, idle all weekend)
      {S + 100, S + 200},        // 5: inside
      {E - 50, E + 50},          // 6: crosses the end
      {E, E + 10},               // 7: begins exactly at the end
      {S - 3 * 86400, E + 9000}, // 8: covers the whole day
  };
  for (const auto& [start, end] : spans)
    b.add_activity("app" + std::to_string(start), "t", "neutral", false, end - start, end);
  std::vector<double> starts;
  for (const auto& r : spans_between(b, S, E)) starts.push_back(r.start_ts);
  EXPECT_EQ(starts, (std::vector<double>{S - 5 * 86400, S - 3 * 86400, S - 600, S + 100, E - 50}));
}

TEST_F(BufferTest, TheHistoryOfADayReadsOnlyThatDay) {
  AgentBuffer(path.string()).close();
  Db db(path);
  // Each part of each query searches an index; none reads a whole table.
  for (const char* sql : {zemtally::store::DAY_SPANS_SQL, zemtally::store::DAY_SHOTS_SQL}) {
    SCOPED_TRACE(sql);
    auto plan = db.rows(std::string("EXPLAIN QUERY PLAN ") + sql);
    int searches = 0;
    for (const auto& step : plan) {
      EXPECT_EQ(step.find("SCAN s"), std::string::npos) << step;
      EXPECT_EQ(step.find("SCAN activities"), std::string::npos) << step;
      searches += step.find("SEARCH") != std::string::npos;
    }
    EXPECT_GE(searches, 1);
  }
  auto plan = db.rows(std::string("EXPLAIN QUERY PLAN ") + zemtally::store::DAY_SPANS_SQL);
  std::string all;
  for (const auto& step : plan) all += step + "\n";
  EXPECT_NE(all.find("idx_act_start (start_ts>? AND start_ts<?)"), std::string::npos) << all;
  EXPECT_NE(all.find("idx_act_long (end_ts>?)"), std::string::npos) << all;
}

TEST_F(BufferTest, GivenUpScreenshotsAreToldApartFromSentOnes) {
  AgentBuffer b(path.string());
  b.add_screenshot(100, "/s/1.jpg", "xterm", "one", 10, 10);
  b.add_screenshot(200, "/s/2.jpg", "xterm", "two", 10, 10);
  b.add_screenshot(300, "/s/3.jpg", "xterm", "three", 10, 10);
  b.add_screenshot(400, "/s/4.jpg", "xterm", "four", 10, 10);
  b.mark_screenshot_synced(1);
  b.mark_screenshot_given_up(2);
  EXPECT_EQ(b.pending_counts(), (std::pair<int64_t, int64_t>{0, 2}));
  std::vector<std::string> states;
  for (const auto& s : shots_between(b, 100, 400))
    states.push_back(s.title + ":" + (!s.synced ? "pending" : s.given_up ? "given up" : "sent"));
  EXPECT_EQ(states, (std::vector<std::string>{"one:sent", "two:given up", "three:pending"}));
}
