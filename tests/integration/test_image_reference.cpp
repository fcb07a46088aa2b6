// Scaling and blurring side by side with Pillow (Debian's python3-pil) on the same
// picture: the kernels must agree with the usual bicubic and Gaussian filters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "capture/image.h"
#include "testutil.h"

using zemtally::image::RgbImage;

namespace {

// Shapes, lines and hard edges: the things a desktop is made of.
RgbImage picture(int w, int h) {
  RgbImage img(w, h);
  std::mt19937 rng(11);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + 4 * x;
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = ((x / 7) % 3 == 0 || (y / 5) % 4 == 0) ? 240 : 30;
      p[3] = 0;
    }
  for (int i = 0; i < 60; ++i) {
    int x0 = rng() % w, y0 = rng() % h, rw = 1 + rng() % 40, rh = 1 + rng() % 30;
    std::uint8_t c[3] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                         static_cast<std::uint8_t>(rng())};
    for (int y = y0; y < std::min(h, y0 + rh); ++y)
      for (int x = x0; x < std::min(w, x0 + rw); ++x) std::memcpy(img.row(y) + 4 * x, c, 3);
  }
  return img;
}

std::string to_rgb(const RgbImage& img) {
  std::string s;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) s.append(reinterpret_cast<const char*>(img.row(y) + 4 * x), 3);
  return s;
}

// Runs Pillow on the picture; `op` is Python acting on `im`.
std::string pillow(const RgbImage& img, const std::string& op) {
  testutil::TempDir dir;
  testutil::write_file(dir / "in.rgb", to_rgb(img));
  std::string script =
      "import sys\nfrom PIL import Image, ImageFilter\n"
      "im = Image.frombytes('RGB', (" + std::to_string(img.width()) + ", " + std::to_string(img.height()) +
      "), open(sys.argv[1], 'rb').read())\n" + op + "\nopen(sys.argv[2], 'wb').write(im.tobytes())\n";
  testutil::write_file(dir / "op.py", script);
  auto r = testutil::run({"/usr/bin/python3", (dir / "op.py").string(), (dir / "in.rgb").string(),
                          (dir / "out.rgb").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return testutil::read_file(dir / "out.rgb");
}

int max_difference(const std::string& ours, const std::string& theirs) {
  EXPECT_EQ(ours.size(), theirs.size());
  int worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    int d = std::abs(static_cast<unsigned char>(ours[i]) - static_cast<unsigned char>(theirs[i]));
    if (d > worst) worst = d, at = i;
  }
  if (worst > 0)
    std::printf("largest difference %d at byte %zu: ours %d, Pillow %d\n", worst, at,
                static_cast<unsigned char>(ours[at]), static_cast<unsigned char>(theirs[at]));
  return worst;
}

}  // namespace

TEST(ImageReference, BicubicScalingMatchesPillow) {
  struct Case {
    int w, h, nw, nh;
  } cases[] = {{640, 360, 640, 180}, {640, 360, 320, 360}, {640, 360, 320, 180}, {513, 301, 320, 187}, {300, 1, 200, 1}, {200, 150, 200, 61}, {97, 80, 64, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.nw) + "x" + std::to_string(c.nh));
    RgbImage img = picture(c.w, c.h);
    std::string ours = to_rgb(zemtally::image::resize_bicubic(img, c.nw, c.nh));
    std::string theirs = pillow(img, "im = im.resize((" + std::to_string(c.nw) + ", " + std::to_string(c.nh) +
                                         "), Image.BICUBIC)");
    EXPECT_LE(max_difference(ours, theirs), 2);
  }
}

TEST(ImageReference, GaussianBlurMatchesPillow) {
  for (double sigma : {4.0, 12.0, 20.0}) {
    SCOPED_TRACE(sigma);
    RgbImage img = picture(320, 200);
    std::string theirs = pillow(img, "im = im.filter(ImageFilter.GaussianBlur(" + std::to_string(sigma) + "))");
    zemtally::image::gaussian_blur(img, sigma);
    EXPECT_LE(max_difference(to_rgb(img), theirs), 3);
  }
}
