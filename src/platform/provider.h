#pragma once
#include <optional>

#include "platform/common.h"
#include "capture/image.h"

namespace zemtally::platform {

// What the agent asks of the desktop it runs in: the focused window, the idle time and the
// screen. One provider per kind of session; failures of its own facilities never escape, they
// end in the neutral answer (no window, 0.0 seconds, no image) and the next call tries again.
class Provider {
 public:
  virtual ~Provider() = default;
  // The BACKEND_NAME of the system it serves: "linux", "windows", "macos" or "fallback".
  virtual const char* name() const = 0;
  // The kind of session it serves ("x11", "sway", "gnome", ...); the name where a system has one.
  virtual const char* session() const { return name(); }
  virtual std::optional<ActiveWindow> get_active_window() = 0;
  // Seconds since the last keyboard or mouse input, never negative; 0.0 when unknown.
  virtual double get_idle_seconds() = 0;
  // The whole desktop as RGB; nothing when it cannot be grabbed.
  virtual std::optional<image::RgbImage> capture() = 0;
};

}  // namespace zemtally::platform
