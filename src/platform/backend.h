#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common.h"
#include "platform/linux/session.h"
#include "platform/provider.h"

namespace zemtally::platform {

// The operating system's name as it reports it: "Linux", "Darwin", "Windows", ...
std::string system_name();

// The one place that chooses: the provider for a system name (exact comparison) and, on
// Linux, the kind of session. The fallback for any other system, and for a system whose
// provider is not part of this build (Linux off Linux, macOS on Windows). The Windows and
// macOS providers made off their own systems have no system layer: they answer no window
// and 0.0 seconds, save what the macOS provider's tools tell.
std::unique_ptr<Provider> make_provider(std::string_view system_name, SessionKind session);

// The provider for a system name, on Linux for the session this process's environment tells.
std::unique_ptr<Provider> make_backend(std::string_view system_name);

// The layer's operations, forwarding to the provider chosen once from system_name() at the
// first use; call backend_name() during start-up to make the choice early.
std::optional<ActiveWindow> get_active_window();
double get_idle_seconds();
std::string backend_name();
// The whole desktop as RGB through the same provider; nothing when it cannot be grabbed.
std::optional<image::RgbImage> grab_desktop();

// How an X11 session is asked from now on: "tools" runs xdotool, xprop and xprintidle, anything
// else asks the X server itself. ZEMTALLY_X11_QUERY ("native" or "tools") wins over it. Other
// sessions and systems have nothing to choose.
void set_x11_query(std::string_view how);

}  // namespace zemtally::platform
