/*
 * Runs a private Xvfb display for tests and reads and drives it through one xcb connection. The
 * constructor starts Xvfb, which reports its display number on a pipe, connects with retries,
 * makes a graphics context for drawing on the root and can start a window manager, waiting until
 * it announces itself. Helpers walk the viewable window tree to find windows by title, class, type
 * or process id, read properties and capture window pixels; others run xdotool with env(), which
 * points a child at this display and clears Wayland variables. ToolDir writes small scripts and
 * links into a folder meant for a test's PATH.
 */
#include "xserver.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testutil {

namespace {

// A property's bytes; "" when it is missing or, with a `type` other than ANY, of another type.
std::string property_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                          xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
  // The length is counted in 32-bit units, so at most 256 KiB of the property is read; property
  // errors are dropped and give "".
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 65536), nullptr);
  if (!r) return "";
  std::string v;
  if (type == XCB_GET_PROPERTY_TYPE_ANY || r->type == type)
    v.assign(static_cast<const char*>(xcb_get_property_value(r)),
             static_cast<size_t>(xcb_get_property_value_length(r)));
  free(r);
  return v;
}

// Interns the name, creating the atom if needed; 0 when the request fails.
xcb_atom_t atom_of(xcb_connection_t* c, const std::string& name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()),
                                  nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

// Visits the viewable windows below `w`, depth first, parents before their children, until
// `visit` returns true. Window managers reparent, so clients sit anywhere in the tree.
bool walk_viewable(xcb_connection_t* c, xcb_window_t w, const std::function<bool(xcb_window_t)>& visit) {
  // Query-tree children come back in stacking order, bottom first, and are copied so the reply can
  // be freed before recursing.
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
  if (!tree) return false;
  std::vector<xcb_window_t> kids(xcb_query_tree_children(tree),
                                 xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
  free(tree);
  for (auto k : kids) {
    auto* attr = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, k), nullptr);
    bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attr);
    // A window that is not viewable is skipped together with its subtree; visit sees a parent
    // before its children.
    if (viewable && (visit(k) || walk_viewable(c, k, visit))) return true;
  }
  return false;
}

}  // namespace

// Takes the low three bytes as red, green, blue; the top byte is ignored.
Rgb rgb_hex(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The rectangle is clipped to the image, so parts outside count nothing; a zero or negative width
// or height gives 0.
int Screenshot::count(Rgb c, int x, int y, int w, int h) const {
  int n = 0;
  for (int yy = std::max(y, 0); yy < std::min(y + h, height); ++yy)
    for (int xx = std::max(x, 0); xx < std::min(x + w, width); ++xx)
      if (at(xx, yy) == c) ++n;
  return n;
}

void Screenshot::save_png(const fs::path& p) const {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back here; the file is then closed and left incomplete.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Each row is written straight from the pixel vector as 8-bit red, green, blue triples, width
  // per row.
  for (int y = 0; y < height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(&pixels[static_cast<size_t>(y) * width]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

struct XServer::Conn {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t gc = 0;
  ~Conn() {
    if (c) xcb_disconnect(c);
  }
};

XServer::XServer() : XServer(Options{}) {}

// Xvfb is started before connecting, and the connection is retried 100 times every 50 ms, up to
// about 5 s, while it gets ready.
XServer::XServer(const Options& opt) : width_(opt.width), height_(opt.height) {
  start_xvfb(opt);
  conn_ = std::make_unique<Conn>();
  for (int i = 0; i < 100; ++i) {
    conn_->c = xcb_connect(display_.c_str(), nullptr);
    if (!xcb_connection_has_error(conn_->c)) break;
    xcb_disconnect(conn_->c);
    conn_->c = nullptr;
    std::this_thread::sleep_for(50ms);
  }
  if (!conn_->c) throw std::runtime_error("cannot connect to Xvfb on " + display_);
  conn_->screen = xcb_setup_roots_iterator(xcb_get_setup(conn_->c)).data;
  conn_->gc = xcb_generate_id(conn_->c);
  xcb_create_gc(conn_->c, conn_->gc, conn_->screen->root, 0, nullptr);
  // A round trip makes sure the graphics context request has been handled before the constructor
  // returns.
  sync();
  if (opt.window_manager) start_window_manager(opt);
}

// Window titles in dialog_titles are joined with commas into one -force_dialogs argument.
void XServer::start_window_manager(const Options& opt) {
  std::vector<std::string> argv = {"matchbox-window-manager", "-use_titlebar", "no"};
  if (!opt.dialog_titles.empty()) {
    std::string list;
    for (const auto& t : opt.dialog_titles) list += (list.empty() ? "" : ",") + t;
    argv.insert(argv.end(), {"-use_dialog_mode", "free", "-force_dialogs", list});
  }
  wm_ = std::make_unique<Child>(argv, env());
  // Ready once it has announced itself on the root window.
  xcb_atom_t check = atom_of(conn_->c, "_NET_SUPPORTING_WM_CHECK");
  // Polls 200 times every 50 ms, up to about 10 s, for a one-window value (4 bytes) on the root.
  for (int i = 0; i < 200; ++i) {
    auto* r = xcb_get_property_reply(
        conn_->c, xcb_get_property(conn_->c, 0, conn_->screen->root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    bool ready = r && xcb_get_property_value_length(r) == 4;
    free(r);
    if (ready) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("the window manager did not start");
}

// The connection goes first and the window manager next, then the Xvfb process group is killed and
// reaped.
XServer::~XServer() {
  conn_.reset();
  wm_.reset();
  if (xvfb_pid_ > 0) {
    ::kill(-xvfb_pid_, SIGKILL);
    int st;
    ::waitpid(xvfb_pid_, &st, 0);
  }
}

// With -displayfd Xvfb picks a free display number and writes it, ending with a newline, to
// descriptor 3, which is the pipe's write end; example "7\n" gives display ":7".
void XServer::start_xvfb(const Options& opt) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0",
                                   std::to_string(opt.width) + "x" + std::to_string(opt.height) + "x" +
                                       std::to_string(opt.depth),
                                   "-nolisten", "tcp", "-noreset"};
  if (opt.dpi > 0) {
    argv.push_back("-dpi");
    argv.push_back(std::to_string(opt.dpi));
  }
  // Without shared memory Xvfb is told to leave out its MIT-SHM extension.
  if (!opt.shared_memory) {
    argv.push_back("-extension");
    argv.push_back("MIT-SHM");
  }
  auto prog = zemtally::process::find_program("Xvfb");
  if (!prog) throw std::runtime_error("Xvfb is not installed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Xvfb's standard streams go to /dev/null, so nothing it prints can fill a pipe.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  xvfb_pid_ = pid;
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits in 200 ms steps until a newline, end-of-file or the 20 s deadline.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (got.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + got.substr(0, got.find('\n'));
}

void XServer::use_in_this_process() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
  // A Wayland session of the desktop running the tests would take the backend there.
  for (const char* v : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "SWAYSOCK"}) ::unsetenv(v);
}

// XAUTHORITY is cleared too, since Xvfb is started without any authorization file.
ProcOptions XServer::env() const {
  ProcOptions o;
  o.env["DISPLAY"] = display_;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["XDG_SESSION_TYPE"] = std::nullopt;
  o.env["SWAYSOCK"] = std::nullopt;
  o.env["XAUTHORITY"] = std::nullopt;
  o.timeout = 10s;
  return o;
}

bool XServer::xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env()).status == 0;
}

// Returns the active window as xdotool's decimal id with newlines and spaces removed, "" when
// xdotool fails.
std::string XServer::active_window() {
  auto r = run({"xdotool", "getactivewindow"}, env());
  if (r.status != 0) return "";
  std::string s = r.out;
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == ' '; }), s.end());
  return s;
}

// sleep 600 keeps the xterm open; the title is searched as an anchored pattern so longer titles do
// not match.
XServer::Window XServer::open_xterm(const std::string& title) {
  Window w;
  w.process = std::make_unique<Child>(
      std::vector<std::string>{"xterm", "-T", title, "-e", "sleep", "600"}, env());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool asked = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (w.id.empty()) {
      auto r = run({"xdotool", "search", "--name", "^" + title + "$"}, env());
      if (r.status == 0 && !r.out.empty()) w.id = r.out.substr(0, r.out.find('\n'));
    }
    if (!w.id.empty()) {
      if (active_window() == w.id) return w;
      // If the window has not become active within 5 s of the start (the 20 s deadline minus 15
      // s), activation is asked for once.
      if (!asked && std::chrono::steady_clock::now() > deadline - 15s) {
        xdotool({"windowactivate", w.id});
        asked = true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("xterm '" + title + "' did not become the active window");
}

std::optional<std::uint32_t> XServer::find_window(const std::string& title, std::chrono::milliseconds timeout) {
  xcb_atom_t net_name = atom_of(conn_->c, "_NET_WM_NAME"), utf8 = atom_of(conn_->c, "UTF8_STRING");
  std::optional<std::uint32_t> found;
  // A window matches by _NET_WM_NAME as UTF8_STRING or by WM_NAME as STRING; the first match stops
  // the walk.
  auto titled = [&](xcb_window_t w) {
    if (property_text(conn_->c, w, net_name, utf8) == title ||
        property_text(conn_->c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) == title)
      found = w;
    return found.has_value();
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // do-while makes one search even with a zero timeout.
  do {
    if (walk_viewable(conn_->c, conn_->screen->root, titled)) return found;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void XServer::request_close(std::uint32_t window) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = atom_of(conn_->c, "WM_PROTOCOLS");
  ev.data.data32[0] = atom_of(conn_->c, "WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // The checked send waits for the server's answer, so the message is delivered before returning;
  // an error reply is freed unread.
  auto cookie = xcb_send_event_checked(conn_->c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                       reinterpret_cast<const char*>(&ev));
  free(xcb_request_check(conn_->c, cookie));
}

// Draws on the root window with the shared graphics context, whose foreground is set to the colour
// each time.
void XServer::fill_rect(int x, int y, int w, int h, std::uint32_t rgb) {
  xcb_change_gc(conn_->c, conn_->gc, XCB_GC_FOREGROUND, &rgb);
  xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                    static_cast<uint16_t>(h)};
  xcb_poly_fill_rectangle(conn_->c, conn_->screen->root, conn_->gc, 1, &r);
}

void XServer::put_pixels(const std::uint8_t* bgrx, int w, int h) {
  // The maximum request length is in 4-byte units; 64 bytes are kept for the request header.
  // Example: 65536 units give 262080 bytes, and with w = 1280 (5120-byte rows) each band holds 51
  // rows, so 800 rows take 16 requests.
  size_t max_bytes = static_cast<size_t>(xcb_get_maximum_request_length(conn_->c)) * 4 - 64;
  size_t row = static_cast<size_t>(w) * 4;
  int band = std::max<int>(1, static_cast<int>(max_bytes / row));
  for (int y = 0; y < h; y += band) {
    int rows = std::min(band, h - y);
    xcb_put_image(conn_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_->screen->root, conn_->gc,
                  static_cast<uint16_t>(w), static_cast<uint16_t>(rows), 0, static_cast<int16_t>(y), 0,
                  conn_->screen->root_depth, static_cast<uint32_t>(row * rows), bgrx + row * y);
  }
}

// Any reply forces a round trip, after which every earlier request has been handled by the server.
void XServer::sync() {
  free(xcb_get_input_focus_reply(conn_->c, xcb_get_input_focus(conn_->c), nullptr));
}

XServer::Image XServer::window_image(std::uint32_t window) {
  Image img;
  auto* g = xcb_get_geometry_reply(conn_->c, xcb_get_geometry(conn_->c, window), nullptr);
  if (!g) throw std::runtime_error("no such window");
  img.width = g->width;
  img.height = g->height;
  img.depth = g->depth;
  free(g);
  // The plane mask ~0 reads all planes, and each pixel is taken as one 32-bit word.
  auto* r = xcb_get_image_reply(
      conn_->c,
      xcb_get_image(conn_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<uint16_t>(img.width),
                    static_cast<uint16_t>(img.height), ~0u),
      nullptr);
  if (!r) throw std::runtime_error("cannot read the window's pixels");
  const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(r));
  img.pixels.assign(data, data + static_cast<size_t>(img.width) * img.height);
  // For depths other than 32 the top byte is cleared so only 0xRRGGBB is compared.
  if (img.depth != 32)
    for (auto& v : img.pixels) v &= 0xFFFFFFu;
  free(r);
  return img;
}

Screenshot XServer::screenshot() {
  Image img = window_image(conn_->screen->root);
  Screenshot s;
  s.width = img.width;
  s.height = img.height;
  s.pixels.reserve(img.pixels.size());
  for (auto v : img.pixels) s.pixels.push_back(rgb_hex(v));
  return s;
}

// A missing window gives the default Rect; the error reply is freed rather than left to the
// connection.
XServer::Rect XServer::geometry(std::uint32_t window) {
  Rect rect;
  xcb_generic_error_t* err = nullptr;
  auto* g = xcb_get_geometry_reply(conn_->c, xcb_get_geometry(conn_->c, window), &err);
  free(err);
  if (!g) return rect;
  rect.width = g->width;
  rect.height = g->height;
  free(g);
  // Translating the window's origin to the root gives its position on the screen through any
  // reparenting.
  auto* t = xcb_translate_coordinates_reply(
      conn_->c, xcb_translate_coordinates(conn_->c, window, conn_->screen->root, 0, 0), nullptr);
  if (t) {
    rect.x = t->dst_x;
    rect.y = t->dst_y;
    free(t);
  }
  return rect;
}

std::vector<XServer::ChildWindow> XServer::children(std::uint32_t window) {
  std::vector<ChildWindow> out;
  auto* tree = xcb_query_tree_reply(conn_->c, xcb_query_tree(conn_->c, window), nullptr);
  if (!tree) return out;
  std::vector<xcb_window_t> kids(xcb_query_tree_children(tree),
                                 xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
  free(tree);
  for (auto k : kids) {
    auto* attr = xcb_get_window_attributes_reply(conn_->c, xcb_get_window_attributes(conn_->c, k), nullptr);
    // Mapped here means not unmapped, so a mapped window whose parent is unmapped still counts.
    out.push_back({k, attr && attr->map_state != XCB_MAP_STATE_UNMAPPED});
    free(attr);
  }
  return out;
}

std::vector<std::uint32_t> XServer::windows_of_class(const std::string& instance) {
  std::vector<std::uint32_t> found;
  walk_viewable(conn_->c, conn_->screen->root, [&](xcb_window_t w) {
    std::string cls = property_text(conn_->c, w, XCB_ATOM_WM_CLASS);
    // WM_CLASS holds the instance, a NUL, then the class; only the instance part is compared.
    if (cls.substr(0, cls.find('\0')) == instance) found.push_back(w);
    return false;
  });
  return found;
}

std::vector<std::uint32_t> XServer::windows_of_type(const std::string& type, bool top_level_only) {
  std::vector<std::uint32_t> found;
  const xcb_atom_t prop = atom_of(conn_->c, "_NET_WM_WINDOW_TYPE"), want = atom_of(conn_->c, type);
  auto has_type = [&](xcb_window_t w) {
    std::string v = property_text(conn_->c, w, prop, XCB_ATOM_ATOM);
    for (size_t i = 0; i + 4 <= v.size(); i += 4) {
      xcb_atom_t a;
      std::memcpy(&a, v.data() + i, 4);
      if (a == want) return true;
    }
    return false;
  };
  // Only direct children of the root are checked here, and all requests are sent before any reply
  // is read, saving one round trip per window; up to 64 atoms are read per window.
  if (top_level_only) {
    auto* tree = xcb_query_tree_reply(conn_->c, xcb_query_tree(conn_->c, conn_->screen->root), nullptr);
    if (!tree) return found;
    std::vector<xcb_window_t> kids(xcb_query_tree_children(tree),
                                   xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
    free(tree);
    // Ask for every child's state and type at once, then read the answers.
    std::vector<xcb_get_window_attributes_cookie_t> attrs;
    std::vector<xcb_get_property_cookie_t> types;
    for (auto k : kids) {
      attrs.push_back(xcb_get_window_attributes(conn_->c, k));
      types.push_back(xcb_get_property(conn_->c, 0, k, prop, XCB_ATOM_ATOM, 0, 64));
    }
    for (size_t i = 0; i < kids.size(); ++i) {
      auto* a = xcb_get_window_attributes_reply(conn_->c, attrs[i], nullptr);
      auto* t = xcb_get_property_reply(conn_->c, types[i], nullptr);
      bool match = false;
      if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && t && t->type == XCB_ATOM_ATOM) {
        const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(t));
        for (int j = 0; j < xcb_get_property_value_length(t) / 4; ++j) match = match || v[j] == want;
      }
      free(a);
      free(t);
      if (match) found.push_back(kids[i]);
    }
    return found;
  }
  // Otherwise every viewable window at any depth is checked, one round trip per property.
  walk_viewable(conn_->c, conn_->screen->root, [&](xcb_window_t w) {
    if (has_type(w)) found.push_back(w);
    return false;
  });
  return found;
}

// 0 when the window has no _NET_WM_PID of type CARDINAL.
long XServer::pid_of(std::uint32_t window) {
  std::string v = property_text(conn_->c, window, atom_of(conn_->c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
  std::uint32_t p = 0;
  if (v.size() >= 4) std::memcpy(&p, v.data(), 4);
  return p;
}

std::uint32_t XServer::selection_owner(const std::string& selection) {
  auto* r = xcb_get_selection_owner_reply(
      conn_->c, xcb_get_selection_owner(conn_->c, atom_of(conn_->c, selection)), nullptr);
  std::uint32_t owner = r ? r->owner : 0;
  free(r);
  return owner;
}

std::vector<std::uint32_t> XServer::windows_of_pid(long pid) {
  std::vector<std::uint32_t> found;
  const xcb_atom_t prop = atom_of(conn_->c, "_NET_WM_PID");
  walk_viewable(conn_->c, conn_->screen->root, [&](xcb_window_t w) {
    std::string v = property_text(conn_->c, w, prop, XCB_ATOM_CARDINAL);
    std::uint32_t p = 0;
    if (v.size() >= 4) std::memcpy(&p, v.data(), 4);
    // The id is compared as 32 bits, the width of the property.
    if (v.size() >= 4 && p == static_cast<std::uint32_t>(pid)) found.push_back(w);
    return false;
  });
  return found;
}

// Reads the property with any type, so non-text data comes back as raw bytes.
std::string XServer::text_property(std::uint32_t window, const std::string& name) {
  return property_text(conn_->c, window, atom_of(conn_->c, name));
}

ToolDir::ToolDir() = default;

// The script runs under /bin/sh and is made executable by its owner and readable by all.
void ToolDir::script(const std::string& name, const std::string& body) {
  fs::path p = dir_ / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Links the real program, found by process::find_program, into the folder under its own name; a
// missing program throws.
void ToolDir::link(const std::string& name) {
  auto real = zemtally::process::find_program(name);
  if (!real) throw std::runtime_error(name + " is not installed");
  fs::create_symlink(*real, dir_ / name);
}

}  // namespace testutil
