#pragma once
#include <functional>

#include "platform/provider.h"

// Session detection and what every Linux session's provider shares. It lives in
// zemtally::platform itself: GNU modes of the compilers predefine `linux` as a macro, so no
// namespace bears that name.
namespace zemtally::platform {

// The kind of graphical session the agent runs in, as its environment tells.
enum class SessionKind {
  x11,      // the X11 desktop tools
  sway,     // sway: its IPC socket for the focus, wlroots protocols for the rest
  wlroots,  // another wlroots-style compositor: foreign-toplevel, idle notifier, screencopy
  gnome,    // GNOME on Wayland: Mutter's idle monitor and our own Shell extension
  kde,      // KDE Plasma on Wayland: our KWin script, the idle notifier, KWin's ScreenShot2
};

// A Wayland session is one with XDG_SESSION_TYPE "wayland" or a WAYLAND_DISPLAY; its
// family comes from SWAYSOCK and XDG_CURRENT_DESKTOP. `getenv` answers null for an
// unset variable.
SessionKind detect_session(const std::function<const char*(const char*)>& getenv);
SessionKind detect_session();  // this process's environment
const char* session_name(SessionKind kind);

// Every Linux session's provider answers as the one Linux backend, whatever the session.
class LinuxProvider : public Provider {
 public:
  static constexpr const char* BACKEND_NAME = "linux";
  const char* name() const final { return BACKEND_NAME; }
};

}  // namespace zemtally::platform
