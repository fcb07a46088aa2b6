#include "platform/kwin.h"

#include <string>
#include <string_view>

#include "platform/linux.h"

namespace zemtally::platform {

KdeProvider::KdeProvider() : watch_(/*toplevels=*/false), focus_(kwin::find_script_template()) {}

std::optional<ActiveWindow> KdeProvider::active_window() {
  auto w = focus_.focused();
  if (!w) return std::nullopt;
  std::string app = "unknown";
  if (w->pid > 0) app = LinuxBackend::process_name_(w->pid);
  // An X11 client without _NET_WM_PID is reported with the X server's own process.
  if (app == "Xwayland") app = "unknown";
  if (app == "unknown" && !w->desktop_file.empty()) {
    app = w->desktop_file;
    constexpr std::string_view suffix = ".desktop";
    if (app.size() > suffix.size() && app.ends_with(suffix)) app.resize(app.size() - suffix.size());
  }
  if (app == "unknown" && !w->resource_class.empty()) app = w->resource_class;
  std::optional<std::int64_t> pid;
  if (w->pid > 0) pid = w->pid;
  return ActiveWindow(app, w->caption, pid);
}

double KdeProvider::idle_seconds() { return watch_.idle_seconds().value_or(0.0); }

std::optional<image::RgbImage> grab_kwin_screen() {
  using namespace std::chrono_literals;
  return kwin::capture_workspace(1s, 5s);
}

}  // namespace zemtally::platform
