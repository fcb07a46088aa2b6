#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "store/buffer.h"
#include "settings/agent_settings.h"
#include "fake_server.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testutil::FakeServer;
using testutil::ProcResult;
using testutil::Reply;

namespace {

class Commands : public ::testing::Test {
 protected:
  // Runs the agent under the temporary HOME, pointed at `url` with `token`.
  ProcResult agent(const std::vector<std::string>& args, const std::string& url,
                   const std::string& token = "test-token") {
    testutil::ProcOptions opt;
    opt.env["ZEMTALLY_SERVER_URL"] = url;
    opt.env["ZEMTALLY_API_TOKEN"] = token;
    opt.env["no_proxy"] = "127.0.0.1,localhost";
    return testutil::run_agent(home.str(), args, opt);
  }
  std::string unreachable() { return "http://127.0.0.1:" + std::to_string(FakeServer::unused_port()); }

  testutil::TempDir home;
  FakeServer srv;
};

}  // namespace

TEST_F(Commands, StatusOnAMachineThatNeverRanTheAgent) {
  ProcResult r = testutil::run_agent(home.str(), {"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string h = home.str();
  EXPECT_EQ(r.out,
            "server            : " + zemtally::settings::DEFAULT_SERVER_URL() + "\n"
            "signed in         : no\n"
            "token set         : no\n"
            "config            : " + h + "/.config/zemtally/agent.toml\n"
            "screenshots       : off until the server's policy allows them (settings: on, every 300s)\n"
            "buffer            : " + h + "/.local/share/zemtally/agent-buffer.db\n"
            "pending activities: 0\n"
            "pending screenshots: 0\n"
            "log               : " + h + "/.local/state/zemtally/agent.log\n"
            "defaults          : server_url, api_token, poll_interval, idle_threshold, "
            "screenshots_enabled, screenshot_interval, screenshot_max_width, flush_interval, "
            "batch_size, buffer_path, shots_dir\n");
  EXPECT_TRUE(fs::is_regular_file(home / ".local/share/zemtally/agent-buffer.db"));
}

TEST_F(Commands, StatusCountsPendingRowsAndShowsSettings) {
  const fs::path buf = home / "elsewhere/buf.db";
  {
    zemtally::store::AgentBuffer b(buf.string());
    b.add_activity("a", "one", "neutral", false, 5, 100);
    b.add_activity("a", "two", "neutral", false, 5, 105);
    b.add_activity("a", "three", "neutral", false, 5, 110);
    b.mark_activities_synced({1});
    b.add_screenshot(1, "/x.jpg", "a", "t", 1, 1);
  }
  // The interval in force, rounded half to even: one that is no positive finite number is the
  // default.
  const std::pair<const char*, const char*> intervals[] = {
      {"2.5", "2"}, {"3.5", "4"},    {"0.4", "0"},    {"299.6", "300"},  {"nan", "300"},
      {"-inf", "300"}, {"0", "300"}, {"-2.5", "300"}, {"\"nan\"", "300"}};
  for (const auto& [value, shown] : intervals) {
    SCOPED_TRACE(value);
    const fs::path cfg = home / "my.toml";
    testutil::write_file(cfg, std::string("[agent]\nserver_url = \"https://t.example\"\n"
                                          "screenshots_enabled = false\nscreenshot_interval = ") +
                                  value + "\nbuffer_path = \"" + buf.string() + "\"\n");
    ProcResult r = testutil::run_agent(home.str(), {"-c", cfg.string(), "status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("log               : ")),
              "server            : https://t.example\n"
              "signed in         : no\n"
              "token set         : no\n"
              "config            : " + cfg.string() + "\n"
              "screenshots       : off (every " + shown + "s), by the settings\n"
              "buffer            : " + buf.string() + "\n"
              "pending activities: 2\n"
              "pending screenshots: 1\n");
    // A value put back to the default is named, once, apart from the report.
    const bool replaced = std::string(shown) == "300" && std::string(value) != "299.6";
    EXPECT_EQ(r.err.find("[zemtally] settings: screenshot_interval = ") != std::string::npos, replaced)
        << r.err;
  }
  // A token from the environment signs in.
  ProcResult r = agent({"status"}, "https://t.example");
  EXPECT_NE(r.out.find("signed in         : yes\ntoken set         : yes\n"), std::string::npos) << r.out;
}

// What is in force and where it comes from: the last policy the server sent, kept with the
// buffer, over the settings' screenshots; and what the server refused for good.
TEST_F(Commands, StatusShowsTheServersScreenshotPolicyAndWhatTheServerRefused) {
  const fs::path buf = home / ".local/share/zemtally/agent-buffer.db";
  {
    zemtally::store::AgentBuffer b(buf.string());
    b.remember_shot_settings(zemtally::store::ShotSettings{false, true, true, 120.0});
    // Midday UTC: the same date in every time zone the tests run in.
    b.add_activity("firefox", std::string(2000, 'x'), "neutral", false, 5, 1700043200);
    b.add_activity("a", "two", "neutral", false, 5, 1700043205);
    b.set_aside_activities({1}, 413, "413 Request Entity Too Large");
  }
  ProcResult r = testutil::run_agent(home.str(), {"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("screenshots       : off (every 120s), by the server's policy of 20"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pending activities: 1\npending screenshots: 0\n"
                       "refused by server : 1 activity and 0 screenshots set aside, kept and not "
                       "sent again ('flush --retry-set-aside' sends them)\n"
                       "last refusal      : HTTP 413: 413 Request Entity Too Large at 20"),
            std::string::npos) << r.out;
  // The history of that day lists it with the refusal.
  ProcResult h = testutil::run_agent(home.str(), {"history", "2023-11-15"});
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_NE(h.out.find("set aside (refused by the server, kept, not sent again):\n"), std::string::npos)
      << h.out;
  EXPECT_NE(h.out.find("HTTP 413: 413 Request Entity Too Large\n"), std::string::npos) << h.out;
}

TEST_F(Commands, StatusSetsADamagedBufferAsideAndListsIt) {
  const fs::path db = home / ".local/share/zemtally/agent-buffer.db";
  testutil::write_file(db, std::string(2048, 'z'));
  ProcResult r = testutil::run_agent(home.str(), {"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<fs::path> asides;
  for (const auto& e : fs::directory_iterator(db.parent_path()))
    if (e.path().filename().string().rfind("agent-buffer.db.damaged-", 0) == 0) asides.push_back(e.path());
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(testutil::read_file(asides[0]), std::string(2048, 'z'));
  EXPECT_EQ(r.out.rfind("[zemtally] the activity buffer " + db.string() +
                            " is damaged (file is not a database); kept as " + asides[0].string(),
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("pending activities: 0\npending screenshots: 0\nset aside         : " +
                       asides[0].string() + "\n"),
            std::string::npos)
      << r.out;
  // The next look finds a sound buffer and still lists what was kept.
  ProcResult again = testutil::run_agent(home.str(), {"status"});
  EXPECT_EQ(again.out.rfind("server", 0), 0u) << again.out;
  EXPECT_NE(again.out.find("set aside         : " + asides[0].string()), std::string::npos);
}

TEST_F(Commands, Ping) {
  ProcResult ok = agent({"ping"}, srv.url());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok: user=alice role=employee\n");
  auto reqs = srv.requests("/api/v1/ping");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-token");

  // Missing or null fields print one placeholder word; other values print as JSON.
  srv.set_policy(R"({"role": null})");
  EXPECT_EQ(agent({"ping"}, srv.url()).out, "ok: user=(none) role=(none)\n");
  srv.set_policy(R"({"user": 42, "role": ["a", "b"]})");
  EXPECT_EQ(agent({"ping"}, srv.url()).out, "ok: user=42 role=[\"a\", \"b\"]\n");

  // A wrong token, an empty one and an unreachable server: the same line, naming the cause.
  const std::string down = unreachable();
  for (const auto& [url, token, cause] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {srv.url(), "wrong", "HTTP 401 (token refused)"},
           {srv.url(), "", "HTTP 401 (token refused)"},
           {down, "test-token", "connection refused by 127.0.0.1"}}) {
    ProcResult r = agent({"ping"}, url, token);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "could not reach " + url + " (or invalid token): " + cause + "\n");
  }

  // An address without a scheme is an error, and nothing is sent.
  srv.clear_requests();
  ProcResult bad = agent({"ping"}, "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("scheme"), std::string::npos) << bad.err;
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(Commands, PingPrintsServerTextAsOnePlainLine) {
  srv.set_policy(R"({"user": "x\u001b[2J\n[quorval-agent] forged", "role": ")" +
                 std::string(300, 'r') + R"("})");
  ProcResult r = agent({"ping"}, srv.url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok: user=x\\x1B[2J\\x0A[quorval-agent] forged role=" + std::string(200, 'r') +
                       "\u2026\n");
}

TEST_F(Commands, PrivateStatus) {
  EXPECT_EQ(agent({"private", "status"}, srv.url()).out, "private=off allowed=yes\n");
  srv.script("GET", "/api/v1/private", Reply::json(200, "{}"));
  EXPECT_EQ(agent({"private", "status"}, srv.url()).out, "private=off allowed=no\n");
  srv.script("GET", "/api/v1/private", Reply::json(200, R"({"active": true, "allowed": true})"));
  ProcResult on = agent({"private", "status"}, srv.url());
  EXPECT_EQ(on.status, 0);
  EXPECT_EQ(on.out, "private=ON allowed=yes\n");
  srv.script("GET", "/api/v1/private", Reply::json(200, "[]"));
  ProcResult odd = agent({"private", "status"}, srv.url());
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.out, "could not reach server\n");
  ProcResult down = agent({"private", "status"}, unreachable());
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "could not reach server\n");
}

TEST_F(Commands, PrivateOnAndOff) {
  ProcResult on = agent({"private", "on"}, srv.url());
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "private time ON\n");
  EXPECT_TRUE(srv.private_active());
  EXPECT_EQ(srv.requests("/api/v1/private").back().body, R"({"active": true})");
  EXPECT_EQ(agent({"private", "status"}, srv.url()).out, "private=ON allowed=yes\n");

  ProcResult off = agent({"private", "off"}, srv.url());
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "private time OFF\n");
  EXPECT_FALSE(srv.private_active());
  EXPECT_EQ(srv.requests("/api/v1/private").back().body, R"({"active": false})");

  // The server declines: the line reports what it answers.
  srv.set_private(false, false);
  ProcResult declined = agent({"private", "on"}, srv.url());
  EXPECT_EQ(declined.status, 0);
  EXPECT_EQ(declined.out, "private time OFF\n");

  for (const char* mode : {"on", "off"}) {
    ProcResult wrong = agent({"private", mode}, srv.url(), "wrong");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, "could not update private time (check token / network)\n");
  }
  ProcResult down = agent({"private", "on"}, unreachable());
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "could not update private time (check token / network)\n");
}

// Where each value came from, the strongest source first; the token's value is never shown.
TEST_F(Commands, StatusNamesTheLogAndWhereEachValueCameFrom) {
  const fs::path cfg = home / "my.toml";
  testutil::write_file(cfg, "[agent]\npoll_interval = 2\nscreenshots_enabled = false\n");
  testutil::write_file(home / "state/zemtally/.keep", "");
  testutil::ProcOptions opt;
  opt.env["ZEMTALLY_API_TOKEN"] = "tok-9f81c2";
  opt.env["XDG_STATE_HOME"] = (home / "state").string();
  ProcResult r = testutil::run_agent(home.str(), {"-c", cfg.string(), "status"}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tail = r.out.substr(r.out.find("log               : "));
  EXPECT_EQ(tail,
            "log               : " + (home / "state/zemtally/agent.log").string() + "\n"
            "environment       : api_token\n"
            "settings file     : poll_interval = 2.0, screenshots_enabled = false\n"
            "defaults          : server_url, idle_threshold, screenshot_interval, "
            "screenshot_max_width, flush_interval, batch_size, buffer_path, shots_dir\n");
  EXPECT_EQ(r.out.find("tok-9f81c2"), std::string::npos);
  // Only the running agent writes the log: a look at the status leaves none.
  EXPECT_FALSE(fs::exists(home / "state/zemtally/agent.log"));
}
