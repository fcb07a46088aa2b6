#pragma once
// A private X display for tests: Xvfb on a free display number (found with -displayfd) and,
// optionally, matchbox-window-manager; plus a root-window grab and a close request over xcb.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
Rgb rgb_hex(uint32_t v);  // 0xRRGGBB

struct Screenshot {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;  // row-major
  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Pixels of exactly this colour inside the rectangle.
  int count(Rgb c, int x, int y, int w, int h) const;
  // Writes an 8-bit RGB PNG (for looking at after a run).
  void save_png(const std::filesystem::path& p) const;
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class XvfbSession {
 public:
  // With a window manager, windows whose titles are in `dialog_titles` keep the size and
  // place they ask for (matchbox makes every other window fill the screen).
  explicit XvfbSession(bool window_manager = true, std::vector<std::string> dialog_titles = {},
                       int width = 1280, int height = 1024);
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Environment entries for a child process on this display.
  std::map<std::string, std::optional<std::string>> env() const;

  // The whole screen, as the X server has it.
  Screenshot screenshot() const;
  // Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
  void request_close(uint32_t window) const;

  // The first viewable window titled exactly `name` (_NET_WM_NAME or WM_NAME), waiting up to
  // `timeout_ms`.
  std::optional<uint32_t> find_window(const std::string& name, int timeout_ms = 10000) const;
  // Absolute position and size of a window (xwininfo).
  WindowGeometry geometry(uint32_t window) const;
  // Runs xdotool with the given arguments on this display; true on success.
  bool xdotool(const std::vector<std::string>& args) const;

 private:
  int xvfb_pid_ = -1;
  int wm_pid_ = -1;
  int width_, height_;
  std::string display_;
};

}  // namespace testutil
