#include "support/image.h"

#include <jpeglib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/error.h"

// ZEMTALLY_IMAGE_NO_AVX2 and ZEMTALLY_IMAGE_NO_SIMD leave out the vector code, so
// that tests can check the narrower paths on any machine.
#if defined(__SSE2__) && !defined(ZEMTALLY_IMAGE_NO_SIMD)
#include <emmintrin.h>
#define ZEMTALLY_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(ZEMTALLY_IMAGE_NO_SIMD) && !defined(ZEMTALLY_IMAGE_NO_AVX2)
#include <immintrin.h>
// Wider versions of the hottest loops, chosen at run time on processors that have AVX2.
#define ZEMTALLY_AVX2 1
#endif

#ifndef JCS_EXTENSIONS
#error "libjpeg-turbo (JCS_EXTENSIONS) is required"
#endif

namespace zemtally::image {

namespace {

constexpr int BPP = RgbImage::BYTES_PER_PIXEL;
// Vector loads may read up to 16 bytes past the last pixel.
constexpr std::size_t SLACK = 16;

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

RgbImage::RgbImage(int width, int height) : width_(width), height_(height) {
  if (width < 0 || height < 0) throw Error("invalid image size");
  std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * BPP;
  data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n + SLACK);
}

// ---------------------------------------------------------------------------
// Conversion

RgbImage from_pixels32(const std::uint8_t* src, int width, int height, std::size_t stride,
                       PixelLayout layout) {
  RgbImage img(width, height);
  const bool fast = layout.red == 2 && layout.green == 1 && layout.blue == 0 &&
                    std::endian::native == std::endian::little;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = src + stride * static_cast<std::size_t>(y);
    std::uint8_t* d = img.row(y);
    if (fast) {
      // Swap the first and third byte of every little-endian word.
      for (int x = 0; x < width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, s + 4 * x, 4);
        v = ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16);
        std::memcpy(d + 4 * x, &v, 4);
      }
    } else {
      for (int x = 0; x < width; ++x) {
        d[4 * x] = s[4 * x + layout.red];
        d[4 * x + 1] = s[4 * x + layout.green];
        d[4 * x + 2] = s[4 * x + layout.blue];
        d[4 * x + 3] = 0;
      }
    }
  }
  return img;
}

// ---------------------------------------------------------------------------
// Strips: a few rows turned on their side, so that work along the rows can run
// on whole vectors of pixels like work down the columns.

namespace {

constexpr int STRIP = 16;
constexpr std::size_t STRIP_BYTES = STRIP * BPP;  // one turned row: pixel x of every row of the strip

// Pixel x of row r goes to turned row x, place r.
void turn_strip_in(const std::uint8_t* const* rows, std::uint8_t* t, int w) {
  int x = 0;
#if ZEMTALLY_SSE2
  for (; x + 4 <= w; x += 4) {
    for (int r = 0; r < STRIP; r += 4) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + x * BPP));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 1] + x * BPP));
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 2] + x * BPP));
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 3] + x * BPP));
      __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
      __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
      std::uint8_t* o = t + STRIP_BYTES * static_cast<std::size_t>(x) + r * BPP;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi64(ab0, cd0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + STRIP_BYTES), _mm_unpackhi_epi64(ab0, cd0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * STRIP_BYTES), _mm_unpacklo_epi64(ab1, cd1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * STRIP_BYTES), _mm_unpackhi_epi64(ab1, cd1));
    }
  }
#endif
  for (; x < w; ++x)
    for (int r = 0; r < STRIP; ++r)
      std::memcpy(t + STRIP_BYTES * static_cast<std::size_t>(x) + r * BPP, rows[r] + x * BPP, BPP);
}

// The way back; rows that are null are skipped.
void turn_strip_out(const std::uint8_t* t, std::uint8_t* const* rows, int w) {
  int x = 0;
#if ZEMTALLY_SSE2
  for (; x + 4 <= w; x += 4) {
    for (int r = 0; r < STRIP; r += 4) {
      const std::uint8_t* in = t + STRIP_BYTES * static_cast<std::size_t>(x) + r * BPP;
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + STRIP_BYTES));
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * STRIP_BYTES));
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * STRIP_BYTES));
      __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
      __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
      __m128i out[4] = {_mm_unpacklo_epi64(ab0, cd0), _mm_unpackhi_epi64(ab0, cd0), _mm_unpacklo_epi64(ab1, cd1),
                        _mm_unpackhi_epi64(ab1, cd1)};
      for (int i = 0; i < 4; ++i)
        if (rows[r + i]) _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[r + i] + x * BPP), out[i]);
    }
  }
#endif
  for (; x < w; ++x)
    for (int r = 0; r < STRIP; ++r)
      if (rows[r]) std::memcpy(rows[r] + x * BPP, t + STRIP_BYTES * static_cast<std::size_t>(x) + r * BPP, BPP);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scaling

std::pair<int, int> scaled_size(int width, int height, int max_width) {
  if (max_width < 1) throw Error("max_width must be at least 1");
  if (width <= max_width) return {width, height};
  double ratio = static_cast<double>(max_width) / static_cast<double>(width);
  int h = static_cast<int>(static_cast<double>(height) * ratio);
  return {max_width, std::max(1, h)};
}

namespace {

constexpr int PREC = 14;  // weights are 1.14 fixed point, so pairs fit 16-bit lanes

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
  int kpad = 0;
  std::vector<int> start, count;
  std::vector<std::int16_t> w;  // out * kpad
};

Coeffs compute_coeffs(int in_size, int out_size) {
  Coeffs c;
  double scale = static_cast<double>(in_size) / out_size;
  double fscale = std::max(scale, 1.0);
  double support = 2.0 * fscale;
  int ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.kpad = ksize + (ksize & 1);
  c.start.resize(out_size);
  c.count.resize(out_size);
  c.w.assign(static_cast<std::size_t>(out_size) * c.kpad, 0);
  std::vector<double> k(ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    double center = (xx + 0.5) * scale;
    int xmin = std::max(static_cast<int>(center - support + 0.5), 0);
    int xmax = std::min(static_cast<int>(center + support + 0.5), in_size) - xmin;
    xmax = std::clamp(xmax, 0, ksize);
    double total = 0.0;
    for (int x = 0; x < xmax; ++x) {
      k[x] = bicubic((x + xmin - center + 0.5) / fscale);
      total += k[x];
    }
    std::int16_t* w = &c.w[static_cast<std::size_t>(xx) * c.kpad];
    int sum = 0, biggest = 0;
    for (int x = 0; x < xmax; ++x) {
      double v = total != 0.0 ? k[x] / total : 0.0;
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
  std::size_t x = from;
#if ZEMTALLY_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (PREC - 1));
  for (; x + 16 <= row_bytes; x += 16) {
    __m128i s0 = round, s1 = round, s2 = round, s3 = round;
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

void resample_row_base(const std::uint8_t* const* rows, const std::int16_t* w, int n, std::uint8_t* out,
                       std::size_t row_bytes) {
  resample_row_from(rows, w, n, out, row_bytes, 0);
}

#if ZEMTALLY_AVX2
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
  if (__builtin_cpu_supports("avx2")) return resample_row_avx2;
#endif
  return resample_row_base;
}

const ResampleRow resample_row = pick_resample_row();

void resample_vertical(const RgbImage& src, RgbImage& dst) {
  Coeffs c = compute_coeffs(src.height(), dst.height());
  std::vector<const std::uint8_t*> rows(c.kpad);
  for (int y = 0; y < dst.height(); ++y) {
    int n = c.count[y];
    for (int k = 0; k < n; ++k) rows[k] = src.row(c.start[y] + k);
    resample_row(rows.data(), &c.w[static_cast<std::size_t>(y) * c.kpad], n, dst.row(y), dst.stride());
  }
}

// Along the rows, a strip at a time: each output pixel of the turned strip is a
// weighted sum of turned input rows.
void resample_horizontal(const RgbImage& src, RgbImage& dst) {
  Coeffs c = compute_coeffs(src.width(), dst.width());
  const int h = src.height();
  std::vector<std::uint8_t> tin(static_cast<std::size_t>(src.width()) * STRIP_BYTES + SLACK);
  std::vector<std::uint8_t> tout(static_cast<std::size_t>(dst.width()) * STRIP_BYTES + SLACK);
  std::vector<const std::uint8_t*> rows(c.kpad);
  for (int y0 = 0; y0 < h; y0 += STRIP) {
    const int count = std::min(STRIP, h - y0);
    const std::uint8_t* in[STRIP];
    std::uint8_t* out[STRIP];
    for (int r = 0; r < STRIP; ++r) {
      in[r] = src.row(y0 + std::min(r, count - 1));
      out[r] = r < count ? dst.row(y0 + r) : nullptr;
    }
    turn_strip_in(in, tin.data(), src.width());
    for (int xx = 0; xx < dst.width(); ++xx) {
      int n = c.count[xx];
      for (int k = 0; k < n; ++k) rows[k] = tin.data() + STRIP_BYTES * static_cast<std::size_t>(c.start[xx] + k);
      resample_row(rows.data(), &c.w[static_cast<std::size_t>(xx) * c.kpad], n,
                   tout.data() + STRIP_BYTES * static_cast<std::size_t>(xx), STRIP_BYTES);
    }
    turn_strip_out(tout.data(), out, dst.width());
  }
}

}  // namespace

RgbImage resize_bicubic(const RgbImage& src, int width, int height) {
  if (width < 1 || height < 1) throw Error("invalid image size");
  const bool horizontal = width != src.width();
  const bool vertical = height != src.height();
  if (!horizontal && !vertical) {
    RgbImage copy(width, height);
    std::memcpy(copy.data(), src.data(), copy.stride() * static_cast<std::size_t>(height));
    return copy;
  }
  if (!vertical) {
    RgbImage out(width, height);
    resample_horizontal(src, out);
    return out;
  }
  if (!horizontal) {
    RgbImage out(width, height);
    resample_vertical(src, out);
    return out;
  }
  // Along the rows first, then down the columns, each pass rounding to 8 bits:
  // the order other bicubic scalers use, so results agree with theirs.
  RgbImage tmp(width, src.height());
  resample_horizontal(src, tmp);
  RgbImage out(width, height);
  resample_vertical(tmp, out);
  return out;
}

// ---------------------------------------------------------------------------
// Blur

namespace {

// One extended box blur: out[i] = (sum of in[i-l..i+l] + a * (in[i-l-1] + in[i+l+1])) / d
// with d = 2l + 1 + 2a, positions beyond the edges repeating the border.
struct Box {
  int l = 0;
  double a = 0, d = 1;
  // Fixed point for the vector paths: out = (sum * m1 + edges * m2 + round) >> shift.
  bool narrow = false;  // window sums fit signed 16-bit lanes
  int m1 = 0, m2 = 0, shift = 0;
};

Box make_box(double sigma) {
  // Three box blurs whose variances add up to sigma squared; the radius has a
  // fractional part, carried by the two edge pixels at reduced weight.
  constexpr int PASSES = 3;
  double sigma2 = sigma * sigma / PASSES;
  double big_l = std::sqrt(12.0 * sigma2 + 1.0);
  double l = std::floor((big_l - 1.0) / 2.0);
  double a = (2 * l + 1) * (l * (l + 1) - 3 * sigma2);
  a /= 6 * (sigma2 - (l + 1) * (l + 1));
  Box b;
  b.l = static_cast<int>(l);
  b.a = a;
  b.d = 2.0 * l + 1.0 + 2.0 * a;
  b.narrow = 255 * (2 * b.l + 1) <= 32767;
  b.shift = 22;
  while (b.shift > 1 && std::lround(std::ldexp(1.0, b.shift) / b.d) > 32767) --b.shift;
  b.m1 = static_cast<int>(std::lround(std::ldexp(1.0, b.shift) / b.d));
  b.m2 = static_cast<int>(std::lround(std::ldexp(1.0, b.shift) * a / b.d));
  return b;
}

std::uint8_t box_value(std::uint32_t sum, int edges, const Box& b) {
  if (b.narrow)
    return clamp8(static_cast<int>((sum * b.m1 + edges * b.m2 + (1u << (b.shift - 1))) >> b.shift));
  return clamp8(static_cast<int>((sum + b.a * edges) / b.d + 0.5));
}

// Running window sums, one per byte of a row: 16-bit for a narrow box, 32-bit otherwise.
struct Sums {
  std::vector<std::uint16_t> narrow;
  std::vector<std::uint32_t> wide;
  Sums(std::size_t n, const Box& b) {
    if (b.narrow) narrow.resize(n + 16);
    else wide.resize(n);
  }
  void clear() {
    std::fill(narrow.begin(), narrow.end(), 0);
    std::fill(wide.begin(), wide.end(), 0u);
  }
  void add(const std::uint8_t* row, std::size_t n) {
    if (!narrow.empty())
      for (std::size_t x = 0; x < n; ++x) narrow[x] = static_cast<std::uint16_t>(narrow[x] + row[x]);
    else
      for (std::size_t x = 0; x < n; ++x) wide[x] += row[x];
  }
};

// One output row of a pass down the columns: `enter` joins the window, `leave`
// drops out of it, `leave` and `next` are the fractional edges.
// Bytes from `from` on.
void column_step_from(const std::uint8_t* enter, const std::uint8_t* leave, const std::uint8_t* next,
                      Sums& sums, std::uint8_t* out, std::size_t n, const Box& b, std::size_t from) {
  std::size_t x = from;
  if (b.narrow) {
    std::uint16_t* s16 = sums.narrow.data();
#if ZEMTALLY_SSE2
    const __m128i zero = _mm_setzero_si128();
    const __m128i mul = _mm_set1_epi32(b.m1 | (b.m2 << 16));
    const __m128i round = _mm_set1_epi32(1 << (b.shift - 1));
    for (; x + 16 <= n; x += 16) {
      __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(enter + x));
      __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leave + x));
      __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next + x));
      __m128i blo = _mm_unpacklo_epi8(vb, zero), bhi = _mm_unpackhi_epi8(vb, zero);
      __m128i* sp = reinterpret_cast<__m128i*>(s16 + x);
      __m128i slo = _mm_add_epi16(_mm_loadu_si128(sp), _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), blo));
      __m128i shi = _mm_add_epi16(_mm_loadu_si128(sp + 1), _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), bhi));
      _mm_storeu_si128(sp, slo);
      _mm_storeu_si128(sp + 1, shi);
      __m128i elo = _mm_add_epi16(blo, _mm_unpacklo_epi8(vc, zero));
      __m128i ehi = _mm_add_epi16(bhi, _mm_unpackhi_epi8(vc, zero));
      __m128i r0 = _mm_madd_epi16(_mm_unpacklo_epi16(slo, elo), mul);
      __m128i r1 = _mm_madd_epi16(_mm_unpackhi_epi16(slo, elo), mul);
      __m128i r2 = _mm_madd_epi16(_mm_unpacklo_epi16(shi, ehi), mul);
      __m128i r3 = _mm_madd_epi16(_mm_unpackhi_epi16(shi, ehi), mul);
      r0 = _mm_srai_epi32(_mm_add_epi32(r0, round), b.shift);
      r1 = _mm_srai_epi32(_mm_add_epi32(r1, round), b.shift);
      r2 = _mm_srai_epi32(_mm_add_epi32(r2, round), b.shift);
      r3 = _mm_srai_epi32(_mm_add_epi32(r3, round), b.shift);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3)));
    }
#endif
    for (; x < n; ++x) {
      s16[x] = static_cast<std::uint16_t>(s16[x] + enter[x] - leave[x]);
      out[x] = box_value(s16[x], leave[x] + next[x], b);
    }
    return;
  }
  std::uint32_t* s32 = sums.wide.data();
  for (; x < n; ++x) {
    s32[x] = s32[x] + enter[x] - leave[x];
    out[x] = box_value(s32[x], leave[x] + next[x], b);
  }
}

void column_step_base(const std::uint8_t* enter, const std::uint8_t* leave, const std::uint8_t* next,
                      Sums& sums, std::uint8_t* out, std::size_t n, const Box& b) {
  column_step_from(enter, leave, next, sums, out, n, b, 0);
}

#if ZEMTALLY_AVX2
__attribute__((target("avx2"))) void column_step_avx2(const std::uint8_t* enter, const std::uint8_t* leave,
                                                       const std::uint8_t* next, Sums& sums,
                                                       std::uint8_t* out, std::size_t n, const Box& b) {
  std::size_t x = 0;
  if (b.narrow) {
    // Unpacking and packing both work within 128-bit halves, so bytes come back in order.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i mul = _mm256_set1_epi32(b.m1 | (b.m2 << 16));
    const __m256i round = _mm256_set1_epi32(1 << (b.shift - 1));
    std::uint16_t* s16 = sums.narrow.data();
    for (; x + 32 <= n; x += 32) {
      __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(enter + x));
      __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(leave + x));
      __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(next + x));
      __m256i blo = _mm256_unpacklo_epi8(vb, zero), bhi = _mm256_unpackhi_epi8(vb, zero);
      // The sums are stored in byte order; the unpacked halves hold bytes 0-7 and
      // 16-23, then 8-15 and 24-31.
      __m256i* sp = reinterpret_cast<__m256i*>(s16 + x);
      __m256i n0 = _mm256_loadu_si256(sp), n1 = _mm256_loadu_si256(sp + 1);
      __m256i slo = _mm256_permute2x128_si256(n0, n1, 0x20), shi = _mm256_permute2x128_si256(n0, n1, 0x31);
      slo = _mm256_add_epi16(slo, _mm256_sub_epi16(_mm256_unpacklo_epi8(va, zero), blo));
      shi = _mm256_add_epi16(shi, _mm256_sub_epi16(_mm256_unpackhi_epi8(va, zero), bhi));
      _mm256_storeu_si256(sp, _mm256_permute2x128_si256(slo, shi, 0x20));
      _mm256_storeu_si256(sp + 1, _mm256_permute2x128_si256(slo, shi, 0x31));
      __m256i elo = _mm256_add_epi16(blo, _mm256_unpacklo_epi8(vc, zero));
      __m256i ehi = _mm256_add_epi16(bhi, _mm256_unpackhi_epi8(vc, zero));
      __m256i r0 = _mm256_madd_epi16(_mm256_unpacklo_epi16(slo, elo), mul);
      __m256i r1 = _mm256_madd_epi16(_mm256_unpackhi_epi16(slo, elo), mul);
      __m256i r2 = _mm256_madd_epi16(_mm256_unpacklo_epi16(shi, ehi), mul);
      __m256i r3 = _mm256_madd_epi16(_mm256_unpackhi_epi16(shi, ehi), mul);
      const __m128i count = _mm_cvtsi32_si128(b.shift);
      r0 = _mm256_sra_epi32(_mm256_add_epi32(r0, round), count);
      r1 = _mm256_sra_epi32(_mm256_add_epi32(r1, round), count);
      r2 = _mm256_sra_epi32(_mm256_add_epi32(r2, round), count);
      r3 = _mm256_sra_epi32(_mm256_add_epi32(r3, round), count);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                          _mm256_packus_epi16(_mm256_packs_epi32(r0, r1), _mm256_packs_epi32(r2, r3)));
    }
  }
  if (x < n) column_step_from(enter, leave, next, sums, out, n, b, x);
}
#endif

using ColumnStep = void (*)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, Sums&,
                           std::uint8_t*, std::size_t, const Box&);

ColumnStep pick_column_step() {
#if ZEMTALLY_AVX2
  if (__builtin_cpu_supports("avx2")) return column_step_avx2;
#endif
  return column_step_base;
}

const ColumnStep column_step = pick_column_step();

// Three box passes down the columns in one sweep: each pass keeps only the rows
// the next one still needs, and the last writes back into the image, whose rows
// the first pass has finished with by then.
void blur_columns(RgbImage& img, const Box& b) {
  const int h = img.height();
  const std::size_t n = img.stride();
  const int ring = 2 * b.l + 3;
  constexpr int STAGES = 3;
  std::vector<std::uint8_t> rings(static_cast<std::size_t>(STAGES - 1) * ring * n + SLACK);
  std::vector<Sums> sums(STAGES, Sums(n, b));
  int next_row[STAGES + 1] = {h, 0, 0, 0};  // stage 0 is the image itself

  auto row_of = [&](int stage, int y) -> const std::uint8_t* {
    y = std::clamp(y, 0, h - 1);
    if (stage == 0) return img.row(y);
    return &rings[(static_cast<std::size_t>(stage - 1) * ring + static_cast<std::size_t>(y % ring)) * n];
  };
  auto produce = [&](int stage) {
    int y = next_row[stage];
    Sums& s = sums[stage - 1];
    if (y == 0) {
      s.clear();
      for (int j = -b.l - 1; j <= b.l - 1; ++j) s.add(row_of(stage - 1, j), n);
    }
    std::uint8_t* out = stage == STAGES ? img.row(y) : const_cast<std::uint8_t*>(row_of(stage, y));
    column_step(row_of(stage - 1, y + b.l), row_of(stage - 1, y - b.l - 1), row_of(stage - 1, y + b.l + 1), s,
                out, n, b);
    ++next_row[stage];
  };
  // Rows up to `upto` of a stage, and before each the rows it reads from the stage before.
  auto ensure = [&](auto& self, int stage, int upto) -> void {
    upto = std::min(upto, h - 1);
    while (next_row[stage] <= upto) {
      if (stage > 1) self(self, stage - 1, next_row[stage] + b.l + 1);
      produce(stage);
    }
  };
  for (int y = 0; y < h; ++y) ensure(ensure, STAGES, y);
}

// One box pass down `rows` rows of n bytes, edges repeating the border rows.
void column_pass(const std::uint8_t* src, std::uint8_t* dst, int rows, std::size_t n, const Box& b, Sums& sums) {
  auto row = [&](int y) { return src + n * static_cast<std::size_t>(std::clamp(y, 0, rows - 1)); };
  sums.clear();
  for (int j = -b.l - 1; j <= b.l - 1; ++j) sums.add(row(j), n);
  for (int y = 0; y < rows; ++y)
    column_step(row(y + b.l), row(y - b.l - 1), row(y + b.l + 1), sums, dst + n * static_cast<std::size_t>(y), n, b);
}

// Three box passes along the rows. A strip of rows is turned on its side into a
// small buffer, so that a pass along the rows works on whole vectors of pixels
// like a pass down the columns, and the strip stays in the cache meanwhile.
void blur_rows(RgbImage& img, const Box& b) {
  constexpr std::size_t N = STRIP_BYTES;
  const int w = img.width(), h = img.height();
  std::vector<std::uint8_t> t0(static_cast<std::size_t>(w) * N + SLACK), t1(t0.size());
  Sums sums(N, b);
  for (int y0 = 0; y0 < h; y0 += STRIP) {
    const int rows = std::min(STRIP, h - y0);
    // Missing rows of the last strip repeat its last row; they are never written back.
    const std::uint8_t* src[STRIP];
    for (int r = 0; r < STRIP; ++r) src[r] = img.row(y0 + std::min(r, rows - 1));
    turn_strip_in(src, t0.data(), w);
    column_pass(t0.data(), t1.data(), w, N, b, sums);
    column_pass(t1.data(), t0.data(), w, N, b, sums);
    column_pass(t0.data(), t1.data(), w, N, b, sums);
    std::uint8_t* dst[STRIP];
    for (int r = 0; r < STRIP; ++r) dst[r] = r < rows ? img.row(y0 + r) : nullptr;
    turn_strip_out(t1.data(), dst, w);
  }
}

}  // namespace

void gaussian_blur(RgbImage& img, double sigma) {
  if (!(sigma > 0.0) || img.empty()) return;
  Box b = make_box(sigma);
  blur_rows(img, b);
  blur_columns(img, b);
}

// ---------------------------------------------------------------------------
// JPEG

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_jpeg_message(j_common_ptr) {}

// Output of the encoder; outside the function that calls setjmp so that nothing
// it holds lives in registers across the jump.
struct EncodeState {
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
};

bool encode_into(EncodeState& st, const RgbImage& img, int quality) {
  st.cinfo.err = jpeg_std_error(&st.err.mgr);
  st.err.mgr.error_exit = on_jpeg_error;
  st.err.mgr.output_message = on_jpeg_message;
  if (setjmp(st.err.jump)) {
    jpeg_destroy_compress(&st.cinfo);
    return false;
  }
  jpeg_create_compress(&st.cinfo);
  jpeg_mem_dest(&st.cinfo, &st.buf, &st.size);
  st.cinfo.image_width = static_cast<JDIMENSION>(img.width());
  st.cinfo.image_height = static_cast<JDIMENSION>(img.height());
  st.cinfo.input_components = BPP;
  st.cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&st.cinfo);
  jpeg_set_quality(&st.cinfo, quality, TRUE);
  st.cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&st.cinfo, TRUE);
  while (st.cinfo.next_scanline < st.cinfo.image_height) {
    JSAMPROW rows[16];
    JDIMENSION n = 0;
    while (n < 16 && st.cinfo.next_scanline + n < st.cinfo.image_height) {
      rows[n] = const_cast<JSAMPROW>(img.row(static_cast<int>(st.cinfo.next_scanline + n)));
      ++n;
    }
    jpeg_write_scanlines(&st.cinfo, rows, n);
  }
  jpeg_finish_compress(&st.cinfo);
  jpeg_destroy_compress(&st.cinfo);
  return true;
}

struct DecodeState {
  jpeg_decompress_struct cinfo;
  JpegError err;
  RgbImage img;
};

bool decode_into(DecodeState& st, std::span<const std::uint8_t> bytes) {
  st.cinfo.err = jpeg_std_error(&st.err.mgr);
  st.err.mgr.error_exit = on_jpeg_error;
  st.err.mgr.output_message = on_jpeg_message;
  if (setjmp(st.err.jump)) {
    jpeg_destroy_decompress(&st.cinfo);
    return false;
  }
  jpeg_create_decompress(&st.cinfo);
  jpeg_mem_src(&st.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&st.cinfo, TRUE);
  if (st.cinfo.jpeg_color_space == JCS_CMYK || st.cinfo.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&st.cinfo);
    return false;
  }
  st.cinfo.out_color_space = JCS_EXT_RGBX;
  jpeg_start_decompress(&st.cinfo);
  if (st.img.width() != static_cast<int>(st.cinfo.output_width) ||
      st.img.height() != static_cast<int>(st.cinfo.output_height)) {
    // Sized by the caller from the header; a mismatch means a broken stream.
    jpeg_destroy_decompress(&st.cinfo);
    return false;
  }
  while (st.cinfo.output_scanline < st.cinfo.output_height) {
    JSAMPROW row = st.img.row(static_cast<int>(st.cinfo.output_scanline));
    jpeg_read_scanlines(&st.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&st.cinfo);
  jpeg_destroy_decompress(&st.cinfo);
  return true;
}

// Width and height from the header, without decoding.
std::optional<std::pair<int, int>> jpeg_size(std::span<const std::uint8_t> bytes) {
  struct HeaderState {
    jpeg_decompress_struct cinfo;
    JpegError err;
  };
  auto st = std::make_unique<HeaderState>();
  st->cinfo.err = jpeg_std_error(&st->err.mgr);
  st->err.mgr.error_exit = on_jpeg_error;
  st->err.mgr.output_message = on_jpeg_message;
  if (setjmp(st->err.jump)) {
    jpeg_destroy_decompress(&st->cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&st->cinfo);
  jpeg_mem_src(&st->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&st->cinfo, TRUE);
  int w = static_cast<int>(st->cinfo.image_width), h = static_cast<int>(st->cinfo.image_height);
  jpeg_destroy_decompress(&st->cinfo);
  return std::make_pair(w, h);
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const RgbImage& img, int quality) {
  if (img.empty()) throw Error("cannot encode an empty image");
  auto st = std::make_unique<EncodeState>();
  bool ok = encode_into(*st, img, quality);
  std::vector<std::uint8_t> out;
  if (ok) out.assign(st->buf, st->buf + st->size);
  std::free(st->buf);
  if (!ok) throw Error(std::string("JPEG encoding failed: ") + st->err.message);
  return out;
}

std::optional<RgbImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  auto size = jpeg_size(bytes);
  if (!size || size->first < 1 || size->second < 1) return std::nullopt;
  auto st = std::make_unique<DecodeState>();
  st->img = RgbImage(size->first, size->second);
  if (!decode_into(*st, bytes)) return std::nullopt;
  return std::move(st->img);
}

}  // namespace zemtally::image
