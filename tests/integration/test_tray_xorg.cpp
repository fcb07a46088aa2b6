// The agent with its tray icon on the "xorg" backend, docked in a real XEmbed tray host on
// Xvfb, against the fake tracking server.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "desktop/modules/tray-xorg/tray_xorg.h"
#include "tray_rig.h"

using namespace std::chrono_literals;
using testutil::Child;
using testutil::TrayRig;
using testutil::wait_output;
namespace menu = zemtally::desktop::xorg_menu;

namespace {

constexpr std::uint32_t GREEN = 0x0B7A4B, AMBER = 0xF59E0B, GREY = 0x94A3B8;
constexpr size_t NPOS = std::string::npos;

// Rows 6 and 10 (counting from 1) are separators.
int row_centre(int row) {
  int y = menu::BORDER + menu::PAD_Y;
  for (int k = 0; k < row; ++k) y += (k == 5 || k == 9) ? menu::SEPARATOR_HEIGHT : menu::ROW_HEIGHT;
  return y + menu::ROW_HEIGHT / 2;
}
enum Row { STATUS = 0, USER, ORG, ROLE, NOW, PRIVATE = 6, OPEN_DAY, SYNC, SIGN_OUT = 10, QUIT };

std::uint32_t open_menu(TrayRig& rig) {
  rig.click_icon(3);
  for (int i = 0; i < 100; ++i) {
    auto found = rig.xs.windows_of_class(menu::MENU_CLASS);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

void click_row(TrayRig& rig, std::uint32_t menu_window, int row) {
  auto g = rig.xs.geometry(menu_window);
  rig.click_at(g.x + 60, g.y + row_centre(row), 1);
}

bool menu_closed(TrayRig& rig) {
  for (int i = 0; i < 50; ++i) {
    if (rig.xs.windows_of_class(menu::MENU_CLASS).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The tooltip's text, shown by hovering over the icon ("" when none shows).
std::string tooltip(TrayRig& rig) {
  rig.xs.xdotool({"mousemove", "900", "600"});
  std::this_thread::sleep_for(200ms);
  auto g = rig.xs.geometry(rig.icon);
  rig.xs.xdotool({"mousemove", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height / 2)});
  std::string text;
  for (int i = 0; i < 50 && text.empty(); ++i) {
    auto tips = rig.xs.windows_of_class(menu::TOOLTIP_CLASS);
    if (!tips.empty()) text = rig.xs.text_property(tips.front(), "_NET_WM_NAME");
    else std::this_thread::sleep_for(100ms);
  }
  rig.xs.xdotool({"mousemove", "900", "600"});
  return text;
}

// The dominant non-background colour inside a menu row's check box.
std::uint32_t check_box_colour(TrayRig& rig, std::uint32_t menu_window, int row) {
  auto img = rig.xs.window_image(menu_window);
  int bx = menu::BORDER + 8, by = row_centre(row) - 6;
  return img.at(bx, by + 6);  // the left edge of the box
}

}  // namespace

TEST(TrayXorg, DocksShowsStateOpensTheDayPageAndSyncsFromTheMenu) {
  TrayRig rig;
  rig.server.set_policy(R"({"user": "alice", "name": "Alice Example", "role": "dev",
                            "company": "Acme", "screenshots": {"enabled": false}})");
  rig.write_settings(rig.server.url() + "/");
  rig.start_agent();
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output() << rig.host->output();
  auto& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "[zemtally] tray backend=xorg\n", 0, 10s), NPOS) << agent.output();
  EXPECT_NE(agent.output().find("tray=on"), NPOS);
  EXPECT_EQ(agent.output().find("unavailable"), NPOS) << agent.output();

  // Tracking: the ring in the tracking colour; the host's panel shows through the corner.
  EXPECT_EQ(rig.wait_icon_pixel(1, 16, GREEN), GREEN);
  EXPECT_NE(rig.xs.window_image(rig.icon).at(0, 0), GREEN);
  // The state is in the tooltip; the window's name stays the same.
  EXPECT_EQ(tooltip(rig), "zemtally \u00b7 Online\nAlice Example\nAcme");
  EXPECT_EQ(rig.xs.text_property(rig.icon, "_NET_WM_NAME"), "zemtally");
  EXPECT_EQ(rig.xs.text_property(rig.icon, "WM_NAME"), "zemtally");

  // A plain click opens the day page (the trailing slash is not doubled).
  rig.click_icon(1);
  for (int i = 0; i < 50 && rig.opened_urls().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.opened_urls(), rig.server.url() + "/me\n");

  // The menu: twelve rows, two of them separators.
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u);
  EXPECT_EQ(rig.xs.geometry(m).height,
            2 * menu::BORDER + 2 * menu::PAD_Y + 10 * menu::ROW_HEIGHT + 2 * menu::SEPARATOR_HEIGHT);
  ASSERT_TRUE(rig.server.wait_requests("/api/v1/ping", 1, 10s));
  std::this_thread::sleep_for(1500ms);  // a tick or two recorded
  click_row(rig, m, SYNC);
  size_t at = wait_output(agent, "[zemtally] tray sync: ", 0, 15s);
  ASSERT_NE(at, NPOS) << agent.output();
  EXPECT_TRUE(menu_closed(rig));
  int sent = std::stoi(agent.output().substr(at));
  EXPECT_GE(sent, 1);
  EXPECT_NE(agent.output().find(" activities, 0 screenshots\n", at), NPOS);
  EXPECT_TRUE(rig.server.wait_requests("/api/v1/activities", 1, 5s));

  // A click outside an open menu closes it and runs nothing.
  m = open_menu(rig);
  ASSERT_NE(m, 0u);
  rig.click_at(900, 600, 1);
  EXPECT_TRUE(menu_closed(rig));

  // Quit: the loop makes its final flush, the icon leaves the tray, the process ends.
  m = open_menu(rig);
  ASSERT_NE(m, 0u);
  click_row(rig, m, QUIT);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  EXPECT_NE(agent.output().find("[quorval-agent] stopped."), NPOS) << agent.output();
  EXPECT_NE(wait_output(*rig.host, "gone " + std::to_string(rig.icon), 0, 10s), NPOS);
}

TEST(TrayXorg, PrivateTimeFromTheMenuTurnsTheIconAmber) {
  TrayRig rig;
  rig.server.set_private(false, false);  // not allowed yet
  rig.write_settings(rig.server.url());
  rig.start_agent();
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  EXPECT_EQ(rig.wait_icon_pixel(1, 16, GREEN), GREEN);

  // Not allowed: the row is greyed out and a click on it does nothing.
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u);
  EXPECT_EQ(check_box_colour(rig, m, PRIVATE), 0x9A9996u);
  EXPECT_EQ(check_box_colour(rig, m, SYNC), 0xF6F5F4u);  // no box on a plain row
  click_row(rig, m, PRIVATE);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(rig.server.requests("/api/v1/private").empty());
  if (!rig.xs.windows_of_class(menu::MENU_CLASS).empty()) rig.click_at(900, 600, 1);
  ASSERT_TRUE(menu_closed(rig));
  m = open_menu(rig);
  ASSERT_NE(m, 0u);
  click_row(rig, m, QUIT);
  ASSERT_EQ(rig.agent->wait(30s), 0);

  // Allowed: the row is enabled, and switching it on turns the icon amber.
  rig.server.set_private(false, true);
  rig.start_agent();
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  EXPECT_EQ(rig.wait_icon_pixel(1, 16, GREEN), GREEN);
  m = open_menu(rig);
  ASSERT_NE(m, 0u);
  EXPECT_EQ(check_box_colour(rig, m, PRIVATE), 0x2E3436u);
  click_row(rig, m, PRIVATE);
  EXPECT_EQ(rig.wait_icon_pixel(1, 16, AMBER), AMBER);
  EXPECT_TRUE(rig.server.private_active());
  EXPECT_EQ(tooltip(rig).substr(0, 19), "zemtally \u00b7 Private");
  EXPECT_EQ(rig.xs.text_property(rig.icon, "_NET_WM_NAME"), "zemtally");

  // Checked now: a tick inside the box.
  m = open_menu(rig);
  ASSERT_NE(m, 0u);
  auto img = rig.xs.window_image(m);
  int bx = menu::BORDER + 8, by = row_centre(PRIVATE) - 6;
  EXPECT_EQ(img.at(bx + 6, by + 7), 0x2E3436u);
  click_row(rig, m, QUIT);
  EXPECT_EQ(rig.agent->wait(30s), 0);
}

// A signal (a session's log-out sends SIGTERM) ends the agent as "Quit" does: the final flush,
// then the icon goes and the process ends, within the bound; the next run starts.
TEST(TrayXorg, ASignalEndsTheProcessTrayAndAllLikeQuit) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TrayRig rig;
    rig.write_settings(rig.server.url());
    rig.start_agent();
    ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
    auto& agent = *rig.agent;
    ASSERT_NE(wait_output(agent, "tray backend=xorg", 0, 10s), NPOS);
    std::this_thread::sleep_for(1500ms);
    const auto signalled = std::chrono::steady_clock::now();
    agent.kill(sig);
    EXPECT_EQ(agent.wait(30s), 0) << agent.output();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_LT(took, 12.5) << agent.output();  // the bound (10 s) and a tick
    const std::string& out = agent.output();
    EXPECT_NE(out.find("[quorval-agent] stopped."), NPOS) << out;
    EXPECT_EQ(out.find("[quorval-agent] stopped."), out.rfind("[quorval-agent] stopped."));
    EXPECT_TRUE(rig.server.wait_requests("/api/v1/activities", 1, 5s));  // the final flush
    EXPECT_NE(wait_output(*rig.host, "gone " + std::to_string(rig.icon), 0, 10s), NPOS);

    // Nothing is left running: the next run docks its icon.
    rig.start_agent();
    ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
    EXPECT_EQ(rig.agent->output().find("already running"), NPOS) << rig.agent->output();
    rig.agent->kill(SIGTERM);
    EXPECT_EQ(rig.agent->wait(30s), 0) << rig.agent->output();
  }
}

TEST(TrayXorg, ASilentServerHoldsSignOutNoLongerThanTheFinalFlushBound) {
  TrayRig rig;
  testutil::Reply silent;  // takes every request and never answers
  silent.stall_after = 0;
  silent.stall = 3600;
  rig.server.script("", "", silent, -1);
  // Flushes every 2 s: one is always waiting on the server.
  testutil::write_file(rig.settings(), "[agent]\nserver_url = \"" + rig.server.url() +
                                           "\"\napi_token = \"test-token\"\npoll_interval = 1\n"
                                           "flush_interval = 2\n");
  rig.start_agent({"run", "--no-login"});
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  auto& agent = *rig.agent;
  ASSERT_TRUE(rig.server.wait_requests("/api/v1/activities", 1, 20s)) << agent.output();
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u);
  const auto clicked = std::chrono::steady_clock::now();
  click_row(rig, m, SIGN_OUT);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
  // The bound (10 s) and a tick.
  EXPECT_LT(took, 12.5) << agent.output();
  EXPECT_NE(agent.output().find("[quorval-agent] stopped."), NPOS) << agent.output();
}

TEST(TrayXorg, WithoutATrayHostTrackingRunsHeadless) {
  TrayRig rig(TrayRig::Options{32, false, false});
  rig.write_settings(rig.server.url());
  rig.start_agent();
  auto& agent = *rig.agent;
  size_t at = wait_output(agent, "running headless\n", 0, 20s);
  ASSERT_NE(at, NPOS) << agent.output();
  const std::string& out = agent.output();
  EXPECT_NE(out.find("[zemtally] tray backend 'xorg' unavailable: BackendError: no system tray on "
                     "this display (nobody owns _NET_SYSTEM_TRAY_S0)\n"),
            NPOS)
      << out;
  EXPECT_NE(out.find("tray=on\n[zemtally] tray backend 'xorg' unavailable"), NPOS) << out;
  EXPECT_NE(out.find("[quorval-agent] tray unavailable (install libayatana-appindicator3-1); "
                     "running headless\n"),
            NPOS);
  EXPECT_EQ(out.find("tray backend="), NPOS);
  ASSERT_TRUE(rig.server.wait_requests("/api/v1/ping", 1, 10s));
  std::this_thread::sleep_for(1500ms);
  agent.kill(SIGINT);
  EXPECT_EQ(agent.wait(30s), 0);
  EXPECT_TRUE(rig.server.wait_requests("/api/v1/activities", 1, 5s));
}

TEST(TrayXorg, ATrayThatFailsAfterStartingTheLoopDoesNotStartASecondOne) {
  TrayRig rig;
  rig.write_settings(rig.server.url());
  rig.start_agent();
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  auto& agent = *rig.agent;
  std::this_thread::sleep_for(1500ms);
  // The X server drops the tray's connection.
  testutil::run({"xkill", "-id", std::to_string(rig.icon)}, rig.xs.env());
  size_t at = wait_output(agent, "); running headless\n", 0, 15s);
  ASSERT_NE(at, NPOS) << agent.output();
  EXPECT_NE(agent.output().find("[quorval-agent] tray failed ("), NPOS) << agent.output();
  // The loop goes on (one of it) until a signal.
  rig.server.clear_requests();
  std::this_thread::sleep_for(1500ms);
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  const std::string& out = agent.output();
  EXPECT_NE(out.find("[quorval-agent] stopped."), NPOS);
  EXPECT_EQ(out.find("[quorval-agent] stopped."), out.rfind("[quorval-agent] stopped."));
  EXPECT_EQ(rig.server.requests("/api/v1/activities").size(), 1u);  // one final flush
}

TEST(TrayXorg, AHostWithAnAlphaVisualGetsTheIconWithItsTransparency) {
  TrayRig rig(TrayRig::Options{64, true, true});
  rig.server.set_private(true, true);
  rig.write_settings(rig.server.url());
  rig.start_agent();
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  // At full size the pixels are the icon's own: the amber ring, the private dot.
  EXPECT_EQ(rig.wait_icon_pixel(2, 32, 0xFF000000u | AMBER), 0xFF000000u | AMBER);
  auto img = rig.xs.window_image(rig.icon);
  EXPECT_EQ(img.depth, 32);
  EXPECT_EQ(img.at(0, 0) >> 24, 0u);                 // transparent corner
  EXPECT_EQ(img.at(51, 51), 0xE6E6E6E6u);            // white at alpha 230, premultiplied
  EXPECT_EQ(img.at(43, 51), 0xFF000000u | AMBER);    // the dot's amber edge
}

TEST(TrayXorg, WithoutAServerTheIconIsGreyAndNamesNobody) {
  TrayRig rig;
  rig.write_settings("http://127.0.0.1:" + std::to_string(testutil::FakeServer::unused_port()), "");
  rig.start_agent({"run", "--no-login"});
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  EXPECT_EQ(rig.wait_icon_pixel(1, 16, GREY), GREY);
  EXPECT_EQ(tooltip(rig), "zemtally \u00b7 Offline\nzemtally\nOstrelle");
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u);
  click_row(rig, m, QUIT);
  EXPECT_EQ(rig.agent->wait(30s), 0) << rig.agent->read_until("\x01", 1s);
}

TEST(TrayXorg, GoingOfflineAndComingBackRedrawFromTheirOwnThreads) {
  TrayRig rig;
  rig.tools.script("notify-send", "exit 0\n");
  rig.server.set_policy(R"({"user": "alice", "idle_threshold": 1})");
  rig.write_settings(rig.server.url());
  testutil::write_file(rig.logs / "not-a-logo.png", "text");
  auto env = rig.agent_env();
  env.env["ZEMTALLY_ICON"] = (rig.logs / "not-a-logo.png").string();
  // Only this module: the countdown uses notifications, not the full-screen GTK overlay that
  // would hide the icon.
  std::filesystem::create_directories(rig.logs / "modules");
  std::filesystem::create_symlink(std::string(ZEMTALLY_BUILD_DIR) + "/src/zemtally-tray-xorg.so",
                                  rig.logs / "modules/zemtally-tray-xorg.so");
  env.env["ZEMTALLY_MODULE_DIR"] = (rig.logs / "modules").string();
  rig.start_agent({"run"}, env);
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  // No input on this display: the countdown's thread marks the user offline and asks for a
  // redraw, which the tray's thread carries out.
  EXPECT_EQ(rig.wait_icon_pixel(3, 16, GREY, 20s), GREY) << rig.agent->output();
  EXPECT_EQ(rig.xs.text_property(rig.icon, "_NET_WM_NAME"), "zemtally");
  // Input again (kept up, as the threshold is a single second): the loop's thread greets
  // the user back and asks for a redraw.
  size_t welcome = NPOS;
  for (int i = 0; i < 60 && welcome == NPOS; ++i) {
    testutil::run({"xdotool", "mousemove", std::to_string(600 + i % 2 * 10), "400"}, rig.xs.env());
    welcome = wait_output(*rig.agent, "[zemtally] Welcome again", 0, 250ms);
  }
  EXPECT_NE(welcome, NPOS) << rig.agent->output();
  EXPECT_EQ(rig.wait_icon_pixel(3, 16, GREEN, 15s), GREEN) << rig.agent->output();
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u);
  click_row(rig, m, QUIT);
  EXPECT_EQ(rig.agent->wait(30s), 0);
}

TEST(TrayXorg, ALeftClickThatClosesTheMenuDoesNotAlsoOpenTheDayPage) {
  TrayRig rig;
  rig.write_settings(rig.server.url());
  rig.start_agent();
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  EXPECT_EQ(rig.wait_icon_pixel(1, 16, GREEN), GREEN);
  ASSERT_NE(open_menu(rig), 0u);
  // Meant to dismiss the menu, on a corner of the icon that the menu (opened where the
  // pointer was, at the icon's centre) does not cover.
  auto g = rig.xs.geometry(rig.icon);
  rig.click_at(g.x + 3, g.y + 3, 1);
  EXPECT_TRUE(menu_closed(rig));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rig.opened_urls(), "");
  // The next plain click is a click again.
  rig.click_icon(1);
  for (int i = 0; i < 50 && rig.opened_urls().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.opened_urls(), rig.server.url() + "/me\n");
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u);
  click_row(rig, m, QUIT);
  EXPECT_EQ(rig.agent->wait(30s), 0);
}

// Posted work makes round trips on the tray's thread (a menu replaced while open grabs the
// pointer again). Events read from the socket while it waits for a reply sit in the client's
// queue, where poll() does not see them: a click that came in just then must still be handled
// at once, not when some later event wakes the loop.
TEST(TrayXorg, AClickReadDuringPostedWorkIsHandledWithoutWaitingForAnotherEvent) {
  TrayRig rig;
  Child h({DESKTOP_HARNESS, "tray", "xorg"}, rig.xs.env());
  ASSERT_NE(wait_output(h, "READY\n", 0, 20s), NPOS) << h.output();
  ASSERT_TRUE(rig.wait_docked()) << h.output();
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u) << h.output();
  auto g = rig.xs.geometry(m);

  // A connection that holds the server: the tray's requests wait, this one's are carried out.
  xcb_connection_t* c = xcb_connect(rig.xs.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  auto sync = [c] { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };
  xcb_grab_server(c);
  sync();
  size_t from = h.output().size();
  h.write_stdin("refresh\n");
  // The new rows are being laid out on the tray's thread, before its round trips: the release
  // below reaches its socket ahead of the reply it waits for, and is read with it.
  if (wait_output(h, "CHECKED? 2\n", from, 10s) == NPOS) {
    xcb_disconnect(c);
    FAIL() << h.output();
  }
  xcb_button_release_event_t ev{};
  ev.response_type = XCB_BUTTON_RELEASE;
  ev.detail = 1;
  ev.time = XCB_CURRENT_TIME;
  ev.root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  ev.event = rig.icon;
  ev.root_x = static_cast<std::int16_t>(g.x + 60);
  ev.root_y = static_cast<std::int16_t>(g.y + row_centre(0));
  ev.same_screen = 1;
  // No event mask: it goes to the client that made the window, the tray.
  xcb_send_event(c, 0, rig.icon, 0, reinterpret_cast<const char*>(&ev));
  xcb_ungrab_server(c);
  sync();
  xcb_disconnect(c);

  // Nothing else happens on the display now; the row runs anyway.
  EXPECT_NE(wait_output(h, "ACTIVATE 2 One\n", from, 3s), NPOS) << h.output();
  EXPECT_NE(h.output().find("REFRESHED 2\n", from), NPOS) << h.output();
  EXPECT_TRUE(menu_closed(rig));
  h.write_stdin("quit\n");
  EXPECT_EQ(h.wait(30s), 0) << h.output();
}

TEST(TrayXorg, ARootVisualOfTenBitsAChannelLeavesTheBackendUnavailable) {
  TrayRig::Options opt;
  opt.depth = 30;
  TrayRig rig(opt);
  rig.write_settings(rig.server.url());
  auto env = rig.agent_env();
  // Only this module, so that no other backend takes over.
  std::filesystem::create_directories(rig.logs / "modules");
  std::filesystem::create_symlink(std::string(ZEMTALLY_BUILD_DIR) + "/src/zemtally-tray-xorg.so",
                                  rig.logs / "modules/zemtally-tray-xorg.so");
  env.env["ZEMTALLY_MODULE_DIR"] = (rig.logs / "modules").string();
  rig.start_agent({"run"}, env);
  auto& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "running headless\n", 0, 20s), NPOS) << agent.output();
  EXPECT_NE(agent.output().find("[zemtally] tray backend 'xorg' unavailable: BackendError: the "
                                "display's pixel format is not supported\n"),
            NPOS)
      << agent.output();
  ASSERT_TRUE(rig.server.wait_requests("/api/v1/ping", 1, 10s));
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  EXPECT_EQ(rig.xs.windows_of_class("zemtally"), std::vector<std::uint32_t>{});
}

TEST(TrayXorg, TheIconAsksForAUsableSizeAndMarksItsWindowsAsTheAgents) {
  TrayRig rig;
  rig.write_settings(rig.server.url());
  rig.start_agent();
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  // WM_NORMAL_HINTS: minimum and base size 24 by 24, for hosts that size icons by them.
  auto hints = rig.xs.text_property(rig.icon, "WM_NORMAL_HINTS");
  ASSERT_EQ(hints.size(), 18u * 4) << hints.size();
  auto field = [&](int i) {
    std::uint32_t v;
    std::memcpy(&v, hints.data() + 4 * i, 4);
    return v;
  };
  EXPECT_EQ(field(0) & (16 | 256), 16u | 256u);
  EXPECT_EQ(field(5), 24u);
  EXPECT_EQ(field(6), 24u);
  EXPECT_EQ(field(15), 24u);
  EXPECT_EQ(field(16), 24u);
  auto own = rig.xs.windows_of_pid(rig.agent->pid());
  EXPECT_NE(std::find(own.begin(), own.end(), rig.icon), own.end());
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u);
  own = rig.xs.windows_of_pid(rig.agent->pid());
  EXPECT_NE(std::find(own.begin(), own.end(), m), own.end());
  click_row(rig, m, QUIT);
  EXPECT_EQ(rig.agent->wait(30s), 0);
}

TEST(TrayXorg, AHostThatDiesTakesTheIconOffTheDesktopUntilTheNextHost) {
  TrayRig rig;
  rig.write_settings(rig.server.url());
  rig.start_agent();
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output();
  // The test host keeps docked icons in its save-set, as most hosts do: when it dies the
  // server puts the icon back on the root window and maps it there.
  rig.host->kill(SIGKILL);
  rig.host->wait(10s);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.xs.windows_of_class("zemtally"), std::vector<std::uint32_t>{});
  EXPECT_EQ(rig.agent->wait(0ms), -1000) << rig.agent->output();
  // A new host: the icon docks there.
  rig.host = std::make_unique<testutil::Child>(std::vector<std::string>{TRAY_HOST_BIN, "--size", "32"},
                                               rig.xs.env());
  ASSERT_NE(rig.host->read_until("ready ", 10s).find("ready "), NPOS);
  rig.host_seen = 0;
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output() << rig.host->output();
  EXPECT_EQ(rig.wait_icon_pixel(1, 16, GREEN), GREEN);
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u);
  click_row(rig, m, QUIT);
  EXPECT_EQ(rig.agent->wait(30s), 0);
}
