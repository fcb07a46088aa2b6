// The stand-in server that scripts/run.sh starts for trying the agent: its demo account and
// policy, the day page /me with what it received, and its end with the script that started it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "sync/client.h"
#include "testutil.h"
#include "xserver.h"

using namespace std::chrono_literals;
using zemtally::sync::ServerClient;

namespace {

const std::string SCRIPT = std::string(ZEMTALLY_SOURCE_DIR) + "/scripts/standin_server.py";

struct Page {
  long status = 0;
  std::string body, type;
};

Page get(const std::string& url) {
  Page p;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION,
                   +[](char* d, size_t, size_t n, void* s) {
                     static_cast<std::string*>(s)->append(d, n);
                     return n;
                   });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &p.body);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &p.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) p.type = ct;
  }
  curl_easy_cleanup(c);
  return p;
}

// The demo stand-in on an ephemeral port; its address from its first line.
struct DemoServer {
  testutil::Child proc{{"python3", SCRIPT, "--demo", "--port", "0"}};
  std::string url;
  DemoServer() {
    std::string out = proc.read_until("\n", 20s);
    url = out.substr(0, out.find('\n'));
  }
  ~DemoServer() { proc.kill(SIGTERM); }
};

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST(StandIn, DemoAccountPolicyAndDayPage) {
  DemoServer server;
  ASSERT_EQ(server.url.rfind("http://127.0.0.1:", 0), 0u) << server.url;

  ServerClient anon(server.url, "", 10.0);
  EXPECT_FALSE(anon.login("demo", "wrong").contains("api_token"));
  auto answer = anon.login("demo", "demo");
  ASSERT_TRUE(answer.contains("api_token"));
  const std::string token = answer["api_token"].get<std::string>();
  ServerClient client(server.url, token, 10.0);
  auto policy = client.ping();
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ((*policy)["screenshots"]["blur"], true);
  EXPECT_EQ((*policy)["name"], "Demo User");
  EXPECT_FALSE(ServerClient(server.url, "not-the-token", 10.0).ping().has_value());

  // Two spans of one application add up; text from windows is shown, never run as markup.
  const double t = now() - 120;
  auto span = [&](std::string app, std::string title, std::string cat, double start, double d) {
    zemtally::json::Json s = zemtally::json::Json::object();
    s["app"] = app;
    s["title"] = title;
    s["url"] = "";
    s["category"] = cat;
    s["idle"] = false;
    s["start_ts"] = start;
    s["end_ts"] = start + d;
    s["duration"] = d;
    return s;
  };
  ASSERT_TRUE(client.post_activities({span("firefox", "Docs", "productive", t, 30.0),
                                      span("xterm", "<script>alert(1)</script> \u00e9t\u00e9",
                                           "neutral", t + 30, 20.0),
                                      span("firefox", "Mail", "productive", t + 50, 45.0)}));
  const std::string jpeg = "\xFF\xD8\xFF\xE0 not really a picture \xFF\xD9";
  ASSERT_TRUE(client.post_screenshot(jpeg, {{"ts", std::to_string(t + 60)},
                                            {"app", "firefox"},
                                            {"title", "Mail"},
                                            {"width", "1280"},
                                            {"height", "800"},
                                            {"blurred", "1"}}));

  Page page = get(server.url + "/me");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.type.rfind("text/html", 0), 0u) << page.type;
  EXPECT_NE(page.body.find("Stand-in server"), std::string::npos);
  EXPECT_NE(page.body.find("3 spans"), std::string::npos);
  EXPECT_NE(page.body.find("1 screenshots"), std::string::npos);
  // firefox: 30 + 45 s in the application totals.
  EXPECT_TRUE(std::regex_search(page.body, std::regex("<td>firefox</td><td class=\"n\">1 min 15 s")))
      << page.body;
  EXPECT_TRUE(std::regex_search(page.body, std::regex("<td>productive</td><td class=\"n\">1 min 15 s")));
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt; \u00e9t\u00e9"), std::string::npos);
  EXPECT_NE(page.body.find("1280&times;800 &middot; blurred"), std::string::npos);

  Page shot = get(server.url + "/me/shots/0.jpg");
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.type, "image/jpeg");
  EXPECT_EQ(shot.body, jpeg);
  EXPECT_EQ(get(server.url + "/me/shots/7.jpg").status, 404);
  EXPECT_EQ(get(server.url + "/me/shots/..%2F..%2Fetc%2Fpasswd").status, 404);
}

// The real agent signed in with the demo token tracks a window; the page shows its application.
TEST(StandIn, AgentTracksAgainstIt) {
  DemoServer server;
  testutil::XServer xs;
  auto win = xs.open_xterm("standin check - xterm");
  testutil::TempDir home;
  testutil::write_file(home / "agent.toml",
                       "[agent]\npoll_interval = 1.0\nflush_interval = 2.0\n"
                       "buffer_path = \"" + (home / "buffer.db").string() + "\"\n"
                       "shots_dir = \"" + (home / "shots").string() + "\"\n");
  testutil::ProcOptions opt = xs.env();
  opt.env["HOME"] = home.str();
  opt.cwd = home.str();
  for (const char* v : testutil::ACCOUNT_VARIABLES) opt.env[v] = std::nullopt;
  opt.env["ZEMTALLY_SERVER_URL"] = server.url;
  opt.env["ZEMTALLY_API_TOKEN"] = "demo-token";
  testutil::Child agent({testutil::agent_bin(), "-c", (home / "agent.toml").string(), "run",
                         "--no-tray"},
                        opt);
  std::string out = agent.read_until("tray=off", 30s);
  ASSERT_NE(out.find("user=Demo User"), std::string::npos) << out;
  ASSERT_NE(out.find("blur=on"), std::string::npos) << out;
  Page page;
  for (int i = 0; i < 100; ++i) {
    page = get(server.url + "/me");
    if (page.body.find("standin check - xterm") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(page.body.find("<td>xterm</td>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("standin check - xterm"), std::string::npos);
  agent.kill(SIGINT);
  EXPECT_EQ(agent.wait(30s), 0);
}

// The stand-in of run.sh ends when the script that started it ends, whatever way it ends,
// and a Ctrl-C meant for the agent does not stop it before the agent's last upload.
TEST(StandIn, EndsWithItsParentNotWithCtrlC) {
  testutil::Child parent({"sh", "-c", "python3 \"$0\" --demo --port 0 & echo pid $!; exec sleep 60",
                          SCRIPT});
  std::string out = parent.read_until("http://", 20s);
  // The address may come in pieces after the pid's line: read on to the end of its own line.
  for (int i = 0; i < 50 && out.find('\n', out.find("http://")) == std::string::npos; ++i)
    out = parent.read_until("\x01never\x01", 100ms);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("pid (\\d+)\\s+(http://\\S+)"))) << out;
  const pid_t pid = std::stoi(m[1]);
  const std::string url = m[2];
  ::kill(pid, SIGINT);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(get(url + "/me").status, 200) << url;
  parent.kill(SIGKILL);
  parent.wait(5s);
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = get(url + "/me").status == 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}
