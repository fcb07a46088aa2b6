// The tray on the day the server stops taking the saved token: the status row says so, the menu
// offers "Sign in…", the sign-in window saves a new token and the uploads go on with it; nothing
// recorded meanwhile is lost. The agent with its "xorg" tray docked in a real XEmbed host on
// Xvfb, against the stand-in server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/modules/tray-xorg/tray_xorg.h"
#include "tray_rig.h"

using namespace std::chrono_literals;
using testutil::TrayRig;
using testutil::wait_output;
namespace menu = zemtally::desktop::xorg_menu;
namespace fs = std::filesystem;

namespace {

constexpr size_t NPOS = std::string::npos;
const char* const SIGN_IN_TITLE = "zemtally \u2014 Sign in";

// Rows 6 and 10 (counting from 1) are separators.
int row_centre(int row) {
  int y = menu::BORDER + menu::PAD_Y;
  for (int k = 0; k < row; ++k) y += (k == 5 || k == 9) ? menu::SEPARATOR_HEIGHT : menu::ROW_HEIGHT;
  return y + menu::ROW_HEIGHT / 2;
}
// With the token refused, "Sign in…" stands above "Sign out".
enum Row { STATUS = 0, SIGN_IN = 10, SIGN_OUT, QUIT };

std::uint32_t open_menu(TrayRig& rig) {
  rig.click_icon(3);
  for (int i = 0; i < 100; ++i) {
    auto found = rig.xs.windows_of_class(menu::MENU_CLASS);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

double accepted_seconds(testutil::FakeServer& server, const std::string& token) {
  double total = 0;
  for (const auto& r : server.requests("/api/v1/activities")) {
    if (r.status < 200 || r.status > 299 || r.header("Authorization") != "Bearer " + token) continue;
    const auto doc = nlohmann::json::parse(r.body);
    for (const auto& a : doc.at("activities")) total += a.at("duration").get<double>();
  }
  return total;
}

}  // namespace

TEST(TrayDay, ARefusedTokenIsShownAndTheTraysSignInResumesTheUploads) {
  TrayRig rig;
  rig.write_settings(rig.server.url());
  // Short flushes: the refusal shows within seconds.
  std::string text = testutil::read_file(rig.settings());
  text.replace(text.find("flush_interval = 3600"), 21, "flush_interval = 2");
  testutil::write_file(rig.settings(), text);
  auto env = rig.agent_env();
  env.env["PATH"] = rig.tools.str() + ":" + std::getenv("PATH");
  rig.tools.script("notify-send", "echo \"$7|$8\" >> '" + (rig.logs / "notify.log").string() + "'\n");
  rig.start_agent({"run"}, env);
  ASSERT_TRUE(rig.wait_docked()) << rig.agent->output() << rig.host->output();
  auto& agent = *rig.agent;
  ASSERT_NE(wait_output(agent, "tray=on", 0, 20s), NPOS) << agent.output();
  auto tracking = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.server.wait_requests("/api/v1/activities", 1, 20s)) << agent.output();

  // The server no longer takes the token; the same account signs in for a new one.
  testutil::Account renewed;
  renewed.token = "renewed-token";
  rig.server.set_account(renewed);
  ASSERT_NE(wait_output(agent, "the server refused the saved sign-in", 0, 40s), NPOS) << agent.output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(testutil::read_file(rig.logs / "notify.log").find("Sign-in needed|"), 0u)
      << testutil::read_file(rig.logs / "notify.log");

  // Grey: nothing reaches the server.
  EXPECT_EQ(rig.wait_icon_pixel(1, 16, 0x94A3B8), 0x94A3B8u);
  std::uint32_t m = open_menu(rig);
  ASSERT_NE(m, 0u);
  auto g = rig.xs.geometry(m);
  // Thirteen rows now, two of them separators.
  EXPECT_EQ(g.height, 2 * menu::BORDER + 2 * menu::PAD_Y + 11 * menu::ROW_HEIGHT +
                          2 * menu::SEPARATOR_HEIGHT);
  if (const char* shots = std::getenv("ZEMTALLY_SHOTS_DIR")) {
    fs::create_directories(shots);
    rig.xs.screenshot().save_png(fs::path(shots) / "tray-sign-in-needed.png");
  }
  rig.click_at(g.x + 60, g.y + row_centre(SIGN_IN), 1);

  // The sign-in window, on the tray's thread; the tray and the recording go on meanwhile.
  auto id = rig.xs.find_window(SIGN_IN_TITLE, 20s);
  ASSERT_TRUE(id.has_value()) << agent.output();
  std::this_thread::sleep_for(700ms);
  // Without a window manager nobody hands out the keyboard focus.
  rig.xs.xdotool({"windowfocus", "--sync", std::to_string(*id)});
  ASSERT_TRUE(rig.xs.xdotool({"type", "--delay", "40", "alice"}));
  ASSERT_TRUE(rig.xs.xdotool({"key", "Tab"}));
  ASSERT_TRUE(rig.xs.xdotool({"type", "--delay", "40", "secret"}));
  ASSERT_TRUE(rig.xs.xdotool({"key", "Return"}));
  ASSERT_NE(wait_output(agent, "[zemtally] signed in again; the uploads resume", 0, 30s), NPOS)
      << agent.output();
  EXPECT_NE(testutil::read_file(rig.settings()).find("api_token = \"renewed-token\""), NPOS);

  // Uploads go on with the new token, and what was recorded while refused arrives.
  const size_t before = rig.server.requests("/api/v1/activities").size();
  ASSERT_TRUE(rig.server.wait_requests("/api/v1/activities", before + 1, 30s)) << agent.output();
  std::this_thread::sleep_for(3s);
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - tracking).count();
  const double sent = accepted_seconds(rig.server, "test-token") +
                      accepted_seconds(rig.server, "renewed-token");
  EXPECT_GT(sent, ran - 6.0) << agent.output();
  EXPECT_LT(sent, ran + 1.0) << agent.output();
  // The status row is back to its usual words, the icon green again.
  EXPECT_EQ(rig.wait_icon_pixel(1, 16, 0x0B7A4B), 0x0B7A4Bu);
  m = open_menu(rig);
  ASSERT_NE(m, 0u);
  EXPECT_EQ(rig.xs.geometry(m).height, 2 * menu::BORDER + 2 * menu::PAD_Y +
                                           10 * menu::ROW_HEIGHT + 2 * menu::SEPARATOR_HEIGHT);
  rig.click_at(900, 600, 1);
  agent.kill(SIGTERM);
  std::this_thread::sleep_for(2s);
  if (!rig.xs.windows_of_class(menu::MENU_CLASS).empty()) rig.click_at(900, 600, 1);
}
