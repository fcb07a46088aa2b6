#include "platform/windows/win32.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace zemtally::platform::windows {

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

#if !defined(_WIN32)
// Off Windows there is no desktop to ask.
class NoWin32 final : public Win32Api {
 public:
  WindowHandle GetForegroundWindow() override { return nullptr; }
  int GetWindowTextLengthW(WindowHandle) override { return 0; }
  int GetWindowTextW(WindowHandle, char16_t* buffer, int max_count) override {
    if (buffer && max_count > 0) buffer[0] = u'\0';
    return 0;
  }
  std::uint32_t GetWindowThreadProcessId(WindowHandle, std::uint32_t* process_id) override {
    if (process_id) *process_id = 0;
    return 0;
  }
  bool GetLastInputInfo(LastInputInfo*) override { return false; }
  std::uint32_t GetTickCount() override { return 0; }
  std::optional<std::u16string> process_name(std::uint32_t) override { return std::nullopt; }
  int GetSystemMetrics(int) override { return 0; }
  DcHandle GetDC(WindowHandle) override { return nullptr; }
  bool ReleaseDC(WindowHandle, DcHandle) override { return false; }
  DcHandle CreateCompatibleDC(DcHandle) override { return nullptr; }
  bool DeleteDC(DcHandle) override { return false; }
  GdiHandle CreateDIBSection(DcHandle, const BitmapInfoHeader*, void** bits) override {
    if (bits) *bits = nullptr;
    return nullptr;
  }
  GdiHandle SelectObject(DcHandle, GdiHandle) override { return nullptr; }
  bool DeleteObject(GdiHandle) override { return false; }
  bool BitBlt(DcHandle, int, int, int, int, DcHandle, int, int, std::uint32_t) override { return false; }
  bool GdiFlush() override { return false; }
  std::optional<bool> SetProcessDpiAwarenessContext(std::intptr_t) override { return std::nullopt; }
  bool SetProcessDPIAware() override { return false; }
};
#endif

// Each GDI handle of the grab goes back to the system on every way out, in the reverse
// order of its making: the bitmap leaves the memory DC before either is deleted.
class ScreenDc {
 public:
  explicit ScreenDc(Win32Api& api) : api_(api), dc_(api.GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_) api_.ReleaseDC(nullptr, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  Win32Api::DcHandle get() const { return dc_; }

 private:
  Win32Api& api_;
  Win32Api::DcHandle dc_;
};

class MemoryDc {
 public:
  MemoryDc(Win32Api& api, Win32Api::DcHandle like) : api_(api), dc_(api.CreateCompatibleDC(like)) {}
  ~MemoryDc() {
    if (dc_) api_.DeleteDC(dc_);
  }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  Win32Api::DcHandle get() const { return dc_; }

 private:
  Win32Api& api_;
  Win32Api::DcHandle dc_;
};

class DibSection {
 public:
  DibSection(Win32Api& api, Win32Api::DcHandle dc, const BitmapInfoHeader& info)
      : api_(api), bitmap_(api.CreateDIBSection(dc, &info, &bits_)) {}
  ~DibSection() {
    if (bitmap_) api_.DeleteObject(bitmap_);
  }
  DibSection(const DibSection&) = delete;
  DibSection& operator=(const DibSection&) = delete;
  Win32Api::GdiHandle get() const { return bitmap_; }
  const std::uint8_t* bits() const { return static_cast<const std::uint8_t*>(bits_); }

 private:
  Win32Api& api_;
  void* bits_ = nullptr;
  Win32Api::GdiHandle bitmap_;
};

class Selection {
 public:
  Selection(Win32Api& api, Win32Api::DcHandle dc, Win32Api::GdiHandle object)
      : api_(api), dc_(dc), previous_(api.SelectObject(dc, object)) {}
  ~Selection() {
    if (previous_) api_.SelectObject(dc_, previous_);
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  explicit operator bool() const { return previous_ != nullptr; }

 private:
  Win32Api& api_;
  Win32Api::DcHandle dc_;
  Win32Api::GdiHandle previous_;
};

// 32 bits per pixel, rows top to bottom, so that the rows come in the image's order.
BitmapInfoHeader top_down_32bpp(int width, int height) {
  BitmapInfoHeader info{};
  info.biSize = sizeof(BitmapInfoHeader);
  info.biWidth = width;
  info.biHeight = -height;
  info.biPlanes = 1;
  info.biBitCount = 32;
  info.biCompression = Win32Const::COMPRESSION_RGB;
  return info;
}

}  // namespace

void make_process_dpi_aware(Win32Api& api) {
  // Without a setting of its own the process sees every monitor scaled to 96 DPI, and a
  // grab of the screen comes out small and blurred on a high-DPI monitor.
  auto set = api.SetProcessDpiAwarenessContext(Win32Const::DPI_CONTEXT_PER_MONITOR_AWARE_V2);
  if (!set) api.SetProcessDPIAware();
}

void make_process_dpi_aware() {
  auto api = system_win32_api();
  make_process_dpi_aware(*api);
}

#if !defined(_WIN32)
std::shared_ptr<Win32Api> system_win32_api() { return std::make_shared<NoWin32>(); }
#endif

WindowsBackend::WindowsBackend(std::shared_ptr<Win32Api> api) : api_(std::move(api)) {
  make_process_dpi_aware(*api_);
}

std::string WindowsBackend::utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string WindowsBackend::process_name_(std::optional<std::int64_t> pid) {
  if (!pid || *pid <= 0 || *pid > 0xFFFFFFFF) return "unknown";
  auto name = api_->process_name(static_cast<std::uint32_t>(*pid));
  if (!name) return "unknown";
  return utf8_from_utf16(*name);
}

std::optional<ActiveWindow> WindowsBackend::active_window_() {
  Win32Api::WindowHandle window = api_->GetForegroundWindow();
  if (window == nullptr) return std::nullopt;

  int length = api_->GetWindowTextLengthW(window);
  if (length < 0) length = 0;
  // Zeroed, so a title that shrank since its length was asked still ends in a null.
  std::vector<char16_t> buffer(static_cast<size_t>(length) + 1, u'\0');
  api_->GetWindowTextW(window, buffer.data(), length + 1);
  buffer.back() = u'\0';
  std::u16string_view units(buffer.data());
  std::string title = utf8_from_utf16(units);

  std::uint32_t owner = 0;
  api_->GetWindowThreadProcessId(window, &owner);
  std::optional<std::int64_t> pid;
  if (owner != 0) pid = owner;

  return ActiveWindow(process_name_(pid), std::move(title), pid);
}

double WindowsBackend::idle_seconds_() {
  LastInputInfo info{sizeof(LastInputInfo), 0};
  if (!api_->GetLastInputInfo(&info)) return 0.0;
  std::uint32_t now = api_->GetTickCount();
  // The difference of the two counts as numbers, not modulo 2^32: right after the
  // counter wrapped it is negative, and that reads as no idle time.
  std::int64_t millis = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(info.dwTime);
  if (millis < 0) return 0.0;
  return static_cast<double>(millis) / 1000.0;
}

ScreenRect WindowsBackend::virtual_screen_() {
  return ScreenRect{api_->GetSystemMetrics(Win32Const::SYSTEM_METRIC_VIRTUAL_X),
                    api_->GetSystemMetrics(Win32Const::SYSTEM_METRIC_VIRTUAL_Y),
                    api_->GetSystemMetrics(Win32Const::SYSTEM_METRIC_VIRTUAL_CX),
                    api_->GetSystemMetrics(Win32Const::SYSTEM_METRIC_VIRTUAL_CY)};
}

std::optional<image::RgbImage> WindowsBackend::grab_() {
  ScreenRect screen = virtual_screen_();
  if (screen.width < 1 || screen.height < 1) return std::nullopt;
  // A DIB section's size is a 32-bit count of bytes.
  const std::size_t stride = static_cast<std::size_t>(screen.width) * 4;
  const auto most = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (stride > most || static_cast<std::size_t>(screen.height) > most / stride) return std::nullopt;

  ScreenDc source(*api_);
  if (!source.get()) return std::nullopt;
  MemoryDc memory(*api_, source.get());
  if (!memory.get()) return std::nullopt;
  DibSection bitmap(*api_, source.get(), top_down_32bpp(screen.width, screen.height));
  if (!bitmap.get() || !bitmap.bits()) return std::nullopt;
  Selection selected(*api_, memory.get(), bitmap.get());
  if (!selected) return std::nullopt;
  // CAPTUREBLT takes layered windows (menus, notifications, tool windows) too.
  if (!api_->BitBlt(memory.get(), 0, 0, screen.width, screen.height, source.get(), screen.x,
                    screen.y, Win32Const::ROP_SRCCOPY | Win32Const::ROP_CAPTUREBLT))
    return std::nullopt;
  // GDI may batch its drawing: the pixels are read only once it has finished.
  api_->GdiFlush();
  // Blue, green, red and a fourth byte that holds nothing reliable.
  return image::from_pixels32(bitmap.bits(), screen.width, screen.height, stride, image::PixelLayout{});
}

std::optional<ActiveWindow> WindowsBackend::get_active_window() {
  try {
    return active_window_();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double WindowsBackend::get_idle_seconds() {
  try {
    return idle_seconds_();
  } catch (const std::exception&) {
    return 0.0;
  }
}

std::optional<image::RgbImage> WindowsBackend::capture() {
  try {
    return grab_();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zemtally::platform::windows
