#pragma once
// Layout of the "xorg" backend's popup menu, in pixels (shared with its tests).
namespace zemtally::desktop::xorg_menu {

inline constexpr int BORDER = 1;
inline constexpr int PAD_Y = 4;       // above the first row and below the last
inline constexpr int ROW_HEIGHT = 24;
inline constexpr int SEPARATOR_HEIGHT = 9;
inline constexpr int TEXT_LEFT = 28;  // the check-mark column comes first
inline constexpr int TEXT_RIGHT = 18;
inline constexpr int MIN_WIDTH = 160;
inline constexpr int FONT_PIXELS = 13;

// The popup's and the tooltip's WM_CLASS instance names.
inline constexpr const char* MENU_CLASS = "zemtally-tray-menu";
inline constexpr const char* TOOLTIP_CLASS = "zemtally-tray-tooltip";
// Hover time before the tooltip shows, in milliseconds.
inline constexpr int TOOLTIP_DELAY_MS = 600;

}  // namespace zemtally::desktop::xorg_menu
