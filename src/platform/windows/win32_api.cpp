// The Windows backend's calls into the system. Built on Windows only.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/windows/win32.h"

namespace zemtally::platform::windows {

static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(LastInputInfo) == sizeof(LASTINPUTINFO));
static_assert(offsetof(LastInputInfo, cbSize) == offsetof(LASTINPUTINFO, cbSize));
static_assert(offsetof(LastInputInfo, dwTime) == offsetof(LASTINPUTINFO, dwTime));
static_assert(sizeof(BitmapInfoHeader) == sizeof(BITMAPINFOHEADER));
static_assert(offsetof(BitmapInfoHeader, biWidth) == offsetof(BITMAPINFOHEADER, biWidth));
static_assert(offsetof(BitmapInfoHeader, biHeight) == offsetof(BITMAPINFOHEADER, biHeight));
static_assert(offsetof(BitmapInfoHeader, biBitCount) == offsetof(BITMAPINFOHEADER, biBitCount));
static_assert(offsetof(BitmapInfoHeader, biCompression) == offsetof(BITMAPINFOHEADER, biCompression));
static_assert(offsetof(BitmapInfoHeader, biClrImportant) == offsetof(BITMAPINFOHEADER, biClrImportant));
static_assert(Win32Const::SYSTEM_METRIC_VIRTUAL_X == SM_XVIRTUALSCREEN);
static_assert(Win32Const::SYSTEM_METRIC_VIRTUAL_Y == SM_YVIRTUALSCREEN);
static_assert(Win32Const::SYSTEM_METRIC_VIRTUAL_CX == SM_CXVIRTUALSCREEN);
static_assert(Win32Const::SYSTEM_METRIC_VIRTUAL_CY == SM_CYVIRTUALSCREEN);
static_assert(Win32Const::ROP_SRCCOPY == SRCCOPY);
static_assert(Win32Const::ROP_CAPTUREBLT == CAPTUREBLT);
static_assert(Win32Const::COMPRESSION_RGB == BI_RGB);

namespace {

std::u16string to_u16(const wchar_t* text, size_t count) {
  std::u16string out(count, u'\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char16_t>(text[i]);
  return out;
}

// The last component of a Windows path.
std::u16string base_name(const std::u16string& path) {
  size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

std::optional<std::u16string> image_name(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  std::vector<wchar_t> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  BOOL ok = ::QueryFullProcessImageNameW(process, 0, path.data(), &size);
  ::CloseHandle(process);
  if (!ok || size == 0) return std::nullopt;
  std::u16string name = base_name(to_u16(path.data(), size));
  if (name.empty()) return std::nullopt;
  return name;
}

// The process list names processes that cannot be opened, such as those of
// other users or protected services.
std::optional<std::u16string> snapshot_name(DWORD pid) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::u16string> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      const wchar_t* exe = entry.szExeFile;
      size_t n = 0;
      while (n < MAX_PATH && exe[n] != L'\0') ++n;
      if (n > 0) found = to_u16(exe, n);
      break;
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

class SystemWin32 final : public Win32Api {
 public:
  WindowHandle GetForegroundWindow() override {
    return static_cast<WindowHandle>(::GetForegroundWindow());
  }

  int GetWindowTextLengthW(WindowHandle window) override {
    return ::GetWindowTextLengthW(static_cast<HWND>(window));
  }

  int GetWindowTextW(WindowHandle window, char16_t* buffer, int max_count) override {
    if (buffer == nullptr || max_count <= 0) return 0;
    std::vector<wchar_t> wide(static_cast<size_t>(max_count), L'\0');
    int copied = ::GetWindowTextW(static_cast<HWND>(window), wide.data(), max_count);
    for (int i = 0; i < max_count; ++i) buffer[i] = static_cast<char16_t>(wide[i]);
    return copied;
  }

  std::uint32_t GetWindowThreadProcessId(WindowHandle window, std::uint32_t* process_id) override {
    DWORD pid = 0;
    DWORD thread = ::GetWindowThreadProcessId(static_cast<HWND>(window), &pid);
    if (process_id) *process_id = pid;
    return thread;
  }

  bool GetLastInputInfo(LastInputInfo* info) override {
    LASTINPUTINFO record{};
    record.cbSize = info->cbSize;
    record.dwTime = info->dwTime;
    BOOL ok = ::GetLastInputInfo(&record);
    info->cbSize = record.cbSize;
    info->dwTime = record.dwTime;
    return ok != FALSE;
  }

  std::uint32_t GetTickCount() override { return ::GetTickCount(); }

  std::optional<std::u16string> process_name(std::uint32_t pid) override {
    if (auto name = image_name(pid)) return name;
    return snapshot_name(pid);
  }

  int GetSystemMetrics(int index) override { return ::GetSystemMetrics(index); }

  DcHandle GetDC(WindowHandle window) override {
    return static_cast<DcHandle>(::GetDC(static_cast<HWND>(window)));
  }

  bool ReleaseDC(WindowHandle window, DcHandle dc) override {
    return ::ReleaseDC(static_cast<HWND>(window), static_cast<HDC>(dc)) != 0;
  }

  DcHandle CreateCompatibleDC(DcHandle dc) override {
    return static_cast<DcHandle>(::CreateCompatibleDC(static_cast<HDC>(dc)));
  }

  bool DeleteDC(DcHandle dc) override { return ::DeleteDC(static_cast<HDC>(dc)) != FALSE; }

  GdiHandle CreateDIBSection(DcHandle dc, const BitmapInfoHeader* info, void** bits) override {
    BITMAPINFO record{};
    std::memcpy(&record.bmiHeader, info, sizeof(record.bmiHeader));
    return static_cast<GdiHandle>(
        ::CreateDIBSection(static_cast<HDC>(dc), &record, DIB_RGB_COLORS, bits, nullptr, 0));
  }

  GdiHandle SelectObject(DcHandle dc, GdiHandle object) override {
    HGDIOBJ previous = ::SelectObject(static_cast<HDC>(dc), static_cast<HGDIOBJ>(object));
    if (previous == HGDI_ERROR) return nullptr;
    return static_cast<GdiHandle>(previous);
  }

  bool DeleteObject(GdiHandle object) override {
    return ::DeleteObject(static_cast<HGDIOBJ>(object)) != FALSE;
  }

  bool BitBlt(DcHandle dest, int x, int y, int width, int height, DcHandle source, int x1, int y1,
              std::uint32_t rop) override {
    return ::BitBlt(static_cast<HDC>(dest), x, y, width, height, static_cast<HDC>(source), x1, y1,
                    rop) != FALSE;
  }

  bool GdiFlush() override { return ::GdiFlush() != FALSE; }

  std::optional<bool> SetProcessDpiAwarenessContext(std::intptr_t context) override {
    // Looked up, not linked: Windows 10 before 1703 lacks it.
    using Setter = BOOL(WINAPI*)(HANDLE);
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return std::nullopt;
    auto set = reinterpret_cast<Setter>(
        reinterpret_cast<void (*)()>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    if (set == nullptr) return std::nullopt;
    return set(reinterpret_cast<HANDLE>(context)) != FALSE;
  }

  bool SetProcessDPIAware() override { return ::SetProcessDPIAware() != FALSE; }
};

}  // namespace

std::shared_ptr<Win32Api> system_win32_api() { return std::make_shared<SystemWin32>(); }

}  // namespace zemtally::platform::windows

#endif  // _WIN32
