/*
 * Scales images of 4-byte pixels with separable filters, area or bicubic. compute_coeffs builds a
 * table of 14-bit fixed-point weights for each output position. One row-combining kernel,
 * resample_row, does the arithmetic in both directions; it is chosen once at startup, AVX2 or else
 * SSE2/scalar. The vertical pass feeds it whole source rows. The horizontal pass first transposes
 * strips of ROWS rows with strip::turn_in so that columns become rows, runs the same kernel, and
 * transposes back with strip::turn_out. resample chains the two passes through a temporary buffer,
 * and resize_rgba wraps it with premultiplied alpha and packed output rows.
 */
#include "capture/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "capture/simd.h"
#include "capture/strip.h"

namespace zemtally::image {

// ---------------------------------------------------------------------------
// Strips

namespace strip {

// Transposes a strip of ROWS rows: pixel x of row r lands at byte TURNED_ROW*x + r*BPP of t, so
// each source column becomes one turned row. The SSE2 path loads four 32-bit pixels from each of
// four rows and swaps them as a 4×4 block of unpacks. It steps r by 4, so it needs ROWS to be a
// multiple of 4. The scalar loop takes whatever columns are left after the last whole group of
// four.
void turn_in(const std::uint8_t* const* rows, std::uint8_t* t, int w) {
  int x = 0;
#if ZEMTALLY_SSE2
  for (; x + 4 <= w; x += 4) {
    for (int r = 0; r < ROWS; r += 4) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + x * BPP));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 1] + x * BPP));
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 2] + x * BPP));
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 3] + x * BPP));
      __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
      __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
      std::uint8_t* o = t + TURNED_ROW * static_cast<std::size_t>(x) + r * BPP;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi64(ab0, cd0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + TURNED_ROW), _mm_unpackhi_epi64(ab0, cd0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * TURNED_ROW), _mm_unpacklo_epi64(ab1, cd1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * TURNED_ROW), _mm_unpackhi_epi64(ab1, cd1));
    }
  }
#endif
  for (; x < w; ++x)
    for (int r = 0; r < ROWS; ++r)
      std::memcpy(t + TURNED_ROW * static_cast<std::size_t>(x) + r * BPP, rows[r] + x * BPP, BPP);
}

// The way back; rows that are null are skipped.
void turn_out(const std::uint8_t* t, std::uint8_t* const* rows, int w) {
  int x = 0;
#if ZEMTALLY_SSE2
  for (; x + 4 <= w; x += 4) {
    for (int r = 0; r < ROWS; r += 4) {
      const std::uint8_t* in = t + TURNED_ROW * static_cast<std::size_t>(x) + r * BPP;
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + TURNED_ROW));
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * TURNED_ROW));
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * TURNED_ROW));
      __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
      __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
      __m128i out[4] = {_mm_unpacklo_epi64(ab0, cd0), _mm_unpackhi_epi64(ab0, cd0), _mm_unpacklo_epi64(ab1, cd1),
                        _mm_unpackhi_epi64(ab1, cd1)};
      // All four turned pixels are still loaded; only stores to null rows are left out, and those
      // stand for rows past the image's end in the last strip.
      for (int i = 0; i < 4; ++i)
        if (rows[r + i]) _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[r + i] + x * BPP), out[i]);
    }
  }
#endif
  for (; x < w; ++x)
    for (int r = 0; r < ROWS; ++r)
      if (rows[r]) std::memcpy(rows[r] + x * BPP, t + TURNED_ROW * static_cast<std::size_t>(x) + r * BPP, BPP);
}

}  // namespace strip

// ---------------------------------------------------------------------------
// Scaling

namespace {

using strip::BPP;

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

constexpr int PREC = 14;  // weights are 1.14 fixed point, so pairs fit 16-bit lanes

// Cubic convolution kernel: 1 at 0, 0 at every other integer and zero from 2 on, negative between
// 1 and 2. Examples: bicubic(0.25) = 0.8671875 and bicubic(1.25) = -0.0703125.
double bicubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// For every output position: the first input position, the number of taps and
// their weights (padded to an even count with zeros).
struct Coeffs {
  // Length of each output position's slot in w: the largest possible tap count, ksize, rounded up
  // to an even number.
  int kpad = 0;
  // count never exceeds ksize, so the taps of one output position always fit in its slot.
  std::vector<int> start, count;
  std::vector<std::int16_t> w;  // out * kpad
};

Coeffs compute_coeffs(int in_size, int out_size, Filter filter) {
  Coeffs c;
  double scale = static_cast<double>(in_size) / out_size;
  double fscale = std::max(scale, 1.0);
  // Half the filter's width, in input pixels.
  double support = filter == Filter::area ? 0.5 * scale : 2.0 * fscale;
  // Example: 1920 to 960 with bicubic gives scale 2, support 4, ksize 9 and kpad 10; with area,
  // support 1, ksize 3 and kpad 4. Enlarging with bicubic keeps fscale at 1, so support 2, ksize 5
  // and kpad 6.
  int ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.kpad = ksize + (ksize & 1);
  c.start.resize(out_size);
  c.count.resize(out_size);
  c.w.assign(static_cast<std::size_t>(out_size) * c.kpad, 0);
  std::vector<double> k(ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    int xmin = 0, xmax = 0;
    double total = 0.0;
    if (filter == Filter::area) {
      // Each input pixel weighs what it covers of the output pixel's span.
      double lo = xx * scale, hi = (xx + 1) * scale;
      // Example, 3 to 2 (scale 1.5), output 1: lo is 1.5 and hi is 3, so inputs 1 and 2 overlap by
      // 0.5 and 1, which normalise to 1/3 and 2/3.
      xmin = static_cast<int>(lo);
      xmax = std::min(static_cast<int>(std::ceil(hi)), in_size) - xmin;
      // The clamp keeps the taps within k and within one kpad slot of w.
      xmax = std::clamp(xmax, 0, ksize);
      for (int x = 0; x < xmax; ++x) {
        k[x] = std::max(0.0, std::min<double>(x + xmin + 1, hi) - std::max<double>(x + xmin, lo));
        total += k[x];
      }
    } else {
      // Output pixel centre in input coordinates; input pixel i is centred at i + 0.5, hence the +
      // 0.5 in the kernel argument.
      double center = (xx + 0.5) * scale;
      // Taps are cut at both edges, not mirrored, and dividing by total renormalises the rest.
      // Example, 100 to 200, output 0: center 0.25, int(-1.25) truncates to -1 and is raised to 0,
      // and xmax is 2, so the taps lie at distances 0.25 and 1.25.
      xmin = std::max(static_cast<int>(center - support + 0.5), 0);
      xmax = std::min(static_cast<int>(center + support + 0.5), in_size) - xmin;
      xmax = std::clamp(xmax, 0, ksize);
      for (int x = 0; x < xmax; ++x) {
        // Dividing by fscale stretches the kernel when shrinking, so it reaches 2·fscale input
        // pixels on each side.
        k[x] = bicubic((x + xmin - center + 0.5) / fscale);
        total += k[x];
      }
    }
    std::int16_t* w = &c.w[static_cast<std::size_t>(xx) * c.kpad];
    int sum = 0, biggest = 0;
    for (int x = 0; x < xmax; ++x) {
      // If total is zero, all weights become 0, and the correction below then gives the whole 1 <<
      // PREC to tap 0.
      double v = total != 0.0 ? k[x] / total : 0.0;
      // In the enlarging example, 0.8671875 and -0.0703125 over a total of 0.796875 become 17830
      // and -1446, summing to exactly 16384. Weights can exceed 1 or be negative, but they stay
      // within int16.
      w[x] = static_cast<std::int16_t>(std::lround(v * (1 << PREC)));
      sum += w[x];
      if (w[x] > w[biggest]) biggest = x;
    }
    // Rounding must not change the total, or flat areas would drift.
    if (xmax > 0) w[biggest] = static_cast<std::int16_t>(w[biggest] + ((1 << PREC) - sum));
    c.start[xx] = xmin;
    c.count[xx] = xmax;
  }
  return c;
}

// Rows combined into one output row of `row_bytes` bytes, from byte `from` on.
void resample_row_from(const std::uint8_t* const* rows, const std::int16_t* w, int n, std::uint8_t* out,
                       std::size_t row_bytes, std::size_t from) {
  // Each byte is out = clamp8((2^13 + Σ w[k]·rows[k][byte]) >> 14), with the fourth byte of each
  // pixel treated as one more channel. The vector path takes 16 bytes per step, and the scalar
  // loop finishes from wherever it stopped, starting at `from` so a wider kernel can hand over its
  // tail.
  std::size_t x = from;
#if ZEMTALLY_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (PREC - 1));
  for (; x + 16 <= row_bytes; x += 16) {
    __m128i s0 = round, s1 = round, s2 = round, s3 = round;
    // Two rows per step: the bytes of rows k and k+1 are interleaved as 16-bit pairs, and
    // _mm_madd_epi16 multiplies each pair by (w[k], w[k+1]) packed into one 32-bit lane. With odd
    // n, the last step repeats row k with weight 0, so no row past n is read.
    for (int k = 0; k < n; k += 2) {
      const std::uint8_t* ra = rows[k];
      const std::uint8_t* rb = k + 1 < n ? rows[k + 1] : rows[k];
      int wb = k + 1 < n ? w[k + 1] : 0;
      __m128i wk = _mm_set1_epi32(static_cast<std::uint16_t>(w[k]) |
                                  (static_cast<std::uint32_t>(static_cast<std::uint16_t>(wb)) << 16));
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + x));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + x));
      __m128i alo = _mm_unpacklo_epi8(a, zero), ahi = _mm_unpackhi_epi8(a, zero);
      __m128i blo = _mm_unpacklo_epi8(b, zero), bhi = _mm_unpackhi_epi8(b, zero);
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(alo, blo), wk));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(alo, blo), wk));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(ahi, bhi), wk));
      s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(ahi, bhi), wk));
    }
    s0 = _mm_srai_epi32(s0, PREC);
    s1 = _mm_srai_epi32(s1, PREC);
    s2 = _mm_srai_epi32(s2, PREC);
    s3 = _mm_srai_epi32(s3, PREC);
    // s0 to s3 hold bytes 0–3, 4–7, 8–11 and 12–15 in order. packs_epi32 saturates to 16 bits and
    // packus_epi16 to 0..255, matching clamp8, and the arithmetic shift keeps negative sums
    // negative so that they clamp to 0.
    __m128i r = _mm_packus_epi16(_mm_packs_epi32(s0, s1), _mm_packs_epi32(s2, s3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), r);
  }
#endif
  for (; x < row_bytes; ++x) {
    int s = 1 << (PREC - 1);
    for (int k = 0; k < n; ++k) s += w[k] * rows[k][x];
    out[x] = clamp8(s >> PREC);
  }
}

// The kernel used without AVX2: SSE2 where that is compiled in, scalar otherwise.
void resample_row_base(const std::uint8_t* const* rows, const std::int16_t* w, int n, std::uint8_t* out,
                       std::size_t row_bytes) {
  resample_row_from(rows, w, n, out, row_bytes, 0);
}

#if ZEMTALLY_AVX2
// Same arithmetic as resample_row_from, 32 bytes per step. A tail under 32 bytes goes to
// resample_row_from at x, which may still take 16 bytes at once.
__attribute__((target("avx2"))) void resample_row_avx2(const std::uint8_t* const* rows, const std::int16_t* w,
                                                        int n, std::uint8_t* out, std::size_t row_bytes) {
  // Unpacking and packing both work within 128-bit halves, so bytes come back in order.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i round = _mm256_set1_epi32(1 << (PREC - 1));
  std::size_t x = 0;
  for (; x + 32 <= row_bytes; x += 32) {
    __m256i s0 = round, s1 = round, s2 = round, s3 = round;
    for (int k = 0; k < n; k += 2) {
      const std::uint8_t* ra = rows[k];
      const std::uint8_t* rb = k + 1 < n ? rows[k + 1] : rows[k];
      int wb = k + 1 < n ? w[k + 1] : 0;
      __m256i wk = _mm256_set1_epi32(static_cast<std::uint16_t>(w[k]) |
                                     (static_cast<std::uint32_t>(static_cast<std::uint16_t>(wb)) << 16));
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra + x));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb + x));
      __m256i alo = _mm256_unpacklo_epi8(a, zero), ahi = _mm256_unpackhi_epi8(a, zero);
      __m256i blo = _mm256_unpacklo_epi8(b, zero), bhi = _mm256_unpackhi_epi8(b, zero);
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi16(alo, blo), wk));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi16(alo, blo), wk));
      s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi16(ahi, bhi), wk));
      s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi16(ahi, bhi), wk));
    }
    s0 = _mm256_srai_epi32(s0, PREC);
    s1 = _mm256_srai_epi32(s1, PREC);
    s2 = _mm256_srai_epi32(s2, PREC);
    s3 = _mm256_srai_epi32(s3, PREC);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_packus_epi16(_mm256_packs_epi32(s0, s1), _mm256_packs_epi32(s2, s3)));
  }
  if (x < row_bytes) resample_row_from(rows, w, n, out, row_bytes, x);
}
#endif

using ResampleRow = void (*)(const std::uint8_t* const*, const std::int16_t*, int, std::uint8_t*, std::size_t);

ResampleRow pick_resample_row() {
#if ZEMTALLY_AVX2
  // A desktop module's initialisers may run before the runtime's own probe of the processor.
  __builtin_cpu_init();
  // AVX2 is used only when the build includes it and the running processor reports it.
  if (__builtin_cpu_supports("avx2")) return resample_row_avx2;
#endif
  return resample_row_base;
}


// Set once during static initialisation; every later call goes through this pointer without
// probing the processor again.
const ResampleRow resample_row = pick_resample_row();

// Pixels of four bytes, rows `stride` bytes apart.
struct Plane {
  // Owns nothing; the passes touch only the first row_bytes() of each row, so stride may include
  // padding.
  std::uint8_t* data;
  int width, height;
  std::size_t stride;
  std::uint8_t* row(int y) const { return data + stride * static_cast<std::size_t>(y); }
  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * BPP; }
};

// Output row y is the weighted sum of count[y] consecutive source rows from start[y], over the
// whole row at once. This reads source rows for dst.row_bytes(), so both planes must have the same
// width.
void resample_vertical(const Plane& src, const Plane& dst, Filter filter) {
  Coeffs c = compute_coeffs(src.height, dst.height, filter);
  // Sized kpad, which bounds every count, so it is refilled for each row without reallocating.
  std::vector<const std::uint8_t*> rows(c.kpad);
  for (int y = 0; y < dst.height; ++y) {
    int n = c.count[y];
    for (int k = 0; k < n; ++k) rows[k] = src.row(c.start[y] + k);
    resample_row(rows.data(), &c.w[static_cast<std::size_t>(y) * c.kpad], n, dst.row(y), dst.row_bytes());
  }
}

// Along the rows, a strip at a time: each output pixel of the turned strip is a
// weighted sum of turned input rows.
void resample_horizontal(const Plane& src, const Plane& dst, Filter filter) {
  using strip::ROWS, strip::TURNED_ROW, strip::SLACK;
  Coeffs c = compute_coeffs(src.width, dst.width, filter);
  const int h = src.height;
  std::vector<std::uint8_t> tin(static_cast<std::size_t>(src.width) * TURNED_ROW + SLACK);
  std::vector<std::uint8_t> tout(static_cast<std::size_t>(dst.width) * TURNED_ROW + SLACK);
  std::vector<const std::uint8_t*> rows(c.kpad);
  // For each strip: rows y0 onward are transposed into tin, each output column xx is built as a
  // turned row of tout from count[xx] turned input columns, and tout is transposed back into the
  // destination rows.
  for (int y0 = 0; y0 < h; y0 += ROWS) {
    const int count = std::min(ROWS, h - y0);
    const std::uint8_t* in[ROWS];
    std::uint8_t* out[ROWS];
    for (int r = 0; r < ROWS; ++r) {
      // When fewer than ROWS rows remain, the empty slots repeat the last real row so that turn_in
      // reads valid rows, and their outputs are null so that turn_out drops them. Example: with h
      // = ROWS + 2, the second strip has count 2, and every slot from 2 on reads row ROWS + 1.
      in[r] = src.row(y0 + std::min(r, count - 1));
      out[r] = r < count ? dst.row(y0 + r) : nullptr;
    }
    strip::turn_in(in, tin.data(), src.width);
    for (int xx = 0; xx < dst.width; ++xx) {
      int n = c.count[xx];
      for (int k = 0; k < n; ++k) rows[k] = tin.data() + TURNED_ROW * static_cast<std::size_t>(c.start[xx] + k);
      // Each turned row holds one pixel per strip row, so combining TURNED_ROW bytes filters all
      // rows of the strip at once.
      resample_row(rows.data(), &c.w[static_cast<std::size_t>(xx) * c.kpad], n,
                   tout.data() + TURNED_ROW * static_cast<std::size_t>(xx), TURNED_ROW);
    }
    strip::turn_out(tout.data(), out, dst.width);
  }
}

}  // namespace

void resample(const std::uint8_t* src, int src_width, int src_height, std::size_t src_stride, std::uint8_t* dst,
              int width, int height, std::size_t dst_stride, Filter filter) {
  // Only read through `in`.
  const Plane in{const_cast<std::uint8_t*>(src), src_width, src_height, src_stride};
  const Plane out{dst, width, height, dst_stride};
  const bool horizontal = width != src_width;
  const bool vertical = height != src_height;
  // Same size: a plain copy of width*BPP bytes per row, honouring both strides.
  if (!horizontal && !vertical) {
    for (int y = 0; y < height; ++y) std::memcpy(out.row(y), in.row(y), out.row_bytes());
    return;
  }
  if (!vertical) return resample_horizontal(in, out, filter);
  if (!horizontal) return resample_vertical(in, out, filter);
  // Along the rows first, then down the columns, each pass rounding to 8 bits:
  // the order other bicubic scalers use, so results agree with theirs.
  const std::size_t mid_stride = static_cast<std::size_t>(width) * BPP;
  // Left uninitialised: the horizontal pass writes every byte of every mid row before the vertical
  // pass reads it.
  auto mid_pixels = std::make_unique_for_overwrite<std::uint8_t[]>(mid_stride * static_cast<std::size_t>(src_height));
  const Plane mid{mid_pixels.get(), width, src_height, mid_stride};
  resample_horizontal(in, mid, filter);
  resample_vertical(mid, out, filter);
}

std::vector<std::uint8_t> resize_rgba(const std::uint8_t* src, int src_width, int src_height, std::size_t stride,
                                      int width, int height, Filter filter) {
  // Output rows are packed at width*BPP bytes whatever the source stride. A non-positive target
  // size gives an empty vector; an empty source with a positive target gives that many zero bytes.
  const std::size_t out_row = static_cast<std::size_t>(std::max(width, 0)) * BPP;
  std::vector<std::uint8_t> out(out_row * static_cast<std::size_t>(std::max(height, 0)), 0);
  if (src_width <= 0 || src_height <= 0 || width <= 0 || height <= 0) return out;
  if (width == src_width && height == src_height) {
    for (int y = 0; y < height; ++y) std::memcpy(&out[out_row * y], src + stride * static_cast<std::size_t>(y), out_row);
    return out;
  }
  // Premultiplied while scaling, so that a transparent pixel's colour weighs nothing.
  const std::size_t in_row = static_cast<std::size_t>(src_width) * BPP;
  std::vector<std::uint8_t> pre(in_row * static_cast<std::size_t>(src_height));
  for (int y = 0; y < src_height; ++y) {
    const std::uint8_t* p = src + stride * static_cast<std::size_t>(y);
    std::uint8_t* q = &pre[in_row * y];
    for (std::size_t i = 0; i < in_row; i += 4) {
      const unsigned a = p[i + 3];
      // Rounded premultiply. Example: colour 255 at alpha 128 becomes (32640 + 127) / 255 = 128.
      for (int c = 0; c < 3; ++c) q[i + c] = static_cast<std::uint8_t>((p[i + c] * a + 127) / 255);
      q[i + 3] = static_cast<std::uint8_t>(a);
    }
  }
  resample(pre.data(), src_width, src_height, in_row, out.data(), width, height, out_row, filter);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    const unsigned a = out[i + 3];
    for (int c = 0; c < 3; ++c)
      out[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (out[i + c] * 255u + a / 2) / a));
  }
  return out;
}

}  // namespace zemtally::image
