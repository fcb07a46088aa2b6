// The GNOME provider over a real private session bus, against stand-ins for Mutter's idle
// monitor and our Shell extension: answers, a service that never answers, one that
// answers with an error, a bus with nobody on it, and a bus that goes away and comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/wayland/gnome/gnome.h"
#include "platform/linux/wayland/kde/kde.h"
#include "testutil.h"

using namespace zemtally::platform;
using namespace zemtally::platform::wayland::gnome;
using namespace zemtally::platform::wayland::kde;
using namespace testutil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto NPOS = std::string::npos;

// A private session bus; the process's DBUS_SESSION_BUS_ADDRESS points at it while it lives.
struct Bus {
  std::unique_ptr<Child> daemon;
  std::string address;
  Bus() {
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    std::string out = daemon->read_until("\n", 10s);
    if (out.find('\n') == NPOS) throw std::runtime_error("dbus-daemon did not start");
    address = out.substr(0, out.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
};

std::unique_ptr<Child> standin(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZEMTALLY_PYTHON3, std::string(ZEMTALLY_SOURCE_DIR) + "/tests/support/gnome_standin.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto c = std::make_unique<Child>(argv);
  if (c->read_until("ready\n", 10s).find("ready\n") == NPOS)
    throw std::runtime_error("the stand-in did not start: " + c->output());
  return c;
}

class GnomeBus : public ::testing::Test {
 protected:
  TempDir runtime;
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1); }
};

std::string own_name() {
  std::ifstream f("/proc/self/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

}  // namespace

TEST_F(GnomeBus, FocusedWindowAndIdleTime) {
  Bus bus;
  struct Case {
    std::string window;  // the stand-in's --window
    bool found;
    std::string app, title;
    std::optional<std::int64_t> pid;
  };
  const std::string me = std::to_string(::getpid());
  const std::vector<Case> cases = {
      // A pid: its process name, whatever the extension's other fields say.
      {R"({"title":"notes — Editor","pid":)" + me + R"(,"wm_class":"Gedit","app_id":"org.gnome.gedit.desktop"})",
       true, own_name(), "notes — Editor", ::getpid()},
      // No pid (a sandboxed or X11 client without one): the app id without its suffix.
      {R"({"title":"Inbox","pid":0,"wm_class":"geary","app_id":"org.gnome.Geary.desktop"})", true,
       "org.gnome.Geary", "Inbox", std::nullopt},
      // A pid that has gone and no app id: the window class.
      {R"({"title":"t","pid":2147483000,"wm_class":"foot","app_id":""})", true, "foot", "t", 2147483000},
      {R"({"title":"","pid":0,"wm_class":"","app_id":""})", true, "unknown", "", std::nullopt},
      {"none", false, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = standin({"--idle", "2500", "--window", c.window});
    GnomeProvider p;
    auto w = p.get_active_window();
    ASSERT_EQ(w.has_value(), c.found) << c.window;
    if (w) {
      EXPECT_EQ(*w, ActiveWindow(c.app, c.title, c.pid)) << c.window;
    }
    EXPECT_DOUBLE_EQ(p.get_idle_seconds(), 2.5);
  }
}

TEST_F(GnomeBus, Screenshot) {
  Bus bus;
  {
    auto s = standin({"--shot", "4x3"});
    auto img = grab_gnome_screen();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), 4);
    EXPECT_EQ(img->height(), 3);
    auto rgb = [&](int x, int y) { return std::vector<int>{img->at(x, y, 0), img->at(x, y, 1), img->at(x, y, 2)}; };
    EXPECT_EQ(rgb(0, 0), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(rgb(1, 0), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(rgb(3, 2), (std::vector<int>{255, 0, 0}));
    // The provider grabs the same way.
    auto through_provider = GnomeProvider().capture();
    ASSERT_TRUE(through_provider);
    EXPECT_EQ(through_provider->width(), 4);
    // The file the extension wrote does not stay behind.
    for (const auto& e : std::filesystem::directory_iterator(runtime.path()))
      if (e.path().extension() == ".png") ADD_FAILURE() << "left behind: " << e.path();
  }
  {
    // It claims success but wrote nothing.
    auto s = standin({"--shot", "lie"});
    EXPECT_FALSE(grab_gnome_screen());
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  {
    auto s = standin({"--shot", "4x3"});
    EXPECT_FALSE(grab_gnome_screen());
  }
}

TEST_F(GnomeBus, FailuresEndInTheNeutralAnswerWithinTheTimeOut) {
  Bus bus;
  {
    // Nobody on the bus.
    GnomeProvider p;
    EXPECT_FALSE(p.get_active_window());
    EXPECT_EQ(p.get_idle_seconds(), 0.0);
    EXPECT_FALSE(grab_gnome_screen());
  }
  {
    auto s = standin({"--idle", "error", "--window", "none"});
    GnomeProvider p;
    EXPECT_EQ(p.get_idle_seconds(), 0.0);
  }
  {
    // A service that takes the calls and never answers: each waits for its time-out only.
    auto s = standin({"--idle", "stall", "--window", "stall", "--shot", "stall"});
    GnomeProvider p;
    auto t0 = Clock::now();
    EXPECT_FALSE(p.get_active_window());
    EXPECT_EQ(p.get_idle_seconds(), 0.0);
    auto took = Clock::now() - t0;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
    t0 = Clock::now();
    EXPECT_FALSE(grab_gnome_screen());
    EXPECT_LT(Clock::now() - t0, 15s);
  }
}

TEST_F(GnomeBus, AnswersAgainOnceTheBusComesBack) {
  GnomeProvider p;
  auto first = std::make_unique<Bus>();
  auto s = standin({"--idle", "1000"});
  EXPECT_DOUBLE_EQ(p.get_idle_seconds(), 1.0);
  s.reset();
  first.reset();  // the session bus goes away under the lasting connection
  EXPECT_EQ(p.get_idle_seconds(), 0.0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_EQ(p.get_idle_seconds(), 0.0);
  Bus second;
  auto s2 = standin({"--idle", "7000"});
  EXPECT_DOUBLE_EQ(p.get_idle_seconds(), 7.0);
}

// A session bus daemon that stops (SIGSTOP) before the agent connects: the connection's
// handshake never ends, and a tick must still cost no more than its time-out.
TEST_F(GnomeBus, AStoppedBusDaemonCostsEachAnswerOnlyItsTimeOut) {
  Bus bus;
  ::kill(bus.daemon->pid(), SIGSTOP);
  auto t0 = Clock::now();
  {
    GnomeProvider p;
    EXPECT_EQ(p.get_idle_seconds(), 0.0);
    EXPECT_FALSE(p.get_active_window());
  }
  EXPECT_LT(Clock::now() - t0, 4s);
  t0 = Clock::now();
  EXPECT_FALSE(grab_gnome_screen());
  EXPECT_LT(Clock::now() - t0, 12s);
  t0 = Clock::now();
  {
    KdeProvider p;
    EXPECT_FALSE(p.get_active_window());
    std::this_thread::sleep_for(200ms);  // its bus thread is in the handshake
  }
  EXPECT_LT(Clock::now() - t0, 3s) << "ending the KDE provider waited for the handshake";
  t0 = Clock::now();
  EXPECT_FALSE(grab_kwin_screen());
  EXPECT_LT(Clock::now() - t0, 7s);
  ::kill(bus.daemon->pid(), SIGCONT);
  auto s = standin({"--idle", "3000"});
  GnomeProvider p;
  EXPECT_DOUBLE_EQ(p.get_idle_seconds(), 3.0);
}
