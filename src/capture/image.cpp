#include "capture/image.h"

#include <jpeglib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/resample.h"
#include "capture/simd.h"
#include "capture/strip.h"
#include "support/error.h"

#ifndef JCS_EXTENSIONS
#error "libjpeg-turbo (JCS_EXTENSIONS) is required"
#endif

namespace zemtally::image {

namespace {

static_assert(RgbImage::BYTES_PER_PIXEL == strip::BPP);
constexpr int BPP = RgbImage::BYTES_PER_PIXEL;
using strip::SLACK;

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

RgbImage resize_bicubic(const RgbImage& src, int width, int height) {
  if (width < 1 || height < 1) throw Error("invalid image size");
  RgbImage out(width, height);
  resample(src.data(), src.width(), src.height(), src.stride(), out.data(), width, height, out.stride());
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
  constexpr std::size_t N = strip::TURNED_ROW;
  const int w = img.width(), h = img.height();
  std::vector<std::uint8_t> t0(static_cast<std::size_t>(w) * N + SLACK), t1(t0.size());
  Sums sums(N, b);
  for (int y0 = 0; y0 < h; y0 += strip::ROWS) {
    const int rows = std::min(strip::ROWS, h - y0);
    // Missing rows of the last strip repeat its last row; they are never written back.
    const std::uint8_t* src[strip::ROWS];
    for (int r = 0; r < strip::ROWS; ++r) src[r] = img.row(y0 + std::min(r, rows - 1));
    strip::turn_in(src, t0.data(), w);
    column_pass(t0.data(), t1.data(), w, N, b, sums);
    column_pass(t1.data(), t0.data(), w, N, b, sums);
    column_pass(t0.data(), t1.data(), w, N, b, sums);
    std::uint8_t* dst[strip::ROWS];
    for (int r = 0; r < strip::ROWS; ++r) dst[r] = r < rows ? img.row(y0 + r) : nullptr;
    strip::turn_out(t1.data(), dst, w);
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
