#include "platform/windows/windows.h"

#include <exception>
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
};
#endif

}  // namespace

#if !defined(_WIN32)
std::shared_ptr<Win32Api> system_win32_api() { return std::make_shared<NoWin32>(); }
#endif

WindowsBackend::WindowsBackend(std::shared_ptr<Win32Api> api) : api_(std::move(api)) {}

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

}  // namespace zemtally::platform::windows
