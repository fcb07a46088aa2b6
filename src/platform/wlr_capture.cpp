// Screen grab on wlroots compositors: zwlr_screencopy_manager_v1 into wl_shm buffers.
#include <sys/mman.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <vector>
#include <wayland-client.h>

#include "platform/wlroots.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace zemtally::platform {

namespace {

using Clock = std::chrono::steady_clock;
// A compositor that has not delivered the frames by then is given up on.
constexpr std::chrono::seconds GRAB_TIMEOUT{5};

struct Output {
  wl_output* output = nullptr;
  int x = 0, y = 0;
};

struct Frame {
  bool got_buffer = false, ready = false, failed = false;
  std::uint32_t format = 0, width = 0, height = 0, stride = 0, flags = 0;
};

struct Grab {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  std::list<Output> outputs;  // stable addresses: each is its output's listener data

  ~Grab() {
    for (auto& o : outputs) wl_output_destroy(o.output);
    if (manager) zwlr_screencopy_manager_v1_destroy(manager);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

const wl_output_listener OUTPUT = {
    .geometry = [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                   std::int32_t, const char*, const char*, std::int32_t) {
      auto* o = static_cast<Output*>(data);
      o->x = x;
      o->y = y;
    },
    .mode = [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
    .done = [](void*, wl_output*) {},
    .scale = [](void*, wl_output*, std::int32_t) {},
    .name = [](void*, wl_output*, const char*) {},
    .description = [](void*, wl_output*, const char*) {},
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* g = static_cast<Grab*>(data);
  std::string_view iface(interface);
  if (iface == wl_shm_interface.name && !g->shm) {
    g->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (iface == zwlr_screencopy_manager_v1_interface.name && !g->manager) {
    g->manager = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, 1));
  } else if (iface == wl_output_interface.name) {
    auto* out = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
    g->outputs.push_back({out, 0, 0});
    wl_output_add_listener(out, &OUTPUT, &g->outputs.back());
  }
}

const wl_registry_listener REGISTRY = {on_global, [](void*, wl_registry*, std::uint32_t) {}};

const zwlr_screencopy_frame_v1_listener FRAME = {
    .buffer = [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                 std::uint32_t height, std::uint32_t stride) {
      auto* f = static_cast<Frame*>(data);
      f->got_buffer = true;
      f->format = format;
      f->width = width;
      f->height = height;
      f->stride = stride;
    },
    .flags = [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
      static_cast<Frame*>(data)->flags = flags;
    },
    .ready = [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
      static_cast<Frame*>(data)->ready = true;
    },
    .failed = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; },
    // Events of versions 2 and 3, never sent: the manager is bound at version 1.
    .damage = nullptr,
    .linux_dmabuf = nullptr,
    .buffer_done = nullptr,
};

// Dispatches events until `done` holds; false when the connection fails or time runs out.
bool dispatch_until(wl_display* d, const std::function<bool()>& done, Clock::time_point deadline) {
  const int fd = wl_display_get_fd(d);
  while (!done()) {
    while (wl_display_prepare_read(d) != 0)
      if (wl_display_dispatch_pending(d) < 0) return false;
    if (done()) {
      wl_display_cancel_read(d);
      return true;
    }
    if (wl_display_flush(d) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(d);
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      wl_display_cancel_read(d);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r > 0) {
      if (wl_display_read_events(d) < 0) return false;
    } else {
      wl_display_cancel_read(d);
      if (r < 0 && errno != EINTR) return false;
    }
    if (wl_display_dispatch_pending(d) < 0) return false;
  }
  return true;
}

bool roundtrip(wl_display* d, Clock::time_point deadline) {
  bool done = false;
  static const wl_callback_listener DONE = {
      [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* cb = wl_display_sync(d);
  wl_callback_add_listener(cb, &DONE, &done);
  bool ok = dispatch_until(d, [&] { return done; }, deadline);
  wl_callback_destroy(cb);
  return ok;
}

// Where red, green and blue sit in a little-endian 32-bit shm pixel; false for formats
// of another size.
bool layout_of(std::uint32_t format, image::PixelLayout& layout) {
  switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
      layout = {2, 1, 0};
      return true;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
      layout = {0, 1, 2};
      return true;
    default:
      return false;
  }
}

struct Shot {
  int x = 0, y = 0;
  image::RgbImage image;
};

std::optional<Shot> capture(Grab& g, const Output& out, Clock::time_point deadline) {
  Frame f;
  zwlr_screencopy_frame_v1* frame = zwlr_screencopy_manager_v1_capture_output(g.manager, 0, out.output);
  zwlr_screencopy_frame_v1_add_listener(frame, &FRAME, &f);
  struct FrameGuard {
    zwlr_screencopy_frame_v1* f;
    ~FrameGuard() { zwlr_screencopy_frame_v1_destroy(f); }
  } frame_guard{frame};

  if (!dispatch_until(g.display, [&] { return f.got_buffer || f.failed; }, deadline) || f.failed)
    return std::nullopt;
  image::PixelLayout layout;
  if (!layout_of(f.format, layout) || f.width < 1 || f.height < 1 || f.width > 1u << 15 ||
      f.height > 1u << 15 || f.stride < f.width * 4)
    return std::nullopt;
  const size_t size = static_cast<size_t>(f.stride) * f.height;

  int fd = ::memfd_create("zemtally-grab", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } fd_guard{fd};
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return std::nullopt;
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) return std::nullopt;
  struct MapGuard {
    void* mem;
    size_t size;
    ~MapGuard() { ::munmap(mem, size); }
  } map_guard{mem, size};

  wl_shm_pool* pool = wl_shm_create_pool(g.shm, fd, static_cast<std::int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(f.width),
                                                static_cast<std::int32_t>(f.height),
                                                static_cast<std::int32_t>(f.stride), f.format);
  wl_shm_pool_destroy(pool);
  zwlr_screencopy_frame_v1_copy(frame, buffer);
  bool ok = dispatch_until(g.display, [&] { return f.ready || f.failed; }, deadline) && f.ready;
  wl_buffer_destroy(buffer);
  if (!ok) return std::nullopt;

  const auto* bytes = static_cast<const std::uint8_t*>(mem);
  Shot shot{out.x, out.y, {}};
  if (f.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) {
    std::vector<std::uint8_t> flipped(size);
    for (std::uint32_t y = 0; y < f.height; ++y)
      std::memcpy(flipped.data() + static_cast<size_t>(y) * f.stride,
                  bytes + static_cast<size_t>(f.height - 1 - y) * f.stride, f.stride);
    shot.image = image::from_pixels32(flipped.data(), static_cast<int>(f.width),
                                      static_cast<int>(f.height), f.stride, layout);
  } else {
    shot.image = image::from_pixels32(bytes, static_cast<int>(f.width), static_cast<int>(f.height),
                                      f.stride, layout);
  }
  return shot;
}

}  // namespace

std::optional<image::RgbImage> grab_wlr_screen() {
  const auto deadline = Clock::now() + GRAB_TIMEOUT;
  Grab g;
  g.display = wl_display_connect(nullptr);
  if (!g.display) return std::nullopt;
  g.registry = wl_display_get_registry(g.display);
  wl_registry_add_listener(g.registry, &REGISTRY, &g);
  if (!roundtrip(g.display, deadline)) return std::nullopt;
  if (!g.shm || !g.manager || g.outputs.empty()) return std::nullopt;
  if (!roundtrip(g.display, deadline)) return std::nullopt;

  std::vector<Shot> shots;
  for (const auto& o : g.outputs) {
    auto shot = capture(g, o, deadline);
    if (!shot) return std::nullopt;
    shots.push_back(std::move(*shot));
  }
  if (shots.size() == 1) return std::move(shots.front().image);

  // Several outputs: one image of the rectangle that bounds them, black where none is.
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  for (const auto& s : shots) {
    left = std::min(left, s.x);
    top = std::min(top, s.y);
    right = std::max(right, s.x + s.image.width());
    bottom = std::max(bottom, s.y + s.image.height());
  }
  if (right - left > 1 << 15 || bottom - top > 1 << 15) return std::nullopt;
  image::RgbImage all(right - left, bottom - top);
  std::memset(all.data(), 0, all.stride() * static_cast<size_t>(all.height()));
  for (const auto& s : shots)
    for (int y = 0; y < s.image.height(); ++y)
      std::memcpy(all.row(s.y - top + y) + static_cast<size_t>(s.x - left) * image::RgbImage::BYTES_PER_PIXEL,
                  s.image.row(y), s.image.stride());
  return all;
}

}  // namespace zemtally::platform
