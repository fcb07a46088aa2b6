#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/provider.h"

namespace zemtally::platform::windows {

// The Win32 record GetLastInputInfo fills, field for field.
struct LastInputInfo {
  std::uint32_t cbSize;  // UINT, set by the caller: the record's size (8)
  std::uint32_t dwTime;  // DWORD, tick count of the last input event
};

// The Win32 record BITMAPINFOHEADER, field for field: the shape of a DIB section.
struct BitmapInfoHeader {
  std::uint32_t biSize;          // DWORD, the record's size (40)
  std::int32_t biWidth;          // LONG
  std::int32_t biHeight;         // LONG, negative for rows top to bottom
  std::uint16_t biPlanes;        // WORD, 1
  std::uint16_t biBitCount;      // WORD, bits per pixel
  std::uint32_t biCompression;   // DWORD, 0 (BI_RGB): no compression
  std::uint32_t biSizeImage;     // DWORD, may be 0 for BI_RGB
  std::int32_t biXPelsPerMeter;  // LONG
  std::int32_t biYPelsPerMeter;  // LONG
  std::uint32_t biClrUsed;       // DWORD
  std::uint32_t biClrImportant;  // DWORD
};

// The values of the Win32 constants the backend passes, under names of their own so that
// they do not meet the macros of <windows.h>.
struct Win32Const {
  static constexpr int SYSTEM_METRIC_VIRTUAL_X = 76;   // SM_XVIRTUALSCREEN
  static constexpr int SYSTEM_METRIC_VIRTUAL_Y = 77;   // SM_YVIRTUALSCREEN
  static constexpr int SYSTEM_METRIC_VIRTUAL_CX = 78;  // SM_CXVIRTUALSCREEN
  static constexpr int SYSTEM_METRIC_VIRTUAL_CY = 79;  // SM_CYVIRTUALSCREEN
  static constexpr std::uint32_t ROP_SRCCOPY = 0x00CC0020;     // SRCCOPY
  static constexpr std::uint32_t ROP_CAPTUREBLT = 0x40000000;  // CAPTUREBLT
  static constexpr std::uint32_t COMPRESSION_RGB = 0;          // BI_RGB
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, a pseudo-handle.
  static constexpr std::intptr_t DPI_CONTEXT_PER_MONITOR_AWARE_V2 = -4;
};

// Exactly the Win32 calls the Windows backend makes, so that its logic can run
// against a stand-in on any system. The real layer forwards each call to the
// system as it is; only it is compiled on Windows alone.
class Win32Api {
 public:
  // An HWND, opaque; null means no window.
  using WindowHandle = void*;
  // An HDC, opaque; null means none.
  using DcHandle = void*;
  // An HGDIOBJ (here a bitmap), opaque; null means none.
  using GdiHandle = void*;

  virtual ~Win32Api() = default;
  virtual WindowHandle GetForegroundWindow() = 0;
  virtual int GetWindowTextLengthW(WindowHandle window) = 0;
  // Fills at most max_count UTF-16 units, the terminating null included.
  virtual int GetWindowTextW(WindowHandle window, char16_t* buffer, int max_count) = 0;
  virtual std::uint32_t GetWindowThreadProcessId(WindowHandle window, std::uint32_t* process_id) = 0;
  // False when the call reports failure (a zero result).
  virtual bool GetLastInputInfo(LastInputInfo* info) = 0;
  virtual std::uint32_t GetTickCount() = 0;
  // The name of a process (its executable's file name, "notepad.exe") from the
  // process-information facility; nothing when it cannot tell (no such process,
  // access denied).
  virtual std::optional<std::u16string> process_name(std::uint32_t pid) = 0;

  // The screen grab, GDI calls as they are; each handle obtained is given back by its pair
  // (GetDC by ReleaseDC, CreateCompatibleDC by DeleteDC, CreateDIBSection by DeleteObject).
  virtual int GetSystemMetrics(int index) = 0;
  virtual DcHandle GetDC(WindowHandle window) = 0;
  virtual bool ReleaseDC(WindowHandle window, DcHandle dc) = 0;
  virtual DcHandle CreateCompatibleDC(DcHandle dc) = 0;
  virtual bool DeleteDC(DcHandle dc) = 0;
  // With DIB_RGB_COLORS, no file mapping; *bits points at the pixels while the bitmap lives.
  virtual GdiHandle CreateDIBSection(DcHandle dc, const BitmapInfoHeader* info, void** bits) = 0;
  // The object selected before; null when the call fails (HGDI_ERROR included).
  virtual GdiHandle SelectObject(DcHandle dc, GdiHandle object) = 0;
  virtual bool DeleteObject(GdiHandle object) = 0;
  virtual bool BitBlt(DcHandle dest, int x, int y, int width, int height, DcHandle source, int x1,
                      int y1, std::uint32_t rop) = 0;
  virtual bool GdiFlush() = 0;

  // The process's DPI awareness. Nothing where the system lacks
  // SetProcessDpiAwarenessContext (Windows 10 before 1703); false when it refuses, as it
  // does once the awareness is set (by a manifest or an earlier call).
  virtual std::optional<bool> SetProcessDpiAwarenessContext(std::intptr_t context) = 0;
  virtual bool SetProcessDPIAware() = 0;
};

// The system's layer on Windows. Elsewhere a layer that has no foreground window,
// no input time and no screen, so the backend answers no window, 0.0 seconds and no
// image there.
std::shared_ptr<Win32Api> system_win32_api();

// Makes the process per-monitor DPI aware (v2) where the system can, else system DPI aware,
// so that GDI sees every monitor in its real pixels rather than scaled to 96 DPI. Best made
// before the first window exists; later calls change nothing.
void make_process_dpi_aware(Win32Api& api);
void make_process_dpi_aware();

// The rectangle bounding every monitor, in desktop coordinates: the origin is negative when
// a monitor sits left of or above the primary one.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Windows: the foreground window's title and owner, and the time since the last
// input, from user32 and kernel32; the screen by a GDI copy of the whole virtual
// screen. Holds nothing between calls. Making one makes the process DPI aware.
class WindowsBackend final : public Provider {
 public:
  static constexpr const char* BACKEND_NAME = "windows";

  explicit WindowsBackend(std::shared_ptr<Win32Api> api = system_win32_api());
  const char* name() const override { return BACKEND_NAME; }
  std::optional<ActiveWindow> get_active_window() override;
  double get_idle_seconds() override;
  // Every monitor in one image; nothing when the virtual screen is empty or any GDI call
  // fails (a locked workstation refuses the copy).
  std::optional<image::RgbImage> capture() override;

  // The virtual screen as the system metrics tell it.
  ScreenRect virtual_screen_();

  // "unknown" for no id or the id 0, and when the facility cannot tell.
  std::string process_name_(std::optional<std::int64_t> pid);

  // UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
  static std::string utf8_from_utf16(std::u16string_view text);

 private:
  std::optional<ActiveWindow> active_window_();
  double idle_seconds_();
  std::optional<image::RgbImage> grab_();

  std::shared_ptr<Win32Api> api_;
};

}  // namespace zemtally::platform::windows
