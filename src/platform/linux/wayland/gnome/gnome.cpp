#include "platform/linux/wayland/gnome/gnome.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/process_name.h"
#include "capture/rgba.h"

namespace zemtally::platform::wayland::gnome {

std::optional<ActiveWindow> GnomeProvider::get_active_window() {
  auto w = bus_.focused_window();
  if (!w) return std::nullopt;
  std::string app = app_from_report(w->pid, w->app_id, w->wm_class);
  std::optional<std::int64_t> pid;
  if (w->pid > 0) pid = w->pid;
  return ActiveWindow(app, w->title, pid);
}

double GnomeProvider::get_idle_seconds() {
  auto ms = bus_.idle_ms();
  return ms ? static_cast<double>(*ms) / 1000.0 : 0.0;
}

std::optional<image::RgbImage> GnomeProvider::capture() { return grab_gnome_screen(); }

std::optional<image::RgbImage> grab_gnome_screen() {
  // The extension only writes a new file directly inside the runtime directory, which
  // only this user can enter.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  static std::atomic<unsigned> serial{0};
  std::string path = std::string(runtime) + "/zemtally-shot-" + std::to_string(::getpid()) + "-" +
                     std::to_string(serial++) + ".png";
  ::unlink(path.c_str());  // a leftover of an earlier run of this pid
  SessionBus bus;
  bool ok = bus.screenshot(path);
  std::optional<image::RgbImage> out;
  if (ok) {
    try {
      auto rgba = image::read_png(path);
      out = image::from_pixels32(rgba.data(), rgba.width(), rgba.height(),
                                 static_cast<std::size_t>(rgba.width()) * 4, image::PixelLayout{0, 1, 2});
    } catch (const std::exception&) {
      out.reset();
    }
  }
  ::unlink(path.c_str());
  return out;
}

}  // namespace zemtally::platform::wayland::gnome
