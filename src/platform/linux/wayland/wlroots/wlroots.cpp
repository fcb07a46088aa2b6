#include "platform/linux/wayland/wlroots/wlroots.h"

#include <cstdlib>

#include "platform/linux/process_name.h"
#include "platform/linux/wayland/wlroots/sway_ipc.h"
#include "support/process.h"

namespace zemtally::platform::wayland::wlroots {

namespace {

std::string swaysock_of(bool sway) {
  const char* sock = sway ? std::getenv("SWAYSOCK") : nullptr;
  return sock ? sock : "";
}

}  // namespace

WlrootsProvider::WlrootsProvider(bool sway)
    : swaysock_(swaysock_of(sway)), watch_(/*toplevels=*/swaysock_.empty()) {}

std::optional<ActiveWindow> WlrootsProvider::get_active_window() {
  if (!swaysock_.empty()) {
    auto tree = sway::request(swaysock_, sway::GET_TREE, "", process::DEFAULT_TIMEOUT);
    if (!tree) return std::nullopt;
    auto w = sway::focused_window(*tree);
    if (!w) return std::nullopt;
    std::string app = "unknown";
    if (w->pid) app = process_name(w->pid);
    // An X11 client without _NET_WM_PID is reported with the X server's own process.
    if (w->xwayland && (app == "Xwayland" || app == "unknown") && !w->x11_class.empty())
      app = w->x11_class;
    else if (app == "unknown" && !w->app_id.empty())
      app = w->app_id;
    else if (app == "unknown" && !w->x11_class.empty())
      app = w->x11_class;
    return ActiveWindow(app, w->title, w->pid);
  }
  auto t = watch_.focused_toplevel();
  if (!t) return std::nullopt;
  return ActiveWindow(t->app_id.empty() ? "unknown" : t->app_id, t->title);
}

double WlrootsProvider::get_idle_seconds() { return watch_.idle_seconds().value_or(0.0); }

std::optional<image::RgbImage> WlrootsProvider::capture() { return grab_wlr_screen(); }

}  // namespace zemtally::platform::wayland::wlroots
