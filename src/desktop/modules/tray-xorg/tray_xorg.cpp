// The "xorg" tray backend: an icon window docked through the freedesktop system-tray
// protocol (XEmbed), a tooltip and a popup menu drawn by us. Only xcb, FreeType and
// fontconfig, no toolkit.
#include "desktop/modules/tray-xorg/tray_xorg.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "capture/resample.h"
#include "desktop/abi/desktop_abi.h"
#include "desktop/abi/tray_facility.h"
#include "desktop/modules/common/tray_module.h"
#include "desktop/modules/tray-xorg/tray_text.h"

namespace zemtally::desktop {
namespace {

using namespace xorg_menu;
using Clock = std::chrono::steady_clock;

// The dock opcode goes into data32[1] of the tray opcode message. The mapped flag goes into the
// second word of _XEMBED_INFO and asks the host to show the embedded window.
constexpr std::uint32_t SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr std::uint32_t XEMBED_MAPPED = 1;
// The size the icon asks for. Hosts built on a toolkit's socket (trayer, xfce4-panel) take
// the window's size hints as its size: without them they give it a single column, or hide it.
constexpr int ICON_SIZE = 24;
// The window's name stays this: hosts that remember icons by name (to hide or order them)
// would otherwise see a new icon at every change of state.
constexpr const char* ICON_NAME = "zemtally";

// Menu colours (0xRRGGBB).
constexpr std::uint32_t MENU_BG = 0xF6F5F4, MENU_BORDER = 0x9A9996, MENU_TEXT = 0x2E3436,
                        MENU_DISABLED = 0x9A9996, MENU_HOVER = 0x3584E4, MENU_HOVER_TEXT = 0xFFFFFF,
                        MENU_SEPARATOR = 0xD5D3CF, TIP_BG = 0x2E3436, TIP_TEXT = 0xF6F5F4;

// Owns a reply that xcb allocated with malloc and frees it at scope exit. A null reply, as after a
// failed request, tests false.
template <class T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  T* operator->() const { return p; }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  explicit operator bool() const { return p != nullptr; }
};

// Each call is a full round trip to the server; a failed request gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

struct Atoms {
  xcb_atom_t tray_selection, opcode, tray_visual, manager, xembed, xembed_info, net_wm_name,
      utf8_string, wm_window_type, type_popup_menu, type_tooltip, net_wm_pid;
};

// How a visual packs red, green, blue (and alpha for depth 32) into a 32-bit pixel.
struct PixelFormat {
  std::uint8_t depth = 24;
  xcb_visualid_t visual = 0;
  int rshift = 16, gshift = 8, bshift = 0;
  bool alpha = false;

  std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a = 255) const {
    std::uint32_t v = (r << rshift) | (g << gshift) | (b << bshift);
    if (alpha) v |= a << 24;
    return v;
  }
};

// Returns the bit position of the mask's lowest set bit: 0xFF0000 gives 16 and 0xFF gives 0. An
// empty mask gives 0.
int mask_shift(std::uint32_t mask) { return mask ? std::countr_zero(mask) : 0; }

std::optional<PixelFormat> visual_format(const xcb_screen_t* screen, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == id) {
        // Only true-colour visuals whose red channel sits in the top or the bottom byte match the
        // 8-bit channels that pack writes. A depth of 32 is taken to mean alpha in the top byte.
        if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return std::nullopt;
        if (v.data->red_mask != 0xFF0000u && v.data->red_mask != 0xFFu) return std::nullopt;
        PixelFormat f;
        f.depth = d.data->depth;
        f.visual = id;
        f.rshift = mask_shift(v.data->red_mask);
        f.gshift = mask_shift(v.data->green_mask);
        f.bshift = mask_shift(v.data->blue_mask);
        f.alpha = f.depth == 32;
        return f;
      }
  return std::nullopt;
}

// Scaled to a size by size square. Each pixel the mean of the area it covers, so that at
// whole ratios the icon's thin rings keep their exact colour.
std::vector<std::uint8_t> scale_square(const TrayImage& img, int size) {
  return image::resize_rgba(img.rgba.data(), img.width, img.height, static_cast<std::size_t>(img.width) * 4, size,
                            size, image::Filter::area);
}

class XorgBackend;

// Owns the icon window, the popup menu and the tooltip, all on the backend's shared connection.
// Only post and the destructor's queue reset take post_mu_; every other member touches X state and
// fields without a lock, so they run on the thread that is inside run.
class XorgIcon : public TrayIcon {
 public:
  XorgIcon(XorgBackend& backend, const TrayImage& image, const std::string& title, TrayMenu menu);
  ~XorgIcon() override;

  void set_image(const TrayImage& image) override;
  void set_title(const std::string& title) override;
  void set_menu(TrayMenu menu) override;
  void run() override;
  // Only clears running_. run notices it between events and posted functions, leaves its loop and
  // destroys the windows.
  void stop() override { running_ = false; }
  // Queues fn under post_mu_ and wakes run through the pipe, so code on other threads can reach
  // the icon.
  void post(std::function<void()> fn) override;

 private:
  // One laid-out menu line: y and height in menu-window pixels, the index into menu_, and the
  // item's flags sampled at layout time.
  struct Row {
    int y = 0, height = 0;
    size_t item = 0;
    bool separator = false, enabled = true, checked = false, has_check = false, is_default = false;
    std::string text;
  };

  void create_icon_window();
  void dock();
  void draw_icon();
  void put_pixels(xcb_drawable_t d, xcb_gcontext_t gc, std::uint8_t depth, int x, int y, int w,
                  int h, const std::vector<std::uint32_t>& px);
  void set_text_property(xcb_window_t w, const std::string& text);
  void set_class(xcb_window_t w, const char* instance);
  void set_pid(xcb_window_t w);
  void withdraw();

  void handle(xcb_generic_event_t* ev);
  void click(std::uint8_t button, int root_x, int root_y);
  void activate(size_t item);

  void layout_menu();
  void open_menu(int root_x, int root_y);
  void draw_menu();
  void close_menu();
  int row_at(int root_x, int root_y) const;

  void show_tooltip();
  void hide_tooltip();
  void run_posted();

  XorgBackend& b_;
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  const Atoms& atoms_;

  PixelFormat icon_format_;
  xcb_window_t icon_ = 0;
  xcb_gcontext_t icon_gc_ = 0;
  xcb_colormap_t colormap_ = 0;
  int icon_w_ = ICON_SIZE, icon_h_ = ICON_SIZE;
  xcb_window_t manager_ = 0;
  bool docked_ = false;  // a host has taken the icon into its own window

  TrayImage image_;
  std::string title_;
  TrayMenu menu_;

  xcb_window_t menu_win_ = 0;
  xcb_gcontext_t menu_gc_ = 0;
  int menu_x_ = 0, menu_y_ = 0, menu_w_ = 0, menu_h_ = 0;
  std::vector<Row> rows_;
  // Index into rows_ under the pointer, or -1 when there is none.
  int hover_ = -1;
  // The press that closed the menu: its release must not count as a click on the icon.
  bool swallow_release_ = false;

  xcb_window_t tip_win_ = 0;
  // When set, the time after which run shows the tooltip; it also bounds poll's timeout.
  std::optional<Clock::time_point> tip_due_;
  std::vector<std::uint32_t> tip_pixels_;
  int tip_w_ = 0, tip_h_ = 0;

  bool running_ = false;
  // A self-pipe. post writes a byte to [1] so that poll in run wakes up, and run_posted drains
  // [0].
  int wake_[2] = {-1, -1};
  std::mutex post_mu_;
  std::deque<std::function<void()>> posted_;
  bool ended_ = false;  // under post_mu_
};

// Holds the one X connection, the screen, the interned atoms and the text renderer, all shared by
// the icons it creates. Construction throws TrayError if any of them cannot be had.
class XorgBackend : public TrayBackend {
 public:
  XorgBackend() {
    int screen_num = 0;
    c_ = xcb_connect(nullptr, &screen_num);
    if (xcb_connection_has_error(c_)) {
      xcb_disconnect(c_);
      const char* d = std::getenv("DISPLAY");
      throw TrayError("BackendError", std::string("cannot open display '") + (d ? d : "") + "'");
    }
    try {
      const xcb_setup_t* setup = xcb_get_setup(c_);
      auto it = xcb_setup_roots_iterator(setup);
      // Steps to the screen number that xcb_connect reported as the default.
      for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
      screen_ = it.data;
      bool bpp32 = false;
      // bpp32 is taken from the pixmap format at the root depth; if several formats match, the
      // last one wins.
      for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen_->root_depth) bpp32 = f.data->bits_per_pixel == 32;
      // Our drawing packs 8 bits a channel into 32-bit pixels; a 10-bit (depth 30) or
      // palette root visual cannot take them.
      if (!bpp32 || !visual_format(screen_, screen_->root_visual))
        throw TrayError("BackendError", "the display's pixel format is not supported");
      // The tray selection is per screen, so screen 0 gives _NET_SYSTEM_TRAY_S0.
      selection_name_ = "_NET_SYSTEM_TRAY_S" + std::to_string(screen_num);
      atoms_.tray_selection = intern(c_, selection_name_);
      atoms_.opcode = intern(c_, "_NET_SYSTEM_TRAY_OPCODE");
      atoms_.tray_visual = intern(c_, "_NET_SYSTEM_TRAY_VISUAL");
      atoms_.manager = intern(c_, "MANAGER");
      atoms_.xembed = intern(c_, "_XEMBED");
      atoms_.xembed_info = intern(c_, "_XEMBED_INFO");
      atoms_.net_wm_name = intern(c_, "_NET_WM_NAME");
      atoms_.utf8_string = intern(c_, "UTF8_STRING");
      atoms_.wm_window_type = intern(c_, "_NET_WM_WINDOW_TYPE");
      atoms_.type_popup_menu = intern(c_, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
      atoms_.type_tooltip = intern(c_, "_NET_WM_WINDOW_TYPE_TOOLTIP");
      atoms_.net_wm_pid = intern(c_, "_NET_WM_PID");
      // Without a tray host the icon would never show, and the agent could not be quit.
      if (!manager())
        throw TrayError("BackendError", "no system tray on this display (nobody owns " +
                                            selection_name_ + ")");
      // The renderer is built after the tray check, so the font search only runs when a tray host
      // exists.
      text_ = std::make_unique<TextRenderer>(FONT_PIXELS);
    } catch (...) {
      xcb_disconnect(c_);
      throw;
    }
  }
  // The icons keep c_, screen_ and a reference to this backend, so every icon has to be gone
  // before this disconnects.
  ~XorgBackend() override { xcb_disconnect(c_); }

  std::string name() const override { return "xorg"; }
  std::unique_ptr<TrayIcon> create_icon(const std::string&, const TrayImage& image,
                                        const std::string& title, TrayMenu menu) override {
    return std::make_unique<XorgIcon>(*this, image, title, std::move(menu));
  }

  // Asks the server who owns the tray selection right now; 0 when nobody does or the request
  // fails.
  xcb_window_t manager() {
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.tray_selection), nullptr));
    return r ? r->owner : 0;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  Atoms atoms_{};
  std::string selection_name_;
  std::unique_ptr<TextRenderer> text_;
};

// ---- icon window -----------------------------------------------------------------------

XorgIcon::XorgIcon(XorgBackend& backend, const TrayImage& image, const std::string& title,
                   TrayMenu menu)
    : b_(backend), c_(backend.c_), screen_(backend.screen_), atoms_(backend.atoms_),
      image_(image), title_(title), menu_(std::move(menu)) {
  // Non-blocking, so post never blocks on a full pipe and the drain loop in run_posted stops when
  // the pipe is empty. Close-on-exec keeps the pipe out of child processes.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw TrayError("BackendError", "cannot create a pipe");
  // MANAGER announcements arrive on the root window.
  std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
  manager_ = b_.manager();
  create_icon_window();
  dock();
  xcb_flush(c_);
}

// ended_ is set first, so a post from another thread after this point drops its function instead
// of queuing it.
XorgIcon::~XorgIcon() {
  {
    std::lock_guard g(post_mu_);
    ended_ = true;
    posted_.clear();
  }
  // X cleanup is skipped once the connection has failed.
  if (!xcb_connection_has_error(c_)) {
    close_menu();
    hide_tooltip();
    if (icon_) xcb_destroy_window(c_, icon_);
    if (icon_gc_) xcb_free_gc(c_, icon_gc_);
    if (colormap_) xcb_free_colormap(c_, colormap_);
    xcb_flush(c_);
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Builds a fresh icon window for the current manager_. It picks a visual, drops any previous
// window, GC and colormap, creates the window with its event mask, then sets XEmbed info, class,
// name, pid and size hints. manager_ has to be set first, because the visual comes from that
// host's _NET_SYSTEM_TRAY_VISUAL; dock then hands the window over.
void XorgIcon::create_icon_window() {
  // A host that composites asks for a visual with alpha; otherwise the icon shows the
  // host's background through its transparent pixels.
  icon_format_ = *visual_format(screen_, screen_->root_visual);
  if (manager_) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, manager_, atoms_.tray_visual, XCB_ATOM_VISUALID, 0, 1), nullptr));
    // The property must be 32-bit format with at least one value. The host's visual replaces the
    // root's only when it is depth 32 or at the root's depth.
    if (r && r->format == 32 && xcb_get_property_value_length(r.p) >= 4) {
      xcb_visualid_t id = *static_cast<xcb_visualid_t*>(xcb_get_property_value(r.p));
      if (auto f = visual_format(screen_, id); f && (f->depth == 32 || f->depth == screen_->root_depth))
        icon_format_ = *f;
    }
  }
  // A recreated window gets a new id and docked_ is cleared, so events still arriving for the old
  // window no longer match icon_.
  if (icon_) xcb_destroy_window(c_, icon_);
  if (icon_gc_) xcb_free_gc(c_, icon_gc_);
  if (colormap_) {
    xcb_free_colormap(c_, colormap_);
    colormap_ = 0;
  }
  icon_ = xcb_generate_id(c_);
  icon_w_ = icon_h_ = ICON_SIZE;
  docked_ = false;
  const std::uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                               XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW |
                               XCB_EVENT_MASK_POINTER_MOTION;
  // A 32-bit visual differs from the root's, so the window needs its own colormap and an explicit
  // border pixel. The values follow mask bit order, and background pixel 0 is fully transparent.
  if (icon_format_.depth == 32) {
    colormap_ = xcb_generate_id(c_);
    xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, screen_->root, icon_format_.visual);
    std::uint32_t values[] = {0, 0, events, colormap_};
    xcb_create_window(c_, 32, icon_, screen_->root, 0, 0, static_cast<std::uint16_t>(icon_w_),
                      static_cast<std::uint16_t>(icon_h_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      icon_format_.visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                      values);
  } else {
    // With the root's visual the background is parent-relative, so the host's own background shows
    // behind the icon.
    std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, events};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, icon_, screen_->root, 0, 0,
                      static_cast<std::uint16_t>(icon_w_), static_cast<std::uint16_t>(icon_h_), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
  }
  icon_gc_ = xcb_generate_id(c_);
  xcb_create_gc(c_, icon_gc_, icon_, 0, nullptr);
  // _XEMBED_INFO holds protocol version 0 and the mapped flag.
  std::uint32_t info[] = {0, XEMBED_MAPPED};
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, icon_, atoms_.xembed_info, atoms_.xembed_info, 32,
                      2, info);
  set_class(icon_, "zemtally");
  set_text_property(icon_, ICON_NAME);
  set_pid(icon_);
  // WM_NORMAL_HINTS: flags PMinSize | PBaseSize, minimum (fields 5, 6) and base size (15, 16).
  std::uint32_t hints[18] = {};
  hints[0] = 16 | 256;
  hints[5] = hints[6] = hints[15] = hints[16] = ICON_SIZE;
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, icon_, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
}

void XorgIcon::withdraw() {
  // The host is gone and the server put the icon back on the root window, mapped. A fresh,
  // unmapped window waits for the next host instead, so nothing shows on the desktop.
  close_menu();
  hide_tooltip();
  create_icon_window();
  manager_ = b_.manager();
  dock();
}

// Asks the host to embed icon_. With no host nothing is sent; a later MANAGER message or host
// lookup calls this again.
void XorgIcon::dock() {
  if (!manager_) return;
  // Its destruction tells us that the host went away.
  std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c_, manager_, XCB_CW_EVENT_MASK, &mask);
  // Sent to the manager window with an empty event mask, which delivers the message only to the
  // client that created that window.
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = manager_;
  ev.type = atoms_.opcode;
  ev.data.data32[0] = XCB_CURRENT_TIME;
  ev.data.data32[1] = SYSTEM_TRAY_REQUEST_DOCK;
  ev.data.data32[2] = icon_;
  xcb_send_event(c_, 0, manager_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
}

void XorgIcon::set_class(xcb_window_t w, const char* instance) {
  // WM_CLASS holds two NUL-terminated strings, instance then class. std::string keeps the embedded
  // NULs, so size() counts both.
  std::string v = std::string(instance) + '\0' + "zemtally" + '\0';
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(v.size()), v.data());
}

void XorgIcon::set_pid(xcb_window_t w) {
  // Lets the agent know its own windows when one of them has the focus.
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_.net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
}

void XorgIcon::set_text_property(xcb_window_t w, const std::string& text) {
  // Both the UTF-8 _NET_WM_NAME and WM_NAME are set; WM_NAME is also typed UTF8_STRING.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_.net_wm_name, atoms_.utf8_string, 8,
                      static_cast<std::uint32_t>(text.size()), text.data());
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, atoms_.utf8_string, 8,
                      static_cast<std::uint32_t>(text.size()), text.data());
}

// Sends a buffer of 32-bit pixels as Z-pixmap image data, in bands of rows that fit the server's
// request limit.
void XorgIcon::put_pixels(xcb_drawable_t d, xcb_gcontext_t gc, std::uint8_t depth, int x, int y,
                          int w, int h, const std::vector<std::uint32_t>& px) {
  // The pixels are native integers, so they are byte-swapped when the server's image byte order
  // differs from this machine's.
  const bool swap = (xcb_get_setup(c_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST) !=
                    (std::endian::native == std::endian::big);
  std::vector<std::uint32_t> data = px;
  if (swap)
    for (auto& v : data) v = __builtin_bswap32(v);
  const size_t row = static_cast<size_t>(w) * 4;
  // The maximum request length counts 4-byte units, and 64 bytes are held back for the request
  // header. A limit of 65535 units gives 262076 bytes, so 200-pixel rows of 800 bytes go out in
  // bands of 327.
  const size_t max_bytes = static_cast<size_t>(xcb_get_maximum_request_length(c_)) * 4 - 64;
  // A band is never less than one row.
  const int band = std::max<int>(1, static_cast<int>(max_bytes / row));
  for (int top = 0; top < h; top += band) {
    int rows = std::min(band, h - top);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, gc, static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x),
                  static_cast<std::int16_t>(y + top), 0, depth, static_cast<std::uint32_t>(row * rows),
                  reinterpret_cast<const std::uint8_t*>(data.data() + static_cast<size_t>(top) * w));
  }
}

void XorgIcon::draw_icon() {
  if (!icon_ || icon_w_ <= 0 || icon_h_ <= 0) return;
  // The image fills the largest square that fits, centred in the window. A 24x32 window gets a
  // 24-pixel square with oy = 4.
  const int size = std::min(icon_w_, icon_h_);
  const int ox = (icon_w_ - size) / 2, oy = (icon_h_ - size) / 2;
  std::vector<std::uint8_t> img = scale_square(image_, size);
  std::vector<std::uint32_t> px(static_cast<size_t>(size) * size);
  // With alpha, colour is premultiplied: red (255, 0, 0) at alpha 128 is stored as red 128 with
  // alpha 128.
  if (icon_format_.alpha) {
    for (size_t i = 0; i < px.size(); ++i) {
      const std::uint8_t* p = &img[i * 4];
      std::uint32_t a = p[3];
      px[i] = icon_format_.pack(p[0] * a / 255, p[1] * a / 255, p[2] * a / 255, a);
    }
    // A clear with zero width and height covers the whole window.
    xcb_clear_area(c_, 0, icon_, 0, 0, 0, 0);
    put_pixels(icon_, icon_gc_, 32, ox, oy, size, size, px);
    return;
  }
  // No alpha channel: draw the mostly opaque pixels only, clipped to their runs.
  std::vector<xcb_rectangle_t> runs;
  // Each row's runs of pixels with alpha 128 or more become one-pixel-high clip rectangles. x runs
  // up to size inclusive so that a run touching the right edge gets closed.
  for (int y = 0; y < size; ++y) {
    int start = -1;
    for (int x = 0; x <= size; ++x) {
      bool on = x < size && img[(static_cast<size_t>(y) * size + x) * 4 + 3] >= 128;
      if (on && start < 0) start = x;
      if (!on && start >= 0) {
        runs.push_back({static_cast<std::int16_t>(ox + start), static_cast<std::int16_t>(oy + y),
                        static_cast<std::uint16_t>(x - start), 1});
        start = -1;
      }
    }
  }
  for (size_t i = 0; i < px.size(); ++i) {
    const std::uint8_t* p = &img[i * 4];
    px[i] = icon_format_.pack(p[0], p[1], p[2]);
  }
  xcb_clear_area(c_, 0, icon_, 0, 0, 0, 0);
  // An image with no opaque pixel leaves only the cleared background.
  if (runs.empty()) return;
  // The rectangles come out row by row, left to right, which is the YX-sorted order this request
  // declares.
  xcb_set_clip_rectangles(c_, XCB_CLIP_ORDERING_YX_SORTED, icon_gc_, 0, 0,
                          static_cast<std::uint32_t>(runs.size()), runs.data());
  put_pixels(icon_, icon_gc_, icon_format_.depth, ox, oy, size, size, px);
  // The clip mask is removed afterwards so later draws with this GC are not clipped to this
  // image's shape.
  std::uint32_t none = XCB_NONE;
  xcb_change_gc(c_, icon_gc_, XCB_GC_CLIP_MASK, &none);
}

// Stores the image and redraws it at once at the window's current size.
void XorgIcon::set_image(const TrayImage& image) {
  image_ = image;
  draw_icon();
  xcb_flush(c_);
}

void XorgIcon::set_title(const std::string& title) {
  title_ = title;
  // An open tooltip is rebuilt so its size fits the new text; a pending one reads title_ when it
  // fires.
  if (tip_win_) {
    hide_tooltip();
    show_tooltip();
  }
  xcb_flush(c_);
}

void XorgIcon::set_menu(TrayMenu menu) {
  menu_ = std::move(menu);
  if (menu_win_) {
    // An open menu shows the new rows where it is.
    int x = menu_x_, y = menu_y_;
    close_menu();
    layout_menu();
    open_menu(x, y);
  }
  xcb_flush(c_);
}

// ---- menu -----------------------------------------------------------------------------

void XorgIcon::layout_menu() {
  rows_.clear();
  int y = BORDER + PAD_Y, width = MIN_WIDTH;
  for (size_t i = 0; i < menu_.size(); ++i) {
    const TrayMenuItem& it = menu_[i];
    Row r;
    r.item = i;
    r.y = y;
    r.separator = it.separator;
    r.height = it.separator ? SEPARATOR_HEIGHT : ROW_HEIGHT;
    if (!it.separator) {
      r.text = it.text;
      // An item with no enabled or checked callback counts as enabled and unchecked. When a
      // callback exists it is sampled now, and the row keeps that state until the next layout.
      r.enabled = !it.enabled || it.enabled();
      r.has_check = static_cast<bool>(it.checked);
      r.checked = r.has_check && it.checked();
      r.is_default = it.is_default;
      // Default items are measured bold, the same way draw_menu draws them.
      width = std::max(width, TEXT_LEFT + b_.text_->measure(r.text, r.is_default) + TEXT_RIGHT);
    }
    y += r.height;
    rows_.push_back(std::move(r));
  }
  menu_w_ = width + 2 * BORDER;
  menu_h_ = y + PAD_Y + BORDER;
}

void XorgIcon::open_menu(int root_x, int root_y) {
  hide_tooltip();
  if (menu_win_) close_menu();
  layout_menu();
  const int sw = screen_->width_in_pixels, sh = screen_->height_in_pixels;
  int x = root_x, y = root_y;
  // The menu is kept on screen. Too far right shifts it left; too low makes it open above the
  // pointer, so a 200-pixel menu at y 1000 on a 1080-pixel screen opens at 800.
  if (x + menu_w_ > sw) x = std::max(0, sw - menu_w_);
  if (y + menu_h_ > sh) y = std::max(0, root_y - menu_h_);
  menu_x_ = x;
  menu_y_ = y;
  hover_ = -1;
  menu_win_ = xcb_generate_id(c_);
  // Values in mask bit order: background, override-redirect so no window manager frames or moves
  // the menu, save-under, then the event mask.
  std::uint32_t values[] = {MENU_BG, 1, 1,
                            XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, menu_win_, screen_->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(menu_w_),
                    static_cast<std::uint16_t>(menu_h_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen_->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_SAVE_UNDER | XCB_CW_EVENT_MASK,
                    values);
  set_class(menu_win_, MENU_CLASS);
  set_pid(menu_win_);
  set_text_property(menu_win_, "zemtally menu");
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, menu_win_, atoms_.wm_window_type, XCB_ATOM_ATOM, 32,
                      1, &atoms_.type_popup_menu);
  menu_gc_ = xcb_generate_id(c_);
  xcb_create_gc(c_, menu_gc_, menu_win_, 0, nullptr);
  xcb_map_window(c_, menu_win_);
  // A click anywhere else closes the menu, as does a key.
  Reply<xcb_grab_pointer_reply_t> grab(xcb_grab_pointer_reply(
      c_,
      xcb_grab_pointer(c_, 1, menu_win_,
                       XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                           XCB_EVENT_MASK_POINTER_MOTION,
                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr));
  // The keyboard grab sends key presses to the menu, where any key closes it; the reply is freed
  // without being read.
  free(xcb_grab_keyboard_reply(
      c_, xcb_grab_keyboard(c_, 1, menu_win_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr));
  draw_menu();
  xcb_flush(c_);
}

// Does nothing when no menu is open, so withdraw, run and the destructor call it unconditionally.
// Both grabs are released before the window goes away.
void XorgIcon::close_menu() {
  if (!menu_win_) return;
  xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
  xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
  xcb_free_gc(c_, menu_gc_);
  xcb_destroy_window(c_, menu_win_);
  menu_win_ = 0;
  menu_gc_ = 0;
  hover_ = -1;
  xcb_flush(c_);
}

// Maps a root position to a row index. It returns -1 inside the border or outside every row;
// separators are returned too, and callers check for them.
int XorgIcon::row_at(int root_x, int root_y) const {
  int x = root_x - menu_x_, y = root_y - menu_y_;
  if (x < BORDER || x >= menu_w_ - BORDER) return -1;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (y >= rows_[i].y && y < rows_[i].y + rows_[i].height) return static_cast<int>(i);
  return -1;
}

// Paints the whole menu into a 0x00RRGGBB buffer, then converts it to the root visual and sends it
// in one put_pixels call.
void XorgIcon::draw_menu() {
  if (!menu_win_) return;
  const int w = menu_w_, h = menu_h_;
  std::vector<std::uint32_t> px(static_cast<size_t>(w) * h, MENU_BG);
  auto fill = [&](int x0, int y0, int x1, int y1, std::uint32_t c) {
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) px[static_cast<size_t>(y) * w + x] = c;
  };
  fill(0, 0, w, BORDER, MENU_BORDER);
  fill(0, h - BORDER, w, h, MENU_BORDER);
  fill(0, 0, BORDER, h, MENU_BORDER);
  fill(w - BORDER, 0, w, h, MENU_BORDER);
  TextRenderer& text = *b_.text_;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    if (r.separator) {
      // A one-pixel line across the middle of the row, 6 pixels in from each border.
      int mid = r.y + r.height / 2;
      fill(BORDER + 6, mid, w - BORDER - 6, mid + 1, MENU_SEPARATOR);
      continue;
    }
    // Disabled rows never show the highlight, even when hover_ points at them.
    const bool hot = static_cast<int>(i) == hover_ && r.enabled;
    if (hot) fill(BORDER, r.y, w - BORDER, r.y + r.height, MENU_HOVER);
    const std::uint32_t fg = !r.enabled ? MENU_DISABLED : hot ? MENU_HOVER_TEXT : MENU_TEXT;
    const int mid = r.y + r.height / 2;
    if (r.has_check) {
      // A box, with a tick in it when checked.
      const int bx = BORDER + 8, by = mid - 6;
      fill(bx, by, bx + 13, by + 1, fg);
      fill(bx, by + 12, bx + 13, by + 13, fg);
      fill(bx, by, bx + 1, by + 13, fg);
      fill(bx + 12, by, bx + 13, by + 13, fg);
      if (r.checked) {
        // The tick is two diagonal strokes of 2x2 squares: three stepping down and right, then
        // five stepping up and right.
        for (int k = 0; k < 3; ++k) fill(bx + 3 + k, by + 6 + k, bx + 5 + k, by + 8 + k, fg);
        for (int k = 0; k < 5; ++k) fill(bx + 6 + k, by + 7 - k, bx + 8 + k, by + 9 - k, fg);
      }
    }
    // Places the baseline so the text sits near the row's middle. An ascent of 14 and FONT_PIXELS
    // of 12 give (14 - 3) / 2 + 1 = mid + 6.
    const int baseline = mid + (text.ascent() - FONT_PIXELS / 4) / 2 + 1;
    text.draw(px.data(), w, h, BORDER + TEXT_LEFT, baseline, r.text, fg, r.is_default);
  }
  // Colours were built as 0xRRGGBB; when the root visual puts the channels elsewhere, such as red
  // in the low byte, every pixel is repacked.
  PixelFormat root = *visual_format(screen_, screen_->root_visual);
  if (root.rshift != 16 || root.gshift != 8 || root.bshift != 0)
    for (auto& v : px) v = root.pack((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  put_pixels(menu_win_, menu_gc_, screen_->root_depth, 0, 0, w, h, px);
}

// Ignores out-of-range indexes, separators and disabled items. The enabled callback is asked again
// here instead of relying on the state stored in the row.
void XorgIcon::activate(size_t item) {
  if (item >= menu_.size() || menu_[item].separator) return;
  const TrayMenuItem& it = menu_[item];
  if (it.enabled && !it.enabled()) return;
  // A copy: the action may replace the menu (and with it this item) while it runs.
  std::function<void()> action = it.action;
  if (action) action();
}

// The left button runs the first non-separator item marked default, or opens the menu when there
// is none. The right button always opens the menu, and other buttons do nothing.
void XorgIcon::click(std::uint8_t button, int root_x, int root_y) {
  if (button == 1) {
    for (size_t i = 0; i < menu_.size(); ++i)
      if (menu_[i].is_default && !menu_[i].separator) {
        activate(i);
        return;
      }
    open_menu(root_x, root_y);
  } else if (button == 3) {
    open_menu(root_x, root_y);
  }
}

// ---- tooltip -----------------------------------------------------------------------------

void XorgIcon::show_tooltip() {
  // No tooltip while one is already up, while the menu is open, or when the title is empty.
  if (tip_win_ || menu_win_ || title_.empty()) return;
  TextRenderer& text = *b_.text_;
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits the title on newlines; a trailing newline yields a final empty line.
  while (true) {
    size_t nl = title_.find('\n', start);
    lines.push_back(title_.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  int w = 0;
  for (const auto& l : lines) w = std::max(w, text.measure(l));
  w += 16;
  // Each line takes line_height, plus 5 pixels above and 5 below, matching the first baseline at 5
  // + ascent; two 17-pixel lines give 44. The width adds 8 pixels on each side.
  const int lh = text.line_height(), h = static_cast<int>(lines.size()) * lh + 10;
  // Below the icon, or above it near the bottom of the screen.
  Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, icon_, screen_->root, 0, 0), nullptr));
  // If the coordinate translation fails, the tooltip is placed from the screen's top-left corner.
  int x = at ? at->dst_x : 0, y = at ? at->dst_y + icon_h_ + 4 : 0;
  if (y + h > screen_->height_in_pixels) y = std::max(0, (at ? at->dst_y : 0) - h - 4);
  // Clamped horizontally so the tooltip stays on screen whenever it fits.
  x = std::clamp(x, 0, std::max(0, screen_->width_in_pixels - w));
  tip_win_ = xcb_generate_id(c_);
  std::uint32_t values[] = {TIP_BG, 1, 1, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, tip_win_, screen_->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen_->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_SAVE_UNDER | XCB_CW_EVENT_MASK,
                    values);
  set_class(tip_win_, TOOLTIP_CLASS);
  set_pid(tip_win_);
  set_text_property(tip_win_, title_);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, tip_win_, atoms_.wm_window_type, XCB_ATOM_ATOM, 32,
                      1, &atoms_.type_tooltip);
  xcb_map_window(c_, tip_win_);
  std::vector<std::uint32_t> px(static_cast<size_t>(w) * h, TIP_BG);
  for (size_t i = 0; i < lines.size(); ++i)
    text.draw(px.data(), w, h, 8, 5 + static_cast<int>(i) * lh + text.ascent(), lines[i], TIP_TEXT);
  // A short-lived GC for this one draw; Expose redraws make their own.
  xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, tip_win_, 0, nullptr);
  put_pixels(tip_win_, gc, screen_->root_depth, 0, 0, w, h, px);
  xcb_free_gc(c_, gc);
  // Save-under keeps the contents; the window's background would cover a later expose.
  tip_pixels_ = std::move(px);
  tip_w_ = w;
  tip_h_ = h;
}

void XorgIcon::hide_tooltip() {
  // Also cancels a pending show, so leaving the icon before the delay ends means no tooltip
  // appears.
  tip_due_.reset();
  if (!tip_win_) return;
  xcb_destroy_window(c_, tip_win_);
  tip_win_ = 0;
}

// ---- event loop ------------------------------------------------------------------------------

void XorgIcon::post(std::function<void()> fn) {
  {
    // Once ended_ is set, by the destructor or by run's exit, posts are dropped. The wake byte is
    // written outside the lock, and a full pipe already means a wake is pending.
    std::lock_guard g(post_mu_);
    if (ended_) return;
    posted_.push_back(std::move(fn));
  }
  char c = 1;
  ssize_t r = ::write(wake_[1], &c, 1);
  (void)r;
}

// Drains every wake byte first, then runs the queued functions one at a time. Each is taken under
// the lock and called unlocked, so it may post again or call stop, and stop ends the batch.
void XorgIcon::run_posted() {
  char buf[64];
  while (::read(wake_[0], buf, sizeof buf) > 0) {
  }
  while (running_) {
    std::function<void()> fn;
    {
      std::lock_guard g(post_mu_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

void XorgIcon::run() {
  running_ = true;
  // On any way out of run, including the throw for a lost connection, queued functions are dropped
  // and later posts are refused.
  struct End {
    XorgIcon* self;
    ~End() {
      std::lock_guard g(self->post_mu_);
      self->ended_ = true;
      self->posted_.clear();
    }
  } end{this};
  const int fd = xcb_get_file_descriptor(c_);
  while (running_) {
    // Handles every event that is already available before doing anything else.
    while (running_) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (!ev) break;
      handle(ev);
      std::free(ev);
    }
    // A stop from an event handler or a posted function takes effect before the next step.
    if (!running_) break;
    run_posted();
    if (!running_) break;
    if (tip_due_ && Clock::now() >= *tip_due_) {
      tip_due_.reset();
      show_tooltip();
    }
    // A broken connection ends run with TrayError.
    if (xcb_connection_has_error(c_))
      throw TrayError("BackendError", "the connection to the X server was lost");
    xcb_flush(c_);
    // The round trips above may have read events into xcb's queue; the socket would not
    // wake poll() for them, so a click could wait for the next unrelated event.
    if (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_)) {
      handle(ev);
      std::free(ev);
      continue;
    }
    int timeout = -1;
    // poll waits forever unless a tooltip is due. Otherwise it waits until the deadline plus 1 ms,
    // so the deadline has passed on waking; a deadline already past gives 0.
    if (tip_due_)
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(*tip_due_ - Clock::now()).count() + 1));
    // Wakes on X traffic or on a posted function.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, timeout);
  }
  // Stopped: the icon leaves the tray.
  close_menu();
  hide_tooltip();
  // The window is destroyed so the host drops the icon, and icon_ is zeroed so the destructor does
  // not destroy it a second time.
  if (icon_) {
    xcb_destroy_window(c_, icon_);
    icon_ = 0;
  }
  xcb_flush(c_);
}

void XorgIcon::handle(xcb_generic_event_t* ev) {
  // The top bit marks events sent by another client; masking it off handles those copies like real
  // events.
  switch (ev->response_type & 0x7F) {
    case XCB_EXPOSE: {
      auto* e = reinterpret_cast<xcb_expose_event_t*>(ev);
      // Only the last Expose of a series repaints, and it repaints the whole window.
      if (e->count != 0) break;
      if (e->window == icon_) draw_icon();
      else if (e->window == menu_win_) draw_menu();
      else if (e->window == tip_win_ && !tip_pixels_.empty()) {
        xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, tip_win_, 0, nullptr);
        put_pixels(tip_win_, gc, screen_->root_depth, 0, 0, tip_w_, tip_h_, tip_pixels_);
        xcb_free_gc(c_, gc);
      }
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
      // A host that resizes the icon gets it redrawn at the new size.
      if (e->window == icon_ && (e->width != icon_w_ || e->height != icon_h_)) {
        icon_w_ = e->width;
        icon_h_ = e->height;
        draw_icon();
      }
      break;
    }
    case XCB_BUTTON_PRESS: {
      auto* e = reinterpret_cast<xcb_button_press_event_t*>(ev);
      hide_tooltip();
      swallow_release_ = false;
      // A press outside the menu rectangle closes the menu. A press on the border or a separator
      // inside it does nothing.
      if (menu_win_ && row_at(e->root_x, e->root_y) < 0) {
        int x = e->root_x - menu_x_, y = e->root_y - menu_y_;
        if (x < 0 || y < 0 || x >= menu_w_ || y >= menu_h_) {
          close_menu();
          // Its release comes to the icon only when the press was on it; elsewhere it goes
          // to whatever window lies there.
          swallow_release_ = e->event == icon_;
        }
      }
      break;
    }
    case XCB_BUTTON_RELEASE: {
      auto* e = reinterpret_cast<xcb_button_release_event_t*>(ev);
      if (swallow_release_) {
        swallow_release_ = false;
        break;
      }
      // With the menu open, a release over an enabled item closes the menu before running the
      // item, so the action may reopen or replace it. Any other release leaves the menu open.
      if (menu_win_) {
        int row = row_at(e->root_x, e->root_y);
        if (row >= 0 && !rows_[static_cast<size_t>(row)].separator &&
            rows_[static_cast<size_t>(row)].enabled) {
          size_t item = rows_[static_cast<size_t>(row)].item;
          close_menu();
          activate(item);
        }
        break;
      }
      // A release counts as a click only if it lands within the icon's bounds, so dragging off the
      // icon before letting go does nothing.
      if (e->event == icon_ && e->event_x >= 0 && e->event_y >= 0 && e->event_x < icon_w_ &&
          e->event_y < icon_h_)
        click(e->detail, e->root_x, e->root_y);
      break;
    }
    case XCB_MOTION_NOTIFY: {
      auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
      if (menu_win_) {
        int row = row_at(e->root_x, e->root_y);
        // The menu is redrawn only when the hovered row changes.
        if (row != hover_) {
          hover_ = row;
          draw_menu();
        }
      }
      break;
    }
    case XCB_ENTER_NOTIFY: {
      auto* e = reinterpret_cast<xcb_enter_notify_event_t*>(ev);
      // Entering the icon starts the tooltip delay, unless the menu or a tooltip is already up.
      if (e->event == icon_ && !menu_win_ && !tip_win_)
        tip_due_ = Clock::now() + std::chrono::milliseconds(TOOLTIP_DELAY_MS);
      break;
    }
    case XCB_LEAVE_NOTIFY: {
      auto* e = reinterpret_cast<xcb_leave_notify_event_t*>(ev);
      if (e->event == icon_) hide_tooltip();
      if (e->event == menu_win_ && hover_ != -1) {
        hover_ = -1;
        draw_menu();
      }
      break;
    }
    // Only the menu selects key presses and grabs the keyboard, so any key closes it.
    case XCB_KEY_PRESS:
      close_menu();
      break;
    case XCB_CLIENT_MESSAGE: {
      auto* e = reinterpret_cast<xcb_client_message_event_t*>(ev);
      // A (new) tray host announced itself: dock there.
      if (e->type == atoms_.manager && e->data.data32[1] == atoms_.tray_selection) {
        manager_ = b_.manager();
        if (manager_) {
          // A fresh window is made so the new host gets one built for its preferred visual.
          create_icon_window();
          dock();
        }
      }
      break;
    }
    case XCB_REPARENT_NOTIFY: {
      auto* e = reinterpret_cast<xcb_reparent_notify_event_t*>(ev);
      // Back on the root window after having been docked: the host let go of it or died.
      if (e->window == icon_ && e->parent == screen_->root && docked_) withdraw();
      else if (e->window == icon_) docked_ = e->parent != screen_->root;
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
      // The host window's destruction is selected in dock; manager_ is cleared before any
      // withdraw.
      if (e->window == manager_) {
        manager_ = 0;  // wait for the next host's announcement
        if (docked_) withdraw();
      }
      if (e->window == icon_) {
        // Destroyed with a host that died: dock again if another host is already there.
        icon_ = 0;
        manager_ = b_.manager();
        if (manager_) {
          create_icon_window();
          dock();
        }
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace
}  // namespace zemtally::desktop

namespace zemtally::desktop {

// This module offers only the xorg backend; any other name throws a ValueError.
std::unique_ptr<TrayBackend> open_module_backend(const std::string& name) {
  if (name != "xorg") throw TrayError("ValueError", "no tray backend named '" + name + "' in this module");
  return std::make_unique<XorgBackend>();
}

}  // namespace zemtally::desktop

// Found and loaded like the other desktop modules, which answer this version.
extern "C" ZEMTALLY_DESKTOP_EXPORT uint32_t zemtally_desktop_abi(void) { return ZEMTALLY_DESKTOP_ABI_VERSION; }
