// Idle notices as a process shows them: desktop notifications through a recording
// notify-send first on PATH (or none at all), printed lines, the countdown thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <sstream>

#include "ui/logo.h"
#include "testutil.h"
#include "xserver.h"

using namespace std::chrono_literals;

namespace {

struct Probe {
  testutil::ToolDir tools;
  std::string log = tools.str() + "/calls";
  testutil::TempDir home;

  // A notify-send that writes its arguments, joined by "|", one call a line.
  void record_notifications() { tools.script("notify-send", "IFS='|'; echo \"$*\" >> '" + log + "'"); }

  testutil::ProcResult run(const std::vector<std::string>& args, std::optional<std::string> icon = std::nullopt) {
    testutil::ProcOptions opt;
    opt.env["PATH"] = tools.str();  // nothing else: no real notify-send
    opt.env["ZEMTALLY_ICON"] = icon;
    opt.env["HOME"] = home.str();
    std::vector<std::string> argv = {IDLE_UI_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, opt);
  }
  std::string calls() { return testutil::read_file(log); }
  // The calls once there are `n` of them: notify-send runs unwaited and may finish after the
  // probe has ended (at most a few seconds).
  std::string calls(size_t n) {
    for (int i = 0; i < 50; ++i) {
      std::string c = std::filesystem::exists(log) ? calls() : "";
      if (static_cast<size_t>(std::count(c.begin(), c.end(), '\n')) >= n) return c;
      std::this_thread::sleep_for(100ms);
    }
    return std::filesystem::exists(log) ? calls() : "";
  }
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The number after `word` on the line that starts with it.
double when(const std::string& out, const std::string& word) {
  for (const auto& l : lines(out))
    if (l.rfind(word + " ", 0) == 0) return std::atof(l.c_str() + word.size() + 1);
  ADD_FAILURE() << "no line '" << word << "' in:\n" << out;
  return -1;
}

// The icon a notification names without ZEMTALLY_ICON: the logo file, else the theme's name.
std::string default_icon() {
  ::unsetenv("ZEMTALLY_ICON");
  return zemtally::ui::logo_file().value_or("zemtally");
}

}  // namespace

TEST(Notify, RunsNotifySendWithItsOwnArgumentsAndReapsIt) {
  Probe p;
  p.record_notifications();
  auto icon = p.home / "logo.png";
  testutil::write_file(icon, "png");
  auto r = p.run({"notify", "Title $HOME", "body; `id` | x"}, icon.string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(p.calls(), "-a|zemtally|-u|normal|-i|" + icon.string() + "|Title $HOME|body; `id` | x\n");
  // Nothing printed but the probe's own report; the child was reaped.
  EXPECT_EQ(r.out, "zombies 0\n");

  // A variable naming a missing file gives the logo the lookup finds without it, as the tray
  // and the sign-in window do.
  std::remove(p.log.c_str());
  p.run({"notify", "T", "B"}, (p.home / "missing.png").string());
  EXPECT_EQ(p.calls(), "-a|zemtally|-u|normal|-i|" + default_icon() + "|T|B\n");
}

TEST(Notify, WithoutNotifySendTheNoticeIsPrinted) {
  Probe p;
  auto r = p.run({"notify", "Going offline", "5\u2026"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[zemtally] Going offline: 5\u2026\nzombies 0\n");

  // Present but not startable counts as missing.
  testutil::write_file(p.tools.str() + "/notify-send", "not a program");
  r = p.run({"notify", "T", "B"});
  EXPECT_EQ(r.out, "[zemtally] T: B\nzombies 0\n");
}

TEST(WelcomeBack, NotifiesAndPrintsTheTimeAway) {
  Probe p;
  p.record_notifications();
  auto r = p.run({"welcome", "0.4"}, "");
  EXPECT_EQ(r.out, "[zemtally] Welcome again \u2014 offline for 0s\n");
  p.calls(1);
  r = p.run({"welcome", "3725"}, "");
  EXPECT_EQ(r.out, "[zemtally] Welcome again \u2014 offline for 1h 2m\n");
  EXPECT_EQ(p.calls(2),
            "-a|zemtally|-u|normal|-i|" + default_icon() + "|Welcome again|Total offline time: 0s\n" +
            "-a|zemtally|-u|normal|-i|" + default_icon() + "|Welcome again|Total offline time: 1h 2m\n");
}

TEST(Countdown, OneNotificationPerSecondThenDone) {
  Probe p;
  p.record_notifications();
  auto r = p.run({"countdown", "5", "wait"}, "");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string n = "-a|zemtally|-u|normal|-i|" + default_icon() + "|Going offline|";
  EXPECT_EQ(p.calls(), n + "5\u2026\n" + n + "4\u2026\n" + n + "3\u2026\n" + n + "2\u2026\n" + n + "1\u2026\n");
  // Returns before anything is shown; ticks a second apart; done after the last second.
  double returned = when(r.out, "returned");
  EXPECT_LT(returned, 0.5);
  double t5 = when(r.out, "tick 5"), t1 = when(r.out, "tick 1"), done = when(r.out, "done");
  EXPECT_NEAR(t1 - t5, 4.0, 0.5);
  EXPECT_NEAR(done - t1, 1.0, 0.3);
  EXPECT_NEAR(done, 5.0, 0.7);
  EXPECT_NE(r.out.find("zemtally-idle-c"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zombies 0"), std::string::npos) << r.out;
}

TEST(Countdown, WithoutNotifySendEverySecondIsPrinted) {
  Probe p;
  auto r = p.run({"countdown", "2", "wait"});
  ASSERT_EQ(r.status, 0);
  auto l = lines(r.out);
  std::vector<std::string> shown;
  for (const auto& s : l)
    if (s.rfind("[zemtally]", 0) == 0) shown.push_back(s);
  EXPECT_EQ(shown, (std::vector<std::string>{"[zemtally] Going offline: 2\u2026", "[zemtally] Going offline: 1\u2026"}));
  EXPECT_NEAR(when(r.out, "done"), 2.0, 0.7);
}

TEST(Countdown, NothingToCountEndsAtOnce) {
  Probe p;
  p.record_notifications();
  auto r = p.run({"countdown", "0", "wait"});
  EXPECT_LT(when(r.out, "done"), 0.5);
  EXPECT_EQ(r.out.find("tick"), std::string::npos);
  EXPECT_EQ(p.calls(), "");
}

TEST(Countdown, DoesNotKeepTheProcessAlive) {
  Probe p;
  p.record_notifications();
  auto start = std::chrono::steady_clock::now();
  auto r = p.run({"countdown", "5", "exit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(r.out.find("done"), std::string::npos);
}
