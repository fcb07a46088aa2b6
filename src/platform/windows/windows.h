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

// Exactly the Win32 calls the Windows backend makes, so that its logic can run
// against a stand-in on any system. The real layer forwards each call to the
// system as it is; only it is compiled on Windows alone.
class Win32Api {
 public:
  // An HWND, opaque; null means no window.
  using WindowHandle = void*;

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
};

// The system's layer on Windows. Elsewhere a layer that has no foreground window
// and no input time, so the backend answers no window and 0.0 seconds there.
std::shared_ptr<Win32Api> system_win32_api();

// Windows: the foreground window's title and owner, and the time since the last
// input, from user32 and kernel32. Holds nothing between calls.
class WindowsBackend final : public Provider {
 public:
  static constexpr const char* BACKEND_NAME = "windows";

  explicit WindowsBackend(std::shared_ptr<Win32Api> api = system_win32_api());
  const char* name() const override { return BACKEND_NAME; }
  std::optional<ActiveWindow> get_active_window() override;
  double get_idle_seconds() override;
  // No grab of the screen here yet.
  std::optional<image::RgbImage> capture() override { return std::nullopt; }

  // "unknown" for no id or the id 0, and when the facility cannot tell.
  std::string process_name_(std::optional<std::int64_t> pid);

  // UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
  static std::string utf8_from_utf16(std::u16string_view text);

 private:
  std::optional<ActiveWindow> active_window_();
  double idle_seconds_();

  std::shared_ptr<Win32Api> api_;
};

}  // namespace zemtally::platform::windows
