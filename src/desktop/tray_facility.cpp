#include "desktop/tray_facility.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace zemtally::desktop {

namespace {

struct ModuleFile {
  const char* backend;
  const char* file;
};

// The GTK-based backends share one module; "xorg" needs only xcb and a font renderer.
constexpr ModuleFile MODULES[] = {
    {"appindicator", "libzemtally_tray_gtk.so"},
    {"gtk", "libzemtally_tray_gtk.so"},
    {"xorg", "libzemtally_tray_xorg.so"},
};

std::vector<std::string> module_dirs() {
  std::vector<std::string> dirs;
  if (const char* v = std::getenv(MODULE_DIR_VARIABLE); v && *v) dirs.push_back(v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(exe.parent_path().string());
#ifdef ZEMTALLY_MODULE_INSTALL_DIR
  dirs.push_back(ZEMTALLY_MODULE_INSTALL_DIR);
#endif
  return dirs;
}

// Modules stay loaded for the life of the process: a toolkit cannot be unloaded safely.
void* load_module(const std::string& file) {
  static std::mutex mu;
  static std::map<std::string, void*> loaded;
  std::lock_guard g(mu);
  if (auto it = loaded.find(file); it != loaded.end()) return it->second;
  std::string looked;
  for (const auto& dir : module_dirs()) {
    fs::path p = fs::path(dir) / file;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) {
      looked += (looked.empty() ? "" : ", ") + dir;
      continue;
    }
    void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* err = ::dlerror();
      throw TrayError("LoadError", std::string("cannot load ") + p.string() + ": " +
                                       (err ? err : "unknown error"));
    }
    loaded[file] = h;
    return h;
  }
  throw TrayError("LoadError", "module " + file + " not found (looked in " + looked + ")");
}

}  // namespace

const std::vector<std::string>& tray_backend_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& m : MODULES) n.emplace_back(m.backend);
    return n;
  }();
  return names;
}

std::unique_ptr<TrayBackend> open_tray_backend() {
  const char* v = std::getenv(TRAY_BACKEND_VARIABLE);
  std::string name = v ? v : "";
  const ModuleFile* spec = nullptr;
  for (const auto& m : MODULES)
    if (name == m.backend) spec = &m;
  if (!spec) throw TrayError("ValueError", "no tray backend named '" + name + "'");

  void* h = load_module(spec->file);
  auto abi = reinterpret_cast<zemtally_tray_abi_fn>(::dlsym(h, "zemtally_tray_abi"));
  auto open = reinterpret_cast<zemtally_tray_open_fn>(::dlsym(h, "zemtally_tray_open"));
  if (!abi || !open) throw TrayError("LoadError", std::string(spec->file) + " is not a tray module");
  if (abi() != TRAY_ABI_VERSION)
    throw TrayError("LoadError", std::string(spec->file) + " was built for another version");
  std::string kind, message;
  TrayBackend* b = open(spec->backend, &kind, &message);
  if (!b) throw TrayError(kind.empty() ? "BackendError" : kind, message);
  return std::unique_ptr<TrayBackend>(b);
}

}  // namespace zemtally::desktop
