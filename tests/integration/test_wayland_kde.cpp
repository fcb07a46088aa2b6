// The Linux backend in a KDE Wayland session: a private headless KWin with a native Wayland
// window (gtk4-demo) and an XWayland window (xterm), asked through the same probe the agent's
// backend runs in, and the whole agent against the fake server in that session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "kwin_session.h"
#include "session_probe_client.h"
#include "shared_session_test.h"
#include "testutil.h"

using namespace std::chrono_literals;
using njson = nlohmann::json;
using testutil::KwinSession;
using testutil::seconds_since;
namespace fs = std::filesystem;

namespace {

constexpr const char* GTK_TITLE = "GTK Demo";
constexpr const char* XTERM_TITLE = "XtermWin - build log";
constexpr std::uint32_t XTERM_BG = 0xcc2233;

struct Probe : testutil::SessionProbe {
  explicit Probe(const testutil::ProcOptions& o, const std::string& exe = SESSION_PROBE) : SessionProbe({exe}, o) {}
};

bool focused_title(Probe& p, const std::string& title, std::chrono::milliseconds limit = 15s) {
  return KwinSession::wait_for([&] {
    auto w = p.window();
    return w.is_object() && w["title"] == title;
  }, limit);
}

int focused_pid(Probe& p) {
  auto w = p.window();
  return w.is_object() && w["pid"].is_number_integer() ? w["pid"].get<int>() : -1;
}

class KdeWayland : public testutil::SharedSessionTest<KwinSession> {
 protected:
  static void SetUpTestSuite() {
    skip_ = KwinSession::unavailable();
    if (!skip_.empty()) return;
    try {
      session_ = new KwinSession({SESSION_PROBE, testutil::agent_bin()});
      session_->open({"gtk4-demo"});
      Probe p(session_->env());
      if (!focused_title(p, GTK_TITLE, 30s))
        throw std::runtime_error("gtk4-demo never got the focus: " + p.ask("window") + "\n" + session_->log());
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  // KWin shows each loaded script as an object under /Scripting.
  static int loaded_scripts() {
    auto r = session_->send({"--dest=org.kde.KWin", "/Scripting", "org.freedesktop.DBus.Introspectable.Introspect"});
    int n = 0;
    for (size_t at = 0; (at = r.out.find("<node name=\"Script", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

}  // namespace

TEST_F(KdeWayland, FocusedNativeAndXwaylandWindows) {
  Probe probe(session_->env());
  EXPECT_EQ(probe.ask("session"), "kde");
  ASSERT_TRUE(focused_title(probe, GTK_TITLE));
  njson w = probe.window();
  EXPECT_EQ(w["app"], "gtk4-demo");
  EXPECT_TRUE(w["pid"].is_number_integer());

  ASSERT_TRUE(session_->env().env.at("DISPLAY")) << "KWin gave its clients no XWayland display";
  // The title changes while the window has the focus: the script reports that too.
  auto& xterm = session_->open({"xterm", "-T", XTERM_TITLE, "-e", "sh", "-c",
                                "sleep 4; printf '\\033]2;Renamed build log\\007'; sleep 3600"});
  ASSERT_TRUE(focused_title(probe, XTERM_TITLE)) << probe.ask("window") << "\n" << session_->log();
  w = probe.window();
  EXPECT_EQ(w["app"], "xterm");
  EXPECT_TRUE(w["pid"].is_number_integer());
  EXPECT_TRUE(focused_title(probe, "Renamed build log")) << probe.ask("window");
  // Closing it gives the focus back to the GTK window.
  session_->close(xterm);
  EXPECT_TRUE(focused_title(probe, GTK_TITLE)) << probe.ask("window");
  // Nothing of the script stays behind in the runtime folder.
  for (const auto& e : fs::directory_iterator(session_->runtime()))
    EXPECT_NE(e.path().extension(), ".js") << e.path();
}

TEST_F(KdeWayland, WindowsOfTheSameTitleKeepIt) {
  Probe probe(session_->env());
  auto& first = session_->open({"xterm", "-T", XTERM_TITLE, "-e", "sleep", "3600"});
  ASSERT_TRUE(KwinSession::wait_for([&] { return focused_pid(probe) == first.pid(); }, 15s));
  // KWin marks the second one's caption (" <2>"); the title stays the window's own.
  auto& second = session_->open({"xterm", "-T", XTERM_TITLE, "-e", "sleep", "3600"});
  ASSERT_TRUE(KwinSession::wait_for([&] { return focused_pid(probe) == second.pid(); }, 15s));
  EXPECT_EQ(probe.window()["title"], XTERM_TITLE);
  session_->close(second);
  session_->close(first);
}

TEST_F(KdeWayland, ReportsFromAnyoneButKWinAreRefused) {
  Probe probe(session_->env());
  ASSERT_TRUE(focused_title(probe, GTK_TITLE));
  // The probe's connection, found by its process.
  auto names = session_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
  std::string probe_name;
  const std::string text = names.out;
  const std::regex unique("\"(:[0-9.]+)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), unique); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1].str();
    auto pid = session_->send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name});
    if (pid.out.find("uint32 " + std::to_string(probe.pid()) + "\n") != std::string::npos) probe_name = name;
  }
  ASSERT_FALSE(probe_name.empty()) << names.out;
  auto forged = session_->send({"--dest=" + probe_name, "/com/zemtally/Agent/KWin", "com.zemtally.AgentKWin.Focused",
                                "string:Forged", "string:1", "string:forged", "string:forged"});
  EXPECT_NE(forged.status, 0);
  EXPECT_NE(forged.err.find("AccessDenied"), std::string::npos) << forged.err;
  auto cleared = session_->send({"--dest=" + probe_name, "/com/zemtally/Agent/KWin", "com.zemtally.AgentKWin.Unfocused"});
  EXPECT_NE(cleared.status, 0);
  njson w = probe.window();
  ASSERT_TRUE(w.is_object()) << w;
  EXPECT_EQ(w["title"], GTK_TITLE);
}

TEST_F(KdeWayland, IdleRisesWithoutInputAndDropsAfterInput) {
  Probe probe(session_->env());
  probe.idle();  // the watcher's connection starts with the first question
  ASSERT_TRUE(session_->activity());
  std::this_thread::sleep_for(3s);
  double idle = probe.idle();
  EXPECT_GT(idle, 2.5);
  EXPECT_LT(idle, 10.0);
  ASSERT_TRUE(session_->activity());
  EXPECT_TRUE(KwinSession::wait_for([&] { return probe.idle() < 1.5; }, 2s)) << probe.idle();
}

TEST_F(KdeWayland, ScreenshotHasTheOutputsSizeAndShowsTheWindow) {
  // KWin 6 offers its screenshot interface only with GL compositing, which a machine without a
  // GPU cannot give; KWin 5 offers it on its software renderer too, so there the test must pass.
  // The session's own copy: the installed program's file capabilities make its exec fail here.
  auto version = testutil::run({session_->dir() + "/kwin_wayland", "--version"}).out;  // "kwin 6.3.6"
  std::smatch major;
  bool kwin6 = std::regex_search(version, major, std::regex(R"((\d+)\.\d+)")) && std::stoi(major[1]) >= 6;
  auto objects = session_->send({"--dest=org.kde.KWin", "/org/kde/KWin", "org.freedesktop.DBus.Introspectable.Introspect"});
  if (kwin6 && objects.out.find("<node name=\"ScreenShot2\"") == std::string::npos)
    GTEST_SKIP() << "/org/kde/KWin/ScreenShot2 is absent: KWin " << major[0]
                 << " offers screenshots only with GL compositing, which needs a GPU here";
  Probe probe(session_->env());
  auto& xterm = session_->open({"xterm", "-T", XTERM_TITLE, "-bg", "#cc2233", "-geometry", "120x40", "-e",
                                "sleep", "3600"});
  ASSERT_TRUE(focused_title(probe, XTERM_TITLE));
  std::string path = session_->dir() + "/desktop.ppm";
  // The window may show a frame after it takes the focus: a few grabs are allowed.
  double share = 0.0;
  for (int attempt = 0; attempt < 10 && share <= 0.1; ++attempt) {
    if (attempt) std::this_thread::sleep_for(500ms);
    ASSERT_EQ(probe.ask("shot " + path, 30s),
              std::to_string(KwinSession::WIDTH) + " " + std::to_string(KwinSession::HEIGHT));
    testutil::Ppm img = testutil::read_ppm(path);
    ASSERT_EQ(img.width, KwinSession::WIDTH);
    ASSERT_EQ(img.height, KwinSession::HEIGHT);
    share = img.share(XTERM_BG);
  }
  // 120x40 cells of xterm's default font fill about a fifth of the output.
  EXPECT_GT(share, 0.1);
  EXPECT_LT(share, 0.6);

  // A program no desktop entry names is refused, and gets no picture.
  fs::copy_file(SESSION_PROBE, session_->dir() + "/unnamed-probe", fs::copy_options::overwrite_existing);
  fs::permissions(session_->dir() + "/unnamed-probe", fs::perms::owner_all);
  Probe unnamed(session_->env(), session_->dir() + "/unnamed-probe");
  EXPECT_EQ(unnamed.ask("shot " + session_->dir() + "/refused.ppm", 30s), "none");
  session_->close(xterm);
}

TEST_F(KdeWayland, StalledKWinGivesNeutralAnswersWithinBoundedTime) {
  Probe probe(session_->env());
  ASSERT_TRUE(focused_title(probe, GTK_TITLE));
  probe.idle();
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{session_->pid()};
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(session_->pid(), SIGSTOP), 0);
  // The focus is what KWin last reported, and counts only while KWin answers its pings.
  EXPECT_TRUE(KwinSession::wait_for([&] { return probe.window().is_null(); }, 5s));
  EXPECT_LT(seconds_since(stopped), 2.5);
  // The idle time reads what the watcher's thread knows; the grab gives up by itself.
  auto t = std::chrono::steady_clock::now();
  probe.idle();
  EXPECT_LT(seconds_since(t), 0.5);
  t = std::chrono::steady_clock::now();
  EXPECT_EQ(probe.ask("shot " + session_->dir() + "/stalled.ppm"), "none");
  EXPECT_LT(seconds_since(t), 6.5);
  ::kill(session_->pid(), SIGCONT);
  // Answers come back once KWin does.
  EXPECT_TRUE(focused_title(probe, GTK_TITLE, 5s)) << probe.ask("window");
}

TEST_F(KdeWayland, AgentRecordsTheFocusedWindowsAndSendsThem) {
  testutil::FakeServer server;
  std::string home = session_->dir() + "/agent-home";
  auto env = testutil::quiet_agent_env(home, home + "/no-modules", server.url(), session_->env());

  Probe probe(session_->env());
  ASSERT_TRUE(focused_title(probe, GTK_TITLE));
  int scripts_before = loaded_scripts();
  auto started = std::chrono::steady_clock::now();
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, env);
  std::this_thread::sleep_for(5s);
  auto& xterm = session_->open({"xterm", "-T", XTERM_TITLE, "-e", "sleep", "3600"});
  ASSERT_TRUE(focused_title(probe, XTERM_TITLE));
  std::this_thread::sleep_for(4s);
  session_->close(xterm);
  ASSERT_TRUE(focused_title(probe, GTK_TITLE));
  std::this_thread::sleep_for(3s);
  agent.kill(SIGTERM);
  ASSERT_EQ(agent.wait(30s), 0) << agent.output();
  double ran = seconds_since(started);

  double gtk = 0, xterm_time = 0, other = 0;
  for (const auto& r : server.requests("/api/v1/activities")) {
    njson body = njson::parse(r.body);
    for (const auto& a : body.at("activities")) {
      double d = a.at("duration").get<double>();
      if (a["app"] == "gtk4-demo" && a["title"] == GTK_TITLE)
        gtk += d;
      else if (a["app"] == "xterm" && a["title"] == XTERM_TITLE)
        xterm_time += d;
      else
        other += d;
    }
  }
  EXPECT_GT(gtk, 5.0) << agent.output();
  EXPECT_GT(xterm_time, 2.0);
  // Time recorded against the wall: the start-up and the last tick lose about a tick each.
  EXPECT_GT(gtk + xterm_time + other, ran - 3.5);
  EXPECT_LT(gtk + xterm_time + other, ran + 0.5);
  EXPECT_LT(other, 1.5);
  // The agent took its script out of KWin when it ended.
  EXPECT_EQ(loaded_scripts(), scripts_before) << "the agent left its script loaded";
}
