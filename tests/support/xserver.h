#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
Rgb rgb_hex(std::uint32_t v);  // 0xRRGGBB

// The whole screen as the X server has it, one RGB pixel each, rows top to bottom.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Pixels of exactly this colour inside the rectangle.
  int count(Rgb c, int x, int y, int w, int h) const;
  // Writes an 8-bit RGB PNG (for looking at after a run).
  void save_png(const std::filesystem::path& p) const;
};

// A private X display: Xvfb on a free display number (it picks one itself, so
// tests may run in parallel), optionally with a window manager that keeps
// _NET_ACTIVE_WINDOW up to date. Everything it started is killed at destruction.
class XServer {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    bool window_manager = true;
    bool shared_memory = true;  // the MIT-SHM extension
    int depth = 24;             // of the root window
    // Windows with these titles keep the size and place they ask for; the window manager
    // makes every other window fill the screen.
    std::vector<std::string> dialog_titles{};
    int dpi = 0;  // the screen's resolution (Xvfb -dpi); 0: Xvfb's own
  };

  XServer();
  explicit XServer(const Options& opt);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Sets DISPLAY in this process, for code under test that runs in-process, and removes
  // the variables that name a Wayland session.
  void use_in_this_process() const;
  // Process options for tools run by the test: DISPLAY set; WAYLAND_DISPLAY, XDG_SESSION_TYPE,
  // SWAYSOCK and XAUTHORITY removed so nothing strays to the desktop the tests run from.
  ProcOptions env() const;
  // Runs xdotool with these arguments on this display; true on success.
  bool xdotool(const std::vector<std::string>& args);

  struct Window {
    std::unique_ptr<Child> process;
    std::string id;  // decimal, as xdotool prints it
  };
  // Opens an xterm with this title and waits until it is the active window.
  Window open_xterm(const std::string& title);
  // The active window id as xdotool prints it, or "".
  std::string active_window();
  // The first viewable window titled exactly `title` (_NET_WM_NAME or WM_NAME), waiting up
  // to `timeout` for it.
  std::optional<std::uint32_t> find_window(const std::string& title,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
  void request_close(std::uint32_t window);

  // Drawing straight onto the root window (meant for displays without a window manager).
  void fill_rect(int x, int y, int w, int h, std::uint32_t rgb);
  // Puts 32-bit pixels (blue, green, red, unused; rows top to bottom) at the top left.
  void put_pixels(const std::uint8_t* bgrx, int w, int h);
  // Waits until every request sent so far has been carried out.
  void sync();

  // A window's pixels at its own depth: 0x00RRGGBB for depth 24, 0xAARRGGBB for depth 32.
  struct Image {
    int width = 0, height = 0, depth = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  };
  Image window_image(std::uint32_t window);
  // The root window's pixels.
  Screenshot screenshot();
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;  // x, y on the root window
  };
  // All zero once the window is gone.
  Rect geometry(std::uint32_t window);
  // The direct children of a window, bottom of the stack first, and whether each is mapped.
  struct ChildWindow {
    std::uint32_t id = 0;
    bool mapped = false;
  };
  std::vector<ChildWindow> children(std::uint32_t window);
  // Mapped windows anywhere in the tree whose WM_CLASS instance is `instance`.
  std::vector<std::uint32_t> windows_of_class(const std::string& instance);
  // Viewable windows whose _NET_WM_WINDOW_TYPE holds this type ("_NET_WM_WINDOW_TYPE_TOOLTIP"):
  // anywhere in the tree, or (quicker) only among the root window's children, where menus and
  // tooltips are.
  std::vector<std::uint32_t> windows_of_type(const std::string& type, bool top_level_only = false);
  // A window's _NET_WM_PID, 0 when it has none.
  long pid_of(std::uint32_t window);
  // The window owning an X selection ("_NET_SYSTEM_TRAY_S0"), 0 when nobody does.
  std::uint32_t selection_owner(const std::string& selection);
  // Viewable windows whose _NET_WM_PID is `pid`.
  std::vector<std::uint32_t> windows_of_pid(long pid);
  // A text property (UTF8_STRING or STRING) of a window, "" when it has none.
  std::string text_property(std::uint32_t window, const std::string& name);

 private:
  void start_xvfb(const Options& opt);
  void start_window_manager(const Options& opt);
  struct Conn;
  int xvfb_pid_ = -1;
  int width_ = 0, height_ = 0;
  std::string display_;
  std::unique_ptr<Child> wm_;
  std::unique_ptr<Conn> conn_;
};

// A folder to put first on PATH with fake tools, and helpers to build a PATH that
// hides chosen real tools.
class ToolDir {
 public:
  ToolDir();
  // Writes an executable script `name` with this body (a shebang is added).
  void script(const std::string& name, const std::string& body);
  // Links a real program (looked up on the current PATH) into the folder.
  void link(const std::string& name);
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
};

}  // namespace testutil
