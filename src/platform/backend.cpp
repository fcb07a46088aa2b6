#include "platform/backend.h"

#include "platform/fallback.h"

#if defined(_WIN32)
#include "platform/windows.h"
#elif defined(__APPLE__)
#include "platform/macos.h"
#elif defined(__linux__)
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
#if defined(_WIN32)
  if (name == "Windows") return std::make_unique<WindowsBackend>();
#elif defined(__APPLE__)
  if (name == "Darwin") return std::make_unique<MacosBackend>();
#elif defined(__linux__)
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
