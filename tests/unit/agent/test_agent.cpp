// The Agent in-process against real parts: a real SQLite file, the fake tracking server on
// loopback, and the Linux backend running small stand-in desktop tools from PATH.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/policy.h"
#include "agent/sampling.h"
#include "support/clock.h"
#include "classify/core_settings.h"
#include "classify/web_address.h"
#include "fake_server.h"
#include "standin_desktop.h"
#include "support/error.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace zemtally;
using namespace zemtally::agent;
using namespace zemtally::settings;
using namespace zemtally::sync;
using namespace zemtally::ui;
using namespace zemtally::classify;
using njson = nlohmann::json;
using Counts = std::pair<int64_t, int64_t>;
using testutil::FakeServer;

namespace {

using testutil::Desktop;
using testutil::write_script;

std::string self_name() {
  std::string comm = testutil::read_file("/proc/self/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

struct AgentTest : ::testing::Test {
  Desktop desk;
  FakeServer server;
  testutil::TempDir data;

  AgentConfig config() {
    AgentConfig c;
    c.server_url = server.url();
    c.api_token = "test-token";
    c.buffer_path = (data / "buf/agent-buffer.db").string();
    c.shots_dir = (data / "shots").string();
    c.config_path = (data / "agent.toml").string();
    return c;
  }
  std::vector<njson> uploaded() {
    std::vector<njson> out;
    for (const auto& r : server.requests("/api/v1/activities")) {
      njson body = njson::parse(r.body);
      for (const auto& a : body.at("activities")) out.push_back(a);
    }
    return out;
  }
};

}  // namespace

TEST_F(AgentTest, NewAgentStartsWithItsInitialState) {
  Agent a(config());
  EXPECT_EQ(a.identity()->company_name, "Ostrelle");
  EXPECT_EQ(a.identity()->username, "");
  EXPECT_EQ(a.last_window()->app, "unknown");
  EXPECT_FALSE(a.online());
  EXPECT_FALSE(a.is_private());
  EXPECT_TRUE(a.private_allowed());
  EXPECT_TRUE(a.shots_enabled());
  EXPECT_EQ(a.shot_interval(), 300.0);
  EXPECT_TRUE(fs::is_directory(data / "shots"));
  EXPECT_TRUE(fs::exists(data / "buf/agent-buffer.db"));
  EXPECT_TRUE(server.requests().empty());  // nothing asked of the server yet
}

TEST_F(AgentTest, SamplesBecomeMergedSpansThatFlushSendsInOrder) {
  Agent a(config());
  desk.window("notes - Visual Studio Code");
  a.sample_activity(5.0, 1000.0);
  a.sample_activity(5.0, 1005.0);
  desk.window("Inbox (3) \u2014 Zürich — Mozilla Firefox");
  a.sample_activity(5.0, 1010.0);
  desk.no_window();
  a.sample_activity(5.0, 1015.0);
  EXPECT_EQ(a.last_window()->app, "unknown");
  EXPECT_EQ(a.buffer.pending_counts(), Counts(3, 0));

  auto [acts, shots] = a.flush();
  EXPECT_EQ(acts, 3);
  EXPECT_EQ(shots, 0);
  auto reqs = server.requests("/api/v1/activities");
  ASSERT_EQ(reqs.size(), 1u);
  std::string body = reqs[0].body;
  // Members in their fixed order, pure ASCII on the wire.
  EXPECT_EQ(body.find("{\"activities\": [{\"app\": \"" + self_name() + "\", \"title\": \"notes - Visual Studio Code\", \"url\": \"\", \"category\": \"productive\", \"idle\": false, \"start_ts\": 995.0, \"end_ts\": 1005.0, \"duration\": 10.0}"), 0u) << body;
  EXPECT_NE(body.find("Z\\u00fcrich"), std::string::npos);
  auto items = uploaded();
  EXPECT_EQ(items[2]["app"], "unknown");
  EXPECT_EQ(items[2]["title"], "");
  EXPECT_EQ(a.buffer.pending_counts().first, 0);

  // Once synced, the same window starts a new span.
  desk.window("notes - Visual Studio Code");
  a.sample_activity(5.0, 1020.0);
  a.sample_activity(5.0, 1025.0);
  EXPECT_EQ(a.buffer.pending_counts().first, 1);
}

TEST_F(AgentTest, AWallClockSetBackKeepsSpansInOrderAndTheirTime) {
  Agent a(config());
  desk.window("notes - Visual Studio Code");
  a.sample_activity(5.0, 1000.0);
  desk.window("editor - vim");
  a.sample_activity(5.0, 1005.0);
  // The clock is set back two minutes: the next samples follow the last span instead of
  // overlapping the ones before it.
  desk.window("notes - Visual Studio Code");
  a.sample_activity(5.0, 890.0);
  a.sample_activity(5.0, 895.0);
  a.flush();
  auto items = uploaded();
  ASSERT_EQ(items.size(), 3u);
  double total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    total += items[i]["duration"].get<double>();
    if (i > 0) {
      EXPECT_GE(items[i]["start_ts"].get<double>(), items[i - 1]["end_ts"].get<double>());
    }
  }
  EXPECT_EQ(items[2]["start_ts"], 1005.0);
  EXPECT_EQ(items[2]["end_ts"], 1015.0);
  EXPECT_EQ(total, 20.0);
}

TEST_F(AgentTest, TheAgentsOwnWindowCountsAsNoWindowButItsTimeIsKept) {
  Agent a(config());
  desk.window("notes - Visual Studio Code");
  a.sample_activity(5.0, 1000.0);
  // The tray's icon or menu has the focus: its text names the agent's state, not the user's work.
  desk.own_window("zemtally \u00b7 Online\nAlice A.\nAcme");
  a.sample_activity(5.0, 1005.0);
  a.sample_activity(5.0, 1010.0);
  EXPECT_EQ(a.last_window()->app, "unknown");
  EXPECT_EQ(a.last_window()->title, "");
  a.flush();
  auto items = uploaded();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["app"], self_name());
  EXPECT_EQ(items[1]["app"], "unknown");
  EXPECT_EQ(items[1]["title"], "");
  EXPECT_EQ(items[1]["duration"], 10.0);
}

TEST_F(AgentTest, PrivateTimeRecordsNothingAndKeepsTheLastWindow) {
  Agent a(config());
  desk.window("notes.txt - vim");
  a.sample_activity(5.0, 1000.0);
  a.set_private(true);
  desk.window("secret - Firefox");
  desk.idle(1000);
  a.sample_activity(5.0, 1005.0);
  EXPECT_EQ(a.last_window()->title, "notes.txt - vim");
  EXPECT_EQ(a.buffer.pending_counts().first, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(desk.state / "notify.log"));  // no countdown either
  EXPECT_FALSE(a.capture_screenshot(1006.0));
}

TEST_F(AgentTest, IdleSamplesAreNeutralWithoutUrlAndThresholdIsInclusive) {
  AgentConfig c = config();
  c.idle_threshold = 180.0;
  Agent a(std::move(c));
  desk.window("github.com/org/repo - Mozilla Firefox");
  desk.idle(180.0);
  a.sample_activity(5.0, 1000.0);
  auto rows = a.buffer.unsynced_activities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].idle);
  EXPECT_EQ(rows[0].category, "neutral");
  EXPECT_EQ(rows[0].url, "");
  EXPECT_EQ(rows[0].title, "github.com/org/repo - Mozilla Firefox");
}

TEST_F(AgentTest, InputBeforeTheCountdownEndsGreetsBackAndStaysOnline) {
  Agent a(config());
  desk.window("editor - vim");
  desk.idle(183.0);
  testing::internal::CaptureStdout();
  a.sample_activity(5.0, 1000.0);
  a.sample_activity(5.0, 1001.0);  // still idle: no second countdown
  desk.idle(0.0);
  a.sample_activity(5.0, 1005.0);
  // 183 s idle at 1000, input 5 s later: 188 s away.
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[zemtally] Welcome again \u2014 offline for 3m 8s"),
            std::string::npos);
  // The countdown still runs to its end, but finds its episode over.
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  EXPECT_FALSE(a.user_offline());
  // notify-send runs unwaited, so the welcome may land between the countdown's notices.
  std::string log = desk.notifications();
  std::string welcome = "Welcome again|Total offline time: 3m 8s\n";
  auto at = log.find(welcome);
  ASSERT_NE(at, std::string::npos) << log;
  log.erase(at, welcome.size());
  EXPECT_EQ(log, "Going offline|5\u2026\nGoing offline|4\u2026\nGoing offline|3\u2026\n"
                 "Going offline|2\u2026\nGoing offline|1\u2026\n");
}

TEST_F(AgentTest, AnAgentThatGoesEndsItsCountdown) {
  {
    Agent a(config());
    desk.window("editor - vim");
    desk.idle(200.0);
    a.sample_activity(5.0, 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  }
  // notify-send runs unwaited: give the notices started before the end time to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string at_end = desk.notifications();
  EXPECT_NE(at_end.find("Going offline|5\u2026\n"), std::string::npos) << at_end;
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_EQ(desk.notifications(), at_end);
}

TEST_F(AgentTest, CountdownMarksOfflineUntilInputResumes) {
  struct Tray : StatusSurface {
    std::atomic<int> refreshes{0};
    void refresh_ui() override { ++refreshes; }
    void run(std::function<void()>) override {}
  };
  auto tray = std::make_shared<Tray>();
  Agent a(config());
  a.set_tray(tray);
  desk.window("editor - vim");
  desk.idle(200.0);
  a.sample_activity(5.0, 1000.0);
  EXPECT_EQ(tray->refreshes, 0);  // going idle refreshes nothing yet
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  EXPECT_TRUE(a.user_offline());
  EXPECT_EQ(tray->refreshes, 1);
  a.sample_activity(5.0, 1300.0);  // still idle: no new countdown
  desk.idle(0.5);
  testing::internal::CaptureStdout();
  a.sample_activity(5.0, 1400.0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("offline for 10m 0s"), std::string::npos);
  EXPECT_FALSE(a.user_offline());
  EXPECT_EQ(tray->refreshes, 2);
  std::string log = desk.notifications();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

TEST(PolicyText, ClockSkewLines) {
  struct Case { double skew; const char* line; };
  const Case cases[] = {
      {0.0, nullptr},
      {29.9, nullptr},
      {-29.9, nullptr},
      {30.0, "[zemtally] clock offset +30.0s vs server"},
      {-45.0, "[zemtally] clock offset -45.0s vs server"},
      {31.44, "[zemtally] clock offset +31.4s vs server"},
      {119.9, "[zemtally] clock offset +119.9s vs server"},
      {120.0, "[zemtally] WARNING: clock skew +120s vs server. Fix system time (NTP) for accurate tracking."},
      {-150.0, "[zemtally] WARNING: clock skew -150s vs server. Fix system time (NTP) for accurate tracking."},
  };
  for (const auto& c : cases) {
    auto line = clock_skew_line(c.skew);
    if (!c.line) {
      EXPECT_FALSE(line) << c.skew;
    } else {
      ASSERT_TRUE(line) << c.skew;
      EXPECT_EQ(*line, c.line);
    }
  }
}

TEST_F(AgentTest, PolicyAppliesEachFieldInOrder) {
  AgentConfig c = config();
  c.screenshots_enabled = true;
  Agent a(std::move(c));

  server.set_policy(R"({"user": "alice", "role": "dev", "company": "Acme", "private_active": true,
      "screenshots": {"enabled": false, "blur": true, "random": false, "interval": 120},
      "idle_threshold": "90", "rules": {"productive": ["blender"], "bogus": 5}})");
  a.refresh_server_policy();
  EXPECT_TRUE(a.online());
  EXPECT_TRUE(a.is_private());
  EXPECT_TRUE(a.private_allowed());
  auto id = a.identity();
  EXPECT_EQ(id->username, "alice");
  EXPECT_EQ(id->display_name, "alice");  // no name: the user name stands in
  EXPECT_EQ(id->role, "dev");
  EXPECT_EQ(id->company_name, "Acme");
  EXPECT_FALSE(a.shots_enabled());
  EXPECT_TRUE(a.shot_blur());
  EXPECT_FALSE(a.shot_random());
  EXPECT_EQ(a.shot_interval(), 120.0);
  EXPECT_EQ(a.idle_threshold(), 90.0);
  EXPECT_EQ(a.rules()->get(PRODUCTIVE).back(), "blender");
  EXPECT_EQ(a.next_shot_delay(), 120.0);

  // Later: a name arrives, zero values and empty texts leave things as they were,
  // "enabled" true switches screenshots back on, an empty rules object resets the rules.
  server.set_policy(R"({"name": "Alice A.", "company": "", "private_allowed": false,
      "screenshots": {"enabled": true, "interval": 0}, "idle_threshold": 0, "rules": {}})");
  a.refresh_server_policy();
  EXPECT_EQ(a.identity()->display_name, "Alice A.");
  EXPECT_EQ(a.identity()->company_name, "Acme");
  EXPECT_FALSE(a.is_private());  // absent switches Private Time off
  EXPECT_FALSE(a.private_allowed());
  EXPECT_TRUE(a.shots_enabled());
  EXPECT_TRUE(a.shot_blur());  // absent: unchanged
  EXPECT_EQ(a.shot_interval(), 120.0);
  EXPECT_EQ(a.idle_threshold(), 90.0);
  EXPECT_EQ(*a.rules(), merge_rules());

  // "enabled" present but null switches them off; the local setting always wins.
  server.set_policy(R"({"user": "alice", "screenshots": {"enabled": null}})");
  a.refresh_server_policy();
  EXPECT_FALSE(a.shots_enabled());
}

TEST_F(AgentTest, PolicyNeverSwitchesScreenshotsOnAgainstTheLocalSetting) {
  AgentConfig c = config();
  c.screenshots_enabled = false;
  Agent a(std::move(c));
  server.set_policy(R"({"user": "bob", "screenshots": {"enabled": true}})");
  a.refresh_server_policy();
  EXPECT_FALSE(a.shots_enabled());
}

TEST_F(AgentTest, NoOrEmptyAnswerMeansOfflineAndChangesNothingElse) {
  Agent a(config());
  server.set_policy(R"({"user": "carol", "company": "Acme", "private_active": true})");
  a.refresh_server_policy();
  ASSERT_TRUE(a.online());
  server.set_policy("{}");
  server.script("GET", "/api/v1/ping", testutil::Reply::json(200, "{}"));
  a.refresh_server_policy();
  EXPECT_FALSE(a.online());
  EXPECT_TRUE(a.is_private());
  EXPECT_EQ(a.identity()->company_name, "Acme");
  server.script("GET", "/api/v1/ping", testutil::Reply::json(500, "{}"));
  a.refresh_server_policy();
  EXPECT_FALSE(a.online());
}

TEST_F(AgentTest, HostilePolicyValuesKeepWhatIsInForceAndTheRestApplies) {
  // From a known state, each policy below changes what it may and nothing else. A value of the
  // wrong type or out of range is named in one line and keeps the value in force.
  struct State {
    bool priv = false, allowed = true, shots = false, blur = false, random = true;
    double interval = 300.0, threshold = 180.0;
  };
  struct Case {
    const char* policy;
    State expect;
    const char* ignored;  // the field named in a line, or nullptr
  };
  const State base;
  auto with = [&](auto change) {
    State s = base;
    change(s);
    return s;
  };
  const Case cases[] = {
      {R"({"private_active": "false"})", base, nullptr},
      {R"({"private_active": "true"})", with([](State& s) { s.priv = true; }), nullptr},
      {R"({"private_active": 1})", base, "private_active"},
      {R"({"private_allowed": "no"})", base, "private_allowed"},
      {R"({"screenshots": {"enabled": "false"}})", base, nullptr},
      {R"({"screenshots": {"enabled": "true"}})", with([](State& s) { s.shots = true; }), nullptr},
      {R"({"screenshots": {"enabled": 1}})", base, "screenshots.enabled"},
      {R"({"screenshots": {"blur": "0"}})", base, "screenshots.blur"},
      {R"({"screenshots": {"blur": {"x": 1}}})", base, "screenshots.blur"},
      {R"({"screenshots": {"random": "no"}})", base, "screenshots.random"},
      {R"({"screenshots": {"interval": -30}})", base, "screenshots.interval"},
      {R"({"screenshots": {"interval": "1e9"}})", base, "screenshots.interval"},
      {R"({"screenshots": {"interval": "often", "blur": true}, "idle_threshold": 50})",
       with([](State& s) {
         s.blur = true;
         s.threshold = 50.0;
       }), "screenshots.interval"},
      {R"({"idle_threshold": -5})", base, "idle_threshold"},
      {R"({"idle_threshold": "1e-9"})", base, "idle_threshold"},
      {R"({"idle_threshold": "0"})", base, "idle_threshold"},
      {R"({"idle_threshold": 1e9})", base, "idle_threshold"},
      {R"({"idle_threshold": [90]})", base, "idle_threshold"},
      {R"({"idle_threshold": " 90 "})", with([](State& s) { s.threshold = 90.0; }), nullptr},
      {R"({"screenshots": "on", "idle_threshold": 60})",
       with([](State& s) { s.threshold = 60.0; }), "screenshots"},
      {R"({"rules": "all", "screenshots": {"random": false}})",
       with([](State& s) { s.random = false; }), "rules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    testutil::TempDir d;
    AgentConfig cfg = config();
    cfg.buffer_path = (d / "b.db").string();
    cfg.screenshots_enabled = true;
    Agent a(std::move(cfg));
    a.apply_server_policy(Json::parse(
        R"({"user": "dave", "screenshots": {"enabled": false, "blur": false, "interval": 300}})"));
    Json p = Json::parse(c.policy);
    p["user"] = "dave";
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(a.apply_server_policy(p));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.is_private(), c.expect.priv);
    EXPECT_EQ(a.private_allowed(), c.expect.allowed);
    EXPECT_EQ(a.shots_enabled(), c.expect.shots);
    EXPECT_EQ(a.shot_blur(), c.expect.blur);
    EXPECT_EQ(a.shot_random(), c.expect.random);
    EXPECT_EQ(a.shot_interval(), c.expect.interval);
    EXPECT_EQ(a.idle_threshold(), c.expect.threshold);
    if (c.ignored) {
      EXPECT_EQ(out.find("[zemtally] policy field '" + std::string(c.ignored) + "' ignored ("), 0u)
          << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      // The same policy again is not told again at every refresh.
      testing::internal::CaptureStdout();
      a.apply_server_policy(p);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(AgentTest, ServerRulesAndLongTitlesKeepATickCheapAndTheTitleIsKeptWhole) {
  Agent a(config());
  // Per key: as many needles of the longest kept length as are kept, each a near miss of the
  // title below at every position, then 3,000 needles of 2,000 characters.
  Json rules = Json::object();
  for (const char* key : {PRODUCTIVE, UNPRODUCTIVE, SITES_PRODUCTIVE, SITES_UNPRODUCTIVE}) {
    Json list = Json::array();
    for (size_t i = 0; i < SERVER_NEEDLES_PER_KEY; ++i) {
      std::string n = std::to_string(i);
      list.push_back(std::string(SERVER_NEEDLE_MAX_BYTES - n.size(), 'a') + n);
    }
    for (int i = 0; i < 3000; ++i) list.push_back(std::string(2000, 'z'));
    rules[key] = std::move(list);
  }
  Json policy = {{"user", "ivan"}, {"rules", rules}};
  testing::internal::CaptureStdout();
  a.apply_server_policy(policy);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[zemtally] server rules cut: 12000 needles left out"), std::string::npos) << out;
  EXPECT_EQ(a.rules()->get(PRODUCTIVE).size(), DEFAULT_PRODUCTIVE.size() + SERVER_NEEDLES_PER_KEY);

  // What a tick computes for a 60,000-character title: a blow-up takes seconds.
  const std::string title = std::string(60000, 'a') + " - github.com";
  Config c;
  c.rules = a.rules();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string url = extract_url("firefox", title);
  const std::string category = c.categorize("firefox", title, url);
  const auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(spent, std::chrono::milliseconds(500));
  EXPECT_EQ(category, NEUTRAL);  // the end of such a title is not looked at

  // The span keeps the title as the window had it.
  desk.window(title);
  a.sample_activity(5.0, 1000.0);
  auto rows = a.buffer.unsynced_activities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, title);
}

TEST_F(AgentTest, ClockSkewIsReportedOnRefresh) {
  Agent a(config());
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  server.set_policy(R"({"user": "eve", "server_time": )" + std::to_string(now + 150.0) + "}");
  testing::internal::CaptureStdout();
  a.refresh_server_policy();
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[zemtally] WARNING: clock skew -150s vs server. Fix system time (NTP) for accurate tracking."),
            std::string::npos);
}

TEST_F(AgentTest, LongBacklogDrainsInBatches) {
  struct Case { int pending; std::vector<size_t> batches; int queries; };
  const Case cases[] = {{450, {200, 200, 50}, 3}, {200, {200}, 2}, {0, {}, 1}};
  for (const auto& c : cases) {
    testutil::TempDir d;
    AgentConfig cfg = config();
    cfg.buffer_path = (d / "b.db").string();
    Agent a(std::move(cfg));
    for (int i = 0; i < c.pending; ++i)
      a.buffer.add_activity("app" + std::to_string(i), "t", "neutral", false, 1.0, 1000.0 + 10 * i);
    server.clear_requests();
    auto [acts, shots] = a.flush();
    EXPECT_EQ(acts, c.pending);
    std::vector<size_t> sizes;
    for (const auto& r : server.requests("/api/v1/activities"))
      sizes.push_back(njson::parse(r.body).at("activities").size());
    EXPECT_EQ(sizes, c.batches) << c.pending;
    EXPECT_EQ(a.buffer.pending_counts().first, 0);
  }
}

TEST_F(AgentTest, FailedUploadsStayPendingAndScreenshotsStillGo) {
  AgentConfig cfg = config();
  cfg.batch_size = 2;
  Agent a(std::move(cfg));
  for (int i = 0; i < 5; ++i)
    a.buffer.add_activity("app" + std::to_string(i), "t", "neutral", false, 1.0, 1000.0 + 10 * i);
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    fs::path p = data / "shots" / ("s" + std::to_string(i) + ".jpg");
    testutil::write_file(p, "JPEG" + std::to_string(i));
    a.buffer.add_screenshot(2000.0 + i, p.string(), "app", "title \u00e9", 10, 20);
    paths.push_back(p.string());
  }
  fs::remove(paths[1]);  // a file that is gone is dropped
  server.script("POST", "/api/v1/activities", testutil::Reply::json(500, "{}"), 1);
  server.script("POST", "/api/v1/activities", testutil::Reply::json(201, "{}"), 0);
  // First batch accepted, second refused; the third screenshot upload fails.
  server.clear_requests();
  server.script("POST", "/api/v1/screenshots", testutil::Reply::json(200, "{}"), 1);
  server.script("POST", "/api/v1/screenshots", testutil::Reply::json(503, "{}"), 1);
  auto [acts, shots] = a.flush();
  EXPECT_EQ(acts, 0);  // the first batch was refused: nothing marked
  EXPECT_EQ(shots, 1);
  EXPECT_EQ(a.buffer.pending_counts(), Counts(5, 2));
  EXPECT_FALSE(fs::exists(paths[0]));  // accepted: deleted
  EXPECT_TRUE(fs::exists(paths[2]));   // refused: kept
  EXPECT_TRUE(fs::exists(paths[3]));

  auto shot_reqs = server.requests("/api/v1/screenshots");
  ASSERT_EQ(shot_reqs.size(), 2u);
  const std::string& body = shot_reqs[0].body;
  EXPECT_NE(body.find("name=\"ts\"\r\n\r\n2000.0\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("name=\"title\"\r\n\r\ntitle \u00e9\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"blurred\"\r\n\r\n0\r\n"), std::string::npos);
  EXPECT_NE(body.find("JPEG0\r\n"), std::string::npos);

  // Next flush: everything goes.
  server.clear_requests();
  auto again = a.flush();
  EXPECT_EQ(again.first, 5);
  EXPECT_EQ(again.second, 2);
  EXPECT_EQ(a.buffer.pending_counts(), Counts(0, 0));
}

TEST_F(AgentTest, AcceptedBatchesStaySyncedWhenALaterOneFails) {
  AgentConfig cfg = config();
  cfg.batch_size = 2;
  Agent a(std::move(cfg));
  for (int i = 0; i < 5; ++i)
    a.buffer.add_activity("app" + std::to_string(i), "t", "neutral", false, 1.0, 1000.0 + 10 * i);
  server.script("POST", "/api/v1/activities", testutil::Reply::json(200, "{}"), 1);
  server.script("POST", "/api/v1/activities", testutil::Reply::redirect(302, server.url() + "/x"), 1);
  auto [acts, shots] = a.flush();
  EXPECT_EQ(acts, 2);
  EXPECT_EQ(a.buffer.pending_counts().first, 3);
  EXPECT_EQ(a.buffer.unsynced_activities()[0].app, "app2");
}

TEST_F(AgentTest, SixtyScreenshotsTakeTwoFlushes) {
  Agent a(config());
  for (int i = 0; i < 60; ++i) {
    fs::path p = data / "shots" / ("s" + std::to_string(i) + ".jpg");
    testutil::write_file(p, "x");
    a.buffer.add_screenshot(1000.0 + i, p.string(), "a", "t", 1, 1, false);
  }
  EXPECT_EQ(a.flush().second, 50);
  EXPECT_EQ(a.flush().second, 10);
}

TEST_F(AgentTest, EachScreenshotSaysWhetherItWasBlurredWhenTaken) {
  // Taken sharp, taken blurred, and a row of an older version that did not record it: with
  // blur on at upload, only the last one is labelled by the policy in force.
  Agent a(config());
  const std::optional<bool> taken[] = {false, true, std::nullopt};
  for (int i = 0; i < 3; ++i) {
    fs::path p = data / "shots" / ("s" + std::to_string(i) + ".jpg");
    testutil::write_file(p, "x");
    a.buffer.add_screenshot(1000.0 + i, p.string(), "a", "t", 1, 1, taken[i]);
  }
  server.set_policy(R"({"user": "f", "screenshots": {"blur": true}})");
  a.refresh_server_policy();
  EXPECT_EQ(a.flush().second, 3);
  auto reqs = server.requests("/api/v1/screenshots");
  ASSERT_EQ(reqs.size(), 3u);
  const char* labels[] = {"0", "1", "1"};
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(reqs[i].body.find(std::string("name=\"blurred\"\r\n\r\n") + labels[i] + "\r\n"),
              std::string::npos) << i;
}

TEST_F(AgentTest, ScreenshotInstantIsTheShortestPlainDecimal) {
  const std::pair<double, const char*> cases[] = {
      {1700000000.25, "1700000000.25"}, {2000.0, "2000.0"},
      {1e16, "10000000000000000.0"},    {1e-05, "0.00001"},
      {-1.5e-07, "-0.00000015"},
  };
  Agent a(config());
  for (const auto& [ts, text] : cases) {
    fs::path p = data / "shots" / (std::string(text) + ".jpg");
    testutil::write_file(p, "x");
    a.buffer.add_screenshot(ts, p.string(), "a", "t", 1, 1);
  }
  server.clear_requests();
  EXPECT_EQ(a.flush().second, static_cast<int64_t>(std::size(cases)));
  auto reqs = server.requests("/api/v1/screenshots");
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    std::string part = std::string("name=\"ts\"\r\n\r\n") + cases[i].second + "\r\n";
    EXPECT_NE(reqs[i].body.find(part), std::string::npos) << cases[i].second;
  }
}

TEST_F(AgentTest, ShotDelayBounds) {
  Agent a(config());
  server.set_policy(R"({"user": "g", "screenshots": {"interval": 30}})");
  a.refresh_server_policy();
  for (int i = 0; i < 500; ++i) {
    double d = a.next_shot_delay();
    EXPECT_GE(d, 21.0);
    EXPECT_LT(d, 60.0);
  }
  server.set_policy(R"({"user": "g", "screenshots": {"random": false}})");
  a.refresh_server_policy();
  EXPECT_EQ(a.next_shot_delay(), 60.0);
}

TEST_F(AgentTest, NoScreenshotWithoutDisplayOrWhenOff) {
  Agent a(config());
  EXPECT_FALSE(a.capture_screenshot(1000.0));  // no DISPLAY
  server.set_policy(R"({"user": "h", "screenshots": {"enabled": false}})");
  a.refresh_server_policy();
  EXPECT_FALSE(a.capture_screenshot(1000.0));
  EXPECT_TRUE(fs::is_empty(data / "shots"));
  EXPECT_EQ(a.buffer.pending_counts().second, 0);
}

TEST_F(AgentTest, LoopTicksAtLeastOnceASecondAndAStopDuringTheSleepStillRunsTheTick) {
  // Each sample asks xprintidle once: its calls count the ticks.
  write_script(desk.bin / "xprintidle", "echo tick >> \"$ZT_STATE/ticks\"; echo 0\n");
  AgentConfig c = config();
  c.poll_interval = 0.2;  // never faster than once a second
  c.flush_interval = 3600;
  Agent a(std::move(c));
  desk.window("loop - vim");
  testing::internal::CaptureStdout();
  std::thread loop([&] { a.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // one tick done, the next sleeping
  a.stop();
  loop.join();
  std::string out = testing::internal::GetCapturedStdout();
  std::string ticks = testutil::read_file(desk.state / "ticks");
  EXPECT_EQ(std::count(ticks.begin(), ticks.end(), '\n'), 2) << ticks << out;
  EXPECT_NE(out.find("[quorval-agent] backend='linux' user=Alice Example org="), std::string::npos)
      << out;
  EXPECT_NE(out.find("[quorval-agent] stopped."), std::string::npos);
  // The final flush sent what the two ticks recorded, and the buffer is closed.
  EXPECT_EQ(uploaded().size(), 1u);
  EXPECT_THROW(a.buffer.pending_counts(), std::exception);
  // Only the start's policy request: the loop's own comes after 30 s.
  EXPECT_EQ(server.requests("/api/v1/ping").size(), 1u);
}

TEST_F(AgentTest, GuardReportsAndGoesOn) {
  Agent a(config());
  testing::internal::CaptureStdout();
  bool after = false;
  a.safe("flush", [] { throw zemtally::Error("server gone"); });
  after = true;
  EXPECT_TRUE(after);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[quorval-agent] error in flush: server gone\n");
}

TEST_F(AgentTest, SamplesThatMeetALockedBufferAreKeptAndWrittenAtTheNextTick) {
  Agent a(config());
  desk.window("locked - vim");
  a.sample_activity(1.0, 1000.0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((data / "buf/agent-buffer.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Three ticks against a file another program keeps locked: none waits long, none is lost.
  for (int i = 1; i <= 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    a.sample_activity(1.0, 1000.0 + i);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << i;
  }
  EXPECT_EQ(a.unwritten_samples(), 1u);  // identical samples wait as one
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  a.sample_activity(1.0, 1004.0);
  EXPECT_EQ(a.unwritten_samples(), 0u);
  auto rows = a.buffer.unsynced_activities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].start_ts, 999.0);
  EXPECT_EQ(rows[0].end_ts, 1004.0);
  EXPECT_EQ(rows[0].duration, 5.0);
}

TEST_F(AgentTest, TheWriterKeepsOrderAndCountsEachSecondOnceWhileTheBufferIsHeld) {
  AgentConfig c = config();
  store::AgentBuffer buffer(c.buffer_path);
  PolicyState policy(c, buffer);
  Sampler sampler(policy, buffer);
  std::mutex m;
  std::vector<std::string> reports;
  sampler.start_writer([&](const std::string& e) {
    std::lock_guard g(m);
    reports.push_back(e);
  });
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(c.buffer_path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Held by another program: the ticks go on and hand their samples over.
  const char* titles[] = {"a - vim", "a - vim", "b - vim", "a - vim", "a - vim"};
  for (int i = 0; i < 5; ++i) {
    desk.window(titles[i]);
    sampler.sample(1.0, 1001.0 + i);
  }
  EXPECT_GE(sampler.unwritten(), 1u);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(sampler.stop_writer(std::chrono::steady_clock::now() + std::chrono::seconds(10)), "");
  EXPECT_EQ(sampler.unwritten(), 0u);
  auto rows = buffer.unsynced_activities();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].title, "a - vim");
  EXPECT_EQ(rows[0].start_ts, 1000.0);
  EXPECT_EQ(rows[0].end_ts, 1002.0);
  EXPECT_EQ(rows[1].title, "b - vim");
  EXPECT_EQ(rows[1].duration, 1.0);
  EXPECT_EQ(rows[2].title, "a - vim");
  EXPECT_EQ(rows[2].start_ts, 1003.0);
  EXPECT_EQ(rows[2].end_ts, 1005.0);
  double total = 0;
  for (const auto& r : rows) total += r.duration;
  EXPECT_EQ(total, 5.0);
  std::lock_guard g(m);
  EXPECT_TRUE(reports.empty());  // a held lock is waited out, not an error
}

TEST(TickSpan, OnlyTheTimeTheMachineWasSuspendedIsLeftOut) {
  struct Case {
    const char* what;
    MachineClocks last, now;
    double span, suspended;
  };
  const Case cases[] = {
      {"a plain tick", {100, 100}, {105, 105}, 5, 0},
      {"ten minutes asleep in a 5 s tick", {100, 100}, {104, 704}, 4, 600},
      {"a write that stalled the tick for 13 s", {100, 100}, {113, 113}, 13, 0},
      {"stalled, then asleep", {100, 100}, {120, 3720}, 20, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(awake_between(c.last, c.now), c.span);
    EXPECT_DOUBLE_EQ(suspended_between(c.last, c.now), c.suspended);
  }
  // The machine's own clocks: both advance together while it is awake.
  MachineClocks a = machine_clocks();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  MachineClocks b = machine_clocks();
  EXPECT_GE(awake_between(a, b), 0.19);
  EXPECT_LT(suspended_between(a, b), 0.05);
}

TEST_F(AgentTest, GuardTellsALastingCauseOnce) {
  Agent a(config());
  auto fails = [](const char* why) { return [why] { throw zemtally::Error(why); }; };
  testing::internal::CaptureStdout();
  for (int tick = 0; tick < 5; ++tick) a.safe("sample_activity", fails("disk full"));
  a.safe("flush", fails("disk full"));          // another job: its own line
  a.safe("sample_activity", fails("read-only"));  // another cause: a line
  a.safe("sample_activity", [] {});
  a.safe("sample_activity", [] {});
  a.safe("sample_activity", fails("read-only"));  // back after it worked: told again
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[quorval-agent] error in sample_activity: disk full\n"
            "[quorval-agent] error in flush: disk full\n"
            "[quorval-agent] error in sample_activity: read-only\n"
            "[quorval-agent] sample_activity works again\n"
            "[quorval-agent] error in sample_activity: read-only\n");
}

// The upload body is written straight from the buffer's rows; it must be, byte for byte, the
// JSON value of the same spans: escapes, invalid UTF-8, every kind of number.
TEST(ActivitiesBody, SameBytesAsTheJsonValue) {
  auto row = [](std::string app, std::string title, std::string url, std::string cat, bool idle,
                double s, double e, double d) {
    BufferedActivity a;
    a.app = app;
    a.title = title;
    a.url = url;
    a.category = cat;
    a.idle = idle;
    a.start_ts = s;
    a.end_ts = e;
    a.duration = d;
    return a;
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<BufferedActivity> batch = {
      row("firefox", "Plain title", "https://example.com/a?b=1", "productive", false,
          1700000000.0, 1700000005.5, 5.5),
      row("code", "quote \" backslash \\ tab \t nl \n del \x7f ctl \x01", "", "neutral", true,
          0.1, 1e21, 1e-7),
      row("x\xff\xfe", "\u00e9t\u00e9 \u2014 \U0001F600 \xc3", "", "unproductive", false,
          -0.0, std::nan(""), -inf),
      row("", "", "", "", false, 123456789.123456789, 5e-324, 1.7976931348623157e308),
  };
  zemtally::json::Json items = zemtally::json::Json::array();
  for (const auto& a : batch) {
    zemtally::json::Json item = zemtally::json::Json::object();
    item["app"] = a.app;
    item["title"] = a.title;
    item["url"] = a.url;
    item["category"] = a.category;
    item["idle"] = a.idle;
    item["start_ts"] = a.start_ts;
    item["end_ts"] = a.end_ts;
    item["duration"] = a.duration;
    items.push_back(item);
  }
  zemtally::json::Json doc = zemtally::json::Json::object();
  doc["activities"] = items;
  std::string body = "left over from the previous batch";
  write_activities_body(batch, body);
  EXPECT_EQ(body, zemtally::json::dump(doc));
  write_activities_body({}, body);
  EXPECT_EQ(body, "{\"activities\": []}");
}
