#include "ui/tray.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "settings/install_layout.h"
#include "ui/logo.h"
#include "support/log.h"
#include "support/error.h"
#include "support/files.h"
#include "support/os.h"
#include "support/process.h"
#include "support/text.h"

namespace zemtally::ui {

namespace {

constexpr const char* EM_DASH = "\u2014";
constexpr const char* MIDDLE_DOT = "\u00b7";

// "{kind}: {message}", as the tray's lines show an error.
std::string describe(const std::exception& e) {
  if (auto* t = dynamic_cast<const desktop::TrayError*>(&e)) return t->kind() + ": " + e.what();
  return std::string("Error: ") + e.what();
}

std::string lower_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? text::to_lower(v) : std::string();
}

desktop::TrayImage to_tray_image(const image::RgbaImage& img) {
  return {img.width(), img.height(), img.bytes()};
}

// The logo cache: one per process.
struct LogoCache {
  std::mutex mu;
  bool tried = false;
  std::optional<image::RgbaImage> logo;
};

LogoCache& logo_cache() {
  static LogoCache cache;
  return cache;
}

}  // namespace

namespace tray_detail {

void reset_logo_cache() {
  auto& c = logo_cache();
  std::lock_guard g(c.mu);
  c.tried = false;
  c.logo.reset();
}

std::vector<std::string> desktop_order(const std::string& desktop, const std::string& session) {
  // On GNOME and on Wayland an XEmbed icon does not dock reliably: StatusNotifierItem first.
  if (desktop.find("gnome") != std::string::npos || session == "wayland")
    return {"appindicator", "gtk", "xorg"};
  return {"xorg", "appindicator", "gtk"};
}

std::string now_row(const std::string& app, const std::string& title) {
  if (app.empty()) return std::string("Now: ") + EM_DASH;
  std::string row = "Now: " + app;
  if (!title.empty()) row += std::string(" ") + EM_DASH + " " + text::first_codepoints(title, 40);
  return text::first_codepoints(row, 70);
}

std::string no_backend_message() {
  return "No system-tray backend available on this Ubuntu session.\n"
         "Try an X11 session, or install:\n"
         "  sudo apt install libgtk-3-0 libayatana-appindicator3-1 libnotify-bin\n"
         "On Ubuntu 20.04 you may need:\n"
         "  sudo apt install libgtk-3-0 libappindicator3-1";
}

}  // namespace tray_detail

// ---- backend choice -----------------------------------------------------------------

struct AgentTray::Picked {
  std::string name;
  std::unique_ptr<desktop::TrayBackend> facility;
};

std::optional<AgentTray::Picked> AgentTray::pick(bool keep) {
  const std::string desktop = lower_env("XDG_CURRENT_DESKTOP");
  const std::string session = lower_env("XDG_SESSION_TYPE");
  std::vector<std::string> order;
  if (const char* pref = std::getenv(TRAY_BACKEND_VARIABLE); pref && *pref) order.emplace_back(pref);
  for (auto& n : tray_detail::desktop_order(desktop, session)) order.push_back(std::move(n));

  std::set<std::string> tried;
  std::unique_ptr<desktop::TrayBackend> facility;
  for (const auto& candidate : order) {
    if (!tried.insert(candidate).second) continue;
    os::set_env(TRAY_BACKEND_VARIABLE, candidate);
    facility.reset();  // initialise afresh with this backend
    try {
      facility = desktop::open_tray_backend();
      Picked p{candidate, nullptr};
      if (keep) p.facility = std::move(facility);
      return p;
    } catch (const std::exception& e) {
      log_line("[zemtally] tray backend '" + candidate + "' unavailable: " + describe(e));
    }
  }
  os::unset_env(TRAY_BACKEND_VARIABLE);
  return std::nullopt;
}

std::optional<std::string> AgentTray::pick_backend() {
  auto p = pick(false);
  if (!p) return std::nullopt;
  return p->name;
}

bool tray_available() {
  std::optional<std::string> saved;
  if (const char* v = std::getenv(TRAY_BACKEND_VARIABLE)) saved = v;
  bool found = false;
  try {
    // Only the desktop's order is probed; the employee's preference is put back after.
    os::unset_env(TRAY_BACKEND_VARIABLE);
    found = AgentTray::pick_backend().has_value();
  } catch (...) {
    found = false;
  }
  if (saved) os::set_env(TRAY_BACKEND_VARIABLE, *saved);
  return found;
}

const char* tray_package() {
  return settings::is_packaged_build() ? "zemtally-agent-desktop" : "libayatana-appindicator3-1";
}

// ---- logo and icon ---------------------------------------------------------------------

const image::RgbaImage* AgentTray::load_zem_base() {
  auto& c = logo_cache();
  std::lock_guard g(c.mu);
  if (!c.tried) {
    c.tried = true;
    if (auto path = logo_file()) {
      try {
        c.logo = image::resize_bicubic(image::read_png(*path), 64, 64);
      } catch (const std::exception&) {
        c.logo.reset();
      }
    }
  }
  return c.logo ? &*c.logo : nullptr;
}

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

// ---- state shown ------------------------------------------------------------------------

Rgb AgentTray::status_color() const {
  const AgentState st = agent_.state();
  if (st.user_offline || !st.online) return COLOR_OFFLINE;
  if (st.is_private) return COLOR_PRIVATE;
  return COLOR_TRACKING;
}

std::string AgentTray::title() const {
  const AgentState st = agent_.state();
  std::string state = st.user_offline ? "Offline"
                      : st.is_private ? "Private"
                      : st.online     ? "Online"
                                      : "Offline";
  const std::string& name = !st.display_name.empty() ? st.display_name
                            : !st.username.empty()   ? st.username
                                                     : std::string("zemtally");
  const std::string org = !st.company_name.empty() ? st.company_name : "Ostrelle";
  std::string t = std::string("zemtally ") + MIDDLE_DOT + " " + state + "\n" + name + "\n" + org;
  if (backend_ == "appindicator") t += "\n(Left-click for menu)";
  return t;
}

desktop::TrayMenu AgentTray::rebuild_menu() {
  const AgentState st = agent_.state();
  auto or_dash = [](const std::string& s) { return s.empty() ? std::string(EM_DASH) : s; };

  std::string status = st.user_offline ? "Offline (idle)"
                       : st.is_private ? "Private Time ON"
                       : st.online     ? "Tracking"
                                       : "Offline";
  std::string who = !st.display_name.empty() ? st.display_name : st.username;
  std::string role = "Role: " + or_dash(st.role);
  if (st.online)
    role += std::string(" ") + MIDDLE_DOT + " Shots " + (st.shots_enabled ? "ON" : "OFF");

  std::string now = tray_detail::now_row(st.app, st.title);

  auto info = [](std::string text) {
    desktop::TrayMenuItem it;
    it.text = std::move(text);
    it.action = &AgentTray::noop;
    return it;
  };
  auto act = [this](std::string text, const char* name, void (AgentTray::*fn)()) {
    desktop::TrayMenuItem it;
    it.text = std::move(text);
    it.action = [this, name, fn] { guarded(name, fn); };
    return it;
  };

  desktop::TrayMenu m;
  m.push_back(info("Status: " + status));
  m.push_back(info("User: " + or_dash(who)));
  m.push_back(info("Org: " + or_dash(st.company_name)));
  m.push_back(info(role));
  m.push_back(info(now));
  m.push_back(desktop::TrayMenuItem::make_separator());
  auto priv = act("Private Time", "_toggle_private", &AgentTray::toggle_private);
  AgentControls* a = &agent_;
  priv.checked = [a] { return a->state().is_private; };
  priv.enabled = [a] {
    const AgentState now = a->state();
    return now.private_allowed || now.is_private;
  };
  m.push_back(std::move(priv));
  auto day = act("Open My Day", "_open_dashboard", &AgentTray::open_dashboard);
  day.is_default = backend_ != "appindicator";
  m.push_back(std::move(day));
  m.push_back(act("Sync now", "_flush_now", &AgentTray::flush_now));
  m.push_back(desktop::TrayMenuItem::make_separator());
  m.push_back(act("Sign out", "_sign_out", &AgentTray::sign_out));
  m.push_back(act("Quit", "_quit", &AgentTray::quit));
  return m;
}

// ---- life ---------------------------------------------------------------------------------

AgentTray::AgentTray(AgentControls& agent) : agent_(agent) {}

AgentTray::~AgentTray() = default;

void AgentTray::run(std::function<void()> on_ready) {
  tray_thread_.store(std::this_thread::get_id());
  auto picked = pick(true);
  if (!picked) throw Error(tray_detail::no_backend_message());
  facility_ = std::move(picked->facility);
  backend_ = picked->name;
  log_line("[zemtally] tray backend=" + backend_);
  if (backend_ == "appindicator") log_line("[zemtally] tip: left-click the ZEM tray icon for the menu");

  icon_ = facility_->create_icon("zemtally", to_tray_image(make_icon(status_color(), agent_.state().is_private)),
                                 title(), rebuild_menu());
  icon_ready_.store(true);
  if (on_ready) std::thread(std::move(on_ready)).detach();
  icon_->run();
}

void AgentTray::refresh_ui() {
  if (!icon_ready_.load()) return;
  if (std::this_thread::get_id() == tray_thread_.load()) {
    do_refresh();
    return;
  }
  // One pending request covers any number of later ones: each reads the state when it runs.
  if (refresh_pending_.exchange(true)) return;
  icon_->post([this] {
    refresh_pending_.store(false);
    do_refresh();
  });
}

void AgentTray::close_ui() {
  if (!icon_ready_.load()) return;
  if (std::this_thread::get_id() == tray_thread_.load()) {
    icon_->stop();
    return;
  }
  icon_->post([this] { icon_->stop(); });
}

void AgentTray::do_refresh() {
  try {
    icon_->set_image(to_tray_image(make_icon(status_color(), agent_.state().is_private)));
    icon_->set_title(title());
    icon_->set_menu(rebuild_menu());
  } catch (const std::exception& e) {
    log_line("[zemtally] tray refresh failed: " + describe(e));
  }
}

// ---- actions ---------------------------------------------------------------------------------

void AgentTray::guarded(const char* name, void (AgentTray::*action)()) {
  try {
    (this->*action)();
  } catch (const std::exception& e) {
    log_line(std::string("[zemtally] tray action ") + name + " failed: " + describe(e));
  }
}

void AgentTray::toggle_private() {
  if (!agent_.toggle_private()) {
    log_line("[zemtally] could not toggle Private Time");
    return;
  }
  refresh_ui();
}

void AgentTray::open_dashboard() {
  const std::string url = agent_.day_page_url();
  if (!process::start_detached({"xdg-open", url}))
    log_line("[zemtally] could not open " + url + " in the browser");
}

void AgentTray::flush_now() {
  // Once tracking has stopped (the moment before the tray closes) the buffer is closed;
  // whatever is pending goes at the next start.
  auto counts = agent_.sync_now();
  if (!counts) {
    log_line("[zemtally] tray sync skipped: tracking has stopped");
    return;
  }
  log_line("[zemtally] tray sync: " + std::to_string(counts->first) + " activities, " +
           std::to_string(counts->second) + " screenshots");
  refresh_ui();
}

void AgentTray::sign_out() {
  agent_.sign_out();
  log_line(std::string("[zemtally] signed out ") + EM_DASH + " relaunch to sign in again");
  quit();
}

void AgentTray::quit() {
  agent_.stop();
  if (icon_ready_.load()) icon_->stop();
}

}  // namespace zemtally::ui
