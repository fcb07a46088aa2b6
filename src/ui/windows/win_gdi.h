#pragma once
// What the Win32 surfaces share: the agent's RGBA images as GDI objects, and texts cut to the
// fixed-size buffers of the shell's structures.
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "capture/rgba.h"

namespace zemtally::ui::windows {

// The image scaled to size by size as an icon with its alpha channel; nullptr when GDI refuses.
HICON make_icon(const image::RgbaImage& img, int size);

// The image scaled to width by height and laid over an opaque background colour, as a bitmap a
// static control can show; nullptr when GDI refuses.
HBITMAP make_bitmap(const image::RgbaImage& img, int width, int height, COLORREF background);

// At most `units` UTF-16 units of one line: a longer text loses its end, never half of a
// surrogate pair, and ends in "…".
std::wstring fit_line(std::wstring_view text, std::size_t units);

// Lines separated by line feeds in at most `units` UTF-16 units: the longest lines are cut
// (ending in "…") until the whole fits, so every line keeps its start.
std::wstring fit_lines(std::wstring_view text, std::size_t units);

// A menu row's text as the menu shows it literally: "&" doubled (a single one would underline
// the next letter and vanish), a tab (the shortcut column) shown as a space.
std::wstring menu_label(std::wstring_view text);

// A tooltip's text for the notification area, which reads "&" as a mnemonic prefix (twice):
// "&&&" shows one "&".
std::wstring tip_text(std::wstring_view text);

// The screen's pixels per logical inch (96 at 100 %).
int screen_dpi();

// The system's message font at `points` (scaled to the screen's dpi), optionally bold.
HFONT message_font(int points, bool bold);

}  // namespace zemtally::ui::windows
