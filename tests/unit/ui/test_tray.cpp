// The tray's state, texts, icon and actions in-process: a real buffer file, the fake tracking
// server, the stand-in desktop tools; the backend choice against the real module loader.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "ui/logo.h"
#include "ui/tray.h"
#include "fake_server.h"
#include "support/error.h"
#include "standin_desktop.h"
#include "testutil.h"
#include "xserver.h"

namespace fs = std::filesystem;
using namespace zemtally;
using namespace zemtally::agent;
using namespace zemtally::settings;
using namespace zemtally::sync;
using namespace zemtally::ui;
using image::Rgba;
using testutil::FakeServer;

namespace {

const std::string DASH = "\u2014", DOT = "\u00b7";

void write_png(const fs::path& p, int w, int h, Rgba c) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.r;
    px[i + 1] = c.g;
    px[i + 2] = c.b;
    px[i + 3] = c.a;
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&img, p.c_str(), 0, px.data(), 0, nullptr));
}

// Sets (or removes) an environment variable for the life of a scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, std::optional<std::string> v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    set(v);
  }
  void set(const std::optional<std::string>& v) {
    if (v) ::setenv(name.c_str(), v->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() { set(old); }
};

std::optional<std::string> env(const char* n) {
  const char* v = std::getenv(n);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

struct TrayTest : ::testing::Test {
  testutil::Desktop desk;
  FakeServer server;
  testutil::TempDir data;

  AgentConfig config(std::string url = "") {
    AgentConfig c;
    c.server_url = url.empty() ? server.url() : url;
    c.api_token = "test-token";
    c.buffer_path = (data / "agent-buffer.db").string();
    c.shots_dir = (data / "shots").string();
    c.config_path = (data / "agent.toml").string();
    return c;
  }
  static std::vector<std::string> texts(const desktop::TrayMenu& m) {
    std::vector<std::string> out;
    for (const auto& it : m) out.push_back(it.separator ? "--" : it.text);
    return out;
  }
};

}  // namespace

// ---- icon -------------------------------------------------------------------------------

struct TrayIcon : ::testing::Test {
  testutil::TempDir dir;
  void TearDown() override { tray_detail::reset_logo_cache(); }
};

TEST_F(TrayIcon, WithoutALogoAFilledDiscWithTheMark) {
  testutil::write_file(dir / "broken.png", "not a png");
  EnvVar icon("ZEMTALLY_ICON", (dir / "broken.png").string());
  tray_detail::reset_logo_cache();
  const Rgba green{11, 122, 75, 255}, white{255, 255, 255, 235}, clear{0, 0, 0, 0};
  const Rgba amber{245, 158, 11, 255};

  auto img = AgentTray::make_icon(COLOR_TRACKING);
  ASSERT_EQ(img.width(), 64);
  ASSERT_EQ(img.height(), 64);
  EXPECT_EQ(img.at(0, 0), clear);
  // The disc spans its box exactly, both corners included.
  EXPECT_EQ(img.at(1, 32), clear);
  EXPECT_EQ(img.at(2, 32), green);
  EXPECT_EQ(img.at(61, 32), green);
  EXPECT_EQ(img.at(62, 32), clear);
  EXPECT_EQ(img.at(32, 2), green);
  EXPECT_EQ(img.at(32, 1), clear);
  // The white centre (12, 12, 51, 51), over the disc's colour.
  EXPECT_EQ(img.at(11, 32), green);
  EXPECT_EQ(img.at(12, 32), white);
  EXPECT_EQ(img.at(51, 32), white);
  EXPECT_EQ(img.at(51, 40), green);
  EXPECT_EQ(img.at(32, 45), white);
  // "ZEM" from (18, 20): the Z's top bar, the E's stem, the M's right stem; gaps stay white.
  EXPECT_EQ(img.at(18, 20), green);
  EXPECT_EQ(img.at(25, 21), green);
  EXPECT_EQ(img.at(17, 20), white);
  EXPECT_EQ(img.at(28, 26), green);
  EXPECT_EQ(img.at(45, 31), green);
  EXPECT_EQ(img.at(46, 31), white);
  EXPECT_EQ(img.at(18, 32), white);  // twelve rows high
  // Left-right symmetry of the discs outside the text.
  for (int y = 0; y < 64; ++y)
    if (y < 20 || y > 31) {
      for (int x = 0; x < 32; ++x) ASSERT_EQ(img.at(x, y), img.at(63 - x, y)) << x << "," << y;
    }
  // No private dot without Private Time.
  EXPECT_EQ(img.at(49, 49), green);

  auto priv = AgentTray::make_icon(COLOR_PRIVATE, true);
  EXPECT_EQ(priv.at(49, 49), amber);  // the dot has no white centre here
  EXPECT_EQ(priv.at(40, 49), amber);
  EXPECT_EQ(priv.at(58, 49), amber);
  EXPECT_EQ(priv.at(2, 32), amber);
  // Grey when offline, and the same shape.
  auto grey = AgentTray::make_icon(COLOR_OFFLINE);
  EXPECT_EQ(grey.at(2, 32), (Rgba{148, 163, 184, 255}));
  EXPECT_EQ(grey.at(18, 20), (Rgba{148, 163, 184, 255}));
}

TEST_F(TrayIcon, WithALogoTheRingAndThePrivateDot) {
  const Rgba logo{10, 20, 30, 255}, green{11, 122, 75, 255};
  write_png(dir / "logo.png", 128, 96, logo);  // any proportions become 64 by 64
  EnvVar icon("ZEMTALLY_ICON", (dir / "logo.png").string());
  tray_detail::reset_logo_cache();

  auto img = AgentTray::make_icon(COLOR_TRACKING);
  ASSERT_EQ(img.width(), 64);
  ASSERT_EQ(img.height(), 64);
  EXPECT_EQ(img.at(32, 32), logo);
  EXPECT_EQ(img.at(0, 32), logo);
  // The ring: three pixels wide inward from the box (1, 1, 62, 62).
  EXPECT_EQ(img.at(1, 32), green);
  EXPECT_EQ(img.at(3, 32), green);
  EXPECT_EQ(img.at(4, 32), logo);
  EXPECT_EQ(img.at(62, 32), green);
  EXPECT_EQ(img.at(63, 32), logo);
  EXPECT_EQ(img.at(32, 1), green);
  EXPECT_EQ(img.at(32, 4), logo);
  EXPECT_EQ(img.at(0, 0), logo);  // corners outside the ring
  EXPECT_EQ(img.at(51, 51), logo);

  auto priv = AgentTray::make_icon(COLOR_PRIVATE, true);
  EXPECT_EQ(priv.at(51, 51), (Rgba{255, 255, 255, 230}));
  EXPECT_EQ(priv.at(43, 51), (Rgba{245, 158, 11, 255}));
  EXPECT_EQ(priv.at(1, 32), (Rgba{245, 158, 11, 255}));
  EXPECT_EQ(priv.at(41, 51), logo);
}

TEST_F(TrayIcon, TheLogoIsSearchedAndLoadedOncePerProcess) {
  write_png(dir / "a.png", 64, 64, {200, 0, 0, 255});
  write_png(dir / "b.png", 64, 64, {0, 0, 200, 255});
  testutil::write_file(dir / "broken.png", "not a png");

  // The variable first, when it names a regular file; otherwise the later candidates.
  {
    EnvVar icon("ZEMTALLY_ICON", (dir / "a.png").string());
    EXPECT_EQ(logo_file(), (dir / "a.png").string());
    for (auto other : {(dir / "missing.png").string(), dir.str(), std::string()}) {
      icon.set(other);
      auto p = logo_file();
      ASSERT_TRUE(p.has_value());
      EXPECT_NE(*p, other);
      EXPECT_TRUE(fs::is_regular_file(*p)) << *p;
    }
  }

  EnvVar icon("ZEMTALLY_ICON", (dir / "a.png").string());
  tray_detail::reset_logo_cache();
  const image::RgbaImage* first = AgentTray::load_zem_base();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->at(10, 10), (Rgba{200, 0, 0, 255}));
  icon.set((dir / "b.png").string());
  EXPECT_EQ(AgentTray::load_zem_base(), first);
  EXPECT_EQ(AgentTray::load_zem_base()->at(10, 10), (Rgba{200, 0, 0, 255}));

  // A failure is remembered too.
  icon.set((dir / "broken.png").string());
  tray_detail::reset_logo_cache();
  EXPECT_EQ(AgentTray::load_zem_base(), nullptr);
  icon.set((dir / "b.png").string());
  EXPECT_EQ(AgentTray::load_zem_base(), nullptr);
  EXPECT_EQ(AgentTray::make_icon(COLOR_TRACKING).at(0, 0), (Rgba{0, 0, 0, 0}));
}

// ---- texts -------------------------------------------------------------------------------

TEST(TrayNowRow, CutsInCodePoints) {
  const std::string title100 = std::string(60, 'a') + std::string(40, 'b');
  const std::string ue40 = [] {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "\u00fc";
    return s;
  }();
  struct Case {
    std::string app, title, row;
  };
  const Case cases[] = {
      {"", "", "Now: " + DASH},
      {"", "ignored", "Now: " + DASH},
      {"code", "", "Now: code"},
      {"code", "main.cpp", "Now: code " + DASH + " main.cpp"},
      {"code", title100, "Now: code " + DASH + " " + std::string(40, 'a')},
      // Forty characters of a two-byte letter stay whole.
      {"firefox", ue40, "Now: firefox " + DASH + " " + ue40.substr(0, 80)},
      // An application name of 80 characters: the row stops at 70.
      {std::string(80, 'x'), "t", "Now: " + std::string(65, 'x')},
      // The cut counts the em dash as one character.
      {std::string(60, 'y'), "title", "Now: " + std::string(60, 'y') + " " + DASH + " ti"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_detail::now_row(c.app, c.title), c.row) << c.app;
}

TEST_F(TrayTest, TooltipMenuAndColourFollowTheAgentsState) {
  struct Case {
    const char* name;
    std::string policy;  // empty: no server at all
    bool set_private;    // Private Time switched on locally afterwards
    Rgb colour;
    std::string tooltip;
    std::vector<std::string> rows;  // the first five
    bool checked, enabled;
  };
  const std::vector<Case> cases = {
      {"online", R"({"user": "alice", "name": "Alice Example", "role": "dev", "company": "Acme"})",
       false, COLOR_TRACKING, "zemtally " + DOT + " Online\nAlice Example\nAcme",
       {"Status: Tracking", "User: Alice Example", "Org: Acme", "Role: dev " + DOT + " Shots ON"},
       false, true},
      {"shots off, private allowed false",
       R"({"user": "bob", "private_allowed": false, "screenshots": {"enabled": false}})", false,
       COLOR_TRACKING, "zemtally " + DOT + " Online\nbob\nOstrelle",
       {"Status: Tracking", "User: bob", "Org: Ostrelle", "Role: " + DASH + " " + DOT + " Shots OFF"},
       false, false},
      {"private on, not allowed",
       R"({"user": "carol", "private_active": true, "private_allowed": false})", false, COLOR_PRIVATE,
       "zemtally " + DOT + " Private\ncarol\nOstrelle",
       {"Status: Private Time ON", "User: carol", "Org: Ostrelle", "Role: " + DASH + " " + DOT + " Shots ON"},
       true, true},
      {"offline", "", false, COLOR_OFFLINE, "zemtally " + DOT + " Offline\nzemtally\nOstrelle",
       {"Status: Offline", "User: " + DASH, "Org: Ostrelle", "Role: " + DASH}, false, true},
      {"offline in private time", "", true, COLOR_OFFLINE,
       "zemtally " + DOT + " Private\nzemtally\nOstrelle",
       {"Status: Private Time ON", "User: " + DASH, "Org: Ostrelle", "Role: " + DASH}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir d;
    AgentConfig cfg = config(c.policy.empty()
                                 ? "http://127.0.0.1:" + std::to_string(FakeServer::unused_port())
                                 : "");
    cfg.buffer_path = (d / "b.db").string();
    if (!c.policy.empty()) server.set_policy(c.policy);
    Agent a(cfg);
    a.refresh_server_policy();
    if (c.set_private) a.set_private(true);
    AgentTray t(a);
    EXPECT_EQ(t.status_color(), c.colour);
    EXPECT_EQ(t.title(), c.tooltip);
    auto m = t.rebuild_menu();
    auto rows = texts(m);
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 4), c.rows);
    EXPECT_EQ(rows[4], "Now: unknown");
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 5, rows.end()),
              (std::vector<std::string>{"--", "Private Time", "Open My Day", "Sync now", "--",
                                        "Sign out", "Quit"}));
    ASSERT_TRUE(m[6].checked && m[6].enabled);
    EXPECT_EQ(m[6].checked(), c.checked);
    EXPECT_EQ(m[6].enabled(), c.enabled);
    for (size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(m[i].is_default, i == 7) << i;
      if (!m[i].separator) {
        EXPECT_TRUE(static_cast<bool>(m[i].action)) << i;  // info rows too
      }
      if (i != 6) {
        EXPECT_FALSE(m[i].checked || m[i].enabled) << i;
      }
    }
  }
}

TEST_F(TrayTest, CheckAndEnabledStatesAreReadWhenTheMenuIsShown) {
  server.set_policy(R"({"user": "alice", "private_allowed": false})");
  Agent a(config());
  a.refresh_server_policy();
  AgentTray t(a);
  auto m = t.rebuild_menu();
  EXPECT_FALSE(m[6].enabled());
  a.set_private(true);  // on while the policy forbids it: it can still be switched off
  EXPECT_TRUE(m[6].checked());
  EXPECT_TRUE(m[6].enabled());
}

TEST_F(TrayTest, TheNowRowShowsTheLastSampledWindow) {
  Agent a(config());
  desk.window(std::string(60, 'a') + std::string(40, 'b'));
  a.sample_activity(5.0, 1000.0);
  AgentTray t(a);
  EXPECT_EQ(texts(t.rebuild_menu())[4],
            tray_detail::now_row(a.last_window()->app, std::string(40, 'a')));
  EXPECT_NE(texts(t.rebuild_menu())[4].find(" " + DASH + " aaaa"), std::string::npos);
}

TEST_F(TrayTest, UserOfflineAfterIdlingIsGreyEvenInPrivateTime) {
  server.set_policy(R"({"user": "alice"})");
  Agent a(config());
  a.refresh_server_policy();
  desk.window("editor - vim");
  desk.idle(500.0);
  a.sample_activity(5.0, 1000.0);
  for (int i = 0; i < 80 && !a.user_offline(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(a.user_offline());
  a.set_private(true);
  AgentTray t(a);
  EXPECT_EQ(t.status_color(), COLOR_OFFLINE);
  EXPECT_EQ(t.title(), "zemtally " + DOT + " Offline\nalice\nOstrelle");
  EXPECT_EQ(texts(t.rebuild_menu())[0], "Status: Offline (idle)");
}

// ---- actions ------------------------------------------------------------------------------

TEST_F(TrayTest, ActionsTalkToTheServerTheBrowserAndTheBuffer) {
  testutil::write_script(desk.bin / "xdg-open", "echo \"$1\" >> \"$ZT_STATE/opened\"\n");
  server.set_policy(R"({"user": "alice"})");
  server.set_private(false, true);
  AgentConfig cfg = config(server.url() + "//");
  Agent a(cfg);
  a.refresh_server_policy();
  AgentTray t(a);
  t.refresh_ui();  // before run: nothing to redraw, nothing happens

  testing::internal::CaptureStdout();
  t.toggle_private();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(server.private_active());
  EXPECT_TRUE(a.is_private());  // and the policy fetched after it agrees
  EXPECT_EQ(server.requests("/api/v1/ping").size(), 2u);
  t.toggle_private();
  EXPECT_FALSE(a.is_private());

  t.open_dashboard();
  // The shell creates the file before it writes the line: wait for the whole line.
  const std::string want = server.url() + "/me\n";
  for (int i = 0; i < 50 && !(fs::exists(desk.state / "opened") &&
                              testutil::read_file(desk.state / "opened") == want);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(testutil::read_file(desk.state / "opened"), want);

  desk.window("notes - vim");
  a.sample_activity(5.0, 1000.0);
  testing::internal::CaptureStdout();
  t.flush_now();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[zemtally] tray sync: 1 activities, 0 screenshots\n");
}

TEST_F(TrayTest, PrivateTimeToggleWithoutAnAnswerChangesNothing) {
  Agent a(config("http://127.0.0.1:" + std::to_string(FakeServer::unused_port())));
  AgentTray t(a);
  testing::internal::CaptureStdout();
  t.toggle_private();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[zemtally] could not toggle Private Time\n");
  EXPECT_FALSE(a.is_private());
}

TEST_F(TrayTest, SignOutEmptiesTheSavedTokenAndStopsTheAgent) {
  AgentConfig cfg = config();
  save_agent_config(cfg);
  Agent a(cfg);
  std::thread loop([&] { a.run_loop(); });
  AgentTray t(a);
  testing::internal::CaptureStdout();
  t.sign_out();
  loop.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[zemtally] signed out \u2014 relaunch to sign in again\n"), std::string::npos) << out;
  EXPECT_FALSE(a.running());
  EXPECT_EQ(a.settings_snapshot().api_token, "");
  EXPECT_EQ(load_agent_config(cfg.config_path).api_token, "");
  EXPECT_EQ(load_agent_config(cfg.config_path).server_url, server.url());

  // The loop has closed the buffer: a sync from the tray is refused, not an error.
  testing::internal::CaptureStdout();
  t.flush_now();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[zemtally] tray sync skipped: tracking has stopped\n");
}

// ---- backend choice ------------------------------------------------------------------------

struct BackendChoice : ::testing::Test {
  testutil::TempDir empty;
  EnvVar modules{"ZEMTALLY_MODULE_DIR", empty.str()};
  EnvVar pref{"ZEMTALLY_TRAY_BACKEND", std::nullopt};
  EnvVar desktop{"XDG_CURRENT_DESKTOP", std::nullopt};
  EnvVar session{"XDG_SESSION_TYPE", std::nullopt};

  // The candidates tried, in order, from the "unavailable" lines.
  static std::vector<std::string> tried(const std::string& out) {
    std::vector<std::string> names;
    const std::string head = "[zemtally] tray backend '";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
      size_t q = out.find('\'', at + head.size());
      names.push_back(out.substr(at + head.size(), q - at - head.size()));
    }
    return names;
  }
};

TEST_F(BackendChoice, OrderForEachDesktopAndPreference) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string> desktop, session, pref;
    V order;
  };
  const Case cases[] = {
      {"ubuntu:GNOME", std::nullopt, std::nullopt, V{"appindicator", "gtk", "xorg"}},
      {"KDE", "x11", std::nullopt, V{"xorg", "appindicator", "gtk"}},
      {std::nullopt, std::nullopt, std::nullopt, V{"xorg", "appindicator", "gtk"}},
      {"KDE", "wayland", std::nullopt, V{"appindicator", "gtk", "xorg"}},
      {"XFCE", "Wayland", std::nullopt, V{"appindicator", "gtk", "xorg"}},  // lower-cased
      {"GNOME-Flashback:GNOME", "x11", "gtk", V{"gtk", "appindicator", "xorg"}},
      {"KDE", "x11", "nonesuch", V{"nonesuch", "xorg", "appindicator", "gtk"}},
      {"KDE", "x11", "", V{"xorg", "appindicator", "gtk"}},
  };
  for (const auto& c : cases) {
    desktop.set(c.desktop);
    session.set(c.session);
    pref.set(c.pref);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AgentTray::pick_backend(), std::nullopt);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tried(out), c.order) << out;
    EXPECT_EQ(env("ZEMTALLY_TRAY_BACKEND"), std::nullopt);  // removed when none works
  }
  testing::internal::CaptureStdout();
  pref.set("nonesuch");
  AgentTray::pick_backend();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[zemtally] tray backend 'nonesuch' unavailable: ValueError: no tray backend "
                     "named 'nonesuch'\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[zemtally] tray backend 'xorg' unavailable: LoadError: "
                     "zemtally-tray-xorg.so not found (looked in " + empty.str() + ")\n"),
            std::string::npos)
      << out;
}

TEST_F(BackendChoice, NoBackendMeansNoTrayAndTheFiveLineError) {
  pref.set("gtk");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tray_available());
  std::string out = testing::internal::GetCapturedStdout();
  // The probe tries the desktop's order only, and puts the preference back.
  EXPECT_EQ(tried(out), (std::vector<std::string>{"xorg", "appindicator", "gtk"}));
  EXPECT_EQ(env("ZEMTALLY_TRAY_BACKEND"), "gtk");

  pref.set(std::nullopt);
  AgentConfig cfg;
  cfg.server_url = "http://127.0.0.1:" + std::to_string(FakeServer::unused_port());
  cfg.buffer_path = (empty / "agent-buffer.db").string();
  cfg.shots_dir = (empty / "shots").string();
  Agent a(cfg);
  AgentTray t(a);
  testing::internal::CaptureStdout();
  try {
    t.run();
    ADD_FAILURE() << "run() without a backend";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), tray_detail::no_backend_message());
    const std::string msg = tray_detail::no_backend_message();
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 4);
    EXPECT_EQ(tray_detail::no_backend_message().find("No system-tray backend available on this "
                                                     "Ubuntu session.\nTry an X11 session, or install:\n  "),
              0u);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.backend(), "");
}

TEST_F(BackendChoice, TheProbeFindsATrayHostAndPutsThePreferenceBack) {
  testutil::XServer xs(testutil::XServer::Options{640, 480, false, true});
  testutil::Child host({TRAY_HOST_BIN}, xs.env());
  ASSERT_NE(host.read_until("ready", std::chrono::seconds(10)).find("ready"), std::string::npos);
  EnvVar display("DISPLAY", xs.display());
  modules.set(std::string(ZEMTALLY_BUILD_DIR) + "/src");

  pref.set("nonesuch");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(tray_available());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("nonesuch"), std::string::npos) << out;  // not probed
  EXPECT_EQ(env("ZEMTALLY_TRAY_BACKEND"), "nonesuch");
  // The choice in run() then tries the preference first and goes on to what works.
  testing::internal::CaptureStdout();
  EXPECT_EQ(AgentTray::pick_backend(), "xorg");
  EXPECT_EQ(tried(testing::internal::GetCapturedStdout()), std::vector<std::string>{"nonesuch"});
  EXPECT_EQ(env("ZEMTALLY_TRAY_BACKEND"), "xorg");  // records the choice

  pref.set(std::nullopt);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(tray_available());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(env("ZEMTALLY_TRAY_BACKEND"), "xorg");  // without a preference, the probe's find stays
}
