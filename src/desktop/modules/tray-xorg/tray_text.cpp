/*
 * Decodes UTF-8 into code points, turns each code point into a cached FreeType coverage bitmap,
 * and blends those bitmaps into 0x00RRGGBB pixel buffers. The constructor asks fontconfig for a
 * best-first list of sans-serif font files, keeps up to 40 of them, and opens only the first that
 * loads. face_for opens further files lazily when a character is missing, so faces_ only ever
 * grows. measure and draw both go through glyph, which caches by code point and boldness, so each
 * character is rasterised once and later uses are lookups.
 */
#include "desktop/modules/tray-xorg/tray_text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H

#include <algorithm>

#include "desktop/abi/tray_facility.h"

namespace zemtally::desktop {

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2,
    // 1110xxxx gives 3 and 11110xxx gives 4. A continuation byte, or any byte from 0xF8 up, gives
    // 0. For example, 0xE2 >> 4 is 14, so 0xE2 starts a 3-byte sequence.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A bad lead byte, or a sequence cut short by the end of the input, yields one U+FFFD, and
    // decoding resumes at the next byte.
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps only the payload bits of the lead byte. The mask is 0x7F >> 2 = 0x1F for 2 bytes, 0x0F
    // for 3 bytes and 0x07 for 4 bytes.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds 6 bits; if any of them was malformed, the assembled value is
      // thrown away below.
      cp = (cp << 6) | (d & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    // After a bad continuation byte only the lead byte is consumed, so the offending byte is read
    // again as the start of its own sequence.
    i += ok ? len : 1;
  }
  return out;
}

// Owns one FT_Face and closes it on destruction. A face dropped after a failed size setting, or
// cleared from faces_, is released without further code.
struct TextRenderer::Face {
  FT_Face face = nullptr;
  ~Face() {
    if (face) FT_Done_Face(face);
  }
};

namespace {

// Destroys the fontconfig pattern at scope exit, also when the constructor throws.
struct FcPatternGuard {
  FcPattern* p;
  ~FcPatternGuard() {
    if (p) FcPatternDestroy(p);
  }
};

}  // namespace

TextRenderer::TextRenderer(int pixel_size) : size_(pixel_size) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) throw TrayError("BackendError", "cannot initialise FreeType");
  library_ = lib;
  if (!FcInit()) {
    FT_Done_FreeType(lib);
    throw TrayError("BackendError", "cannot initialise fontconfig");
  }
  // Parsing plus config and default substitution turn the bare family name into a full match
  // pattern. FcFontSort with trimming on then lists the matches best first, leaving out fonts that
  // add no characters not already covered.
  FcPatternGuard pat{FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"))};
  FcConfigSubstitute(nullptr, pat.p, FcMatchPattern);
  FcDefaultSubstitute(pat.p);
  FcResult res;
  FcFontSet* set = FcFontSort(nullptr, pat.p, FcTrue, nullptr, &res);
  if (set) {
    // At most 40 paths are kept; fonts whose pattern carries no file name are skipped.
    for (int i = 0; i < set->nfont && fallback_files_.size() < 40; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
        fallback_files_.emplace_back(reinterpret_cast<const char*>(file));
    }
    FcFontSetDestroy(set);
  }
  // A file that fails to open or to take the pixel size is skipped, and its Face is freed.
  // next_fallback_ is left at the first untried file, which is where face_for continues.
  while (faces_.empty() && next_fallback_ < fallback_files_.size()) {
    auto f = std::make_unique<Face>();
    const std::string& file = fallback_files_[next_fallback_++];
    if (FT_New_Face(lib, file.c_str(), 0, &f->face) != 0) continue;
    if (FT_Set_Pixel_Sizes(f->face, 0, static_cast<FT_UInt>(size_)) != 0) continue;
    faces_.push_back(std::move(f));
  }
  // With no usable font the library is released here, because a throwing constructor never reaches
  // the destructor.
  if (faces_.empty()) {
    FT_Done_FreeType(lib);
    library_ = nullptr;
    throw TrayError("BackendError", "no font for the tray menu (fontconfig found none)");
  }
  FT_Face f = faces_[0]->face;
  // Metrics are 26.6 fixed point; adding 63 before shifting by 6 rounds up to whole pixels, so 900
  // gives (900 + 63) >> 6 = 15. Only the main face sets ascent and line height.
  ascent_ = static_cast<int>((f->size->metrics.ascender + 63) >> 6);
  line_height_ = static_cast<int>((f->size->metrics.height + 63) >> 6);
}

TextRenderer::~TextRenderer() {
  faces_.clear();
  if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

// Returns the first loaded face that maps cp to a glyph; a glyph index of 0 means the face lacks
// the character.
TextRenderer::Face* TextRenderer::face_for(char32_t cp) {
  for (auto& f : faces_)
    if (FT_Get_Char_Index(f->face, cp) != 0) return f.get();
  // Load further fonts, best match first, until one has the character; they stay loaded.
  while (next_fallback_ < fallback_files_.size()) {
    auto f = std::make_unique<Face>();
    const std::string& file = fallback_files_[next_fallback_++];
    if (FT_New_Face(static_cast<FT_Library>(library_), file.c_str(), 0, &f->face) != 0) continue;
    if (FT_Set_Pixel_Sizes(f->face, 0, static_cast<FT_UInt>(size_)) != 0) continue;
    faces_.push_back(std::move(f));
    if (FT_Get_Char_Index(faces_.back()->face, cp) != 0) return faces_.back().get();
  }
  return faces_[0].get();  // its missing-glyph box
}

// A miss is rendered once and stored. std::map keeps element addresses stable, so the returned
// reference stays valid as more glyphs are added.
const TextRenderer::Glyph& TextRenderer::glyph(char32_t cp, bool bold) {
  auto key = std::make_tuple(cp, bold);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  Glyph g;
  Face* f = face_for(cp);
  FT_UInt index = FT_Get_Char_Index(f->face, cp);
  // If loading or rendering fails, the cached Glyph stays all zero: the character takes no width,
  // draws nothing and is never retried.
  if (FT_Load_Glyph(f->face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT) == 0) {
    FT_GlyphSlot slot = f->face->glyph;
    // Bold text is made by emboldening the outline of the same regular face before it is rendered.
    if (bold) FT_GlyphSlot_Embolden(slot);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) {
      const FT_Bitmap& bm = slot->bitmap;
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      g.width = static_cast<int>(bm.width);
      g.rows = static_cast<int>(bm.rows);
      // The advance is 26.6 fixed point rounded to the nearest pixel; 32 is half a pixel.
      g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
      g.coverage.resize(static_cast<size_t>(g.width) * g.rows);
      // FreeType's pitch can exceed the bitmap width, so the bitmap is copied row by row into a
      // tightly packed width-by-rows array.
      for (int y = 0; y < g.rows; ++y)
        for (int x = 0; x < g.width; ++x)
          g.coverage[static_cast<size_t>(y) * g.width + x] = bm.buffer[y * bm.pitch + x];
    }
  }
  return cache_.emplace(key, std::move(g)).first->second;
}

// The width is the sum of each character's rounded advance, with no kerning, so it matches how far
// draw moves the pen.
int TextRenderer::measure(std::string_view utf8, bool bold) {
  int w = 0;
  for (char32_t cp : decode_utf8(utf8)) w += glyph(cp, bold).advance;
  return w;
}

void TextRenderer::draw(std::uint32_t* px, int width, int height, int x, int baseline,
                        std::string_view utf8, std::uint32_t rgb, bool bold) {
  const int cr = (rgb >> 16) & 0xFF, cg = (rgb >> 8) & 0xFF, cb = rgb & 0xFF;
  for (char32_t cp : decode_utf8(utf8)) {
    const Glyph& g = glyph(cp, bold);
    for (int y = 0; y < g.rows; ++y) {
      // bitmap_top counts up from the baseline to the glyph's top row, so row 0 lands g.top pixels
      // above the baseline.
      int py = baseline - g.top + y;
      if (py < 0 || py >= height) continue;
      for (int k = 0; k < g.width; ++k) {
        int pxx = x + g.left + k;
        if (pxx < 0 || pxx >= width) continue;
        int a = g.coverage[static_cast<size_t>(y) * g.width + k];
        // Pixels with zero coverage are skipped and keep their colour.
        if (a == 0) continue;
        std::uint32_t& d = px[static_cast<size_t>(py) * width + pxx];
        int dr = (d >> 16) & 0xFF, dg = (d >> 8) & 0xFF, db = d & 0xFF;
        // Linear blend toward the text colour by a/255. For example, white text over black with a
        // = 128 gives 0 + 255 * 128 / 255 = 128 in each channel; the top byte of the pixel ends up
        // cleared.
        dr += (cr - dr) * a / 255;
        dg += (cg - dg) * a / 255;
        db += (cb - db) * a / 255;
        d = (static_cast<std::uint32_t>(dr) << 16) | (static_cast<std::uint32_t>(dg) << 8) |
            static_cast<std::uint32_t>(db);
      }
    }
    // The pen advances by the glyph's advance even when the glyph was clipped entirely.
    x += g.advance;
  }
}

}  // namespace zemtally::desktop
