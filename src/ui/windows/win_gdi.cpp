/*
 * Turns the agent's RGBA images into GDI icons and opaque bitmaps through top-down 32-bit DIB
 * sections, swapping red and blue as it copies, and cuts or escapes UTF-16 text for menus,
 * tooltips and fixed-size shell buffers. Icons keep the image's alpha, while bitmaps are blended
 * over a given colour. Every handle returned belongs to the caller.
 */
#include "ui/windows/win_gdi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zemtally::ui::windows {

namespace {

constexpr wchar_t ELLIPSIS = L'\u2026';

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// A top-down 32-bit DIB section, its pixels in `bits`.
HBITMAP dib_section(int width, int height, void** bits) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  // A negative height makes the DIB top-down, so pixel i in the loops below sits in row i / width,
  // counted from the top.
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  // The screen DC is needed only while the section is created. The pixel memory belongs to the
  // bitmap and is freed with it.
  HDC screen = GetDC(nullptr);
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  return bmp;
}

image::RgbaImage scaled(const image::RgbaImage& img, int width, int height) {
  if (img.width() == width && img.height() == height) return img;
  return image::resize_bicubic(img, width, height);
}

}  // namespace

HICON make_icon(const image::RgbaImage& img, int size) {
  if (img.empty() || size <= 0) return nullptr;
  const image::RgbaImage px = scaled(img, size, size);
  void* bits = nullptr;
  HBITMAP color = dib_section(size, size, &bits);
  if (!color) return nullptr;
  // Icons take straight (not premultiplied) BGRA.
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::uint8_t* in = px.data();
  for (size_t i = 0; i < static_cast<size_t>(size) * size; ++i) {
    out[4 * i] = in[4 * i + 2];
    out[4 * i + 1] = in[4 * i + 1];
    out[4 * i + 2] = in[4 * i];
    out[4 * i + 3] = in[4 * i + 3];
  }
  // The mask is ignored where the colour bitmap has alpha, but an icon needs one.
  std::vector<std::uint8_t> zeros(static_cast<size_t>((size + 15) / 16 * 2) * size, 0);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = color;
  ii.hbmMask = mask;
  HICON icon = mask ? CreateIconIndirect(&ii) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are deleted whether or not the icon was made.
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

HBITMAP make_bitmap(const image::RgbaImage& img, int width, int height, COLORREF background) {
  if (img.empty() || width <= 0 || height <= 0) return nullptr;
  const image::RgbaImage px = scaled(img, width, height);
  void* bits = nullptr;
  HBITMAP bmp = dib_section(width, height, &bits);
  if (!bmp) return nullptr;
  const unsigned bg[3] = {GetBValue(background), GetGValue(background), GetRValue(background)};
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::uint8_t* in = px.data();
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    const unsigned a = in[4 * i + 3];
    const unsigned src[3] = {in[4 * i + 2], in[4 * i + 1], in[4 * i]};
    // This is a rounded blend over the background. Red 255 at alpha 128 over black gives (32640 +
    // 127) / 255 = 128.
    for (int c = 0; c < 3; ++c)
      out[4 * i + c] = static_cast<std::uint8_t>((src[c] * a + bg[c] * (255 - a) + 127) / 255);
    out[4 * i + 3] = 255;
  }
  return bmp;
}

std::wstring fit_line(std::wstring_view text, std::size_t units) {
  if (text.size() <= units) return std::wstring(text);
  if (units == 0) return {};
  // One unit is left for the ellipsis. If the cut falls right after a high surrogate, that half of
  // the pair goes too, and the result is one unit shorter. For example, "abcdef" at 4 units gives
  // "abc…".
  size_t keep = units - 1;
  if (keep > 0 && is_high_surrogate(text[keep - 1])) --keep;
  std::wstring out(text.substr(0, keep));
  out.push_back(ELLIPSIS);
  return out;
}

std::wstring fit_lines(std::wstring_view text, std::size_t units) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find(L'\n', start);
    lines.emplace_back(text.substr(start, nl == std::wstring_view::npos ? std::wstring_view::npos : nl - start));
    if (nl == std::wstring_view::npos) break;
    start = nl + 1;
  }
  auto total = [&] {
    // The total is the line lengths plus one unit for each line feed between them.
    size_t n = lines.size() - 1;
    for (const auto& l : lines) n += l.size();
    return n;
  };
  // The longest lines give way first, down to the next longest, so no line loses more
  // than it must.
  while (total() > units) {
    auto longest = std::max_element(lines.begin(), lines.end(),
                                    [](const auto& a, const auto& b) { return a.size() < b.size(); });
    // When every line is down to one unit, the final fit_line cuts the joined text from its end.
    if (longest->size() <= 1) break;
    size_t next = 0;
    for (auto it = lines.begin(); it != lines.end(); ++it)
      if (it != longest) next = std::max(next, it->size());
    const size_t over = total() - units;
    // The cut removes the excess, but never goes below the next longest line and always removes at
    // least one unit. Lines of 10 and 4 units with a budget of 12 (total 15) cut the first line to
    // 7, for a total of 12. Two equally long lines take turns losing one unit.
    size_t target = longest->size() > over ? longest->size() - over : 1;
    target = std::max(target, next);
    if (target >= longest->size()) target = longest->size() - 1;
    *longest = fit_line(*longest, target);
  }
  std::wstring out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back(L'\n');
    out += lines[i];
  }
  return fit_line(out, units);
}

std::wstring menu_label(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'&') out += L"&&";
    else if (c == L'\t') out.push_back(L' ');
    else out.push_back(c);
  }
  return out;
}

std::wstring tip_text(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'&') out += L"&&&";
    else out.push_back(c);
  }
  return out;
}

int screen_dpi() {
  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  // Falls back to 96 when there is no screen DC or it reports zero.
  return dpi > 0 ? dpi : 96;
}

HFONT message_font(int points, bool bold) {
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  LOGFONTW lf{};
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0)) lf = ncm.lfMessageFont;
  else std::wcscpy(lf.lfFaceName, L"Segoe UI");
  // A negative height asks for the character height: 11 points at 144 dpi gives -22 pixels.
  lf.lfHeight = -MulDiv(points, screen_dpi(), 72);
  lf.lfWidth = 0;
  lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  lf.lfQuality = CLEARTYPE_QUALITY;
  return CreateFontIndirectW(&lf);
}

}  // namespace zemtally::ui::windows
