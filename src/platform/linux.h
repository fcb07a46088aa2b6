#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"
#include "platform/session.h"

namespace zemtally::platform {

// X11 desktops: the focused window through xdotool (else xprop), the idle time
// through xprintidle. Nothing is kept between calls, so a tool installed or a
// display started later is used from the next call on. A Wayland session whose
// compositor family has a provider of its own is answered by that provider instead.
class LinuxBackend final : public Backend {
 public:
  static constexpr const char* BACKEND_NAME = "linux";
  // The session is told once, from this process's environment.
  LinuxBackend();
  explicit LinuxBackend(SessionKind session);
  ~LinuxBackend() override;
  const char* name() const override { return BACKEND_NAME; }
  std::optional<ActiveWindow> get_active_window() override;
  double get_idle_seconds() override;
  // "x11" when the tools answer, else the provider's name.
  const char* session() const { return provider_ ? provider_->name() : "x11"; }

  // The pieces below are the backend's own; they are public for the tests.

  // A tool's output when it ran within the time-out and exited with 0.
  static std::optional<std::string> run_(const std::vector<std::string>& cmd);
  static bool have_(const std::string& name);
  static std::optional<ActiveWindow> active_via_xdotool_();
  static std::optional<ActiveWindow> active_via_xprop_();
  // Name of a process: the process table first, then /proc/{pid}/comm; else "unknown".
  static std::string process_name_(std::optional<std::int64_t> pid);
  // A compositor's report of a window: the process name of its pid, else its desktop id (without
  // ".desktop"), else its window class; else "unknown". An X11 client reported with the X
  // server's own process (no _NET_WM_PID) has no process of its own.
  static std::string app_from_report_(std::int64_t pid, std::string_view desktop_id,
                                      std::string_view window_class);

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

 private:
  std::unique_ptr<SessionProvider> provider_;
};

}  // namespace zemtally::platform
