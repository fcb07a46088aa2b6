#pragma once
#include <optional>
#include <string>

namespace zemtally::ui {

// The agent's logo, for the tray icon, the sign-in window and notifications: ZEMTALLY_ICON when
// it names a regular file, else the package's own copy, the icon theme's files (largest first:
// each use scales it down), and in a development run the source tree's copy. No value when
// none is found.
std::optional<std::string> logo_file();

}  // namespace zemtally::ui
