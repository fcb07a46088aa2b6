// Values at the edge of what a double holds, from the settings file or a server's policy: they
// are refused or contained, never undefined behaviour in the scheduling.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "agent/agent.h"
#include "agent/policy.h"
#include "support/error.h"
#include "testutil.h"

using namespace zemtally;
using namespace zemtally::agent;
using namespace zemtally::settings;
using namespace zemtally::sync;
using namespace zemtally::ui;

TEST(ExtremeValues, PolicyNumbersMustBeFinite) {
  for (const char* text : {R"("nan")", R"("NaN")", R"("inf")", R"(" -Infinity ")", R"("1e400")",
                           R"("-1e999")"}) {
    Json v = Json::parse(text);
    EXPECT_THROW(json_number(v, "interval"), Error) << text;
  }
  EXPECT_THROW(json_number(Json(std::numeric_limits<double>::infinity()), "interval"), Error);
  EXPECT_EQ(json_number(Json::parse(R"(" 42 ")"), "interval"), 42.0);
  EXPECT_EQ(json_number(Json::parse("1e300"), "interval"), 1e300);
  EXPECT_EQ(json_number(Json::parse(R"("1e300")"), "interval"), 1e300);

  testutil::TempDir dir;
  AgentConfig cfg;
  cfg.buffer_path = ":memory:";
  cfg.shots_dir = (dir / "shots").string();
  Agent agent(cfg);
  const double interval = agent.shot_interval(), threshold = agent.idle_threshold();
  // Refused, and the value in force stays.
  EXPECT_NO_THROW(agent.apply_server_policy(Json::parse(R"({"screenshots": {"interval": "nan"}})")));
  EXPECT_NO_THROW(agent.apply_server_policy(Json::parse(R"({"idle_threshold": "1e400"})")));
  EXPECT_EQ(agent.shot_interval(), interval);
  EXPECT_EQ(agent.idle_threshold(), threshold);
  EXPECT_GE(agent.next_shot_delay(), 21.0);
}

TEST(ExtremeValues, SchedulingTakesAnyDouble) {
  using clock = std::chrono::steady_clock;
  const auto t = clock::now();
  const auto ten_years = std::chrono::hours(24 * 365 * 10);
  EXPECT_EQ(steady_after(t, std::nan("")), t);
  EXPECT_EQ(steady_after(t, -5.0), t);
  EXPECT_EQ(steady_after(t, 2.5), t + std::chrono::milliseconds(2500));
  for (double big : {1e300, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::max()}) {
    auto at = steady_after(t, big);
    EXPECT_GT(at, t + ten_years - std::chrono::seconds(1)) << big;
    EXPECT_LE(at, t + ten_years + std::chrono::seconds(1)) << big;
  }
  EXPECT_EQ(steady_after(clock::time_point::max() - std::chrono::seconds(1), 60.0),
            clock::time_point::max());
}

TEST(ExtremeValues, ClockSkewOfAnyServerTime) {
  auto line = clock_skew_line(-1e308);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("[zemtally] WARNING: clock skew -1", 0), 0u) << *line;
  EXPECT_NE(line->find("s vs server. Fix system time (NTP) for accurate tracking."),
            std::string::npos)
      << *line;
  EXPECT_GT(line->size(), 300u + 60u);  // every digit, none cut off
  EXPECT_FALSE(clock_skew_line(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(clock_skew_line(std::nan("")));
}

// An agent built from settings with intervals that are no positive finite number works with the
// defaults, whatever built the record; a negative interval from the server sets nothing.
TEST(ExtremeValues, AgentWorksWithTheIntervalsInForce) {
  testutil::TempDir dir;
  for (double bad : {std::nan(""), -std::numeric_limits<double>::infinity(), 0.0, -30.0}) {
    SCOPED_TRACE(bad);
    AgentConfig cfg;
    cfg.buffer_path = ":memory:";
    cfg.shots_dir = (dir / "shots").string();
    cfg.poll_interval = cfg.flush_interval = cfg.screenshot_interval = bad;
    cfg.screenshot_max_width = int64_t{1} << 32;
    Agent agent(cfg);
    EXPECT_EQ(agent.settings().poll_interval, 5.0);
    EXPECT_EQ(agent.settings().flush_interval, 30.0);
    EXPECT_EQ(agent.settings().screenshot_interval, 300.0);
    EXPECT_EQ(agent.settings().screenshot_max_width, MAX_SCREENSHOT_WIDTH);
    EXPECT_EQ(agent.shot_interval(), 300.0);
    for (int i = 0; i < 20; ++i) {
      const double delay = agent.next_shot_delay();
      EXPECT_GE(delay, 0.35 * 300.0);
      EXPECT_LE(delay, 300.0);
    }
    agent.apply_server_policy(Json::parse(R"({"screenshots": {"interval": -5}})"));
    EXPECT_EQ(agent.shot_interval(), 300.0);
    agent.apply_server_policy(Json::parse(R"({"screenshots": {"interval": "-1e300"}})"));
    EXPECT_EQ(agent.shot_interval(), 300.0);
    agent.apply_server_policy(Json::parse(R"({"screenshots": {"interval": 90}})"));
    EXPECT_EQ(agent.shot_interval(), 90.0);
  }
}
