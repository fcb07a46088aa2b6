/*
 * Chooses a tray backend by setting the preference variable to each candidate in turn and asking
 * the facility to open it, then draws the icon, tooltip and menu from the agent's state and runs
 * the backend's event loop on the calling thread. Redraw and close requests from other threads are
 * posted to the icon's queue and run on the tray thread; calls already on that thread act at once.
 * Both do nothing until run() has created the icon. Menu rows call the actions through guarded, so
 * an exception is logged rather than reaching the loop.
 */
#include "ui/tray.h"

#include <cstdlib>
#include <set>

#include "settings/install_layout.h"
#include "support/log.h"
#include "support/error.h"
#include "support/files.h"
#include "support/os.h"
#include "support/process.h"
#include "support/text.h"
#include "ui/idle_ui.h"

namespace zemtally::ui {

namespace {

// "{kind}: {message}", as the tray's lines show an error.
std::string describe(const std::exception& e) {
  // A TrayError carries its own kind, so one with kind "LoadError" reads "LoadError: <what>"; any
  // other exception gets "Error".
  if (auto* t = dynamic_cast<const desktop::TrayError*>(&e)) return t->kind() + ": " + e.what();
  return std::string("Error: ") + e.what();
}

// An unset variable gives an empty string, so the "gnome" and "wayland" checks simply fail.
std::string lower_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? text::to_lower(v) : std::string();
}

desktop::TrayImage to_tray_image(const image::RgbaImage& img) {
  return {img.width(), img.height(), img.bytes()};
}

}  // namespace

namespace tray_detail {

// Expects lowercase input; desktop "ubuntu:gnome" contains "gnome" and so puts "appindicator"
// first.
std::vector<std::string> desktop_order(const std::string& desktop, const std::string& session) {
  // On GNOME and on Wayland an XEmbed icon does not dock reliably: StatusNotifierItem first.
  if (desktop.find("gnome") != std::string::npos || session == "wayland")
    return {"appindicator", "gtk", "xorg"};
  return {"xorg", "appindicator", "gtk"};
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

// With keep false the opened backend is dropped on return, so only the name survives. Duplicates
// are skipped: preference "xorg" on a non-GNOME X11 desktop gives xorg, xorg, appindicator, gtk,
// and the second "xorg" is not retried.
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
    // open_tray_backend reads the backend name from this variable, so it is set before each
    // attempt and stays set to the one that opened.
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
  // Also removes a preference the caller had set when nothing loads.
  os::unset_env(TRAY_BACKEND_VARIABLE);
  return std::nullopt;
}

std::optional<std::string> AgentTray::pick_backend() {
  auto p = pick(false);
  if (!p) return std::nullopt;
  return p->name;
}

// Restores a saved preference; when none was set and a backend loads, the variable is left holding
// the found backend's name, as pick leaves it.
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

// ---- state shown ------------------------------------------------------------------------

Rgb AgentTray::status_color() const { return tray_detail::status_color(agent_.state()); }

std::string AgentTray::title() const { return tray_detail::tooltip(agent_.state(), backend_); }

desktop::TrayMenu AgentTray::rebuild_menu() {
  tray_detail::MenuActions actions;
  // Each row goes through guarded with its own name for the log line; the lambdas capture this, so
  // the tray must outlive the menu it builds.
  actions.toggle_private = [this] { guarded("_toggle_private", &AgentTray::toggle_private); };
  actions.open_day = [this] { guarded("_open_dashboard", &AgentTray::open_dashboard); };
  actions.sync_now = [this] { guarded("_flush_now", &AgentTray::flush_now); };
  actions.sign_out = [this] { guarded("_sign_out", &AgentTray::sign_out); };
  actions.sign_in = [this] { guarded("_sign_in", &AgentTray::sign_in); };
  actions.quit = [this] { guarded("_quit", &AgentTray::quit); };
  actions.noop = &AgentTray::noop;
  return tray_detail::build_menu(agent_, backend_, actions);
}

// ---- life ---------------------------------------------------------------------------------

AgentTray::AgentTray(AgentControls& agent) : agent_(agent) {}

AgentTray::~AgentTray() = default;

void AgentTray::run(std::function<void()> on_ready) {
  // Recorded before anything else so refresh_ui and close_ui can tell whether they are on the tray
  // thread.
  tray_thread_.store(std::this_thread::get_id());
  auto picked = pick(true);
  if (!picked) throw Error(tray_detail::no_backend_message());
  facility_ = std::move(picked->facility);
  backend_ = picked->name;
  log_line("[zemtally] tray backend=" + backend_);
  if (backend_ == "appindicator") log_line("[zemtally] tip: left-click the ZEM tray icon for the menu");

  // The icon exists before icon_ready_ turns true, so a refresh_ui from another thread never
  // reaches a null icon_.
  icon_ = facility_->create_icon("zemtally", to_tray_image(make_icon(status_color(), agent_.state().is_private)),
                                 title(), rebuild_menu());
  icon_ready_.store(true);
  // on_ready runs here, on the tray thread, before the loop starts; run() enters the loop only
  // once it returns.
  if (on_ready) on_ready();
  // Blocks until stop() is called on the icon; a failing loop throws out of run().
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
  // The flag is cleared before redrawing, so a request arriving during do_refresh posts a new task
  // instead of being lost.
  icon_->post([this] {
    refresh_pending_.store(false);
    do_refresh();
  });
}

// Unlike refresh_ui, close requests are not merged: each one posts its own stop.
void AgentTray::close_ui() {
  if (!icon_ready_.load()) return;
  if (std::this_thread::get_id() == tray_thread_.load()) {
    icon_->stop();
    return;
  }
  icon_->post([this] { icon_->stop(); });
}

// A failure in set_image skips the title and menu updates too; the error is only logged.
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
  // Only std::exception is caught here; anything else is stopped by the menu's own catch-all in
  // activate.
  try {
    (this->*action)();
  } catch (const std::exception& e) {
    log_line(std::string("[zemtally] tray action ") + name + " failed: " + describe(e));
  }
}

void AgentTray::toggle_private() {
  // Redraws only when the toggle reported a change in what the tray shows.
  if (tray_detail::toggle_private(agent_)) refresh_ui();
}

void AgentTray::open_dashboard() {
  const std::string url = agent_.day_page_url();
  // A failed launch is only logged; the menu stays as it is.
  if (!process::start_detached({"xdg-open", url}))
    log_line("[zemtally] could not open " + url + " in the browser");
}

void AgentTray::flush_now() {
  if (tray_detail::sync_now(agent_)) refresh_ui();
}

void AgentTray::sign_out() {
  // The notification comes first because quit() then ends the loop and run() returns.
  notify(tray_detail::SIGNED_OUT_TITLE, tray_detail::sign_out(agent_));
  quit();
}

void AgentTray::sign_in() {
  tray_detail::sign_in(agent_);
  // Redraws whatever sign_in returned.
  refresh_ui();
}

// The agent is stopped before the loop, and the icon_ready_ check keeps a quit that comes before
// the icon exists from touching a null icon_.
void AgentTray::quit() {
  agent_.stop();
  if (icon_ready_.load()) icon_->stop();
}

}  // namespace zemtally::ui
