#include "settings/install_layout.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace zemtally::settings {

bool is_packaged_build() {
#ifdef ZEMTALLY_PACKAGED
  return true;
#else
  return false;
#endif
}

fs::path executable_path() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fs::path();
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

std::optional<fs::path> resource_dir() {
  if (!is_packaged_build()) return std::nullopt;
  fs::path exe = executable_path();
  if (exe.empty()) return std::nullopt;
  return (exe.parent_path().parent_path() / "share" / "zemtally").lexically_normal();
}

}  // namespace zemtally::settings
