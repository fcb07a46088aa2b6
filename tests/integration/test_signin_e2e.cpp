// The sign-in ways of the built agent in a development run, on a private X display: the GTK
// window first, the Tk window when it is closed, the terminal last.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_server.h"
#include "testutil.h"
#include "xserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* TITLE = "zemtally \u2014 Sign in";

struct SignIn : ::testing::Test {
  testutil::XServer x{testutil::XServer::Options{.height = 1024, .dialog_titles = {TITLE}}};
  testutil::FakeServer server;
  testutil::TempDir home;
  fs::path settings = home / ".config/zemtally/agent.toml";

  void SetUp() override {
    testutil::write_file(settings, "[agent]\nserver_url = \"" + server.url() +
                                       "\"\npoll_interval = 1\n");
  }
  testutil::ProcOptions env() {
    testutil::ProcOptions o;
    o.env = x.env().env;
    o.env["HOME"] = home.str();
    o.cwd = home.str();
    for (const char* v : testutil::ACCOUNT_VARIABLES) o.env[v] = std::nullopt;
    for (const char* v : {"ZEMTALLY_MODULE_DIR", "ZEMTALLY_ICON"}) o.env[v] = std::nullopt;
    return o;
  }
  // Waits for the next sign-in window that is not `previous`.
  uint32_t next_window(uint32_t previous = 0) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto id = x.find_window(TITLE, 500ms);
      if (id && *id != previous) {
        std::this_thread::sleep_for(700ms);  // mapped and settled
        return *id;
      }
    }
    return 0;
  }
};

}  // namespace

TEST_F(SignIn, ClosingEachWindowLeadsToTheNextWay) {
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, env());
  uint32_t gtk = next_window();
  ASSERT_NE(gtk, 0u) << agent.read_until("\x01", 100ms);
  EXPECT_NE(x.geometry(gtk).height, 460);  // the GTK window first (the window manager sizes it)
  x.request_close(gtk);
  uint32_t tk = next_window(gtk);
  ASSERT_NE(tk, 0u) << agent.read_until("\x01", 100ms);
  // The Tk window: 400x460, or larger when its rows need it (the logo is found here).
  auto g = x.geometry(tk);
  EXPECT_GE(g.width, 400);
  EXPECT_GE(g.height, 460);
  x.request_close(tk);
  std::string out = agent.read_until("Username: ", 20s);
  EXPECT_NE(out.find("zemtally \u2014 Sign in\n(GUI login unavailable \u2014 type credentials below)\nUsername: "),
            std::string::npos)
      << out;
  agent.close_stdin();
  EXPECT_EQ(agent.wait(20s), 1);
  EXPECT_NE(agent.output().find("[zemtally] sign-in cancelled"), std::string::npos);
  EXPECT_TRUE(server.requests("/api/v1/agent/login").empty());
}

TEST_F(SignIn, TheTkWindowSignsInAndTrackingStarts) {
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, env());
  uint32_t gtk = next_window();
  ASSERT_NE(gtk, 0u);
  x.request_close(gtk);
  uint32_t tk = next_window(gtk);
  ASSERT_NE(tk, 0u) << agent.read_until("\x01", 100ms);
  ASSERT_TRUE(x.xdotool({"type", "--delay", "40", "  alice "}));
  ASSERT_TRUE(x.xdotool({"key", "Return"}));
  ASSERT_TRUE(x.xdotool({"type", "--delay", "40", "secret"}));
  ASSERT_TRUE(x.xdotool({"key", "Return"}));
  std::string out = agent.read_until("tray=off", 30s);
  ASSERT_NE(out.find("tray=off"), std::string::npos) << out;
  auto login = server.requests("/api/v1/agent/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, "{\"username\": \"alice\", \"password\": \"secret\"}");
  std::string text = testutil::read_file(settings);
  EXPECT_NE(text.find("api_token = \"test-token\""), std::string::npos) << text;
  struct stat st{};
  ::stat(settings.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0);
}

// A server that holds its answer 20 s: the Tk window stays with the employee, Escape ends the
// wait at once and the next attempt goes out; closing the window mid-wait ends the sign-in
// there and then, with nothing saved.
TEST_F(SignIn, AHeldAnswerNeitherFreezesTheWindowNorOutlivesIt) {
  server.script("POST", "/api/v1/agent/login", testutil::Reply{.status = 503, .delay = 20}, 2);
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, env());
  uint32_t gtk = next_window();
  ASSERT_NE(gtk, 0u);
  x.request_close(gtk);
  uint32_t tk = next_window(gtk);
  ASSERT_NE(tk, 0u) << agent.read_until("\x01", 100ms);
  ASSERT_TRUE(x.xdotool({"type", "--delay", "40", "alice"}));
  ASSERT_TRUE(x.xdotool({"key", "Return"}));
  ASSERT_TRUE(x.xdotool({"type", "--delay", "40", "secret"}));
  ASSERT_TRUE(x.xdotool({"key", "Return"}));
  auto logins = [&] { return server.requests("/api/v1/agent/login").size(); };
  auto wait_logins = [&](size_t n, std::chrono::seconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (logins() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    return logins() >= n;
  };
  ASSERT_TRUE(wait_logins(1, 10s));
  std::this_thread::sleep_for(1500ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(x.xdotool({"key", "Escape"}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.xdotool({"key", "Return"}));  // the password field still has the focus
  ASSERT_TRUE(wait_logins(2, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  std::this_thread::sleep_for(1000ms);
  // Closed while the second answer is held: the terminal's prompt follows at once.
  t0 = std::chrono::steady_clock::now();
  x.request_close(tk);
  std::string out = agent.read_until("Username: ", 10s);
  EXPECT_NE(out.find("Username: "), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  agent.close_stdin();
  EXPECT_EQ(agent.wait(20s), 1);
  EXPECT_EQ(testutil::read_file(settings).find("api_token"), std::string::npos);
}
