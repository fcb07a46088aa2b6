#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "capture/image.h"

// One image of a desktop made of several outputs, each grabbed in its own orientation and
// resolution (a Wayland compositor hands out every output's framebuffer as it is).
namespace zemtally::platform::wayland {

// An output's transform, as wl_output numbers it: rotations counter-clockwise, the
// flipped ones mirrored about the vertical axis before the rotation.
enum class OutputTransform : int {
  NORMAL = 0,
  ROT_90,
  ROT_180,
  ROT_270,
  FLIPPED,
  FLIPPED_90,
  FLIPPED_180,
  FLIPPED_270,
};

struct OutputFrame {
  // The output's place in the compositor's layout, in logical pixels.
  int x = 0, y = 0, width = 0, height = 0;
  // Its framebuffer: 32-bit pixels, rows `stride` bytes apart, in the output's own orientation
  // (the transform applied), stored bottom row first when `y_invert` holds.
  const std::uint8_t* pixels = nullptr;
  int buffer_width = 0, buffer_height = 0;
  std::size_t stride = 0;
  image::PixelLayout layout;
  OutputTransform transform = OutputTransform::NORMAL;
  bool y_invert = false;
};

// The logical size of an output whose mode is `mode_width` x `mode_height` at an integer
// `scale`: turned a quarter for the odd transforms, divided by the scale.
std::pair<int, int> logical_size(int mode_width, int mode_height, int scale, OutputTransform t);

// Every output upright, in the rectangle that bounds their logical places, black where none
// is. The image is in the finest resolution any output has (the largest ratio of framebuffer
// to logical size), so that nothing grabbed is lost; coarser outputs are enlarged to it by
// repeating pixels. One output alone gives its upright framebuffer as it is. Nothing when an
// output's numbers do not fit together or the image would exceed 32768 pixels a side.
std::optional<image::RgbImage> compose_outputs(std::span<const OutputFrame> outputs);

}  // namespace zemtally::platform::wayland
