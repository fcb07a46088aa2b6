#pragma once
#include <cstdint>
#include <vector>

namespace zemtally::desktop {

// Resizes straight-alpha RGBA (4 bytes a pixel, rows of `stride` bytes) to exactly dw x dh
// with a separable bicubic filter (a = -0.5), widened by the scale factor when shrinking so
// every source pixel contributes. Works on premultiplied values so that transparent pixels
// do not bleed their colour into the edges.
std::vector<uint8_t> resize_bicubic_rgba(const uint8_t* src, int sw, int sh, int stride, int dw,
                                         int dh);

}  // namespace zemtally::desktop
