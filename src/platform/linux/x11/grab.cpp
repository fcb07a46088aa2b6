// Screen grab on X11 through xcb: MIT-SHM when the server offers it, else GetImage.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <bit>
#include <cstdlib>
#include <memory>

#include "platform/linux/x11/grab.h"

namespace zemtally::platform::x11 {

namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Target {
  xcb_window_t root = 0;
  int width = 0, height = 0;
  std::uint8_t depth = 0;
  image::PixelLayout layout;
};

// Byte index of an 8-bit channel mask inside a 32-bit pixel, or -1.
int byte_of(std::uint32_t mask, bool lsb_first) {
  if (mask == 0) return -1;
  int shift = std::countr_zero(mask);
  if (shift % 8 != 0 || mask != (0xffu << shift)) return -1;
  return lsb_first ? shift / 8 : 3 - shift / 8;
}

// The root window of the default screen, if its pixels come as 32-bit words with
// 8-bit channels (every usual true-colour desktop).
std::optional<Target> find_target(xcb_connection_t* c, int screen_num) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::nullopt;
  const xcb_screen_t* screen = it.data;

  Target t;
  t.root = screen->root;
  t.width = screen->width_in_pixels;
  t.height = screen->height_in_pixels;
  t.depth = screen->root_depth;
  if (t.width < 1 || t.height < 1) return std::nullopt;

  bool bpp32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == t.depth) bpp32 = f.data->bits_per_pixel == 32;
  if (!bpp32) return std::nullopt;

  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) {
        visual = v.data;
        break;
      }
  if (!visual) return std::nullopt;
  bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  t.layout.red = byte_of(visual->red_mask, lsb);
  t.layout.green = byte_of(visual->green_mask, lsb);
  t.layout.blue = byte_of(visual->blue_mask, lsb);
  if (t.layout.red < 0 || t.layout.green < 0 || t.layout.blue < 0) return std::nullopt;
  return t;
}

std::optional<image::RgbImage> grab_shared(xcb_connection_t* c, const Target& t) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (!ext || !ext->present) return std::nullopt;

  const std::size_t stride = static_cast<std::size_t>(t.width) * 4;
  const std::size_t size = stride * static_cast<std::size_t>(t.height);
  int shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid < 0) return std::nullopt;
  void* addr = ::shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    ::shmctl(shmid, IPC_RMID, nullptr);
    return std::nullopt;
  }
  xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, shmid, 0));
  // Once the server holds it (or has refused it), the segment goes away with its
  // last user, even if this process dies.
  ::shmctl(shmid, IPC_RMID, nullptr);
  std::optional<image::RgbImage> out;
  if (err) {
    std::free(err);  // a remote display cannot share memory
  } else {
    auto cookie = xcb_shm_get_image(c, t.root, 0, 0, static_cast<std::uint16_t>(t.width),
                                    static_cast<std::uint16_t>(t.height), ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0);
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, &err));
    if (err) std::free(err);
    if (reply && reply->depth == t.depth)
      out = image::from_pixels32(static_cast<const std::uint8_t*>(addr), t.width, t.height, stride,
                                 t.layout);
    xcb_shm_detach(c, seg);
    xcb_flush(c);
  }
  ::shmdt(addr);
  return out;
}

std::optional<image::RgbImage> grab_plain(xcb_connection_t* c, const Target& t) {
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, t.root, 0, 0,
                              static_cast<std::uint16_t>(t.width), static_cast<std::uint16_t>(t.height),
                              ~0u);
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(c, cookie, &err));
  if (err) std::free(err);
  if (!reply) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(t.width) * 4;
  if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < stride * t.height)
    return std::nullopt;
  return image::from_pixels32(xcb_get_image_data(reply.get()), t.width, t.height, stride, t.layout);
}

}  // namespace

std::optional<image::RgbImage> grab_screen(GrabMethod method) {
  int screen_num = 0;
  Connection c(xcb_connect(nullptr, &screen_num));
  if (!c || xcb_connection_has_error(c.get())) return std::nullopt;
  auto target = find_target(c.get(), screen_num);
  if (!target) return std::nullopt;
  if (method != GrabMethod::get_image) {
    if (auto img = grab_shared(c.get(), *target)) return img;
    if (method == GrabMethod::shared) return std::nullopt;
  }
  return grab_plain(c.get(), *target);
}

}  // namespace zemtally::platform::x11
