#include "platform/backend.h"

#include "platform/fallback.h"
#include "platform/windows.h"

#if !defined(_WIN32)
#include "platform/macos.h"
#endif
#if defined(__linux__)
#include "platform/linux.h"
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

std::unique_ptr<Backend> make_backend(std::string_view name) {
  // The Windows and macOS logic builds anywhere their layers do; only their calls
  // into the system are left out elsewhere, and answer nothing there.
  if (name == "Windows") return std::make_unique<WindowsBackend>();
#if !defined(_WIN32)
  if (name == "Darwin") return std::make_unique<MacosBackend>();
#endif
#if defined(__linux__)
  if (name == "Linux") return std::make_unique<LinuxBackend>();
#endif
  return std::make_unique<FallbackBackend>();
}

namespace {

Backend& selected() {
  static const std::unique_ptr<Backend> backend = make_backend(system_name());
  return *backend;
}

}  // namespace

std::optional<ActiveWindow> get_active_window() { return selected().get_active_window(); }

double get_idle_seconds() { return selected().get_idle_seconds(); }

std::string backend_name() { return selected().name(); }

}  // namespace zemtally::platform
