#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/resample.h"
#include "capture/rgba.h"
#include "support/error.h"

using zemtally::image::Filter;
using zemtally::image::Rgba;
using zemtally::image::resize_rgba;

namespace {

std::vector<uint8_t> image(int w, int h, auto pixel) {
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto p = pixel(x, y);
      out.insert(out.end(), p.begin(), p.end());
    }
  return out;
}

using Px = std::vector<uint8_t>;

}  // namespace

TEST(Scale, AnySizeToExactSizeKeepsSolidColour) {
  struct Case {
    int sw, sh, dw, dh;
  } cases[] = {{256, 256, 64, 64}, {200, 100, 64, 64}, {7, 300, 64, 64}, {10, 10, 64, 64}, {1, 1, 3, 2}};
  for (const auto& c : cases) {
    auto src = image(c.sw, c.sh, [](int, int) { return Px{11, 122, 75, 255}; });
    auto out = resize_rgba(src.data(), c.sw, c.sh, c.sw * 4, c.dw, c.dh);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.dw * c.dh * 4));
    for (size_t i = 0; i < out.size(); i += 4)
      ASSERT_EQ(Px(out.begin() + i, out.begin() + i + 4), (Px{11, 122, 75, 255}))
          << c.sw << "x" << c.sh << " at " << i / 4;
  }
}

TEST(Scale, TransparentPixelsDoNotBleedTheirColour) {
  // Left half fully transparent red, right half opaque blue: the seam may fade, never turn red.
  auto src = image(128, 64, [](int x, int) { return x < 64 ? Px{255, 0, 0, 0} : Px{0, 0, 255, 255}; });
  auto out = resize_rgba(src.data(), 128, 64, 128 * 4, 32, 16);
  for (size_t i = 0; i < out.size(); i += 4) {
    if (out[i + 3] == 0) continue;
    EXPECT_EQ(out[i], 0) << "pixel " << i / 4;
    EXPECT_EQ(out[i + 2], 255) << "pixel " << i / 4;
  }
  EXPECT_EQ(out[3], 0);                      // far left stays transparent
  EXPECT_EQ(out[(16 * 32 - 1) * 4 + 3], 255);  // far right stays opaque
}

TEST(Scale, ShrinkingAveragesFineDetail) {
  // A one-pixel black and white checkerboard shrunk four times becomes even grey, not aliased.
  auto src = image(64, 64, [](int x, int y) {
    uint8_t v = ((x + y) % 2) ? 255 : 0;
    return Px{v, v, v, 255};
  });
  auto out = resize_rgba(src.data(), 64, 64, 64 * 4, 16, 16);
  for (int y = 2; y < 14; ++y)
    for (int x = 2; x < 14; ++x) EXPECT_NEAR(out[(y * 16 + x) * 4], 128, 3) << x << "," << y;
}

TEST(Scale, AreaKeepsThinLinesExactAtWholeRatios) {
  // A tray icon's ring: two transparent columns, two of the ring's colour, then the disc
  // inside. Halved by area, output column 1 is the ring alone, in its exact colour, where a
  // wider filter would mix in the disc.
  auto src = image(64, 64, [](int x, int) {
    if (x < 2) return Px{0, 0, 0, 0};
    if (x < 4) return Px{148, 163, 184, 255};
    return Px{11, 122, 75, 255};
  });
  auto out = resize_rgba(src.data(), 64, 64, 64 * 4, 32, 32, Filter::area);
  ASSERT_EQ(out.size(), 32u * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    EXPECT_EQ(out[(y * 32 + 0) * 4 + 3], 0) << y;
    EXPECT_EQ(Px(out.begin() + (y * 32 + 1) * 4, out.begin() + (y * 32 + 2) * 4), (Px{148, 163, 184, 255})) << y;
    EXPECT_EQ(Px(out.begin() + (y * 32 + 2) * 4, out.begin() + (y * 32 + 3) * 4), (Px{11, 122, 75, 255})) << y;
  }
  // Each output pixel the mean of its block: 4x4 to 2x2.
  auto grid = image(4, 4, [](int x, int y) {
    uint8_t v = static_cast<uint8_t>(10 * (y * 4 + x));
    return Px{v, 0, 0, 255};
  });
  auto means = resize_rgba(grid.data(), 4, 4, 16, 2, 2, Filter::area);
  EXPECT_EQ(means[0], 25);   // 0, 10, 40, 50
  EXPECT_EQ(means[4], 45);   // 20, 30, 60, 70
  EXPECT_EQ(means[8], 105);  // 80, 90, 120, 130
  EXPECT_EQ(means[12], 125);
}

TEST(Scale, EachFilterKeepsFlatColourAtAnySizeAndPixelsAtTheSameSize) {
  const Px colour{245, 158, 11, 255};
  auto flat = image(64, 64, [&](int, int) { return colour; });
  for (Filter f : {Filter::bicubic, Filter::area})
    for (int size : {16, 22, 24, 48, 64, 100}) {
      auto out = resize_rgba(flat.data(), 64, 64, 64 * 4, size, size, f);
      for (size_t i = 0; i < out.size(); i += 4)
        ASSERT_EQ(Px(out.begin() + i, out.begin() + i + 4), colour) << size << " at " << i / 4;
    }
  // The same size gives back every pixel as it was, half-transparent ones too; rows of the
  // source may be padded.
  auto odd = image(5, 3, [](int x, int y) {
    return Px{static_cast<uint8_t>(x * 50), static_cast<uint8_t>(y * 90), 7, static_cast<uint8_t>(1 + x * 40)};
  });
  std::vector<uint8_t> padded;
  for (int y = 0; y < 3; ++y) {
    padded.insert(padded.end(), odd.begin() + y * 20, odd.begin() + (y + 1) * 20);
    padded.insert(padded.end(), {9, 9, 9, 9});
  }
  for (Filter f : {Filter::bicubic, Filter::area})
    EXPECT_EQ(resize_rgba(padded.data(), 5, 3, 24, 5, 3, f), odd);
  // An empty size gives transparent pixels, never a read of the source.
  EXPECT_EQ(resize_rgba(nullptr, 0, 0, 0, 2, 1), (std::vector<uint8_t>(8, 0)));
}

TEST(RgbaImage, ScalingWeighsColourByAlpha) {
  // Opaque blue beside transparent red: shrinking must not tint the edge red.
  zemtally::image::RgbaImage src(8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) src.set(x, y, x < 4 ? Rgba{0, 0, 255, 255} : Rgba{255, 0, 0, 0});
  auto out = zemtally::image::resize_bicubic(src, 4, 4);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(out.at(0, y), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(out.at(1, y).r, 0) << y;
    EXPECT_EQ(out.at(2, y).r, 0) << y;
    EXPECT_LT(out.at(3, y).a, 16) << y;
  }
  EXPECT_THROW(zemtally::image::resize_bicubic(src, 0, 4), zemtally::Error);
  EXPECT_THROW(zemtally::image::read_png("/nonexistent/x.png"), zemtally::Error);
}
