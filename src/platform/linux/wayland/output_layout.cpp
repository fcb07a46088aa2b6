#include "platform/linux/wayland/output_layout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace zemtally::platform::wayland {

namespace {

constexpr long long MAX_SIDE = 1 << 15;

bool quarter_turned(OutputTransform t) { return static_cast<int>(t) & 1; }

// Where the upright pixel (u, v) of an output lies in its framebuffer, as byte offsets:
// origin + u * du + v * dv. The compositor draws the upright picture through the
// transform into the framebuffer; this is that mapping.
struct Walk {
  std::ptrdiff_t origin = 0, du = 0, dv = 0;
};

Walk walk_of(const OutputFrame& f, int uw, int uh) {
  // Framebuffer column and row as ax0 + axu*u + axv*v and ay0 + ayu*u + ayv*v.
  long long ax0 = 0, axu = 0, axv = 0, ay0 = 0, ayu = 0, ayv = 0;
  // clang-format off
  switch (f.transform) {
    case OutputTransform::NORMAL:      axu = 1; ayv = 1; break;
    case OutputTransform::ROT_90:      axv = 1; ay0 = uw - 1; ayu = -1; break;
    case OutputTransform::ROT_180:     ax0 = uw - 1; axu = -1; ay0 = uh - 1; ayv = -1; break;
    case OutputTransform::ROT_270:     ax0 = uh - 1; axv = -1; ayu = 1; break;
    case OutputTransform::FLIPPED:     ax0 = uw - 1; axu = -1; ayv = 1; break;
    case OutputTransform::FLIPPED_90:  axv = 1; ayu = 1; break;
    case OutputTransform::FLIPPED_180: axu = 1; ay0 = uh - 1; ayv = -1; break;
    case OutputTransform::FLIPPED_270: ax0 = uh - 1; axv = -1; ay0 = uw - 1; ayu = -1; break;
  }
  // clang-format on
  if (f.y_invert) {  // stored bottom row first
    ay0 = f.buffer_height - 1 - ay0;
    ayu = -ayu;
    ayv = -ayv;
  }
  const auto stride = static_cast<long long>(f.stride);
  return {static_cast<std::ptrdiff_t>(ax0 * 4 + ay0 * stride),
          static_cast<std::ptrdiff_t>(axu * 4 + ayu * stride),
          static_cast<std::ptrdiff_t>(axv * 4 + ayv * stride)};
}

struct Placed {
  const OutputFrame* frame;
  int uw, uh;                // upright framebuffer size
  long long x0, y0, x1, y1;  // place in the image
};

// One pass over the output's place in the image: each pixel read once from the framebuffer
// (nearest upright pixel), converted and written.
void draw(image::RgbImage& img, const Placed& p) {
  const OutputFrame& f = *p.frame;
  const int dw = static_cast<int>(p.x1 - p.x0), dh = static_cast<int>(p.y1 - p.y0);
  if (dw <= 0 || dh <= 0) return;
  const Walk w = walk_of(f, p.uw, p.uh);
  std::vector<std::ptrdiff_t> column(static_cast<size_t>(dw));
  for (int i = 0; i < dw; ++i) {
    long long u = (2LL * i + 1) * p.uw / (2LL * dw);
    column[static_cast<size_t>(i)] = static_cast<std::ptrdiff_t>(u) * w.du;
  }
  const auto& l = f.layout;
  const bool swap_rb =
      l.red == 2 && l.green == 1 && l.blue == 0 && std::endian::native == std::endian::little;
  const bool as_is =
      l.red == 0 && l.green == 1 && l.blue == 2 && std::endian::native == std::endian::little;
  for (int j = 0; j < dh; ++j) {
    long long v = (2LL * j + 1) * p.uh / (2LL * dh);
    const std::uint8_t* base = f.pixels + w.origin + static_cast<std::ptrdiff_t>(v) * w.dv;
    std::uint8_t* d = img.row(static_cast<int>(p.y0 + j)) + p.x0 * image::RgbImage::BYTES_PER_PIXEL;
    if (swap_rb || as_is) {
      for (int i = 0; i < dw; ++i) {
        std::uint32_t px;
        std::memcpy(&px, base + column[static_cast<size_t>(i)], 4);
        if (swap_rb) px = ((px >> 16) & 0xffu) | (px & 0xff00u) | ((px & 0xffu) << 16);
        std::memcpy(d + 4 * i, &px, 4);
      }
    } else {
      for (int i = 0; i < dw; ++i) {
        const std::uint8_t* s = base + column[static_cast<size_t>(i)];
        d[4 * i] = s[l.red];
        d[4 * i + 1] = s[l.green];
        d[4 * i + 2] = s[l.blue];
        d[4 * i + 3] = 0;
      }
    }
  }
}

}  // namespace

std::pair<int, int> logical_size(int mode_width, int mode_height, int scale, OutputTransform t) {
  if (quarter_turned(t)) std::swap(mode_width, mode_height);
  if (scale < 1) scale = 1;
  return {mode_width / scale, mode_height / scale};
}

std::optional<image::RgbImage> compose_outputs(std::span<const OutputFrame> outputs) {
  if (outputs.empty()) return std::nullopt;
  std::vector<Placed> placed;
  double scale = 0;
  long long left = 0, top = 0, right = 0, bottom = 0;
  for (const auto& f : outputs) {
    const int t = static_cast<int>(f.transform);
    if (!f.pixels || t < 0 || t > 7 || f.buffer_width < 1 || f.buffer_height < 1 ||
        f.buffer_width > MAX_SIDE || f.buffer_height > MAX_SIDE ||
        f.stride < static_cast<std::size_t>(f.buffer_width) * 4 || f.width < 1 || f.height < 1)
      return std::nullopt;
    Placed p{&f, f.buffer_width, f.buffer_height, 0, 0, 0, 0};
    if (quarter_turned(f.transform)) std::swap(p.uw, p.uh);
    scale = std::max(
        {scale, static_cast<double>(p.uw) / f.width, static_cast<double>(p.uh) / f.height});
    const long long x = f.x, y = f.y;
    if (placed.empty()) {
      left = x, top = y, right = x + f.width, bottom = y + f.height;
    } else {
      left = std::min(left, x), top = std::min(top, y);
      right = std::max(right, x + f.width), bottom = std::max(bottom, y + f.height);
    }
    placed.push_back(p);
  }

  long long width, height;
  if (placed.size() == 1) {
    auto& p = placed.front();
    width = p.x1 = p.uw;
    height = p.y1 = p.uh;
  } else {
    // Both edges of each place rounded the same way: neighbours meet without gap or overlap.
    auto at = [scale](long long logical) {
      return std::llround(static_cast<double>(logical) * scale);
    };
    width = at(right - left);
    height = at(bottom - top);
    for (auto& p : placed) {
      const OutputFrame& f = *p.frame;
      const long long x = f.x, y = f.y;
      p.x0 = at(x - left), p.y0 = at(y - top);
      p.x1 = at(x + f.width - left), p.y1 = at(y + f.height - top);
    }
  }
  if (width < 1 || height < 1 || width > MAX_SIDE || height > MAX_SIDE) return std::nullopt;

  image::RgbImage img(static_cast<int>(width), static_cast<int>(height));
  // Black only where no output lies: outputs that tile the rectangle leave no gap to fill.
  long long covered = 0;
  bool overlap = false;
  for (size_t i = 0; i < placed.size(); ++i) {
    const auto& a = placed[i];
    covered += (a.x1 - a.x0) * (a.y1 - a.y0);
    for (size_t k = i + 1; k < placed.size(); ++k) {
      const auto& b = placed[k];
      overlap |= a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
    }
  }
  if (overlap || covered != width * height)
    std::memset(img.data(), 0, img.stride() * static_cast<size_t>(img.height()));
  for (const auto& p : placed) draw(img, p);
  return img;
}

}  // namespace zemtally::platform::wayland
