#include "support/os.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zemtally::os {

#ifdef _WIN32

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

bool process_alive(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

bool local_time(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

void set_env(const char* name, const std::string& value) {
  // Both: the C runtime's copy (getenv) and the process's (child processes, the system).
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str());
}

void unset_env(const char* name) {
  _putenv_s(name, "");
  SetEnvironmentVariableW(to_wide(name).c_str(), nullptr);
}

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int in = static_cast<int>(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
  return out;
}

std::string from_wide(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int in = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s = n && buf ? from_wide(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

std::filesystem::path utf8_path(std::string_view utf8) { return std::filesystem::path(to_wide(utf8)); }

std::string path_utf8(const std::filesystem::path& p) { return from_wide(p.native()); }

std::FILE* open_file(const std::string& utf8_path, const char* mode) {
  return _wfopen(to_wide(utf8_path).c_str(), to_wide(mode).c_str());
}

#else

long current_pid() { return static_cast<long>(::getpid()); }

bool process_alive(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unset_env(const char* name) { ::unsetenv(name); }

std::filesystem::path utf8_path(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string path_utf8(const std::filesystem::path& p) { return p.string(); }

std::FILE* open_file(const std::string& utf8_path, const char* mode) {
  return std::fopen(utf8_path.c_str(), mode);
}

#endif

}  // namespace zemtally::os
