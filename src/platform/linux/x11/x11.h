#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/session.h"

namespace zemtally::platform::x11 {

// X11 desktops: the focused window through xdotool (else xprop), the idle time through
// xprintidle, the screen through the X server itself. Nothing is kept between calls, so a
// tool installed or a display started later is used from the next call on.
class X11Provider final : public LinuxProvider {
 public:
  const char* session() const override { return "x11"; }
  std::optional<ActiveWindow> get_active_window() override;
  double get_idle_seconds() override;
  std::optional<image::RgbImage> capture() override;

  // The pieces below are the provider's own; they are public for the tests.

  // A tool's output when it ran within the time-out and exited with 0.
  static std::optional<std::string> run_(const std::vector<std::string>& cmd);
  static bool have_(const std::string& name);
  static std::optional<ActiveWindow> active_via_xdotool_();
  static std::optional<ActiveWindow> active_via_xprop_();

  // What `xprop -root _NET_ACTIVE_WINDOW` names as the window id.
  static std::optional<std::string> parse_xprop_active_(const std::string& out);
  struct XpropWindow {
    std::string title;
    std::optional<std::int64_t> pid;
    std::string app = "unknown";  // the class name, when the class line gave one
  };
  // The title, process id and class of `xprop -id ID _NET_WM_NAME _NET_WM_PID WM_CLASS`.
  static XpropWindow parse_xprop_window_(const std::string& out);
  // A text of ASCII decimal digits only (at least one) as a number.
  static std::optional<std::int64_t> parse_digits_(const std::string& s);
};

}  // namespace zemtally::platform::x11
