#include "platform/backend.h"

#include "platform/fallback.h"
#include "platform/windows/win32.h"

#if !defined(_WIN32)
#include "platform/macos/macos.h"
#endif
#if defined(__linux__)
#include "platform/linux/wayland/gnome/gnome.h"
#include "platform/linux/wayland/kde/kde.h"
#include "platform/linux/wayland/wlroots/wlroots.h"
#include "platform/linux/x11/x11.h"
#endif
#if !defined(_WIN32) && !defined(__APPLE__)
#include "platform/linux/x11/grab.h"
#endif

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace zemtally::platform {

std::string system_name() {
#if defined(_WIN32)
  return "Windows";
#else
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.sysname;
#endif
}

std::unique_ptr<Provider> make_provider(std::string_view system, [[maybe_unused]] SessionKind session) {
  // The Windows and macOS logic builds anywhere their layers do; only their calls into the
  // system are left out elsewhere, and answer nothing there.
  if (system == "Windows") return std::make_unique<windows::WindowsBackend>();
#if !defined(_WIN32)
  if (system == "Darwin") return std::make_unique<macos::MacosBackend>();
#endif
#if defined(__linux__)
  if (system == "Linux") {
    switch (session) {
      case SessionKind::x11: return std::make_unique<x11::X11Provider>();
      case SessionKind::sway: return std::make_unique<wayland::wlroots::WlrootsProvider>(/*sway=*/true);
      case SessionKind::wlroots: return std::make_unique<wayland::wlroots::WlrootsProvider>(/*sway=*/false);
      case SessionKind::gnome: return std::make_unique<wayland::gnome::GnomeProvider>();
      case SessionKind::kde: return std::make_unique<wayland::kde::KdeProvider>();
    }
  }
#endif
  return std::make_unique<FallbackBackend>();
}

std::unique_ptr<Provider> make_backend(std::string_view system) {
#if defined(__linux__)
  // The environment is read only where it chooses.
  if (system == "Linux") return make_provider(system, detect_session());
#endif
  return make_provider(system, SessionKind::x11);
}

std::optional<image::RgbImage> FallbackBackend::capture() {
#if !defined(_WIN32) && !defined(__APPLE__)
  return x11::grab_screen();
#else
  return std::nullopt;
#endif
}

namespace {

Provider& selected() {
  static const std::unique_ptr<Provider> provider = make_backend(system_name());
  return *provider;
}

}  // namespace

std::optional<ActiveWindow> get_active_window() { return selected().get_active_window(); }

double get_idle_seconds() { return selected().get_idle_seconds(); }

std::string backend_name() { return selected().name(); }

std::optional<image::RgbImage> grab_desktop() { return selected().capture(); }

void set_x11_query([[maybe_unused]] std::string_view how) {
#if defined(__linux__)
  x11::set_x11_query(how == "tools" ? x11::X11Query::tools : x11::X11Query::native);
#endif
}

}  // namespace zemtally::platform
