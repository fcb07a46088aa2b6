/*
 * Holds 8-bit RGBA pixels row-packed, four bytes each, so the buffer can go straight to libpng and
 * to the resampler. PNG files are read through libpng's simplified API, scaling is handed to
 * resize_rgba, and ellipses, rings and bitmap-font text are drawn by overwriting pixels. All
 * drawing goes through set(), which drops points outside the image, so shapes and text may hang
 * off any edge.
 */
#include "capture/rgba.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "capture/resample.h"
#include "support/error.h"

namespace zemtally::image {

// Negative sizes throw, while a zero width or height gives an empty buffer. The byte count is
// computed in size_t so the product cannot overflow int; 3 x 2 gives 24 bytes.
RgbaImage::RgbaImage(int width, int height, Rgba fill) : width_(width), height_(height) {
  if (width < 0 || height < 0) throw Error("invalid image size");
  px_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::size_t i = 0; i < px_.size(); i += 4) {
    px_[i] = fill.r;
    px_[i + 1] = fill.g;
    px_[i + 2] = fill.b;
    px_[i + 3] = fill.a;
  }
}

// The byte offset is (y * width + x) * 4; in a 10-pixel-wide image (3, 2) starts at byte 92.
// Coordinates must lie inside the image, as they are not checked here.
Rgba RgbaImage::at(int x, int y) const {
  const std::uint8_t* p = px_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void RgbaImage::set(int x, int y, Rgba c) {
  // Points outside the image are dropped silently, which is what lets the drawing functions clip.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::uint8_t* p = px_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

// ---- PNG -----------------------------------------------------------------------

RgbaImage read_png(const std::string& path) {
  png_image png{};
  // The simplified API needs the version set before any call.
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str()))
    throw Error("cannot read image " + path + ": " + png.message);
  // Set after the header is read, so that finish_read converts any colour type to RGBA.
  png.format = PNG_FORMAT_RGBA;
  // Each side is capped before the buffer is allocated, which also keeps the casts to int in
  // range; begin_read has succeeded, so the png state must be freed here.
  if (png.width > 16384 || png.height > 16384) {
    png_image_free(&png);
    throw Error("cannot read image " + path + ": too large");
  }
  RgbaImage img(static_cast<int>(png.width), static_cast<int>(png.height));
  // A row stride of 0 tells libpng the rows are packed, as RgbaImage stores them; no colour map is
  // needed for RGBA output.
  if (!png_image_finish_read(&png, nullptr, img.data(), 0, nullptr)) {
    std::string msg = png.message;
    png_image_free(&png);
    throw Error("cannot read image " + path + ": " + msg);
  }
  return img;
}

// ---- scaling ---------------------------------------------------------------------------

RgbaImage resize_bicubic(const RgbaImage& src, int width, int height) {
  // Checked here so the result always has a real size: resize_rgba would return transparent pixels
  // for an empty one.
  if (src.empty() || width <= 0 || height <= 0) throw Error("invalid image size");
  RgbaImage out(width, height);
  std::vector<std::uint8_t> px = resize_rgba(src.data(), src.width(), src.height(),
                                             static_cast<std::size_t>(src.width()) * 4, width, height);
  std::copy(px.begin(), px.end(), out.data());
  return out;
}

// ---- ellipses -------------------------------------------------------------------------

namespace {

// Tests the pixel centre (x + 0.5, y + 0.5) against the ellipse filling the box edges x0..x1+1.
// For the box 0..3, cx = rx = 2: pixel (0, 0) gives 0.5625 + 0.5625 > 1 and is left out, pixel (1,
// 0) gives 0.0625 + 0.5625 and is in.
bool inside(int x, int y, int x0, int y0, int x1, int y1) {
  // An inverted box, such as the inner box of a ring wider than half the ellipse, contains
  // nothing, so the ring then fills the whole ellipse.
  if (x1 < x0 || y1 < y0) return false;
  const double cx = (x0 + x1 + 1) / 2.0, cy = (y0 + y1 + 1) / 2.0;
  const double rx = (x1 - x0 + 1) / 2.0, ry = (y1 - y0 + 1) / 2.0;
  const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

}  // namespace

void fill_ellipse(RgbaImage& img, int x0, int y0, int x1, int y1, Rgba c) {
  for (int y = std::max(0, y0); y <= std::min(img.height() - 1, y1); ++y)
    for (int x = std::max(0, x0); x <= std::min(img.width() - 1, x1); ++x)
      if (inside(x, y, x0, y0, x1, y1)) img.set(x, y, c);
}

// A width of 0 makes the inner box equal the outer one, so nothing is drawn.
void ellipse_outline(RgbaImage& img, int x0, int y0, int x1, int y1, int width, Rgba c) {
  for (int y = std::max(0, y0); y <= std::min(img.height() - 1, y1); ++y)
    for (int x = std::max(0, x0); x <= std::min(img.width() - 1, x1); ++x)
      if (inside(x, y, x0, y0, x1, y1) &&
          !inside(x, y, x0 + width, y0 + width, x1 - width, y1 - width))
        img.set(x, y, c);
}

// ---- bitmap font ------------------------------------------------------------------------

namespace {

constexpr int GLYPH_W = 8, GLYPH_H = 12, GLYPH_GAP = 2;

struct Glyph {
  char ch;
  std::array<const char*, GLYPH_H> rows;
};

// Strokes two pixels wide, so the letters survive the panel's scaling of the icon.
constexpr Glyph GLYPHS[] = {
    {'E', {"########", "########", "##......", "##......", "##......", "#######.", "#######.",
           "##......", "##......", "##......", "########", "########"}},
    {'M', {"##....##", "###..###", "########", "##.##.##", "##.##.##", "##....##", "##....##",
           "##....##", "##....##", "##....##", "##....##", "##....##"}},
    {'Z', {"########", "########", ".....###", "....###.", "....##..", "...###..", "..###...",
           "..##....", ".###....", "###.....", "########", "########"}},
};

// Linear search over the few glyphs; null for any other character.
const Glyph* glyph(char ch) {
  for (const auto& g : GLYPHS)
    if (g.ch == ch) return &g;
  return nullptr;
}

}  // namespace

// n glyphs with n - 1 gaps: "EMZ" is 3 * 8 + 2 * 2 = 28 by 12.
std::pair<int, int> text_size(std::string_view text) {
  if (text.empty()) return {0, 0};
  int n = static_cast<int>(text.size());
  return {n * GLYPH_W + (n - 1) * GLYPH_GAP, GLYPH_H};
}

void draw_text(RgbaImage& img, int x, int y, std::string_view text, Rgba c) {
  for (char ch : text) {
    if (const Glyph* g = glyph(ch))
      for (int r = 0; r < GLYPH_H; ++r)
        for (int k = 0; k < GLYPH_W; ++k)
          if (g->rows[static_cast<std::size_t>(r)][k] == '#') img.set(x + k, y + r, c);
    // Advances for unknown characters too, so their blank gap matches the width text_size counts.
    x += GLYPH_W + GLYPH_GAP;
  }
}

}  // namespace zemtally::image
