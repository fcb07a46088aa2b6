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

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZEMTALLY_SSE2 1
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

// Rows of `src` (row_bytes wide) combined into one output row.
void resample_row_vertical(const std::uint8_t* const* rows, const std::int16_t* w, int n,
                           std::uint8_t* out, std::size_t row_bytes) {
  std::size_t x = 0;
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

void resample_vertical(const RgbImage& src, RgbImage& dst) {
  Coeffs c = compute_coeffs(src.height(), dst.height());
  std::vector<const std::uint8_t*> rows(c.kpad);
  for (int y = 0; y < dst.height(); ++y) {
    int n = c.count[y];
    for (int k = 0; k < n; ++k) rows[k] = src.row(c.start[y] + k);
    resample_row_vertical(rows.data(), &c.w[static_cast<std::size_t>(y) * c.kpad], n, dst.row(y),
                          dst.stride());
  }
}

void resample_horizontal(const RgbImage& src, RgbImage& dst) {
  Coeffs c = compute_coeffs(src.width(), dst.width());
  const int out_w = dst.width();
#if ZEMTALLY_SSE2
  // Weight pairs as 32-bit lanes, ready for multiply-add.
  std::vector<std::int32_t> pairs(static_cast<std::size_t>(out_w) * (c.kpad / 2));
  for (int xx = 0; xx < out_w; ++xx) {
    const std::int16_t* w = &c.w[static_cast<std::size_t>(xx) * c.kpad];
    for (int k = 0; k < c.kpad; k += 2)
      pairs[static_cast<std::size_t>(xx) * (c.kpad / 2) + k / 2] = static_cast<std::int32_t>(
          static_cast<std::uint16_t>(w[k]) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(w[k + 1])) << 16));
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (PREC - 1));
#endif
  for (int y = 0; y < dst.height(); ++y) {
    const std::uint8_t* in = src.row(y);
    std::uint8_t* out = dst.row(y);
    for (int xx = 0; xx < out_w; ++xx) {
      const int n = c.count[xx];
      const std::uint8_t* p = in + static_cast<std::size_t>(c.start[xx]) * BPP;
#if ZEMTALLY_SSE2
      const std::int32_t* wp = &pairs[static_cast<std::size_t>(xx) * (c.kpad / 2)];
      __m128i s = round;
      int k = 0;
      for (; k + 1 < n; k += 2) {
        __m128i px = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * BPP));
        px = _mm_unpacklo_epi8(_mm_unpacklo_epi8(px, _mm_srli_si128(px, 4)), zero);
        s = _mm_add_epi32(s, _mm_madd_epi16(px, _mm_set1_epi32(wp[k / 2])));
      }
      if (k < n) {
        std::int32_t one;
        std::memcpy(&one, p + k * BPP, 4);
        __m128i px = _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero), zero);
        s = _mm_add_epi32(s, _mm_madd_epi16(px, _mm_set1_epi32(wp[k / 2])));
      }
      s = _mm_srai_epi32(s, PREC);
      s = _mm_packus_epi16(_mm_packs_epi32(s, s), zero);
      std::int32_t v = _mm_cvtsi128_si32(s);
      std::memcpy(out + static_cast<std::size_t>(xx) * BPP, &v, 4);
#else
      const std::int16_t* w = &c.w[static_cast<std::size_t>(xx) * c.kpad];
      for (int ch = 0; ch < BPP; ++ch) {
        int s = 1 << (PREC - 1);
        for (int k = 0; k < n; ++k) s += w[k] * p[k * BPP + ch];
        out[static_cast<std::size_t>(xx) * BPP + ch] = clamp8(s >> PREC);
      }
#endif
    }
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
  // Rows first: that pass runs on whole rows at once and, when shrinking, leaves
  // fewer rows for the per-pixel horizontal pass.
  if (!horizontal) {
    RgbImage out(width, height);
    resample_vertical(src, out);
    return out;
  }
  if (!vertical) {
    RgbImage out(width, height);
    resample_horizontal(src, out);
    return out;
  }
  RgbImage tmp(src.width(), height);
  resample_vertical(src, tmp);
  RgbImage out(width, height);
  resample_horizontal(tmp, out);
  return out;
}

// ---------------------------------------------------------------------------
// Blur

namespace {

// One extended box blur down the columns of `rows` rows of `row_bytes` bytes:
// out[y] = (sum of in[y-l..y+l] + a * (in[y-l-1] + in[y+l+1])) / (2l + 1 + 2a),
// rows beyond the edges repeating the border row.
void box_pass_columns(const std::uint8_t* src, std::uint8_t* dst, std::size_t row_bytes, int rows,
                      int l, double a) {
  auto row = [&](int y) { return src + row_bytes * static_cast<std::size_t>(std::clamp(y, 0, rows - 1)); };
  const double d = 2.0 * l + 1.0 + 2.0 * a;

  std::vector<std::uint32_t> sum(row_bytes, 0);
  for (int j = -l - 1; j <= l - 1; ++j) {
    const std::uint8_t* r = row(j);
    for (std::size_t x = 0; x < row_bytes; ++x) sum[x] += r[x];
  }

#if ZEMTALLY_SSE2
  // Sums of up to 127 rows fit signed 16-bit lanes; the weights are then scaled as
  // far as 16 bits allow.
  if (2 * l + 1 <= 127) {
    int shift = 22;
    while (shift > 0 && std::lround(std::ldexp(1.0, shift) / d) > 32767) --shift;
    const int m1 = static_cast<int>(std::lround(std::ldexp(1.0, shift) / d));
    const int m2 = static_cast<int>(std::lround(std::ldexp(1.0, shift) * a / d));
    const __m128i mul = _mm_set1_epi32(m1 | (m2 << 16));
    const __m128i round = _mm_set1_epi32(shift > 0 ? 1 << (shift - 1) : 0);
    const __m128i zero = _mm_setzero_si128();
    std::vector<std::uint16_t> s16(row_bytes + 16);
    for (std::size_t x = 0; x < row_bytes; ++x) s16[x] = static_cast<std::uint16_t>(sum[x]);
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* ra = row(y + l);       // enters the window
      const std::uint8_t* rb = row(y - l - 1);   // leaves it; left fraction
      const std::uint8_t* rc = row(y + l + 1);   // right fraction
      std::uint8_t* out = dst + row_bytes * static_cast<std::size_t>(y);
      std::size_t x = 0;
      for (; x + 16 <= row_bytes; x += 16) {
        __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + x));
        __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + x));
        __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rc + x));
        __m128i alo = _mm_unpacklo_epi8(va, zero), ahi = _mm_unpackhi_epi8(va, zero);
        __m128i blo = _mm_unpacklo_epi8(vb, zero), bhi = _mm_unpackhi_epi8(vb, zero);
        __m128i clo = _mm_unpacklo_epi8(vc, zero), chi = _mm_unpackhi_epi8(vc, zero);
        __m128i* sp = reinterpret_cast<__m128i*>(s16.data() + x);
        __m128i slo = _mm_add_epi16(_mm_loadu_si128(sp), _mm_sub_epi16(alo, blo));
        __m128i shi = _mm_add_epi16(_mm_loadu_si128(sp + 1), _mm_sub_epi16(ahi, bhi));
        _mm_storeu_si128(sp, slo);
        _mm_storeu_si128(sp + 1, shi);
        __m128i elo = _mm_add_epi16(blo, clo), ehi = _mm_add_epi16(bhi, chi);
        __m128i r0 = _mm_madd_epi16(_mm_unpacklo_epi16(slo, elo), mul);
        __m128i r1 = _mm_madd_epi16(_mm_unpackhi_epi16(slo, elo), mul);
        __m128i r2 = _mm_madd_epi16(_mm_unpacklo_epi16(shi, ehi), mul);
        __m128i r3 = _mm_madd_epi16(_mm_unpackhi_epi16(shi, ehi), mul);
        r0 = _mm_srai_epi32(_mm_add_epi32(r0, round), shift);
        r1 = _mm_srai_epi32(_mm_add_epi32(r1, round), shift);
        r2 = _mm_srai_epi32(_mm_add_epi32(r2, round), shift);
        r3 = _mm_srai_epi32(_mm_add_epi32(r3, round), shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3)));
      }
      for (; x < row_bytes; ++x) {
        s16[x] = static_cast<std::uint16_t>(s16[x] + ra[x] - rb[x]);
        int v = (s16[x] * m1 + (rb[x] + rc[x]) * m2 + (shift > 0 ? 1 << (shift - 1) : 0)) >> shift;
        out[x] = clamp8(v);
      }
    }
    return;
  }
#endif
  const double inv = 1.0 / d;
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* ra = row(y + l);
    const std::uint8_t* rb = row(y - l - 1);
    const std::uint8_t* rc = row(y + l + 1);
    std::uint8_t* out = dst + row_bytes * static_cast<std::size_t>(y);
    for (std::size_t x = 0; x < row_bytes; ++x) {
      sum[x] = sum[x] + ra[x] - rb[x];
      out[x] = clamp8(static_cast<int>((sum[x] + a * (rb[x] + rc[x])) * inv + 0.5));
    }
  }
}

// Transposes a w x h image of 32-bit pixels into an h x w one.
void transpose32(const std::uint8_t* src, std::uint8_t* dst, int w, int h) {
  constexpr int TILE = 32;
  const std::size_t sstride = static_cast<std::size_t>(w) * 4, dstride = static_cast<std::size_t>(h) * 4;
  for (int y0 = 0; y0 < h; y0 += TILE) {
    for (int x0 = 0; x0 < w; x0 += TILE) {
      int y1 = std::min(y0 + TILE, h), x1 = std::min(x0 + TILE, w);
      int y = y0;
#if ZEMTALLY_SSE2
      for (; y + 4 <= y1; y += 4) {
        int x = x0;
        for (; x + 4 <= x1; x += 4) {
          auto ld = [&](int yy) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + sstride * yy + x * 4));
          };
          __m128i r0 = ld(y), r1 = ld(y + 1), r2 = ld(y + 2), r3 = ld(y + 3);
          __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
          __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
          auto st = [&](int xx, __m128i v) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + dstride * xx + y * 4), v);
          };
          st(x, _mm_unpacklo_epi64(t0, t1));
          st(x + 1, _mm_unpackhi_epi64(t0, t1));
          st(x + 2, _mm_unpacklo_epi64(t2, t3));
          st(x + 3, _mm_unpackhi_epi64(t2, t3));
        }
        for (; x < x1; ++x)
          for (int yy = y; yy < y + 4; ++yy)
            std::memcpy(dst + dstride * x + yy * 4, src + sstride * yy + x * 4, 4);
      }
#endif
      for (; y < y1; ++y)
        for (int x = x0; x < x1; ++x) std::memcpy(dst + dstride * x + y * 4, src + sstride * y + x * 4, 4);
    }
  }
}

}  // namespace

void gaussian_blur(RgbImage& img, double sigma) {
  if (!(sigma > 0.0) || img.empty()) return;
  // Three box blurs whose variances add up to sigma squared; the box radius has a
  // fractional part, carried by the two edge pixels at reduced weight.
  constexpr int PASSES = 3;
  double sigma2 = sigma * sigma / PASSES;
  double big_l = std::sqrt(12.0 * sigma2 + 1.0);
  double l = std::floor((big_l - 1.0) / 2.0);
  double a = (2 * l + 1) * (l * (l + 1) - 3 * sigma2);
  a /= 6 * (sigma2 - (l + 1) * (l + 1));
  const int li = static_cast<int>(l);

  const int w = img.width(), h = img.height();
  RgbImage tmp(w, h);
  std::uint8_t* p = img.data();
  std::uint8_t* q = tmp.data();
  // Down the columns: img -> tmp -> img -> tmp.
  box_pass_columns(p, q, img.stride(), h, li, a);
  box_pass_columns(q, p, img.stride(), h, li, a);
  box_pass_columns(p, q, img.stride(), h, li, a);
  // Along the rows, as columns of the transposed image.
  transpose32(q, p, w, h);
  const std::size_t tstride = static_cast<std::size_t>(h) * BPP;
  box_pass_columns(p, q, tstride, w, li, a);
  box_pass_columns(q, p, tstride, w, li, a);
  box_pass_columns(p, q, tstride, w, li, a);
  transpose32(q, p, h, w);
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
