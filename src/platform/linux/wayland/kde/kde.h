#pragma once
#include <optional>

#include "platform/linux/session.h"
#include "platform/linux/wayland/kde/kwin_bus.h"
#include "platform/linux/wayland/wayland_watch.h"
#include "capture/image.h"

namespace zemtally::platform::wayland::kde {

// KDE Plasma on Wayland (KWin). The focused window from our KWin script, which reports to
// this process over the session bus; the idle time from ext_idle_notifier_v1 (else
// org_kde_kwin_idle) on a lasting Wayland connection; the screen through KWin's ScreenShot2.
class KdeProvider final : public LinuxProvider {
 public:
  KdeProvider();
  const char* session() const override { return "kde"; }
  std::optional<ActiveWindow> get_active_window() override;
  double get_idle_seconds() override;
  std::optional<image::RgbImage> capture() override;

 private:
  WaylandWatch watch_;
  kwin::FocusWatch focus_;
};

// The whole workspace through KWin's ScreenShot2, or nothing when it fails or refuses.
std::optional<image::RgbImage> grab_kwin_screen();

}  // namespace zemtally::platform::wayland::kde
