#pragma once
// Text for the menu and tooltip of the "xorg" tray backend: the desktop's sans-serif font
// found through fontconfig and drawn with FreeType into 32-bit pixel buffers, with other
// installed fonts filling in characters the first one lacks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zemtally::desktop {

class TextRenderer {
 public:
  // Throws TrayError when no font can be loaded.
  explicit TextRenderer(int pixel_size);
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  int ascent() const { return ascent_; }
  int line_height() const { return line_height_; }
  int measure(std::string_view utf8, bool bold = false);
  // Blends the text in `rgb` (0xRRGGBB) onto 0x00RRGGBB pixels, `width` per row, clipped to
  // the buffer; `baseline` is the y of the text's baseline.
  void draw(std::uint32_t* pixels, int width, int height, int x, int baseline,
            std::string_view utf8, std::uint32_t rgb, bool bold = false);

 private:
  struct Glyph {
    int left = 0, top = 0, width = 0, rows = 0, advance = 0;
    std::vector<std::uint8_t> coverage;
  };
  struct Face;
  const Glyph& glyph(char32_t cp, bool bold);
  Face* face_for(char32_t cp);

  int size_;
  int ascent_ = 0, line_height_ = 0;
  void* library_ = nullptr;                 // FT_Library
  std::vector<std::unique_ptr<Face>> faces_;  // [0] the main face, then fallbacks as loaded
  std::vector<std::string> fallback_files_;   // fonts to try for missing characters, best first
  size_t next_fallback_ = 0;                  // the next of them to load
  std::map<std::tuple<char32_t, bool>, Glyph> cache_;
};

// UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string decode_utf8(std::string_view s);

}  // namespace zemtally::desktop
