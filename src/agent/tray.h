#pragma once

namespace zemtally::agent {

class Agent;

// The Debian package that provides the tray facility.
inline constexpr const char* TRAY_PACKAGE = "libayatana-appindicator3-1";

// Whether a tray icon can be shown on this desktop.
bool tray_available();

}  // namespace zemtally::agent
