#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ui/status_surface.h"
#include "desktop/abi/tray_facility.h"
#include "capture/rgba.h"

namespace zemtally::ui {

// The Debian package to install for a tray icon: the desktop modules' package for the packaged
// build, the AppIndicator library where the modules are built alongside.
const char* tray_package();
// The tray backend preference variable.
inline constexpr const char* TRAY_BACKEND_VARIABLE = desktop::TRAY_BACKEND_VARIABLE;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb COLOR_OFFLINE{148, 163, 184};
inline constexpr Rgb COLOR_PRIVATE{245, 158, 11};
inline constexpr Rgb COLOR_TRACKING{11, 122, 75};

// Whether a tray icon can be shown on this desktop: some backend of the facility loads.
bool tray_available();

// The notification-area icon of a running agent: its colour, tooltip and menu show the
// agent's state; the menu switches Private Time, opens the day page, syncs, signs out, quits.
class AgentTray : public StatusSurface {
 public:
  // Shows nothing yet. The agent outlives the tray.
  explicit AgentTray(AgentControls& agent);
  ~AgentTray() override;
  AgentTray(const AgentTray&) = delete;
  AgentTray& operator=(const AgentTray&) = delete;

  // Chooses the backend, shows the icon, starts `on_ready` on a background thread that is
  // not waited for, and runs the tray's event loop on the calling thread until "Quit" or
  // "Sign out". Throws when no backend loads or the event loop fails.
  void run(std::function<void()> on_ready = {}) override;

  // Redraws icon, tooltip and menu from the agent's state. Any thread; requests from other
  // threads are carried out on the tray's thread, and requests still pending merge into one.
  // Before the icon exists it does nothing.
  void refresh_ui() override;
  // Ends the tray's event loop from any thread, as "Quit" does once the loop has stopped.
  void close_ui() override;

  // The backend in use; empty until run() chose one.
  const std::string& backend() const { return backend_; }

  // Menu actions (the tray's thread).
  void toggle_private();
  void open_dashboard();
  void flush_now();
  void sign_out();
  void sign_in();
  void quit();
  static void noop() {}

  // The backend choice: the preference variable, then the desktop's order. Leaves the
  // variable set to the backend found, or removes it when there is none.
  static std::optional<std::string> pick_backend();
  // The logo as 64 by 64 RGBA, searched and loaded once per process; nullptr when there is
  // none or it could not be loaded (not retried).
  static const image::RgbaImage* load_zem_base();
  static image::RgbaImage make_icon(Rgb color, bool is_private = false);
  Rgb status_color() const;
  std::string title() const;
  desktop::TrayMenu rebuild_menu();

 private:
  struct Picked;
  static std::optional<Picked> pick(bool keep);
  void do_refresh();
  // Runs a menu action; an error is reported instead of reaching the event loop.
  void guarded(const char* name, void (AgentTray::*action)());

  AgentControls& agent_;
  std::unique_ptr<desktop::TrayBackend> facility_;
  std::unique_ptr<desktop::TrayIcon> icon_;
  std::atomic<bool> icon_ready_{false};
  std::atomic<bool> refresh_pending_{false};
  std::atomic<std::thread::id> tray_thread_{};
  std::string backend_;
};

namespace tray_detail {
// Forgets the logo cache (tests only).
void reset_logo_cache();
// The icon's colour for the agent's state.
Rgb status_color(const AgentState& st);
// The tooltip's lines; `backend` names the surface that shows it.
std::string tooltip(const AgentState& st, const std::string& backend);
// What the menu's rows do, on the surface's own thread.
struct MenuActions {
  std::function<void()> toggle_private, open_day, sync_now, sign_out, quit, noop;
  std::function<void()> sign_in;  // offered while the server refuses the token
};
// The menu's rows; the Private Time row's check mark and enabled state read `agent` when the
// menu is shown. "Open My Day" is the default row except on "appindicator".
desktop::TrayMenu build_menu(AgentControls& agent, const std::string& backend,
                             const MenuActions& actions);
// The menu's actions on the agent, each with its line; true when what the tray shows changed.
bool toggle_private(AgentControls& agent);
bool sync_now(AgentControls& agent);
// Signs out, with its line; returns the hint for the employee, which the surface shows as a
// notification (nobody reads the output of an agent started at log-in). Quitting is the
// surface's own.
std::string sign_out(AgentControls& agent);
// The sign-in window after the server refused the token; true when it signed in.
bool sign_in(AgentControls& agent);
// The notification's title for the sign-out hint.
inline constexpr const char* SIGNED_OUT_TITLE = "Signed out";
// The candidate order for a desktop and session type, before the preference.
std::vector<std::string> desktop_order(const std::string& desktop, const std::string& session);
// The menu's row for the last sampled window.
std::string now_row(const std::string& app, const std::string& title);
// The five-line message when no backend loads.
std::string no_backend_message();
}  // namespace tray_detail

}  // namespace zemtally::ui
