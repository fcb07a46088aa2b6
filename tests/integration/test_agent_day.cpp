// An ordinary laptop day with the built agent: a start before the network is up, a disk that
// stalls, a token revoked while it runs, pauses under load. Each test measures what the employee
// loses: the time recorded against the wall time, on a private X display with a real window,
// the stand-in server on loopback and a temporary HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "testutil.h"
#include "xserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::FakeServer;
using testutil::Reply;

namespace {

const char* const WINDOW = "quarterly plan - vim";

struct Home {
  testutil::TempDir dir;
  fs::path settings() const { return dir.path() / ".config/zemtally/agent.toml"; }
  fs::path db() const { return dir.path() / ".local/share/zemtally/agent-buffer.db"; }
  void write_settings(const std::string& server, const std::string& token) {
    testutil::write_file(settings(), "[agent]\nserver_url = \"" + server + "\"\napi_token = \"" +
                                         token + "\"\npoll_interval = 1\nflush_interval = 2\n"
                                         "screenshots_enabled = false\n");
  }
  std::string token_saved() const {
    std::string text = testutil::read_file(settings());
    auto at = text.find("api_token = \"");
    if (at == std::string::npos) return "";
    at += 13;
    return text.substr(at, text.find('"', at) - at);
  }
  // Seconds of activity still in the buffer, not sent.
  double pending_seconds() const {
    sqlite3* conn = nullptr;
    double total = 0;
    if (sqlite3_open_v2(db().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(conn, "SELECT COALESCE(SUM(duration), 0) FROM activities WHERE synced = 0",
                             -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        total = sqlite3_column_double(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return total;
  }
};

const testutil::TempDir& no_modules() {
  static testutil::TempDir dir;
  return dir;
}

testutil::ProcOptions agent_env(const Home& home, const testutil::XServer& xs,
                                const std::string& path_prefix = "") {
  testutil::ProcOptions o = xs.env();
  o.env["ZEMTALLY_MODULE_DIR"] = no_modules().str();
  o.env["HOME"] = home.dir.str();
  o.cwd = home.dir.str();
  for (const char* v : testutil::ACCOUNT_VARIABLES) o.env[v] = std::nullopt;
  o.env["ZEMTALLY_ICON"] = std::nullopt;
  if (!path_prefix.empty()) o.env["PATH"] = path_prefix + ":" + std::getenv("PATH");
  return o;
}

// Seconds of activity the server accepted (a refused upload comes again and counts then).
double accepted_seconds(FakeServer& server) {
  double total = 0;
  for (const auto& r : server.requests("/api/v1/activities")) {
    if (r.status < 200 || r.status > 299) continue;
    const auto doc = nlohmann::json::parse(r.body);
    for (const auto& a : doc.at("activities")) total += a.at("duration").get<double>();
  }
  return total;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

const std::string OFFLINE_LINE = "[zemtally] the server could not be asked (";
const std::string EXPIRED_LINE = "[zemtally] session expired \u2014 please sign in again";

}  // namespace

// The server cannot be asked at the start: tracking starts with the saved token, says why once,
// keeps the token, and once the server answers everything recorded meanwhile arrives.
struct OfflineCase {
  const char* name;
  std::optional<Reply> ping;  // none: nothing listens on the port
};

class OfflineStart : public ::testing::TestWithParam<OfflineCase> {};

TEST_P(OfflineStart, TracksWithTheSavedTokenAndSendsOnceTheServerAnswers) {
  const OfflineCase& c = GetParam();
  testutil::XServer xs;
  auto win = xs.open_xterm(WINDOW);
  Home home;
  std::optional<FakeServer> server;
  std::string url = "http://127.0.0.1:" + std::to_string(FakeServer::unused_port());
  if (c.ping) {
    server.emplace();
    server->script("GET", "/api/v1/ping", *c.ping, -1);
    url = server->url();
  }
  home.write_settings(url, "test-token");
  auto started = std::chrono::steady_clock::now();
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, agent_env(home, xs));
  std::string out = agent.read_until("tray=off", 40s);
  ASSERT_NE(out.find("tray=off"), std::string::npos) << out;
  // The gate waits a few seconds at most, whatever the server does.
  EXPECT_LT(seconds_since(started), 12.0) << out;
  auto tracking = std::chrono::steady_clock::now();
  EXPECT_EQ(out.find(EXPIRED_LINE), std::string::npos) << out;
  EXPECT_EQ(out.find("Username:"), std::string::npos) << out;
  EXPECT_EQ(count(out, OFFLINE_LINE), 1u) << out;
  EXPECT_NE(out.find("tracking starts offline with the saved sign-in"), std::string::npos) << out;
  std::this_thread::sleep_for(6s);

  if (server) {
    // The server is back: what was recorded offline goes with the saved token.
    server->unscript();
    ASSERT_TRUE(server->wait_requests("/api/v1/activities", 1, 30s)) << agent.read_until("\x01", 10ms);
    for (const auto& r : server->requests("/api/v1/activities"))
      EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
  }
  const double ran = seconds_since(tracking);
  agent.kill(SIGTERM);
  ASSERT_EQ(agent.wait(30s), 0) << agent.output();
  out = agent.output();
  // The cause was said once, not again by each policy request after it.
  EXPECT_EQ(count(out, OFFLINE_LINE), 1u) << out;
  EXPECT_EQ(home.token_saved(), "test-token");
  double recorded = home.pending_seconds();
  if (server) recorded += accepted_seconds(*server);
  // The start-up's wait and the last tick cost a few seconds, nothing more.
  EXPECT_GT(recorded, ran - 3.5) << out;
  EXPECT_LT(recorded, ran + 8.0) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, OfflineStart,
    ::testing::Values(OfflineCase{"ConnectionRefused", std::nullopt},
                      OfflineCase{"ServerError503", Reply::json(503, R"({"error": "maintenance"})")},
                      OfflineCase{"TooManyRequests429", Reply::json(429, "{}")},
                      OfflineCase{"NoAnswerInTime", [] { Reply r; r.delay = 30; return r; }()},
                      OfflineCase{"NetworkLoginPage", Reply::text(200, "<html>Sign in to Wi-Fi</html>")}),
    [](const auto& info) { return std::string(info.param.name); });

// The control: a server that refuses the token asks for a new sign-in (here the terminal, whose
// input is closed: cancelled).
class RefusedToken : public ::testing::TestWithParam<int> {};

TEST_P(RefusedToken, AsksForANewSignIn) {
  testutil::XServer xs;
  FakeServer server;
  server.script("GET", "/api/v1/ping", Reply::json(GetParam(), R"({"error": "token revoked"})"), -1);
  Home home;
  home.write_settings(server.url(), "test-token");
  testutil::ProcOptions env = agent_env(home, xs);
  env.env["DISPLAY"] = std::nullopt;  // no window: the terminal's prompt
  auto r = testutil::run({testutil::agent_bin(), "run", "--no-tray"}, env);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(EXPIRED_LINE), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Username: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[zemtally] sign-in cancelled"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(OFFLINE_LINE), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedToken, ::testing::Values(401, 403));

// Every fsync 3 s slower: samples are written apart from the ticks, so the recorded time keeps
// up with the wall time.
TEST(SlowDisk, RecordedTimeKeepsUpWithWallTime) {
  testutil::XServer xs;
  auto win = xs.open_xterm(WINDOW);
  FakeServer server;
  Home home;
  home.write_settings(server.url(), "test-token");
  testutil::ProcOptions env = agent_env(home, xs);
  env.env["LD_PRELOAD"] = SLOW_FSYNC_LIB;
  env.env["SLOW_FSYNC_SECONDS"] = "3";
  env.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, env);
  std::string out = agent.read_until("tray=off", 60s);
  ASSERT_NE(out.find("tray=off"), std::string::npos) << out;
  auto tracking = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(30s);
  const double ran = seconds_since(tracking);
  agent.kill(SIGTERM);
  ASSERT_EQ(agent.wait(90s), 0) << agent.output();
  out = agent.output();
  EXPECT_NE(out.find("[quorval-agent] stopped."), std::string::npos) << out;
  EXPECT_EQ(out.find("could not be written"), std::string::npos) << out;
  const double sent = accepted_seconds(server);
  const double recorded = sent + home.pending_seconds();
  // Before, the ticks held up by the writes were cut to three ticks: about 0.4 of the wall time.
  EXPECT_GT(recorded, ran - 3.5) << "recorded " << recorded << " s of " << ran << " s\n" << out;
  EXPECT_LT(recorded, ran + 3.0) << out;
}

// A token revoked while the agent runs: told once, recording goes on, and once the server takes
// the token again the uploads send all of it.
TEST(RevokedToken, ToldOnceRecordingGoesOnAndNothingIsLost) {
  testutil::XServer xs;
  auto win = xs.open_xterm(WINDOW);
  testutil::ToolDir tools;
  testutil::TempDir state;
  const std::string log = (state / "notify.log").string();
  tools.script("notify-send", "echo \"$7|$8\" >> '" + log + "'\n");
  FakeServer server;
  Home home;
  home.write_settings(server.url(), "test-token");
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"},
                        agent_env(home, xs, tools.str()));
  std::string out = agent.read_until("tray=off", 30s);
  ASSERT_NE(out.find("tray=off"), std::string::npos) << out;
  auto tracking = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_requests("/api/v1/activities", 1, 20s));

  // Revoked on the server: every request is refused with 401 from now on.
  testutil::Account revoked;
  revoked.token = "another-token";
  server.set_account(revoked);
  out = agent.read_until("[zemtally] the server refused the saved sign-in", 40s);
  ASSERT_NE(out.find("the server refused the saved sign-in"), std::string::npos) << out;
  std::this_thread::sleep_for(8s);  // several refused uploads and policy requests
  out = agent.read_until("\x01", 10ms);
  EXPECT_EQ(count(out, "the server refused the saved sign-in"), 1u) << out;
  EXPECT_EQ(count(testutil::read_file(log), "Sign-in needed|"), 1u) << testutil::read_file(log);
  EXPECT_GT(home.pending_seconds(), 5.0);  // recording went on

  // Taken again: the uploads resume by themselves and nothing recorded meanwhile is missing.
  server.set_account(testutil::Account{});
  // The next policy request follows the failures' random back-off: give it room.
  out = agent.read_until("[zemtally] the server accepts the sign-in again", 180s);
  ASSERT_NE(out.find("accepts the sign-in again"), std::string::npos) << out;
  auto drained = std::chrono::steady_clock::now() + 20s;
  while (home.pending_seconds() > 3.0 && std::chrono::steady_clock::now() < drained)
    std::this_thread::sleep_for(500ms);
  const double ran = seconds_since(tracking);
  agent.kill(SIGTERM);
  ASSERT_EQ(agent.wait(30s), 0);
  const double recorded = accepted_seconds(server) + home.pending_seconds();
  EXPECT_GT(recorded, ran - 3.5) << agent.output();
  EXPECT_LT(recorded, ran + 8.0) << agent.output();
  EXPECT_EQ(home.token_saved(), "test-token");
}

// A second `run` names where the running agent is: an icon to open, or none to look for.
TEST(SecondRun, SaysWhenTheRunningAgentHasNoIcon) {
  testutil::XServer xs;
  Home home;
  home.write_settings("http://127.0.0.1:" + std::to_string(FakeServer::unused_port()), "tok");
  testutil::Child first({testutil::agent_bin(), "run", "--no-tray", "--no-login"},
                        agent_env(home, xs));
  ASSERT_NE(first.read_until("tray=off", 20s).find("tray=off"), std::string::npos);
  auto r = testutil::run({testutil::agent_bin(), "run", "--no-login"}, agent_env(home, xs));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[zemtally] already running without a tray icon (started headless); stop it "
                   "before starting another.\n");
  first.kill(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0);
}

// Many stops and continues while the machine is busy: the loop always comes back, records, and a
// stop still ends it with its last flush.
TEST(Pauses, ManyStopsAndContinuesUnderLoadNeverLoseTheLoop) {
  testutil::XServer xs;
  auto win = xs.open_xterm(WINDOW);
  FakeServer server;
  Home home;
  home.write_settings(server.url(), "test-token");
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, agent_env(home, xs));
  ASSERT_NE(agent.read_until("tray=off", 30s).find("tray=off"), std::string::npos);

  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    load.emplace_back([&] {
      volatile unsigned long x = 0;
      while (busy.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> gap(0, 40);
  for (int i = 0; i < 300; ++i) {
    ::kill(agent.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    ::kill(agent.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
  }
  busy.store(false);
  for (auto& t : load) t.join();

  // Still ticking: new spans keep arriving after the last continue.
  server.clear_requests();
  EXPECT_TRUE(server.wait_requests("/api/v1/activities", 2, 30s)) << agent.read_until("\x01", 10ms);
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  EXPECT_NE(agent.output().find("[quorval-agent] stopped."), std::string::npos) << agent.output();
}
