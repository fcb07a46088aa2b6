// The agent's tray icon in the tray hosts people use (trayer, tint2, polybar, xfce4-panel, as
// Debian ships them) on Xvfb, per backend: the icon docks at a usable size and its pixels are
// on screen, every right click opens the menu at once, the tooltip shows on hover, and a host
// killed outright neither stops tracking nor leaves an icon on the desktop; when the host
// comes back, so does the icon.
//
// A host missing from the machine skips its tests. ZEMTALLY_TRAY_SHOTS=DIR keeps screenshots
// of the docked icon and of the open menu there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.h"
#include "tray_rig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Child;
using testutil::TrayRig;
using testutil::wait_output;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t NPOS = std::string::npos;
constexpr const char* POPUP_MENU = "_NET_WM_WINDOW_TYPE_POPUP_MENU";
constexpr const char* TOOLTIP = "_NET_WM_WINDOW_TYPE_TOOLTIP";
constexpr int STRIP = 48;  // every host's panel sits in the top rows of the screen

struct Case {
  std::string host, backend;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.host << " with " << c.backend; }
std::string case_name(const testing::TestParamInfo<Case>& i) {
  std::string n = i.param.host + "_" + i.param.backend;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

std::vector<int> children_of(int pid) {
  std::vector<int> kids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != NPOS) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == NPOS) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == pid)
      kids.push_back(std::stoi(name));
  }
  return kids;
}

// One tray host, started by the test with its own small configuration: a panel along the top
// of the screen holding a notification area.
class Host {
 public:
  Host(const std::string& name, testutil::XServer& xs) : name_(name), xs_(xs) {
    if (name_ == "xfce4-panel") {
      // Its settings live in xfconf, reached over D-Bus: a session bus of its own, which also
      // carries the StatusNotifierItem of the "appindicator" backend.
      // The services it starts (xfconfd) read their settings from the bus's own environment.
      bus_ = std::make_unique<Child>(
          std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
          env());
      std::string out = bus_->read_until("\n", 10s);
      bus_address_ = out.substr(0, out.find('\n'));
      if (bus_address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
      fs::path conf = dir_ / "config/xfce4/xfconf/xfce-perchannel-xml";
      fs::create_directories(conf);
      // Only the notification area: the full default panel asks for plugins this machine may
      // lack. With a configuration present, the first-run dialog does not appear.
      testutil::write_file(conf / "xfce4-panel.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)");
    } else if (name_ == "tint2") {
      testutil::write_file(dir_ / "tint2rc", R"(panel_items = S
panel_size = 100% 32
panel_position = top left horizontal
panel_layer = top
panel_background_id = 1
rounded = 0
border_width = 0
background_color = #202020 100
border_color = #000000 0
systray_padding = 4 4 4
systray_icon_size = 24
systray_background_id = 1
)");
    } else if (name_ == "polybar") {
      testutil::write_file(dir_ / "polybar.ini", R"([bar/top]
width = 100%
height = 32
override-redirect = true
background = #202020
foreground = #ffffff
font-0 = DejaVu Sans:size=10
modules-left = label
tray-position = right
tray-maxsize = 24
tray-background = #202020

[module/label]
type = custom/text
content = panel
)");
    }
  }
  ~Host() {
    stop(SIGKILL);  // tint2 takes seconds to end on SIGTERM
    if (bus_) bus_->kill(SIGTERM);
  }

  static bool installed(const std::string& name) {
    return zemtally::process::find_program(name).has_value() &&
           (name != "xfce4-panel" || zemtally::process::find_program("dbus-daemon").has_value());
  }
  const std::string& bus_address() const { return bus_address_; }

  // Everything the host starts keeps to the test's folder.
  testutil::ProcOptions env() const {
    testutil::ProcOptions env = xs_.env();
    env.env["HOME"] = dir_.str();
    env.env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    env.env["XDG_DATA_HOME"] = (dir_ / "data").string();
    env.env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    env.env["NO_AT_BRIDGE"] = "1";
    env.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_.empty() ? std::nullopt
                                                               : std::optional<std::string>(bus_address_);
    env.timeout = 300s;
    return env;
  }

  // Starts the host and waits until it owns the tray selection.
  void start() {
    std::vector<std::string> argv;
    if (name_ == "trayer")
      argv = {"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
              "--SetDockType", "true", "--SetPartialStrut", "false", "--transparent", "false",
              "--tint", "0x202020"};
    else if (name_ == "tint2")
      argv = {"tint2", "-c", (dir_ / "tint2rc").string()};
    else if (name_ == "polybar")
      argv = {"polybar", "-q", "-c", (dir_ / "polybar.ini").string(), "top"};
    else
      argv = {"xfce4-panel", "--disable-wm-check"};
    proc_ = std::make_unique<Child>(argv, env());
    auto deadline = Clock::now() + 20s;
    while (xs_.selection_owner("_NET_SYSTEM_TRAY_S0") == 0) {
      if (Clock::now() >= deadline)
        throw std::runtime_error(name_ + " did not take the tray: " + proc_->output());
      std::this_thread::sleep_for(50ms);
    }
  }

  // Ends the host and the plugin processes it started.
  void stop(int sig) {
    if (!proc_) return;
    std::vector<int> kids = children_of(proc_->pid());
    proc_->kill(sig);
    for (int k : kids) ::kill(k, sig);
    proc_->wait(10s);
    proc_.reset();
    auto deadline = Clock::now() + 10s;
    while (xs_.selection_owner("_NET_SYSTEM_TRAY_S0") != 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
  }

 private:
  std::string name_;
  testutil::XServer& xs_;
  testutil::TempDir dir_;
  std::unique_ptr<Child> bus_;
  std::string bus_address_;
  std::unique_ptr<Child> proc_;
};

struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1, pixels = 0;
  int width() const { return pixels ? x1 - x0 + 1 : 0; }
  int height() const { return pixels ? y1 - y0 + 1 : 0; }
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
};

// The largest patch of the tracking colour (the icon's status ring, scaled) in the panel
// strip; other things on the panel may have a pixel or two of a similar colour.
Box green_pixels(const testutil::Screenshot& s) {
  const int w = s.width, h = std::min(STRIP, s.height);
  std::vector<char> green(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto p = s.at(x, y);
      green[static_cast<size_t>(y) * w + x] =
          std::abs(p.r - 0x0B) < 40 && std::abs(p.g - 0x7A) < 40 && std::abs(p.b - 0x4B) < 40;
    }
  Box best;
  std::vector<int> stack;
  for (int start = 0; start < w * h; ++start) {
    if (!green[static_cast<size_t>(start)]) continue;
    Box b;
    stack.assign(1, start);
    green[static_cast<size_t>(start)] = 0;
    while (!stack.empty()) {
      int at = stack.back();
      stack.pop_back();
      int x = at % w, y = at / w;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
      ++b.pixels;
      // Neighbours up to two pixels away: scaling may break the ring's thin line.
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          size_t n = static_cast<size_t>(ny) * w + nx;
          if (green[n]) {
            green[n] = 0;
            stack.push_back(static_cast<int>(n));
          }
        }
    }
    if (b.pixels > best.pixels) best = b;
  }
  return best;
}

// Waits until the icon shows in the panel, at least 16 pixels each way.
Box wait_icon(testutil::XServer& xs, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Box b;
  while (Clock::now() < deadline) {
    b = green_pixels(xs.screenshot());
    if (b.width() >= 16 && b.height() >= 16) return b;
    std::this_thread::sleep_for(200ms);
  }
  return b;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
              std::chrono::milliseconds step = 5ms) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

void save_shot(testutil::XServer& xs, const Case& c, const std::string& what) {
  const char* dir = std::getenv("ZEMTALLY_TRAY_SHOTS");
  if (!dir || !*dir) return;
  xs.screenshot().save_png(fs::path(dir) / (c.host + "-" + c.backend + "-" + what + ".png"));
}

class TrayHosts : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(TrayHosts, DocksOpensItsMenuAtOnceAndOutlivesItsHost) {
  const Case& c = GetParam();
  if (!Host::installed(c.host)) GTEST_SKIP() << c.host << " is not installed (scripts/setup.sh installs it)";
#ifndef ZEMTALLY_GTK_TRAY_BUILT
  if (c.backend != "xorg") GTEST_SKIP() << "this build has no GTK tray backends";
#endif

  // tint2 waits a quarter of a minute for a window manager before it shows its panel.
  TrayRig::Options opt{32, false, false};
  opt.window_manager = c.host == "tint2";
  TrayRig rig(opt);
  Host host(c.host, rig.xs);
  host.start();

  rig.server.set_policy(R"({"user": "alice", "name": "Alice A.", "company": "Acme",
                            "screenshots": {"enabled": false}})");
  testutil::write_file(rig.settings(), "[agent]\nserver_url = \"" + rig.server.url() +
                                           "\"\napi_token = \"test-token\"\npoll_interval = 1\n"
                                           "flush_interval = 2\n");
  auto env = rig.agent_env();
  env.timeout = 300s;
  env.env["ZEMTALLY_TRAY_BACKEND"] = c.backend;
  if (!host.bus_address().empty()) env.env["DBUS_SESSION_BUS_ADDRESS"] = host.bus_address();
  rig.start_agent({"run"}, env);
  Child& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "[zemtally] tray backend=" + c.backend + "\n", 0, 20s), NPOS)
      << agent.output();

  // Docked, at a usable size, its pixels on screen.
  Box icon = wait_icon(rig.xs, 20s);
  ASSERT_GE(icon.width(), 16) << agent.output();
  ASSERT_GE(icon.height(), 16);
  save_shot(rig.xs, c, "docked");

  // Every right click opens the menu at once (a key closes it again). The menu is the agent's
  // own window, or on "appindicator" one the host draws: then it must be tall enough for
  // the agent's twelve rows (the host's own menus have five or six).
  auto our_menu = [&] {
    for (auto w : rig.xs.windows_of_type(POPUP_MENU, true)) {
      if (c.backend == "appindicator" ? rig.xs.geometry(w).height >= 200
                                      : rig.xs.pid_of(w) == agent.pid())
        return true;
    }
    return false;
  };
  rig.xs.xdotool({"mousemove", std::to_string(icon.cx()), std::to_string(icon.cy())});
  std::vector<long> late, all;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(wait_for([&] { return rig.xs.windows_of_type(POPUP_MENU).empty(); }, 5s));
    // Timed from the moment the click is with the X server, not from starting the tool.
    rig.xs.xdotool({"click", "3"});
    auto t0 = Clock::now();
    bool open = wait_for(our_menu, 5s);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    ASSERT_TRUE(open) << "click " << i << ": no menu\n" << agent.output();
    all.push_back(ms);
    if (ms > 200) late.push_back(ms);
    if (i == 0) save_shot(rig.xs, c, "menu");
    rig.xs.xdotool({"key", "Escape"});
  }
  std::sort(all.begin(), all.end());
  RecordProperty("menu_ms_median", static_cast<int>(all[all.size() / 2]));
  RecordProperty("menu_ms_slowest", static_cast<int>(all.back()));
  // A click left in the queue waits for the next unrelated X event: seconds, with the
  // pointer at rest. A busy test machine may delay one opening a little past 200 ms.
  EXPECT_LT(all.back(), 1000) << "a menu took " << all.back() << " ms";
  EXPECT_LE(late.size(), 1u) << late.size() << " of 20 menus took over 200 ms, the slowest "
                             << all.back() << " ms";
  ASSERT_TRUE(wait_for([&] { return rig.xs.windows_of_type(POPUP_MENU).empty(); }, 5s));

  // The tooltip shows on hover. An AppIndicator has none: the host shows its title, if anything.
  if (c.backend != "appindicator") {
    rig.xs.xdotool({"mousemove", "600", "400"});
    std::this_thread::sleep_for(300ms);
    rig.xs.xdotool({"mousemove", std::to_string(icon.cx()), std::to_string(icon.cy())});
    EXPECT_TRUE(wait_for([&] { return !rig.xs.windows_of_type(TOOLTIP).empty(); }, 5s, 50ms));
    std::this_thread::sleep_for(200ms);  // drawn
    save_shot(rig.xs, c, "tooltip");
    rig.xs.xdotool({"mousemove", "600", "400"});
  }

  // The host dies outright: tracking goes on, no window of the agent stays on the desktop,
  // and no span is recorded for the agent's own windows.
  host.stop(SIGKILL);
  rig.server.clear_requests();
  ASSERT_TRUE(rig.server.wait_requests("/api/v1/activities", 2, 20s)) << agent.output();
  EXPECT_EQ(agent.wait(0ms), -1000) << agent.output();
  EXPECT_EQ(rig.xs.windows_of_pid(agent.pid()), std::vector<std::uint32_t>{});
  EXPECT_EQ(green_pixels(rig.xs.screenshot()).pixels, 0);
  for (const auto& r : rig.server.requests("/api/v1/activities")) {
    EXPECT_EQ(r.body.find("zemtally \\u00b7"), NPOS) << r.body;
    EXPECT_EQ(r.body.find("\"app\": \"zemtally-agent\""), NPOS) << r.body;
  }

  // The host comes back, and so does the icon.
  host.start();
  icon = wait_icon(rig.xs, 20s);
  EXPECT_GE(icon.width(), 16) << agent.output();
  EXPECT_GE(icon.height(), 16);
  EXPECT_EQ(agent.wait(0ms), -1000) << agent.output();
  save_shot(rig.xs, c, "back");
}

INSTANTIATE_TEST_SUITE_P(Hosts, TrayHosts,
                         testing::Values(Case{"trayer", "xorg"}, Case{"trayer", "gtk"},
                                         Case{"tint2", "xorg"}, Case{"tint2", "gtk"},
                                         Case{"polybar", "xorg"}, Case{"polybar", "gtk"},
                                         Case{"xfce4-panel", "xorg"}, Case{"xfce4-panel", "gtk"},
                                         Case{"xfce4-panel", "appindicator"}),
                         case_name);
