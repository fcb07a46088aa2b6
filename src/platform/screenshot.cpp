#include "platform/screenshot.h"

#include <algorithm>

#include "platform/backend.h"
#include "support/error.h"

namespace zemtally::platform {

namespace {

constexpr double MIN_BLUR_RADIUS = 4.0;

// Shrinks to `max_width` when wider; the source is released before the result returns.
image::RgbImage fit_width(image::RgbImage img, int max_width) {
  auto [w, h] = image::scaled_size(img.width(), img.height(), max_width);
  if (w == img.width() && h == img.height()) return img;
  return image::resize_bicubic(img, w, h);
}

}  // namespace

std::optional<Screenshot> capture_jpeg(int max_width, int quality, bool blur, double blur_radius) {
  if (max_width < 1) throw Error("screenshot max_width must be at least 1");
  auto grabbed = grab_desktop();
  if (!grabbed) return std::nullopt;
  image::RgbImage img = fit_width(std::move(*grabbed), max_width);
  grabbed.reset();
  if (blur) image::gaussian_blur(img, std::max(MIN_BLUR_RADIUS, blur_radius));
  Screenshot shot;
  shot.jpeg = image::encode_jpeg(img, quality);
  shot.width = img.width();
  shot.height = img.height();
  return shot;
}

std::optional<std::vector<std::uint8_t>> make_thumbnail(std::span<const std::uint8_t> jpeg_bytes,
                                                        int max_width, int quality) {
  if (max_width < 1) throw Error("thumbnail max_width must be at least 1");
  auto decoded = image::decode_jpeg(jpeg_bytes);
  if (!decoded) return std::nullopt;
  image::RgbImage img = fit_width(std::move(*decoded), max_width);
  return image::encode_jpeg(img, quality);
}

}  // namespace zemtally::platform
