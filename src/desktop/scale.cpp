/*
 * Resizes a tightly packed four-channel image with row stride `stride` into a `dw`×`dh` buffer
 * using a separable bicubic filter. Pixels are premultiplied by alpha into doubles, filtered
 * across each row into an `sh`×`dw` buffer, then down each column, and finally divided back to
 * straight alpha. Tap positions and normalised weights are computed once per axis by
 * `coefficients`.
 */
#include "desktop/scale.h"

#include <algorithm>
#include <cmath>

namespace zemtally::desktop {

namespace {

double cubic(double x) {
  // Cubic kernel with a = -0.5; it is zero for |x| >= 2.
  const double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

struct Taps {
  int first;
  std::vector<double> w;
};

// For each output position: the first input index and the normalised weights.
std::vector<Taps> coefficients(int in, int out) {
  std::vector<Taps> taps(static_cast<size_t>(out));
  double scale = static_cast<double>(in) / out;
  double fscale = std::max(scale, 1.0);
  // When shrinking, the kernel widens by the scale: in=100, out=50 gives scale 2 and support 4
  // input pixels each side.
  double support = 2.0 * fscale;
  for (int o = 0; o < out; ++o) {
    double centre = (o + 0.5) * scale;
    // Taps are clipped to [0, in), so edge outputs get fewer taps.
    int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
    int hi = std::min(static_cast<int>(centre + support + 0.5), in);
    Taps& t = taps[static_cast<size_t>(o)];
    t.first = lo;
    double sum = 0;
    for (int i = lo; i < hi; ++i) {
      // The +0.5 measures from pixel centres.
      double w = cubic((i - centre + 0.5) / fscale);
      t.w.push_back(w);
      sum += w;
    }
    // Dividing by the sum makes clipped edge taps still total one.
    if (sum != 0)
      for (auto& w : t.w) w /= sum;
  }
  return taps;
}

}  // namespace

std::vector<uint8_t> resize_bicubic_rgba(const uint8_t* src, int sw, int sh, int stride, int dw,
                                         int dh) {
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4, 0);
  // Invalid sizes return the zero-filled buffer.
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return out;
  // Premultiplied input as doubles.
  std::vector<double> pre(static_cast<size_t>(sw) * sh * 4);
  for (int y = 0; y < sh; ++y) {
    const uint8_t* row = src + static_cast<size_t>(y) * stride;
    for (int x = 0; x < sw; ++x) {
      const uint8_t* p = row + x * 4;
      // Premultiplying keeps the colour of transparent pixels from bleeding into neighbours.
      double a = p[3] / 255.0;
      double* q = &pre[(static_cast<size_t>(y) * sw + x) * 4];
      q[0] = p[0] * a;
      q[1] = p[1] * a;
      q[2] = p[2] * a;
      q[3] = p[3];
    }
  }
  auto hx = coefficients(sw, dw);
  auto vy = coefficients(sh, dh);
  // Horizontal pass into sh x dw.
  std::vector<double> mid(static_cast<size_t>(sh) * dw * 4, 0.0);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < dw; ++x) {
      const Taps& t = hx[static_cast<size_t>(x)];
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.w.size(); ++k) {
        const double* p = &pre[(static_cast<size_t>(y) * sw + t.first + k) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * t.w[k];
      }
      double* q = &mid[(static_cast<size_t>(y) * dw + x) * 4];
      for (int c = 0; c < 4; ++c) q[c] = acc[c];
    }
  // Vertical pass, then back to straight alpha.
  for (int y = 0; y < dh; ++y) {
    const Taps& t = vy[static_cast<size_t>(y)];
    for (int x = 0; x < dw; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.w.size(); ++k) {
        const double* p = &mid[((t.first + k) * static_cast<size_t>(dw) + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * t.w[k];
      }
      // Negative lobes can push alpha outside 0..255.
      double a = std::clamp(acc[3], 0.0, 255.0);
      uint8_t* q = &out[(static_cast<size_t>(y) * dw + x) * 4];
      q[3] = static_cast<uint8_t>(std::lround(a));
      for (int c = 0; c < 3; ++c) {
        // Fully transparent outputs get zero colour.
        double v = a > 0 ? acc[c] / (a / 255.0) : 0.0;
        q[c] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return out;
}

}  // namespace zemtally::desktop
