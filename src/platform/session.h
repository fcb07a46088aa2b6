#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "platform/common.h"
#include "capture/image.h"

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

// What a compositor family answers in place of the X11 tools. Each failure ends in the
// neutral answer (no window, 0.0 seconds, no frame); the next call tries again.
class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  virtual const char* name() const = 0;
  virtual std::optional<ActiveWindow> active_window() = 0;
  virtual double idle_seconds() = 0;
};

// The provider of a session family; nothing for the sessions the X11 tools serve.
std::unique_ptr<SessionProvider> make_session_provider(SessionKind kind);

// The whole desktop of this kind of session as RGB, or nothing.
std::optional<image::RgbImage> grab_session_screen(SessionKind kind);

}  // namespace zemtally::platform
