#pragma once
#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "desktop/abi/tray_facility.h"
#include "ui/status_surface.h"

namespace zemtally::ui::windows {

// The notification-area icon of a running agent on Windows (Shell_NotifyIcon): the colours,
// tooltip and menu rows of the Linux tray, the idle notices as its balloons.
class WindowsTray : public StatusSurface {
 public:
  // The backend name the shared texts see (a plain click runs the default row).
  static constexpr const char* BACKEND = "win32";

  // Shows nothing yet. The agent outlives the tray.
  explicit WindowsTray(AgentControls& agent);
  ~WindowsTray() override;
  WindowsTray(const WindowsTray&) = delete;
  WindowsTray& operator=(const WindowsTray&) = delete;

  // Creates the icon's window and icon, starts `on_ready` on a thread nobody waits for, and
  // runs the message loop on the calling thread until "Quit", "Sign out" or close_ui(). Throws
  // when the window cannot be created. When the taskbar is not there yet (an early start at
  // log-in) the icon appears once it announces itself.
  void run(std::function<void()> on_ready = {}) override;
  // Redraws icon, tooltip and menu from the agent's state; any thread, pending requests merge.
  void refresh_ui() override;
  // Ends the message loop; any thread.
  void close_ui() override;
  // Shows a notification (a balloon on the icon); any thread. False when no tray is running.
  bool show_notice(const std::string& title, const std::string& body);

  // Tests: told the open menu whenever its loop is idle, `first` the first time for each menu
  // (on the tray's thread).
  void set_menu_observer(std::function<void(HMENU, bool first)> observer) { menu_observer_ = std::move(observer); }
  // The window that owns the icon (nullptr until run() made it).
  HWND window() const { return hwnd_.load(); }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void add_icon();
  void update_icon();
  void apply_notices();
  void show_menu(POINT at);
  void run_default();
  void guarded(const char* name, const std::function<void()>& action);
  void toggle_private();
  void open_day();
  void sync_now();
  void sign_out();
  void quit();

  AgentControls& agent_;
  std::atomic<HWND> hwnd_{nullptr};
  UINT taskbar_created_ = 0;
  bool added_ = false;
  bool version4_ = false;
  bool menu_open_ = false;
  HICON icon_ = nullptr;
  HICON balloon_icon_ = nullptr;
  std::shared_ptr<desktop::TrayMenu> menu_;
  std::atomic<bool> refresh_pending_{false};
  std::mutex notices_mu_;
  std::deque<std::pair<std::string, std::string>> notices_;
  std::function<void(HMENU, bool)> menu_observer_;
  HMENU observed_menu_ = nullptr;
  bool menu_fresh_ = false;
};

// A notification on the running tray's icon (the one whose run() is under way); false when
// there is none. Any thread.
bool show_notice(const std::string& title, const std::string& body);

}  // namespace zemtally::ui::windows
