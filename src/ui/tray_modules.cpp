// The core's side of the tray facility (desktop/tray_facility.h): loads the module of the chosen
// backend and wraps its C table in the facility's C++ interface.
#include "desktop/abi/tray_facility.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "ui/desktop_modules.h"
#include "desktop/abi/desktop_abi.h"
#include "desktop/abi/tray_abi.h"

namespace zemtally::desktop {

namespace {

// Maps a backend name to the module file that serves it.
struct ModuleFile {
  const char* backend;
  const char* file;
};

// The GTK-based backends share one module; "xorg" needs only xcb and a font renderer.
constexpr ModuleFile MODULES[] = {
    {"appindicator", ZEMTALLY_GTK_MODULE},
    {"gtk", ZEMTALLY_GTK_MODULE},
    {"xorg", ZEMTALLY_TRAY_XORG_MODULE},
};

// Loaded through the desktop modules' loader (found and version-checked like the others);
// the tray's table is checked here. Modules stay loaded for the life of the process.
const zemtally_tray_ops* load_module(const std::string& file) {
  // Tables are cached per file, so "appindicator" and "gtk", sharing one file, load it once; the
  // mutex serialises first loads. A failed load is not cached and is tried again next time.
  static std::mutex mu;
  static std::map<std::string, const zemtally_tray_ops*> tables;
  std::lock_guard g(mu);
  if (auto it = tables.find(file); it != tables.end()) return it->second;
  ui::ModuleLoad m = ui::load_desktop_module(file);
  if (!m) throw TrayError("LoadError", m.error);
  // A module without the symbol gives a null fn and is reported as having no tray backends.
  auto fn = reinterpret_cast<zemtally_tray_ops_fn>(ui::module_symbol_address(m, ZEMTALLY_SYM_TRAY_OPS));
  const zemtally_tray_ops* ops = fn ? fn() : nullptr;
  if (!ops) throw TrayError("LoadError", m.path.string() + ": has no tray backends");
  if (ops->abi_version != ZEMTALLY_TRAY_ABI_VERSION)
    throw TrayError("LoadError", m.path.string() + ": tray interface version " +
                                     std::to_string(ops->abi_version) + ", expected " +
                                     std::to_string(ZEMTALLY_TRAY_ABI_VERSION));
  // Cached only after the version check passed.
  tables[file] = ops;
  return ops;
}

// A module that left kind empty, as in a zeroed error, is reported as "BackendError".
[[noreturn]] void raise(const zemtally_tray_error& err) {
  throw TrayError(err.kind[0] ? err.kind : "BackendError", err.message);
}

// An empty pixel buffer is passed as a null pointer with the given size.
zemtally_tray_image c_image(const TrayImage& img) {
  return {img.width, img.height, img.rgba.empty() ? nullptr : img.rgba.data()};
}

// A menu as the module sees it. It stays alive while the module may call into it: until the
// next menu replaces it, and for as long as one of its actions runs.
struct CMenu : std::enable_shared_from_this<CMenu> {
  TrayMenu menu;
  // Item texts point into menu's strings, so menu must not change after make; separators pass null
  // text.
  std::vector<zemtally_tray_item> items;
  zemtally_tray_menu table{};

  static std::shared_ptr<CMenu> make(TrayMenu m) {
    auto c = std::make_shared<CMenu>();
    c->menu = std::move(m);
    for (const auto& it : c->menu)
      c->items.push_back({it.separator ? nullptr : it.text.c_str(), it.checked ? 1 : 0,
                          it.enabled ? 1 : 0, it.is_default ? 1 : 0});
    // The context is the CMenu itself; each callback casts it back to reach the C++ rows.
    c->table = {static_cast<uint32_t>(c->items.size()), c->items.data(), c.get(), &activate, &checked,
                &enabled};
    return c;
  }
  static void activate(void* ctx, uint32_t i) {
    // Holding a shared reference keeps the menu alive while its action runs, even when the action
    // replaces it: toggle_private calls refresh_ui on the tray thread, do_refresh calls set_menu,
    // and menu_ drops this CMenu.
    auto self = static_cast<CMenu*>(ctx)->shared_from_this();
    if (i >= self->menu.size()) return;
    std::function<void()> action = self->menu[i].action;
    try {
      if (action) action();
    } catch (...) {
      // Actions report their own errors; nothing may reach the module.
    }
  }
  // A row with no check function, an index out of range or a throwing function reads as unchecked.
  static int32_t checked(void* ctx, uint32_t i) {
    auto* self = static_cast<CMenu*>(ctx);
    try {
      return i < self->menu.size() && self->menu[i].checked && self->menu[i].checked();
    } catch (...) {
      return 0;
    }
  }
  // A row with no enabled function counts as enabled; an index out of range or a throw disables
  // it.
  static int32_t enabled(void* ctx, uint32_t i) {
    auto* self = static_cast<CMenu*>(ctx);
    try {
      return i < self->menu.size() && (!self->menu[i].enabled || self->menu[i].enabled());
    } catch (...) {
      return 0;
    }
  }
};

class ModuleIcon : public TrayIcon {
 public:
  ModuleIcon(const zemtally_tray_ops* ops, void* backend, const std::string& name,
             const TrayImage& image, const std::string& title, TrayMenu menu)
      : ops_(ops), menu_(CMenu::make(std::move(menu))) {
    zemtally_tray_error err{};
    zemtally_tray_image img = c_image(image);
    // The wake callback gets this icon as context, so posted tasks reach its queue.
    handle_ = ops_->create_icon(backend, name.c_str(), &img, title.c_str(), &menu_->table, &on_wake,
                                this, &err);
    if (!handle_) raise(err);
  }
  ~ModuleIcon() override { ops_->destroy_icon(handle_); }

  void set_image(const TrayImage& image) override {
    zemtally_tray_error err{};
    zemtally_tray_image img = c_image(image);
    if (ops_->set_image(handle_, &img, &err) != 0) raise(err);
  }
  void set_title(const std::string& title) override {
    zemtally_tray_error err{};
    if (ops_->set_title(handle_, title.c_str(), &err) != 0) raise(err);
  }
  // The new table is handed to the module first; if that fails, raise throws before the assignment
  // and the module keeps the old, still-live table.
  void set_menu(TrayMenu menu) override {
    auto next = CMenu::make(std::move(menu));
    zemtally_tray_error err{};
    if (ops_->set_menu(handle_, &next->table, &err) != 0) raise(err);
    menu_ = std::move(next);
  }
  void run() override {
    zemtally_tray_error err{};
    if (ops_->run(handle_, &err) != 0) raise(err);
  }
  void stop() override { ops_->stop(handle_); }
  // The task is queued under the mutex, then the module is woken to call on_wake from its loop.
  void post(std::function<void()> fn) override {
    {
      std::lock_guard g(mu_);
      queue_.push_back(std::move(fn));
    }
    ops_->wake(handle_);
  }

 private:
  // Drains one task at a time with the lock released while it runs, so a task may post another;
  // exceptions are swallowed so none reaches the module.
  static void on_wake(void* ctx) {
    auto* self = static_cast<ModuleIcon*>(ctx);
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard g(self->mu_);
        if (self->queue_.empty()) return;
        fn = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      try {
        fn();
      } catch (...) {
      }
    }
  }

  const zemtally_tray_ops* ops_;
  void* handle_ = nullptr;
  std::shared_ptr<CMenu> menu_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

class ModuleBackend : public TrayBackend {
 public:
  ModuleBackend(const zemtally_tray_ops* ops, std::string name) : ops_(ops), name_(std::move(name)) {
    zemtally_tray_error err{};
    // One module serves two names, so the name tells it which backend to open.
    handle_ = ops_->open(name_.c_str(), &err);
    if (!handle_) raise(err);
  }
  ~ModuleBackend() override { ops_->close(handle_); }
  std::string name() const override { return name_; }
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const TrayImage& image,
                                        const std::string& title, TrayMenu menu) override {
    return std::make_unique<ModuleIcon>(ops_, handle_, name, image, title, std::move(menu));
  }

 private:
  const zemtally_tray_ops* ops_;
  std::string name_;
  void* handle_ = nullptr;
};

}  // namespace

// Built once, in MODULES order.
const std::vector<std::string>& tray_backend_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& m : MODULES) n.emplace_back(m.backend);
    return n;
  }();
  return names;
}

// An unset variable gives an empty name, which matches no module and throws "ValueError" like any
// unknown name.
std::unique_ptr<TrayBackend> open_tray_backend() {
  const char* v = std::getenv(TRAY_BACKEND_VARIABLE);
  std::string name = v ? v : "";
  for (const auto& m : MODULES) {
    if (name != m.backend) continue;
    return std::make_unique<ModuleBackend>(load_module(m.file), name);
  }
  throw TrayError("ValueError", "no tray backend named '" + name + "'");
}

}  // namespace zemtally::desktop
