#include "settings/install_layout.h"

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
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::optional<fs::path> resource_dir() {
  if (!is_packaged_build()) return std::nullopt;
  fs::path exe = executable_path();
  if (exe.empty()) return std::nullopt;
  return (exe.parent_path().parent_path() / "share" / "zemtally").lexically_normal();
}

}  // namespace zemtally::settings
