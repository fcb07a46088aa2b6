#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/session.h"
#include "platform/linux/x11/native_reader.h"

namespace zemtally::platform::x11 {

// How the X11 provider asks: the X server itself over xcb, or the desktop tools as processes.
enum class X11Query { native, tools };

// The choice of the settings (`x11_query`); the environment's ZEMTALLY_X11_QUERY ("native" or
// "tools") wins over it. Read at every question.
void set_x11_query(X11Query q);
X11Query x11_query_in_force();

// X11 desktops: the focused window and the idle time from the X server itself (one kept xcb
// connection, the same answers the tools give), or through xdotool (else xprop) and xprintidle
// where the server cannot be asked that way (no connection, no MIT-SCREEN-SAVER) and on
// request; the screen through the X server. A display started later is used from the next
// call on.
class X11Provider final : public LinuxProvider {
 public:
  // `query`: a fixed way of asking; without it, the one in force at each question.
  explicit X11Provider(std::optional<X11Query> query = std::nullopt) : query_(query) {}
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

  // The tools' answers, as the specified path gives them.
  static std::optional<ActiveWindow> tools_active_window_();
  static double tools_idle_seconds_();

 private:
  bool native_wanted() const;
  std::optional<X11Query> query_;
  NativeReader native_;
};

}  // namespace zemtally::platform::x11
