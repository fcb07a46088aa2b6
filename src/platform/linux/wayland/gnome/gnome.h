#pragma once
#include <optional>

#include "platform/linux/session.h"
#include "platform/linux/wayland/gnome/gnome_bus.h"
#include "capture/image.h"

namespace zemtally::platform::wayland::gnome {

// GNOME on Wayland. The idle time from Mutter's idle monitor; the focused window and the
// screen from our own Shell extension, which mutter offers no outside caller otherwise.
class GnomeProvider final : public LinuxProvider {
 public:
  GnomeProvider() = default;
  const char* session() const override { return "gnome"; }
  std::optional<ActiveWindow> get_active_window() override;
  double get_idle_seconds() override;
  std::optional<image::RgbImage> capture() override;

 private:
  SessionBus bus_;
};

// The whole stage through the extension, or nothing when it fails.
std::optional<image::RgbImage> grab_gnome_screen();

}  // namespace zemtally::platform::wayland::gnome
