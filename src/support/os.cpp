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
#include <cstring>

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

std::vector<std::pair<std::string, RegistryValue>> registry_values(bool machine,
                                                                   std::string_view key) {
  std::vector<std::pair<std::string, RegistryValue>> out;
  HKEY h = nullptr;
  if (RegOpenKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, to_wide(key).c_str(), 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
    return out;
  constexpr DWORD MAX_CHARS = 4096;
  std::wstring name(MAX_CHARS + 1, L'\0');
  std::vector<BYTE> data((MAX_CHARS + 1) * sizeof(wchar_t));
  for (DWORD i = 0; i < 256; ++i) {
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LONG rc = RegEnumValueW(h, i, name.data(), &name_len, nullptr, &type, data.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) size = 0;  // a value too large for a setting: read as nothing
    else if (rc != ERROR_SUCCESS) break;
    RegistryValue v;
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        std::wstring_view w(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        if (auto nul = w.find(L'\0'); nul != std::wstring_view::npos) w = w.substr(0, nul);
        v.type = RegistryValue::Type::text;
        v.text = from_wide(w);
        break;
      }
      case REG_DWORD:
        if (size == 4) {
          DWORD d = 0;
          std::memcpy(&d, data.data(), 4);
          v.type = RegistryValue::Type::number;
          v.number = d;
        } else {
          v.text = "REG_DWORD of " + std::to_string(size) + " bytes";
        }
        break;
      case REG_QWORD:
        if (size == 8) {
          uint64_t q = 0;
          std::memcpy(&q, data.data(), 8);
          v.type = RegistryValue::Type::number;
          v.number = q;
        } else {
          v.text = "REG_QWORD of " + std::to_string(size) + " bytes";
        }
        break;
      case REG_MULTI_SZ: v.text = "REG_MULTI_SZ"; break;
      case REG_BINARY: v.text = "REG_BINARY"; break;
      default: v.text = "type " + std::to_string(type); break;
    }
    out.emplace_back(from_wide(std::wstring_view(name.data(), name_len)), std::move(v));
  }
  RegCloseKey(h);
  return out;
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
