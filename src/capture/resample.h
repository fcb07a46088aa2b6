#pragma once
// The one resampler of the program: screenshots, the sign-in windows' logo and the tray
// icons are all scaled here. It needs no library, so the desktop modules compile it in.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zemtally::image {

enum class Filter {
  // Bicubic (a = -0.5), widened by the scale factor when shrinking so that every source
  // pixel contributes.
  bicubic,
  // Each output pixel the mean of the source area it covers: crisp at whole ratios, which
  // suits small icons.
  area,
};

// Pixels of four bytes, every byte resampled on its own, from src_width x src_height (rows
// `src_stride` bytes apart) to width x height (rows `dst_stride` bytes apart). Along the
// rows first, then down the columns, each pass rounding to 8 bits. Every size must be at
// least 1.
void resample(const std::uint8_t* src, int src_width, int src_height, std::size_t src_stride, std::uint8_t* dst,
              int width, int height, std::size_t dst_stride, Filter filter = Filter::bicubic);

// Straight-alpha RGBA (rows `stride` bytes apart) to exactly width x height, rows packed.
// Colours are weighted by their alpha, so that transparent pixels do not bleed into edges;
// at the same size the pixels come back unchanged. An empty size gives transparent pixels.
std::vector<std::uint8_t> resize_rgba(const std::uint8_t* src, int src_width, int src_height, std::size_t stride,
                                      int width, int height, Filter filter = Filter::bicubic);

}  // namespace zemtally::image
