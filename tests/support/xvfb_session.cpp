/*
 * Starts a private Xvfb server and, optionally, a matchbox window manager on it, and stops both
 * when the session is destroyed. The constructor learns the display number from Xvfb through a
 * pipe on descriptor 3, then waits for the window manager to announce itself on the root window.
 * Screenshots, close requests and window searches each open their own short-lived xcb connection
 * to that display. Geometry lookups and xdotool calls run external tools with the environment from
 * env().
 */
#include "xvfb_session.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testutil.h"

// Lets start() copy this process's environment into the child.
extern char** environ;

namespace testutil {

namespace {

// Starts a program with `extra_fd` (when >= 0) as its descriptor 3; returns its pid.
int start(std::vector<std::string> argv, const std::vector<std::string>& env_add, int extra_fd) {
  // Each parent variable is kept unless env_add holds one with the same "NAME=" prefix; env_add is
  // then appended, so {"DISPLAY=:5"} replaces an inherited "DISPLAY=:0".
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& a : env_add)
      if (kv.substr(0, kv.find('=') + 1) == a.substr(0, a.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), env_add.begin(), env_add.end());
  // These pointers point into the strings of argv and env, so both vectors must stay alive until
  // posix_spawnp returns; argv is taken by value so data() gives non-const characters.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdin, stdout and stderr go to /dev/null, so its output never mixes with the
  // test's.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Descriptor 3 is where "-displayfd 3" makes Xvfb write its display number.
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
  pid_t pid;
  // Searches PATH for argv[0]; the error comes back as the return value rather than in errno,
  // hence strerror(rc).
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// A pid of 0 or less is ignored, so an unset wm_pid_ is harmless. Sends SIGTERM, polls up to 50 ×
// 20 ms ≈ 1 s for exit, then sends SIGKILL and blocks until the child is reaped.
void stop(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// One xcb connection plus the first screen it reports, disconnected at destruction.
struct Conn {
  xcb_connection_t* c;
  xcb_screen_t* screen;
  explicit Conn(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) throw std::runtime_error("cannot connect to " + display);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~Conn() { xcb_disconnect(c); }
  // only_if_exists is 0, so the server creates the atom if it is new; a failed reply yields
  // XCB_ATOM_NONE.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                    nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
};

}  // namespace

// 0x112233 gives {0x11, 0x22, 0x33}; the casts drop the bits above each byte.
Rgb rgb_hex(uint32_t v) {
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The rectangle is clipped to the screen first: x = -5, w = 10 counts only columns 0 to 4.
int Screenshot::count(Rgb c, int x, int y, int w, int h) const {
  int n = 0;
  for (int yy = std::max(y, 0); yy < std::min(y + h, height); ++yy)
    for (int xx = std::max(x, 0); xx < std::min(x + w, width); ++xx)
      if (at(xx, yy) == c) ++n;
  return n;
}

// Parent folders are created first; if the file cannot be opened, or libpng reports an error by
// jumping back to setjmp, it returns without writing anything further.
void Screenshot::save_png(const std::filesystem::path& p) const {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(&pixels[static_cast<size_t>(y) * width]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

XvfbSession::XvfbSession(bool window_manager, std::vector<std::string> dialog_titles, int width, int height)
    : width_(width), height_(height) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // For example "1280x800x24": the depth is fixed at 24 bits.
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd makes Xvfb choose a free display itself; -nolisten tcp keeps it local; -br gives a
  // black root window.
  xvfb_pid_ = start({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-br"}, {}, fds[1]);
  ::close(fds[1]);
  // Xvfb writes the display number it chose once it accepts connections.
  std::string num;
  pollfd pfd{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a newline arrives or 20 s pass, polling in 200 ms steps.
  while (num.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&pfd, 1, 200) > 0) {
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // 0 means end of file (Xvfb closed the pipe) and a negative value means an error; either
      // ends the wait.
      if (n <= 0) break;
      num.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  if (num.find('\n') == std::string::npos) {
    stop(xvfb_pid_);
    throw std::runtime_error("Xvfb did not start");
  }
  // A reply of "5\n" gives ":5".
  display_ = ":" + num.substr(0, num.find('\n'));
  if (window_manager) {
    std::vector<std::string> argv = {"matchbox-window-manager", "-use_titlebar", "no"};
    if (!dialog_titles.empty()) {
      std::string list;
      // {"A", "B"} becomes "A,B".
      for (const auto& t : dialog_titles) list += (list.empty() ? "" : ",") + t;
      argv.insert(argv.end(), {"-use_dialog_mode", "free", "-force_dialogs", list});
    }
    // The window manager's DISPLAY overrides any inherited one.
    wm_pid_ = start(argv, {"DISPLAY=" + display_}, -1);
    // Ready once it has announced itself on the root window.
    Conn conn(display_);
    xcb_atom_t check = conn.atom("_NET_SUPPORTING_WM_CHECK");
    // Polls up to 200 × 50 ms ≈ 10 s; if the property never appears, the constructor returns
    // without an error.
    for (int i = 0; i < 200; ++i) {
      auto* r = xcb_get_property_reply(
          conn.c, xcb_get_property(conn.c, 0, conn.screen->root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
      // A length of 4 bytes is one 32-bit window id, so the window manager has set the property.
      bool ready = r && xcb_get_property_value_length(r) == 4;
      std::free(r);
      if (ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

XvfbSession::~XvfbSession() {
  // The window manager is stopped before the server it is connected to.
  stop(wm_pid_);
  stop(xvfb_pid_);
}

std::map<std::string, std::optional<std::string>> XvfbSession::env() const {
  // DISPLAY is set to this session's display; WAYLAND_DISPLAY and XAUTHORITY are given no value.
  return {{"DISPLAY", display_}, {"WAYLAND_DISPLAY", std::nullopt}, {"XAUTHORITY", std::nullopt}};
}

Screenshot XvfbSession::screenshot() const {
  Conn conn(display_);
  Screenshot s;
  s.width = conn.screen->width_in_pixels;
  s.height = conn.screen->height_in_pixels;
  // Takes the whole root window in Z format with every plane (~0u).
  auto* r = xcb_get_image_reply(
      conn.c,
      xcb_get_image(conn.c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn.screen->root, 0, 0, static_cast<uint16_t>(s.width),
                    static_cast<uint16_t>(s.height), ~0u),
      nullptr);
  if (!r) throw std::runtime_error("GetImage failed");
  const uint8_t* d = xcb_get_image_data(r);
  // Depth 24 in 32-bit little-endian pixels: B, G, R, unused.
  s.pixels.resize(static_cast<size_t>(s.width) * s.height);
  // Each pixel is 4 bytes, with blue at offset 0, green at 1 and red at 2.
  for (size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = {d[i * 4 + 2], d[i * 4 + 1], d[i * 4]};
  std::free(r);
  return s;
}

// Sends a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. The empty event mask delivers it
// to the window's owning client, and the checked request waits for the server to handle it,
// discarding any error.
void XvfbSession::request_close(uint32_t window) const {
  Conn conn(display_);
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = conn.atom("WM_PROTOCOLS");
  ev.data.data32[0] = conn.atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  auto cookie =
      xcb_send_event_checked(conn.c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  std::free(xcb_request_check(conn.c, cookie));
}

std::optional<uint32_t> XvfbSession::find_window(const std::string& name, int timeout_ms) const {
  Conn conn(display_);
  xcb_atom_t net_name = conn.atom("_NET_WM_NAME"), utf8 = conn.atom("UTF8_STRING");
  auto title = [&](xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    // Reads at most 4096 32-bit units; a property of another type gives "".
    auto* r = xcb_get_property_reply(conn.c, xcb_get_property(conn.c, 0, w, prop, type, 0, 4096), nullptr);
    std::string t;
    if (r && r->type == type)
      t.assign(static_cast<const char*>(xcb_get_property_value(r)),
               static_cast<size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return t;
  };
  // Depth-first over the whole tree: the window manager may have reparented the window.
  std::function<std::optional<uint32_t>(xcb_window_t)> walk = [&](xcb_window_t w) -> std::optional<uint32_t> {
    auto* attr = xcb_get_window_attributes_reply(conn.c, xcb_get_window_attributes(conn.c, w), nullptr);
    bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attr);
    // The root is always searched even though it is not tested for viewability; an unviewable
    // window hides its whole subtree.
    if (!viewable && w != conn.screen->root) return std::nullopt;
    // Returns the first match depth-first, visiting children in the order the server lists them.
    if (title(w, net_name, utf8) == name || title(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) == name) return w;
    auto* tree = xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, w), nullptr);
    if (!tree) return std::nullopt;
    std::vector<xcb_window_t> kids(xcb_query_tree_children(tree),
                                   xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
    std::free(tree);
    for (auto k : kids)
      if (auto found = walk(k)) return found;
    return std::nullopt;
  };
  // The do-while makes one full search even when timeout_ms is 0, then retries every 100 ms until
  // the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (auto w = walk(conn.screen->root)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

WindowGeometry XvfbSession::geometry(uint32_t window) const {
  ProcOptions opt;
  opt.env = env();
  // Parses xwininfo's text output; a field whose line is missing stays 0.
  auto r = run({"xwininfo", "-id", std::to_string(window)}, opt);
  WindowGeometry g;
  std::istringstream in(r.out);
  std::string line;
  // Converts the text after the first colon: "  Width: 640" gives 640.
  auto value = [](const std::string& l) { return std::atoi(l.substr(l.find(':') + 1).c_str()); };
  while (std::getline(in, line)) {
    if (line.find("Absolute upper-left X:") != std::string::npos) g.x = value(line);
    else if (line.find("Absolute upper-left Y:") != std::string::npos) g.y = value(line);
    else if (line.find("  Width:") != std::string::npos) g.width = value(line);
    else if (line.find("  Height:") != std::string::npos) g.height = value(line);
  }
  return g;
}

bool XvfbSession::xdotool(const std::vector<std::string>& args) const {
  ProcOptions opt;
  opt.env = env();
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // True only when xdotool exits with status 0.
  return run(argv, opt).status == 0;
}

}  // namespace testutil
