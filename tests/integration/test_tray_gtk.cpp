// The agent's tray on the GTK-based backends: "gtk" docked in the test tray host on Xvfb, and
// "appindicator" registered with a StatusNotifierWatcher on a private D-Bus session, its menu
// read and clicked over dbusmenu.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/rgba.h"
#include "tray_rig.h"

using namespace std::chrono_literals;
using njson = nlohmann::json;
using testutil::Child;
using testutil::TrayRig;
using testutil::wait_output;

namespace {

constexpr size_t NPOS = std::string::npos;
constexpr std::uint32_t GREEN = 0x0B7A4B, AMBER = 0xF59E0B;
const std::string DOT = "\u00b7", DASH = "\u2014";

// Pixels of the icon within a small distance of a colour (GTK scales the image).
int pixels_near(const testutil::XServer::Image& img, std::uint32_t rgb) {
  int n = 0;
  for (auto v : img.pixels) {
    int d = 0;
    for (int s : {0, 8, 16}) d += std::abs(static_cast<int>((v >> s) & 0xFF) - static_cast<int>((rgb >> s) & 0xFF));
    n += d <= 24;
  }
  return n;
}

bool wait_icon_colour(TrayRig& rig, std::uint32_t rgb) {
  for (int i = 0; i < 100; ++i) {
    try {
      if (pixels_near(rig.xs.window_image(rig.icon), rgb) >= 4) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void keys(TrayRig& rig, const std::string& key, int times = 1) {
  for (int i = 0; i < times; ++i) testutil::run({"xdotool", "key", key}, rig.xs.env());
}

// Opens the GTK menu with a right click and runs its n-th selectable row from the keyboard.
// The keys wait until the menu is on screen: sent earlier, on a busy machine, some of them
// reached nothing and the Return ran a row above the one meant.
::testing::AssertionResult menu_row_by_keyboard(TrayRig& rig, int nth) {
  auto menu_shown = [&] { return !rig.xs.windows_of_type("_NET_WM_WINDOW_TYPE_POPUP_MENU", true).empty(); };
  for (int i = 0; i < 50 && menu_shown(); ++i) std::this_thread::sleep_for(100ms);
  rig.click_icon(3);
  bool shown = false;
  for (int i = 0; i < 100 && !(shown = menu_shown()); ++i) std::this_thread::sleep_for(100ms);
  if (!shown) return ::testing::AssertionFailure() << "no menu 10 s after the right click";
  std::this_thread::sleep_for(300ms);  // the menu takes the keyboard as it maps
  keys(rig, "Down", nth);
  keys(rig, "Return");
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(TrayGtk, AStatusIconDocksAndItsMenuRuns) {
  TrayRig rig;
  rig.server.set_policy(R"({"user": "alice", "name": "Alice Example", "company": "Acme"})");
  rig.server.set_private(false, true);
  rig.write_settings(rig.server.url() + "/");
  auto env = rig.agent_env();
  env.env["ZEMTALLY_TRAY_BACKEND"] = "gtk";
  // The icon without the logo (a disc in the status colour): GTK shows it small.
  testutil::write_file(rig.logs / "not-a-logo.png", "text");
  env.env["ZEMTALLY_ICON"] = (rig.logs / "not-a-logo.png").string();
  rig.start_agent({"run"}, env);
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output() << rig.host->output();
  auto& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "[zemtally] tray backend=gtk\n", 0, 10s), NPOS) << agent.output();
  EXPECT_TRUE(wait_icon_colour(rig, GREEN));
  EXPECT_EQ(pixels_near(rig.xs.window_image(rig.icon), AMBER), 0);

  // A plain click opens the day page.
  rig.click_icon(1);
  for (int i = 0; i < 50 && rig.opened_urls().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.opened_urls(), rig.server.url() + "/me\n");

  // "Sync now", the eighth row that takes the focus.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(menu_row_by_keyboard(rig, 8));
  size_t at = wait_output(agent, "[zemtally] tray sync: ", 0, 15s);
  ASSERT_NE(at, NPOS) << agent.output();
  EXPECT_GE(std::stoi(agent.output().substr(at)), 1);
  EXPECT_TRUE(rig.server.wait_requests("/api/v1/activities", 1, 5s));

  // "Private Time": the icon turns amber.
  ASSERT_TRUE(menu_row_by_keyboard(rig, 6));
  EXPECT_TRUE(wait_icon_colour(rig, AMBER));
  EXPECT_TRUE(rig.server.private_active());

  // "Quit": the icon leaves, the process ends.
  ASSERT_TRUE(menu_row_by_keyboard(rig, 10));
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  EXPECT_NE(agent.output().find("[quorval-agent] stopped."), NPOS);
  EXPECT_NE(wait_output(*rig.host, "gone ", 0, 10s), NPOS);
}

TEST(TrayGtk, TheCountdownOverlayRunsOnTheTraysLoop) {
  TrayRig rig;
  rig.server.set_policy(R"({"user": "alice", "idle_threshold": 1})");
  rig.write_settings(rig.server.url());
  auto env = rig.agent_env();
  env.env["ZEMTALLY_TRAY_BACKEND"] = "gtk";
  testutil::write_file(rig.logs / "not-a-logo.png", "text");
  env.env["ZEMTALLY_ICON"] = (rig.logs / "not-a-logo.png").string();
  rig.start_agent({"run"}, env);
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  auto& agent = *rig.agent;
  // No input: the overlay counts down (GTK is the tray's: the overlay is handed to its loop),
  // then the user is offline and the icon grey.
  // The overlay covers the screen while it counts; the icon is looked at once it has gone.
  bool grey = false, overlay = false, overlay_gone = false;
  for (int i = 0; i < 200 && !grey; ++i) {
    try {
      bool now = false;
      for (auto w : rig.xs.windows_of_class("zemtally-agent")) now = now || rig.xs.geometry(w).width == 1280;
      overlay = overlay || now;
      overlay_gone = overlay && !now;
      if (overlay_gone) grey = pixels_near(rig.xs.window_image(rig.icon), 0x94A3B8) >= 4;
    } catch (const std::exception&) {
    }
    if (!grey) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(overlay);
  EXPECT_TRUE(grey) << agent.read_until("\x01", 100ms);
  EXPECT_EQ(agent.wait(100ms), -1000);  // still running
  // Input again, kept up (the threshold is a single second).
  size_t welcome = NPOS;
  for (int i = 0; i < 60 && welcome == NPOS; ++i) {
    testutil::run({"xdotool", "mousemove", std::to_string(600 + i % 2 * 10), "400"}, rig.xs.env());
    welcome = wait_output(agent, "[zemtally] Welcome again", 0, 250ms);
  }
  EXPECT_NE(welcome, NPOS) << agent.output();
  EXPECT_TRUE(wait_icon_colour(rig, GREEN));
  ASSERT_TRUE(menu_row_by_keyboard(rig, 10));  // "Quit"
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
}

// A session's log-out sends SIGTERM: the final flush, then the icon goes and the process ends
// within the bound, as after "Quit".
TEST(TrayGtk, ASignalEndsTheProcessTrayAndAll) {
  TrayRig rig;
  rig.write_settings(rig.server.url());
  auto env = rig.agent_env();
  env.env["ZEMTALLY_TRAY_BACKEND"] = "gtk";
  rig.start_agent({"run"}, env);
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  auto& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "[zemtally] tray backend=gtk\n", 0, 10s), NPOS) << agent.output();
  std::this_thread::sleep_for(1500ms);
  const auto signalled = std::chrono::steady_clock::now();
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(), 12.5);
  EXPECT_NE(agent.output().find("[quorval-agent] stopped."), NPOS) << agent.output();
  EXPECT_TRUE(rig.server.wait_requests("/api/v1/activities", 1, 5s));  // the final flush
  EXPECT_NE(wait_output(*rig.host, "gone ", 0, 10s), NPOS);
}

// The module driven through the core's facility by the harness: a menu left open while the
// core replaces (and frees) the menu behind it, then a row run from the keyboard.
TEST(TrayGtk, AMenuLeftOpenAcrossARefreshRunsTheNewRows) {
  TrayRig rig;
  testutil::ProcOptions opt = rig.xs.env();
  // The toolkit's own leaks at exit do not fail an AddressSanitizer run; its memory errors do.
  opt.env["LSAN_OPTIONS"] = "exitcode=0";
  Child h({DESKTOP_HARNESS, "tray", "gtk"}, opt);
  ASSERT_NE(wait_output(h, "READY\n", 0, 20s), NPOS) << h.output();
  ASSERT_TRUE(rig.wait_docked()) << h.output();
  // Opened and dismissed a few times first.
  for (int i = 0; i < 3; ++i) {
    rig.click_icon(3);
    std::this_thread::sleep_for(500ms);
    keys(rig, "Escape");
    std::this_thread::sleep_for(200ms);
  }
  rig.click_icon(3);
  std::this_thread::sleep_for(800ms);
  h.write_stdin("refresh\n");
  ASSERT_NE(wait_output(h, "REFRESHED 2\n", 0, 10s), NPOS) << h.output();
  std::this_thread::sleep_for(300ms);
  keys(rig, "Down");
  keys(rig, "Return");
  ASSERT_NE(wait_output(h, "ACTIVATE ", 0, 10s), NPOS) << h.output();
  h.write_stdin("quit\n");
  int status = h.wait(30s);
  const std::string& out = h.output();
  EXPECT_NE(out.find("ACTIVATE 2 One\n"), NPOS) << out;
  EXPECT_EQ(out.find("ACTIVATE 1"), NPOS) << out;
  EXPECT_EQ(out.find("CHECKED? 1\n", out.find("REFRESHED 2")), NPOS) << out;
  EXPECT_EQ(out.find("ERROR: AddressSanitizer"), NPOS) << out;
  EXPECT_NE(out.find("STOPPED\n"), NPOS) << out;
  // No opening of the menu leaves a copy of its event behind.
  EXPECT_NE(out.find("LIVE_EVENT_COPIES 0\n"), NPOS) << out;
  EXPECT_EQ(status, 0) << out;
}

// ---- appindicator ----------------------------------------------------------------------------

namespace {

// A private session bus and a watcher on it.
struct Session {
  std::unique_ptr<Child> bus;
  std::unique_ptr<Child> watcher;
  std::string address;
  size_t seen = 0;

  explicit Session(const testutil::ProcOptions& base) {
    bus = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                           "--nopidfile", "--print-address=1"},
                                  base);
    std::string out = bus->read_until("\n", 10s);
    if (out.find('\n') == NPOS) throw std::runtime_error("dbus-daemon did not start");
    address = out.substr(0, out.find('\n'));
    auto opt = base;
    opt.env["DBUS_SESSION_BUS_ADDRESS"] = address;
    watcher = std::make_unique<Child>(
        std::vector<std::string>{ZEMTALLY_PYTHON3, std::string(ZEMTALLY_SOURCE_DIR) + "/tests/support/sni_watcher.py"},
        opt);
    if (watcher->read_until("ready\n", 10s).find("ready\n") == NPOS)
      throw std::runtime_error("the watcher did not start: " + watcher->output());
    seen = watcher->output().size();
  }

  njson ask(const njson& cmd) {
    watcher->write_stdin(cmd.dump() + "\n");
    size_t end = wait_output(*watcher, "\n", seen, 10s);
    if (end == NPOS) throw std::runtime_error("no answer from the watcher");
    njson answer = njson::parse(watcher->output().substr(seen, end - seen));
    seen = end;
    return answer;
  }
  njson wait_props(const std::function<bool(const njson&)>& ok) {
    njson p;
    for (int i = 0; i < 100; ++i) {
      p = ask({{"cmd", "props"}});
      if (!p.contains("error") && ok(p)) return p;
      std::this_thread::sleep_for(100ms);
    }
    return p;
  }
};

std::vector<std::string> labels(const njson& layout) {
  std::vector<std::string> out;
  for (const auto& c : layout["children"]) {
    const auto& p = c["props"];
    out.push_back(p.value("type", "") == "separator" ? "--" : p.value("label", "?"));
  }
  return out;
}

const njson& row(const njson& layout, const std::string& label) {
  for (const auto& c : layout["children"])
    if (c["props"].value("label", "") == label) return c["props"];
  throw std::runtime_error("no row " + label);
}

zemtally::image::Rgba icon_pixel(const njson& props, int x, int y) {
  std::string path = props["IconThemePath"].get<std::string>() + "/" + props["IconName"].get<std::string>() + ".png";
  return zemtally::image::read_png(path).at(x, y);
}

}  // namespace

TEST(TrayAppIndicator, TheItemRegistersAndFollowsTheAgent) {
  TrayRig rig(TrayRig::Options{32, false, false});  // no XEmbed tray at all
  rig.server.set_policy(R"({"user": "alice", "name": "Alice Example", "role": "dev", "company": "Acme"})");
  rig.server.set_private(false, false);
  rig.write_settings(rig.server.url());
  auto env = rig.agent_env();
  Session session(env);
  env.env["DBUS_SESSION_BUS_ADDRESS"] = session.address;
  env.env["XDG_CURRENT_DESKTOP"] = "ubuntu:GNOME";
  rig.start_agent({"run"}, env);
  auto& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "[zemtally] tray backend=appindicator\n[zemtally] tip: left-click the ZEM "
                               "tray icon for the menu\n", 0, 20s),
            NPOS)
      << agent.output();

  njson props = session.wait_props([](const njson& p) { return p.value("Status", "") == "Active"; });
  ASSERT_EQ(props.value("Status", ""), "Active") << props.dump();
  EXPECT_EQ(props["Title"], "zemtally " + DOT + " Online\nAlice Example\nAcme\n(Left-click for menu)");
  EXPECT_EQ(icon_pixel(props, 1, 32), (zemtally::image::Rgba{11, 122, 75, 255}));

  njson layout = session.ask({{"cmd", "layout"}});
  ASSERT_FALSE(layout.contains("error")) << layout.dump();
  EXPECT_EQ(labels(layout),
            (std::vector<std::string>{"Status: Tracking", "User: Alice Example", "Org: Acme",
                                      "Role: dev " + DOT + " Shots ON", "Now: unknown", "--", "Private Time",
                                      "Open My Day", "Sync now", "--", "Sign out", "Quit"}))
      << layout.dump();
  const njson& priv = row(layout, "Private Time");
  EXPECT_EQ(priv.value("toggle-type", ""), "checkmark") << priv.dump();
  EXPECT_EQ(priv.value("toggle-state", -1), 0);
  EXPECT_EQ(priv.value("enabled", true), false);  // the policy does not allow it
  EXPECT_EQ(row(layout, "Sync now").value("enabled", true), true);
  EXPECT_FALSE(row(layout, "Sync now").contains("toggle-type"));

  // A click on the disabled row does nothing; "Sync now" flushes.
  session.ask({{"cmd", "click"}, {"label", "Private Time"}});
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(rig.server.requests("/api/v1/private").empty());
  EXPECT_TRUE(session.ask({{"cmd", "click"}, {"label", "Sync now"}}).contains("clicked"));
  size_t at = wait_output(agent, "[zemtally] tray sync: ", 0, 15s);
  ASSERT_NE(at, NPOS) << agent.output();
  EXPECT_GE(std::stoi(agent.output().substr(at)), 1);
  EXPECT_TRUE(rig.server.wait_requests("/api/v1/activities", 1, 5s));

  session.ask({{"cmd", "click"}, {"label", "Quit"}});
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();

  // Allowed now: switching Private Time on turns tooltip, icon and check mark.
  rig.server.set_private(false, true);
  rig.start_agent({"run"}, env);
  ASSERT_NE(wait_output(*rig.agent, "tray backend=appindicator", 0, 20s), NPOS) << rig.agent->output();
  props = session.wait_props([&](const njson& p) { return p.value("Status", "") == "Active"; });
  layout = session.ask({{"cmd", "layout"}});
  EXPECT_EQ(row(layout, "Private Time").value("enabled", true), true) << layout.dump();
  session.ask({{"cmd", "click"}, {"label", "Private Time"}});
  props = session.wait_props([](const njson& p) {
    return p.value("Title", "").find("Private") != std::string::npos;
  });
  EXPECT_EQ(props["Title"], "zemtally " + DOT + " Private\nAlice Example\nAcme\n(Left-click for menu)");
  EXPECT_EQ(icon_pixel(props, 1, 32), (zemtally::image::Rgba{245, 158, 11, 255}));
  EXPECT_TRUE(rig.server.private_active());
  layout = session.ask({{"cmd", "layout"}});
  EXPECT_EQ(row(layout, "Private Time").value("toggle-state", -1), 1);
  EXPECT_EQ(labels(layout)[0], "Status: Private Time ON");
  session.ask({{"cmd", "click"}, {"label", "Quit"}});
  EXPECT_EQ(rig.agent->wait(30s), 0) << rig.agent->output();
}

TEST(TrayAppIndicator, ASignalEndsTheProcessTrayAndAll) {
  TrayRig rig(TrayRig::Options{32, false, false});  // no XEmbed tray at all
  rig.write_settings(rig.server.url());
  auto env = rig.agent_env();
  Session session(env);
  env.env["DBUS_SESSION_BUS_ADDRESS"] = session.address;
  env.env["XDG_CURRENT_DESKTOP"] = "ubuntu:GNOME";
  rig.start_agent({"run"}, env);
  auto& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "[zemtally] tray backend=appindicator\n", 0, 20s), NPOS) << agent.output();
  session.wait_props([](const njson& p) { return p.value("Status", "") == "Active"; });
  std::this_thread::sleep_for(1500ms);
  const auto signalled = std::chrono::steady_clock::now();
  agent.kill(SIGINT);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(), 12.5);
  EXPECT_NE(agent.output().find("[quorval-agent] stopped."), NPOS) << agent.output();
  EXPECT_TRUE(rig.server.wait_requests("/api/v1/activities", 1, 5s));  // the final flush
}

TEST(TrayAppIndicator, WithoutAWatcherTheNextBackendIsTried) {
  TrayRig rig;  // an XEmbed tray, but no StatusNotifierWatcher on the bus
  rig.write_settings(rig.server.url());
  auto env = rig.agent_env();
  auto bus = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, env);
  std::string out = bus->read_until("\n", 10s);
  env.env["DBUS_SESSION_BUS_ADDRESS"] = out.substr(0, out.find('\n'));
  env.env["XDG_CURRENT_DESKTOP"] = "GNOME";
  rig.start_agent({"run"}, env);
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  auto& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "[zemtally] tray backend=gtk\n", 0, 10s), NPOS) << agent.output();
  EXPECT_NE(agent.output().find("[zemtally] tray backend 'appindicator' unavailable: BackendError: no "
                                "StatusNotifierWatcher on the D-Bus session bus\n"),
            NPOS)
      << agent.output();
  // A signal ends the process, tray and all.
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  EXPECT_NE(agent.output().find("[quorval-agent] stopped."), NPOS) << agent.output();
  EXPECT_NE(wait_output(*rig.host, "gone ", 0, 10s), NPOS);
}

TEST(TrayAppIndicator, APrivateTimeSwitchTheServerRefusesLeavesTheRowAsTheAgentIs) {
  TrayRig rig(TrayRig::Options{32, false, false});
  rig.server.set_policy(R"({"user": "alice"})");
  rig.server.set_private(false, true);
  rig.server.script("POST", "/api/v1/private", testutil::Reply::json(503, R"({"error": "busy"})"), -1);
  rig.write_settings(rig.server.url());
  auto env = rig.agent_env();
  Session session(env);
  env.env["DBUS_SESSION_BUS_ADDRESS"] = session.address;
  env.env["XDG_CURRENT_DESKTOP"] = "GNOME";
  rig.start_agent({"run"}, env);
  auto& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "tray backend=appindicator", 0, 20s), NPOS) << agent.output();
  session.wait_props([](const njson& p) { return p.value("Status", "") == "Active"; });
  njson layout = session.ask({{"cmd", "layout"}});
  EXPECT_EQ(row(layout, "Private Time").value("enabled", true), true) << layout.dump();
  EXPECT_EQ(row(layout, "Private Time").value("toggle-state", -1), 0);
  // The switch fails: the agent stays out of Private Time, and so does the row's check mark.
  for (int i = 0; i < 2; ++i) {
    size_t from = agent.output().size();
    session.ask({{"cmd", "click"}, {"label", "Private Time"}});
    ASSERT_NE(wait_output(agent, "[zemtally] could not toggle Private Time\n", from, 15s), NPOS) << agent.output();
    std::this_thread::sleep_for(500ms);
    layout = session.ask({{"cmd", "layout"}});
    EXPECT_EQ(row(layout, "Private Time").value("toggle-state", -1), 0) << layout.dump();
    EXPECT_EQ(labels(layout)[0], "Status: Tracking");
  }
  EXPECT_FALSE(rig.server.private_active());
  session.ask({{"cmd", "click"}, {"label", "Quit"}});
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
}
