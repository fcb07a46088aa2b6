// What the tray shows, apart from any desktop: the icon's image, its colour, the tooltip and
// the menu's rows. Every tray surface (the Linux facility's backends, the Win32 tray) draws
// from here.
#include <mutex>

#include "ui/logo.h"
#include "ui/tray.h"
#include "support/log.h"
#include "support/text.h"

namespace zemtally::ui {

namespace {

constexpr const char* EM_DASH = "\u2014";
constexpr const char* MIDDLE_DOT = "\u00b7";

// The logo cache: one per process.
struct LogoCache {
  std::mutex mu;
  // This is set on the first attempt, whether or not it worked, so a missing or unreadable PNG is
  // looked for once rather than at every icon drawn. Only reset_logo_cache clears it.
  bool tried = false;
  std::optional<image::RgbaImage> logo;
};

LogoCache& logo_cache() {
  static LogoCache cache;
  return cache;
}

}  // namespace

namespace tray_detail {

// Clears the attempt and the image under the lock, so the next load_zem_base call reads the logo
// file again.
void reset_logo_cache() {
  auto& c = logo_cache();
  std::lock_guard g(c.mu);
  c.tried = false;
  c.logo.reset();
}

// With no app, the title is ignored and the row is "Now: —". Otherwise the title is cut to 40 by
// text::first_codepoints, then the whole row to 70. For example, app "Editor" with title "notes"
// gives "Now: Editor — notes".
std::string now_row(const std::string& app, const std::string& title) {
  if (app.empty()) return std::string("Now: ") + EM_DASH;
  std::string row = "Now: " + app;
  if (!title.empty()) row += std::string(" ") + EM_DASH + " " + text::first_codepoints(title, 40);
  return text::first_codepoints(row, 70);
}

// Order decides the colour. Any of the three offline conditions wins over Private, so a private
// session without a connection is drawn in COLOR_OFFLINE.
Rgb status_color(const AgentState& st) {
  // A refused token: nothing reaches the server until the employee signs in again.
  if (st.user_offline || !st.online || st.sign_in_needed) return COLOR_OFFLINE;
  if (st.is_private) return COLOR_PRIVATE;
  return COLOR_TRACKING;
}

std::string tooltip(const AgentState& st, const std::string& backend) {
  // The checks run in this order, so sign-in needed outranks offline and private. Unlike
  // status_color, this shows Private even when online is false.
  std::string state = st.sign_in_needed ? "Sign-in needed"
                      : st.user_offline ? "Offline"
                      : st.is_private ? "Private"
                      : st.online     ? "Online"
                                      : "Offline";
  // The name is the display name, else the username, else the product name. The company falls back
  // the same way on the next line.
  const std::string& name = !st.display_name.empty() ? st.display_name
                            : !st.username.empty()   ? st.username
                                                     : std::string("zemtally");
  const std::string org = !st.company_name.empty() ? st.company_name : "Ostrelle";
  std::string t = std::string("zemtally ") + MIDDLE_DOT + " " + state + "\n" + name + "\n" + org;
  if (backend == "appindicator") t += "\n(Left-click for menu)";
  return t;
}

desktop::TrayMenu build_menu(AgentControls& agent, const std::string& backend,
                             const MenuActions& actions) {
  // The state is read once, so the five info rows are fixed when the menu is built. Only the
  // Private Time row reads the state again later.
  const AgentState st = agent.state();
  auto or_dash = [](const std::string& s) { return s.empty() ? std::string(EM_DASH) : s; };

  std::string status = st.sign_in_needed ? "Sign-in needed (recording)"
                       : st.user_offline ? "Offline (idle)"
                       : st.is_private ? "Private Time ON"
                       : st.online     ? "Tracking"
                                       : "Offline";
  std::string who = !st.display_name.empty() ? st.display_name : st.username;
  std::string role = "Role: " + or_dash(st.role);
  // The screenshot setting is shown only while online. When offline, the row holds just the role.
  if (st.online)
    role += std::string(" ") + MIDDLE_DOT + " Shots " + (st.shots_enabled ? "ON" : "OFF");

  std::string now = now_row(st.app, st.title);

  auto info = [&actions](std::string text) {
    desktop::TrayMenuItem it;
    it.text = std::move(text);
    it.action = actions.noop;
    return it;
  };
  auto act = [](std::string text, const std::function<void()>& action) {
    desktop::TrayMenuItem it;
    it.text = std::move(text);
    it.action = action;
    return it;
  };

  desktop::TrayMenu m;
  m.push_back(info("Status: " + status));
  m.push_back(info("User: " + or_dash(who)));
  m.push_back(info("Org: " + or_dash(st.company_name)));
  m.push_back(info(role));
  m.push_back(info(now));
  m.push_back(desktop::TrayMenuItem::make_separator());
  auto priv = act("Private Time", actions.toggle_private);
  // The checked and enabled callbacks keep this pointer and ask the agent each time they are
  // called, so the agent must outlive the menu.
  AgentControls* a = &agent;
  priv.checked = [a] { return a->state().is_private; };
  priv.enabled = [a] {
    const AgentState now = a->state();
    // The row stays enabled while private time is allowed or already on, so a private session can
    // always be switched back.
    return now.private_allowed || now.is_private;
  };
  m.push_back(std::move(priv));
  auto day = act("Open My Day", actions.open_day);
  day.is_default = backend != "appindicator";
  m.push_back(std::move(day));
  m.push_back(act("Sync now", actions.sync_now));
  m.push_back(desktop::TrayMenuItem::make_separator());
  if (st.sign_in_needed && actions.sign_in) m.push_back(act("Sign in\u2026", actions.sign_in));
  m.push_back(act("Sign out", actions.sign_out));
  m.push_back(act("Quit", actions.quit));
  return m;
}

bool toggle_private(AgentControls& agent) {
  if (!agent.toggle_private()) {
    log_line("[zemtally] could not toggle Private Time");
    return false;
  }
  return true;
}

bool sync_now(AgentControls& agent) {
  // Once tracking has stopped (the moment before the tray closes) the buffer is closed;
  // whatever is pending goes at the next start.
  auto counts = agent.sync_now();
  if (!counts) {
    log_line("[zemtally] tray sync skipped: tracking has stopped");
    return false;
  }
  log_line("[zemtally] tray sync: " + std::to_string(counts->first) + " activities, " +
           std::to_string(counts->second) + " screenshots");
  return true;
}

std::string sign_out(AgentControls& agent) {
  agent.sign_out();
  log_line(std::string("[zemtally] signed out ") + EM_DASH + " relaunch to sign in again");
  return "Tracking has stopped. Start zemtally again to sign in.";
}

bool sign_in(AgentControls& agent) {
  if (agent.sign_in()) return true;
  log_line("[zemtally] sign-in from the tray not completed; recording goes on");
  return false;
}

}  // namespace tray_detail

// ---- logo and icon ---------------------------------------------------------------------

const image::RgbaImage* AgentTray::load_zem_base() {
  auto& c = logo_cache();
  std::lock_guard g(c.mu);
  // Only the first call after start, or after reset_logo_cache, tries the file. Later calls return
  // whatever that attempt left.
  if (!c.tried) {
    c.tried = true;
    if (auto path = logo_file()) {
      try {
        // Any exception from reading or scaling leaves no logo, and make_icon then draws its own
        // badge.
        c.logo = image::resize_bicubic(image::read_png(*path), 64, 64);
      } catch (const std::exception&) {
        c.logo.reset();
      }
    }
  }
  // Returns a pointer into the cache, used after the lock is released. nullptr means there is no
  // logo.
  return c.logo ? &*c.logo : nullptr;
}

// With the logo, this draws a 3-pixel ring in the status colour around the edge, plus an amber
// disc with a nearly opaque white centre for private time. Without it, it draws a solid disc in
// the colour, a white inner disc and "ZEM" in the colour, plus an amber disc for private time.
image::RgbaImage AgentTray::make_icon(Rgb color, bool is_private) {
  const image::Rgba solid{color.r, color.g, color.b, 255};
  const image::Rgba amber{COLOR_PRIVATE.r, COLOR_PRIVATE.g, COLOR_PRIVATE.b, 255};
  if (const image::RgbaImage* logo = load_zem_base()) {
    image::RgbaImage img = *logo;
    image::ellipse_outline(img, 1, 1, 62, 62, 3, solid);
    if (is_private) {
      image::fill_ellipse(img, 42, 42, 60, 60, amber);
      image::fill_ellipse(img, 46, 46, 56, 56, {255, 255, 255, 230});
    }
    return img;
  }
  image::RgbaImage img(64, 64, {0, 0, 0, 0});
  image::fill_ellipse(img, 2, 2, 61, 61, solid);
  image::fill_ellipse(img, 12, 12, 51, 51, {255, 255, 255, 235});
  image::draw_text(img, 18, 20, "ZEM", solid);
  if (is_private) image::fill_ellipse(img, 40, 40, 58, 58, amber);
  return img;
}

}  // namespace zemtally::ui
