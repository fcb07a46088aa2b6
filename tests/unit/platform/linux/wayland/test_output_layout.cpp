// Composing outputs' framebuffers into one upright desktop image: every transform, rows
// stored upside down, pixel layouts, outputs of different scales, and numbers that do not fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/wayland/output_layout.h"

using namespace zemtally;
using namespace zemtally::platform::wayland;

namespace {

// A small picture as 0xRRGGBB values, row by row.
struct Pic {
  int w = 0, h = 0;
  std::vector<std::uint32_t> px;
  std::uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

Pic pattern(int w, int h, std::uint32_t base) {
  Pic p{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.px.push_back(base + static_cast<std::uint32_t>(y * 16 + x) * 0x010305);
  return p;
}

Pic mirror(const Pic& p) {  // about the vertical axis
  Pic r{p.w, p.h, {}};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) r.px.push_back(p.at(p.w - 1 - x, y));
  return r;
}

Pic quarter_ccw(const Pic& p) {  // a quarter turn counter-clockwise
  Pic r{p.h, p.w, {}};
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x) r.px.push_back(p.at(p.w - 1 - y, x));
  return r;
}

// What a compositor draws for an output with this transform: the upright picture mirrored
// (for the flipped ones), then turned counter-clockwise.
Pic drawn(const Pic& upright, OutputTransform t) {
  int n = static_cast<int>(t);
  Pic p = n >= 4 ? mirror(upright) : upright;
  for (int k = 0; k < n % 4; ++k) p = quarter_ccw(p);
  return p;
}

// A framebuffer of 32-bit pixels in this layout, with `pad` spare bytes a row.
struct Buffer {
  std::vector<std::uint8_t> bytes;
  std::size_t stride = 0;
  int w = 0, h = 0;
};

Buffer store(const Pic& p, image::PixelLayout l, bool bottom_up = false, std::size_t pad = 0) {
  Buffer b{{}, static_cast<std::size_t>(p.w) * 4 + pad, p.w, p.h};
  b.bytes.assign(b.stride * p.h, 0xee);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      std::uint8_t* d = b.bytes.data() + (bottom_up ? p.h - 1 - y : y) * b.stride + x * 4;
      std::uint32_t v = p.at(x, y);
      d[l.red] = v >> 16;
      d[l.green] = (v >> 8) & 0xff;
      d[l.blue] = v & 0xff;
    }
  return b;
}

OutputFrame frame_of(const Buffer& b, int x, int y, int w, int h, image::PixelLayout l = {},
                     OutputTransform t = OutputTransform::NORMAL, bool y_invert = false) {
  OutputFrame f;
  f.x = x, f.y = y, f.width = w, f.height = h;
  f.pixels = b.bytes.data();
  f.buffer_width = b.w, f.buffer_height = b.h;
  f.stride = b.stride;
  f.layout = l;
  f.transform = t;
  f.y_invert = y_invert;
  return f;
}

std::uint32_t rgb(const image::RgbImage& img, int x, int y) {
  return static_cast<std::uint32_t>(img.at(x, y, 0)) << 16 | img.at(x, y, 1) << 8 | img.at(x, y, 2);
}

void expect_picture(const image::RgbImage& img, int x0, int y0, const Pic& p, int scale = 1) {
  for (int y = 0; y < p.h * scale; ++y)
    for (int x = 0; x < p.w * scale; ++x)
      ASSERT_EQ(rgb(img, x0 + x, y0 + y), p.at(x / scale, y / scale))
          << "at " << x0 + x << "," << y0 + y;
}

constexpr image::PixelLayout XRGB{2, 1, 0}, XBGR{0, 1, 2}, RGBX{3, 2, 1};

}  // namespace

TEST(OutputLayout, EveryTransformLayoutAndRowOrderComesOutUpright) {
  const Pic upright = pattern(5, 3, 0x102030);
  for (int t = 0; t < 8; ++t)
    for (image::PixelLayout l : {XRGB, XBGR, RGBX})
      for (bool y_invert : {false, true}) {
        SCOPED_TRACE("transform " + std::to_string(t) + ", red at byte " + std::to_string(l.red) +
                     (y_invert ? ", rows bottom up" : ""));
        const auto tr = static_cast<OutputTransform>(t);
        Buffer b = store(drawn(upright, tr), l, y_invert, 12);
        // One output alone at 20,10 of the layout, at scale 1.
        OutputFrame f = frame_of(b, 20, 10, upright.w, upright.h, l, tr, y_invert);
        auto img = compose_outputs({&f, 1});
        ASSERT_TRUE(img);
        ASSERT_EQ(img->width(), upright.w);
        ASSERT_EQ(img->height(), upright.h);
        expect_picture(*img, 0, 0, upright);
      }
}

TEST(OutputLayout, OutputsOfTwoScalesMeetAtTheFinerOneWithBlackWhereNoneLies) {
  // A: 3x2 logical at scale 2 (6x4 pixels); B: 2x3 logical at scale 1, turned, right of A.
  const Pic a = pattern(6, 4, 0x400000), b = pattern(2, 3, 0x004000);
  Buffer ba = store(a, XRGB), bb = store(drawn(b, OutputTransform::ROT_270), XRGB);
  OutputFrame fs[] = {frame_of(ba, 0, 0, 3, 2),
                      frame_of(bb, 3, 0, 2, 3, XRGB, OutputTransform::ROT_270)};
  auto img = compose_outputs(fs);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width(), 10);
  ASSERT_EQ(img->height(), 6);
  expect_picture(*img, 0, 0, a);
  expect_picture(*img, 6, 0, b, 2);  // each pixel of B repeated 2x2
  for (int y = 4; y < 6; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(rgb(*img, x, y), 0u) << x << "," << y;

  // The layout's origin need not be 0,0; the order of the outputs does not matter.
  OutputFrame moved[] = {fs[1], fs[0]};
  moved[0].x -= 100, moved[0].y -= 50, moved[1].x -= 100, moved[1].y -= 50;
  auto again = compose_outputs(moved);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::memcmp(again->data(), img->data(), img->stride() * img->height()), 0);
}

TEST(OutputLayout, NeighboursAtAFractionalScaleLeaveNoGap) {
  // A at 1.5 (3x3 pixels for 2x2 logical) beside B at 1: B is enlarged by 1.5, edge to edge.
  const Pic a = pattern(3, 3, 0x800000), b = pattern(2, 2, 0x008000);
  Buffer ba = store(a, XRGB), bb = store(b, XRGB);
  OutputFrame fs[] = {frame_of(ba, 0, 0, 2, 2), frame_of(bb, 2, 0, 2, 2)};
  auto img = compose_outputs(fs);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width(), 6);
  ASSERT_EQ(img->height(), 3);
  expect_picture(*img, 0, 0, a);
  for (int y = 0; y < 3; ++y)
    for (int x = 3; x < 6; ++x) {
      std::uint32_t v = rgb(*img, x, y);
      EXPECT_TRUE(v == b.at(0, 0) || v == b.at(1, 0) || v == b.at(0, 1) || v == b.at(1, 1))
          << x << "," << y;
    }
  EXPECT_EQ(rgb(*img, 3, 0), b.at(0, 0));
  EXPECT_EQ(rgb(*img, 5, 2), b.at(1, 1));
}

TEST(OutputLayout, NumbersThatDoNotFitGiveNoImage) {
  const Pic p = pattern(4, 4, 0);
  Buffer b = store(p, XRGB);
  struct Case {
    const char* what;
    void (*spoil)(OutputFrame&);
  };
  const Case cases[] = {
      {"no pixels", [](OutputFrame& f) { f.pixels = nullptr; }},
      {"rows shorter than the width", [](OutputFrame& f) { f.stride = 12; }},
      {"no logical width", [](OutputFrame& f) { f.width = 0; }},
      {"negative logical height", [](OutputFrame& f) { f.height = -4; }},
      {"an unknown transform",
       [](OutputFrame& f) { f.transform = static_cast<OutputTransform>(9); }},
      // A neighbour 40000 logical pixels away: a frame wider than 32768.
      {"a layout too wide", [](OutputFrame& f) { f.x = 40000; }},
      {"a place at the end of the number range",
       [](OutputFrame& f) { f.x = f.y = 2147483647 - 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutputFrame fs[] = {frame_of(b, 0, 0, 4, 4), frame_of(b, 4, 0, 4, 4)};
    c.spoil(fs[1]);
    EXPECT_FALSE(compose_outputs(fs));
  }
  EXPECT_FALSE(compose_outputs({}));
}

TEST(OutputLayout, LogicalSizeFromModeScaleAndTransform) {
  EXPECT_EQ(logical_size(1280, 800, 1, OutputTransform::NORMAL), std::make_pair(1280, 800));
  EXPECT_EQ(logical_size(2560, 1600, 2, OutputTransform::FLIPPED_180), std::make_pair(1280, 800));
  EXPECT_EQ(logical_size(2560, 1600, 2, OutputTransform::ROT_90), std::make_pair(800, 1280));
  EXPECT_EQ(logical_size(640, 400, 1, OutputTransform::FLIPPED_270), std::make_pair(400, 640));
  EXPECT_EQ(logical_size(640, 400, 0, OutputTransform::NORMAL), std::make_pair(640, 400));
}
