// The Linux backend against a real X display: Xvfb, a window manager, xterm
// windows, and the real xdotool, xprop and xprintidle (or scripts standing in
// for them, first on PATH).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/backend.h"
#include "platform/linux/x11/x11.h"
#include "testutil.h"
#include "xserver.h"

using namespace zemtally::platform;
using zemtally::platform::x11::X11Provider;
using namespace std::chrono_literals;
using testutil::ToolDir;
using testutil::XServer;

namespace zemtally::platform {
void PrintTo(const ActiveWindow& w, std::ostream* os) {
  *os << "ActiveWindow(" << w.app() << ", \"" << w.title() << "\", "
      << (w.pid() ? std::to_string(*w.pid()) : "no pid") << ")";
}
}  // namespace zemtally::platform

namespace {

class LinuxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_path_ = std::getenv("PATH");
    x_ = std::make_unique<XServer>();
    x_->use_in_this_process();
  }
  void TearDown() override { ::setenv("PATH", real_path_.c_str(), 1); }

  // Only the fake tools, then only the named real ones.
  void path_with(const std::vector<std::string>& real_tools) {
    for (const auto& t : real_tools) only_.link(t);
    ::setenv("PATH", (fakes_.str() + ":" + only_.str()).c_str(), 1);
  }
  // The fake tools first, then everything else.
  void fakes_first() { ::setenv("PATH", (fakes_.str() + ":" + real_path_).c_str(), 1); }
  void xprop_set(const std::string& id, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xprop", "-id", id};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(testutil::run(argv, x_->env()).status, 0);
  }

  std::string real_path_;
  std::unique_ptr<XServer> x_;
  ToolDir fakes_, only_;
  X11Provider backend_;
};

}  // namespace

TEST_F(LinuxBackendTest, XdotoolAnswersTheFocusedWindow) {
  auto first = x_->open_xterm("zt-first-window");
  auto w = get_active_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, ActiveWindow("xterm", "zt-first-window", first.process->pid()));
  EXPECT_EQ(backend_name(), "linux");

  auto second = x_->open_xterm("zt-second");
  // Titles are UTF-8 text; bytes that are not (here Latin-1) become U+FFFD.
  ASSERT_EQ(testutil::run({"xdotool", "set_window", "--name", "Caf\xC3\xA9 \xE9 tab", second.id}, x_->env()).status, 0);
  w = backend_.get_active_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, ActiveWindow("xterm", "Caf\xC3\xA9 \xEF\xBF\xBD tab", second.process->pid()));
  EXPECT_EQ(X11Provider::active_via_xdotool_(), w);
}

TEST_F(LinuxBackendTest, XdotoolWindowWithoutProcessIdIsUnknownWithItsTitle) {
  auto win = x_->open_xterm("zt-no-pid");
  xprop_set(win.id, {"-remove", "_NET_WM_PID"});
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("unknown", "zt-no-pid"));
}

TEST_F(LinuxBackendTest, XpropAnswersWhenXdotoolIsMissing) {
  auto win = x_->open_xterm("zt-xprop");
  path_with({"xprop", "xprintidle"});
  // xterm names itself through WM_NAME only: no title on this path.
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("xterm", "", win.process->pid()));

  xprop_set(win.id, {"-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME", "say \"hi\" = ok"});
  // The quotes around the value go; escapes inside it stay as the tool prints them.
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("xterm", "say \\\"hi\\\" = ok", win.process->pid()));

  // Without a process id the class name is the application.
  xprop_set(win.id, {"-remove", "_NET_WM_PID"});
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("XTerm", "say \\\"hi\\\" = ok"));
}

TEST_F(LinuxBackendTest, FailingXdotoolFallsBackToXprop) {
  auto win = x_->open_xterm("zt-fallback");
  fakes_.script("xdotool", "echo 'XGetWindowProperty failed' >&2; exit 1");
  fakes_first();
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("xterm", "", win.process->pid()));
}

TEST_F(LinuxBackendTest, NoToolsOrNoDisplayAnswerNothing) {
  auto win = x_->open_xterm("zt-none");
  path_with({});
  EXPECT_FALSE(backend_.get_active_window().has_value());
  EXPECT_EQ(backend_.get_idle_seconds(), 0.0);

  ::setenv("PATH", real_path_.c_str(), 1);
  ASSERT_TRUE(backend_.get_active_window().has_value());
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(backend_.get_active_window().has_value());
  EXPECT_EQ(backend_.get_idle_seconds(), 0.0);
  ::setenv("DISPLAY", ":59999", 1);
  EXPECT_FALSE(backend_.get_active_window().has_value());
  EXPECT_EQ(backend_.get_idle_seconds(), 0.0);
}

TEST_F(LinuxBackendTest, HangingToolsAreCutOffAfterOneSecond) {
  auto win = x_->open_xterm("zt-hang");
  fakes_.script("xdotool", "sleep 30");
  fakes_.script("xprintidle", "sleep 30");
  fakes_first();
  auto start = std::chrono::steady_clock::now();
  auto w = backend_.get_active_window();
  auto took = std::chrono::steady_clock::now() - start;
  // getactivewindow hangs and is killed; the xprop path then answers.
  EXPECT_EQ(w, ActiveWindow("xterm", "", win.process->pid()));
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 4s);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(backend_.get_idle_seconds(), 0.0);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 4s);
}

TEST_F(LinuxBackendTest, IdleTimeGrowsAndDropsOnInput) {
  auto win = x_->open_xterm("zt-idle");
  ASSERT_EQ(testutil::run({"xdotool", "mousemove", "5", "5"}, x_->env()).status, 0);
  std::this_thread::sleep_for(1500ms);
  double idle = get_idle_seconds();
  EXPECT_GE(idle, 1.4);
  EXPECT_LT(idle, 30.0);
  ASSERT_EQ(testutil::run({"xdotool", "mousemove", "50", "60"}, x_->env()).status, 0);
  EXPECT_LT(get_idle_seconds(), 0.5);
}

TEST_F(LinuxBackendTest, IdleOutputMustBeWholeMilliseconds) {
  struct Case {
    const char* script;
    double seconds;
  } cases[] = {
      {"echo 1500", 1.5},         {"printf ' 2000\\n\\n'", 2.0}, {"echo 0", 0.0},
      {"echo -5", 0.0},           {"echo 1.5", 0.0},             {"true", 0.0},
      {"echo abc", 0.0},          {"echo 1500; exit 1", 0.0},    {"echo '1 500'", 0.0},
  };
  fakes_first();
  for (const auto& c : cases) {
    fakes_.script("xprintidle", c.script);
    EXPECT_EQ(backend_.get_idle_seconds(), c.seconds) << c.script;
  }
}

TEST_F(LinuxBackendTest, ProcessIdsWithoutAProcessGiveUnknown) {
  // The tools name a process that does not exist: the class name is not used.
  fakes_.script("xdotool", R"(case "$1" in
  getactivewindow) echo 123 ;;
  getwindowname) echo '  Some title  ' ;;
  getwindowpid) echo 2147480000 ;;
esac)");
  fakes_.script("xprop", R"(case "$1" in
  -root) echo '_NET_ACTIVE_WINDOW(WINDOW): window id # 0x7b' ;;
  -id) [ "$2" = 0x7b ] || exit 1
       echo '_NET_WM_NAME(UTF8_STRING) = "From xprop"'
       echo '_NET_WM_PID(CARDINAL) = 2147480000'
       echo 'WM_CLASS(STRING) = "inst", "Klass"' ;;
esac)");
  fakes_first();
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("unknown", "Some title", 2147480000));
  EXPECT_EQ(X11Provider::active_via_xprop_(), ActiveWindow("unknown", "From xprop", 2147480000));

  // "getactivewindow" with empty output: no window on that path.
  fakes_.script("xdotool", "exit 0");
  EXPECT_FALSE(X11Provider::active_via_xdotool_().has_value());
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("unknown", "From xprop", 2147480000));
}
