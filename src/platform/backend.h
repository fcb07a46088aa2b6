#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common.h"

namespace zemtally::platform {

// One backend per operating system answers the two questions of every tick.
// Failures of its own facilities never escape: no window, or 0.0 seconds.
class Backend {
 public:
  virtual ~Backend() = default;
  // The backend's BACKEND_NAME.
  virtual const char* name() const = 0;
  virtual std::optional<ActiveWindow> get_active_window() = 0;
  // Seconds since the last keyboard or mouse input, never negative; 0.0 when unknown.
  virtual double get_idle_seconds() = 0;
};

// The operating system's name as it reports it: "Linux", "Darwin", "Windows", ...
std::string system_name();

// The backend for a system name (exact comparison); the fallback for any other,
// and for a system whose backend is not part of this build (Linux off Linux, macOS
// on Windows). The Windows and macOS backends made off their own systems have no
// system layer: they answer no window and 0.0 seconds, save what the macOS
// backend's tools tell.
std::unique_ptr<Backend> make_backend(std::string_view system_name);

// The layer's operations, forwarding to the backend chosen once from system_name()
// at the first use; call backend_name() during start-up to make the choice early.
std::optional<ActiveWindow> get_active_window();
double get_idle_seconds();
std::string backend_name();

}  // namespace zemtally::platform
