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
#include <vector>

#include "platform/windows/windows.h"

namespace zemtally::platform::windows {

static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(LastInputInfo) == sizeof(LASTINPUTINFO));
static_assert(offsetof(LastInputInfo, cbSize) == offsetof(LASTINPUTINFO, cbSize));
static_assert(offsetof(LastInputInfo, dwTime) == offsetof(LASTINPUTINFO, dwTime));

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
};

}  // namespace

std::shared_ptr<Win32Api> system_win32_api() { return std::make_shared<SystemWin32>(); }

}  // namespace zemtally::platform::windows

#endif  // _WIN32
