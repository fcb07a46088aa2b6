#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "desktop/scale.h"

using zemtally::desktop::resize_bicubic_rgba;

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
    auto out = resize_bicubic_rgba(src.data(), c.sw, c.sh, c.sw * 4, c.dw, c.dh);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.dw * c.dh * 4));
    for (size_t i = 0; i < out.size(); i += 4)
      ASSERT_EQ(Px(out.begin() + i, out.begin() + i + 4), (Px{11, 122, 75, 255}))
          << c.sw << "x" << c.sh << " at " << i / 4;
  }
}

TEST(Scale, TransparentPixelsDoNotBleedTheirColour) {
  // Left half fully transparent red, right half opaque blue: the seam may fade, never turn red.
  auto src = image(128, 64, [](int x, int) { return x < 64 ? Px{255, 0, 0, 0} : Px{0, 0, 255, 255}; });
  auto out = resize_bicubic_rgba(src.data(), 128, 64, 128 * 4, 32, 16);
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
  auto out = resize_bicubic_rgba(src.data(), 64, 64, 64 * 4, 16, 16);
  for (int y = 2; y < 14; ++y)
    for (int x = 2; x < 14; ++x) EXPECT_NEAR(out[(y * 16 + x) * 4], 128, 3) << x << "," << y;
}
