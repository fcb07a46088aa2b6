#include "sync/sync_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "sync/network.h"

using namespace zemtally::sync;
using Clock = SyncSchedule::Clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Unix seconds of Sun, 06 Nov 1994 08:49:37 GMT.
constexpr double DATE = 784111777.0;

}  // namespace

TEST(RetryAfter, SecondsAndTheThreeDateFormsCappedAtAnHour) {
  struct Case {
    const char* value;
    double now;
    std::optional<double> want;
  } cases[] = {
      {"120", 0, 120.0},
      {"  0 ", 0, 0.0},
      {"7200", 0, RETRY_AFTER_CAP_SECONDS},
      {"99999999999999999999", 0, RETRY_AFTER_CAP_SECONDS},
      {"Sun, 06 Nov 1994 08:49:37 GMT", DATE - 90, 90.0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", DATE - 30, 30.0},
      {"Sun Nov  6 08:49:37 1994", DATE - 45, 45.0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", DATE + 500, 0.0},     // already past
      {"Sun, 06 Nov 1994 08:49:37 GMT", DATE - 86400, RETRY_AFTER_CAP_SECONDS},
      {"Sun, 29 Feb 2032 00:00:00 GMT", 1961625600.0 - 1, 1.0},  // a leap day
      {"-5", 0, std::nullopt},
      {"1.5", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"soon", 0, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", 0, std::nullopt},
      {"Sun, 36 Nov 1994 08:49:37 GMT", 0, std::nullopt},
      {"Sun, 06 Nov 1994 28:49:37 GMT", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_retry_after(c.value, c.now);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (c.want) {
      EXPECT_NEAR(*got, *c.want, 1e-6) << c.value;
    }
  }
}

TEST(SyncSchedule, AgentsStartedTogetherSpreadOverOneIntervalAndDriftApart) {
  // 200 schedules started at the same instant: their first attempts cover the interval, and
  // each later cycle stays within 10 % of it.
  auto t0 = Clock::now();
  std::vector<double> firsts;
  for (int i = 0; i < 200; ++i) {
    SyncSchedule s(30.0, t0);
    double first = secs(s.next_due() - t0);
    ASSERT_GE(first, 0.0);
    ASSERT_LT(first, 30.0);
    firsts.push_back(first);
    auto at = s.next_due();
    for (int k = 0; k < 5; ++k) {
      s.record(SyncOutcome::Done, at);
      double cycle = secs(s.next_due() - at);
      ASSERT_GE(cycle, 27.0 - 1e-9);
      ASSERT_LE(cycle, 33.0 + 1e-9);
      at = s.next_due();
    }
    EXPECT_TRUE(s.reason().empty());
  }
  std::sort(firsts.begin(), firsts.end());
  EXPECT_LT(firsts.front(), 5.0);
  EXPECT_GT(firsts.back(), 25.0);
}

TEST(SyncSchedule, FailuresBackOffWithFullJitterUpToTheCapAndOneSuccessEndsIt) {
  // With the largest draw the waits double from twice the interval up to the cap; with the
  // smallest they are a second, never zero.
  auto t0 = Clock::now();
  SyncSchedule high(30.0, t0, [] { return 0.999999; });
  double expect[] = {60, 120, 240, 300, 300, 300};
  for (double want : expect) {
    high.record(SyncOutcome::Failed, t0, std::nullopt, "connection refused");
    EXPECT_NEAR(secs(high.next_due() - t0), want, 0.01);
  }
  EXPECT_EQ(high.failures(), 6);
  EXPECT_NE(high.reason().find("6 failures in a row, last: connection refused"), std::string::npos)
      << high.reason();
  high.record(SyncOutcome::Done, t0);
  EXPECT_EQ(high.failures(), 0);
  EXPECT_TRUE(high.reason().empty());
  EXPECT_NEAR(secs(high.next_due() - t0), 33.0, 0.01);

  SyncSchedule low(30.0, t0, [] { return 0.0; });
  low.record(SyncOutcome::Failed, t0);
  EXPECT_NEAR(secs(low.next_due() - t0), 1.0, 0.01);
}

TEST(SyncSchedule, ABusyServerGetsNothingBeforeItsRetryAfterNorSoonerThanTheCycle) {
  auto t0 = Clock::now();
  SyncSchedule s(30.0, t0, [] { return 0.5; });
  s.record(SyncOutcome::Busy, t0, 120.0, "HTTP 503");
  EXPECT_NEAR(secs(s.next_due() - t0), 120.0, 0.01);
  EXPECT_FALSE(s.due(t0 + std::chrono::seconds(119)));
  EXPECT_TRUE(s.due(t0 + std::chrono::seconds(120)));
  EXPECT_EQ(s.reason(), "the server asked to wait 120 s (HTTP 503)");
  EXPECT_EQ(s.failures(), 0);
  // A short Retry-After does not make the agent ask more often than its cycle.
  s.record(SyncOutcome::Busy, t0, 2.0);
  EXPECT_NEAR(secs(s.next_due() - t0), 30.0, 0.01);
  // The cap holds whatever is asked.
  s.record(SyncOutcome::Busy, t0, 1e9);
  EXPECT_NEAR(secs(s.next_due() - t0), RETRY_AFTER_CAP_SECONDS, 0.01);
}

TEST(NetworkJobs, TheFirstPolicyWakesItsWaiterAndNothingElseRuns) {
  NetworkJobs jobs((std::filesystem::temp_directory_path() / "zt-network-jobs-schedule").string());
  std::atomic<int> policies{0}, flushes{0};
  jobs.start([&]() -> std::optional<CallFailure> { ++policies; return std::nullopt; },
             [&]() -> std::optional<CallFailure> { ++flushes; return std::nullopt; }, 3600.0);
  // The first fetch is asked for, as the agent's start does; its end wakes the waiter.
  jobs.request(/*policy=*/true, /*flush=*/false);
  auto start = Clock::now();
  EXPECT_TRUE(jobs.wait_first_policy(10.0));
  EXPECT_LT(secs(Clock::now() - start), 5.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(policies.load(), 1);
  // The uploads keep their own cycle (an hour here): a policy's end does not run them.
  EXPECT_EQ(flushes.load(), 0);
  // A stop ends the threads promptly, and a wait after it does not hang.
  start = Clock::now();
  jobs.stop();
  EXPECT_TRUE(jobs.wait_first_policy(10.0));
  EXPECT_LT(secs(Clock::now() - start), 5.0);
}
