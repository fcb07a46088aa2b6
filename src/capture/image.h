#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// Image operations of screen capture: colour conversion, bicubic scaling,
// Gaussian blur, JPEG encoding and decoding.
namespace zemtally::image {

// An RGB image of 8 bits per channel, rows top to bottom. Each pixel takes four
// bytes (red, green, blue, then one unused byte) so that pixels stay aligned for
// vector code; the fourth byte carries nothing and never reaches a file.
class RgbImage {
 public:
  static constexpr int BYTES_PER_PIXEL = 4;

  RgbImage() = default;
  // Pixels are left uninitialised.
  RgbImage(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  std::size_t stride() const { return static_cast<std::size_t>(width_) * BYTES_PER_PIXEL; }
  std::uint8_t* row(int y) { return data_.get() + stride() * static_cast<std::size_t>(y); }
  const std::uint8_t* row(int y) const { return data_.get() + stride() * static_cast<std::size_t>(y); }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }

  // Channel c (0 red, 1 green, 2 blue) of pixel (x, y).
  std::uint8_t at(int x, int y, int c) const { return row(y)[x * BYTES_PER_PIXEL + c]; }

 private:
  int width_ = 0, height_ = 0;
  std::unique_ptr<std::uint8_t[]> data_;
};

// Where red, green and blue sit inside a grabbed 32-bit pixel.
struct PixelLayout {
  int red = 2, green = 1, blue = 0;  // blue, green, red, unused
};

// Converts 32-bit pixels (rows `stride` bytes apart) to an RGB image.
RgbImage from_pixels32(const std::uint8_t* src, int width, int height, std::size_t stride,
                       PixelLayout layout = {});

// The size after scaling to at most `max_width`: only a wider image shrinks, to
// exactly `max_width`, the height following the ratio in double arithmetic, cut
// toward zero and at least 1. `max_width` must be at least 1.
std::pair<int, int> scaled_size(int width, int height, int max_width);

// Resamples with the bicubic filter (a = -0.5), widened by the scale factor when
// shrinking so that every source pixel contributes.
RgbImage resize_bicubic(const RgbImage& src, int width, int height);

// Gaussian blur of standard deviation `sigma`, as three extended box blurs in
// each direction; edges repeat the border pixels.
void gaussian_blur(RgbImage& img, double sigma);

// Baseline JPEG with optimised Huffman tables; throws zemtally::Error when encoding fails.
std::vector<std::uint8_t> encode_jpeg(const RgbImage& img, int quality);

// Any JPEG the library reads, as RGB; nothing when the bytes do not decode.
std::optional<RgbImage> decode_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace zemtally::image
