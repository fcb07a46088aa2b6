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
  EXPECT_THROW(agent.apply_server_policy(Json::parse(R"({"screenshots": {"interval": "nan"}})")),
               Error);
  EXPECT_THROW(agent.apply_server_policy(Json::parse(R"({"idle_threshold": "1e400"})")), Error);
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
