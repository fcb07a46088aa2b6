#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// RGBA images of the desktop interface: the logo file, its scaling and the few
// drawing operations of the tray icon.
namespace zemtally::image {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// 8 bits per channel, straight (not premultiplied) alpha, rows top to bottom.
class RgbaImage {
 public:
  RgbaImage() = default;
  // Filled with `fill`.
  RgbaImage(int width, int height, Rgba fill = {});

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  std::uint8_t* data() { return px_.data(); }
  const std::uint8_t* data() const { return px_.data(); }
  const std::vector<std::uint8_t>& bytes() const { return px_; }

  Rgba at(int x, int y) const;
  void set(int x, int y, Rgba c);

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> px_;
};

// Reads a PNG file of any colour type as RGBA; throws zemtally::Error when it cannot.
RgbaImage read_png(const std::string& path);

// Resamples with the bicubic filter of resize_rgba(); colours are weighted by their alpha so
// transparent pixels do not bleed into edges. Throws zemtally::Error on an empty size.
RgbaImage resize_bicubic(const RgbaImage& src, int width, int height);

// Ellipses inside the box (x0, y0)-(x1, y1), both corners inclusive: a pixel belongs to
// one when its centre lies inside. They overwrite colour and alpha (no blending) and
// are not anti-aliased; pixels outside the image are skipped.
void fill_ellipse(RgbaImage& img, int x0, int y0, int x1, int y1, Rgba c);
// The ring between the ellipse of the box and the one `width` pixels further in.
void ellipse_outline(RgbaImage& img, int x0, int y0, int x1, int y1, int width, Rgba c);

// Text in our small bitmap font, top-left corner at (x, y), overwriting like the
// ellipses. The font has the capitals of the mark (E, M, Z); other characters leave
// a gap of one glyph.
void draw_text(RgbaImage& img, int x, int y, std::string_view text, Rgba c);
// Width and height in pixels of `text` in that font.
std::pair<int, int> text_size(std::string_view text);

}  // namespace zemtally::image
