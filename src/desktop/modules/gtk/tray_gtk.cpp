// The GTK module's tray backends: "gtk", a GTK status icon (XEmbed in the panel's tray), and
// "appindicator", an Ayatana AppIndicator (StatusNotifierItem over D-Bus, its menu exported
// with dbusmenu). The AppIndicator library is loaded here at run time, so a desktop without it
// still has the "gtk" backend and the module's sign-in window and overlay.
//
// The tray's thread runs GTK's main loop; a countdown overlay asked for meanwhile is handed to
// that loop by the module's countdown (gtk_module.cpp).
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/modules/gtk/gtk_common.h"
#include "desktop/abi/tray_facility.h"
#include "desktop/modules/common/tray_module.h"

namespace zemtally::desktop {
namespace {

void init_gtk() {
  if (!gtk_ready()) {
    const char* d = std::getenv("DISPLAY");
    throw TrayError("BackendError", std::string("GTK cannot open the display '") + (d ? d : "") + "'");
  }
}

GdkPixbuf* to_pixbuf(const TrayImage& img) {
  if (img.width <= 0 || img.height <= 0) throw TrayError("BackendError", "empty icon image");
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height);
  if (!pb) throw TrayError("BackendError", "cannot allocate the icon image");
  guchar* dst = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < img.height; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * stride, img.rgba.data() + static_cast<size_t>(y) * img.width * 4,
                static_cast<size_t>(img.width) * 4);
  return pb;
}

// Work handed to the GTK main loop from any thread. Shared with the idle callbacks, so a late
// one finds it dead instead of a destroyed icon.
struct Poster {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool alive = true;
  bool scheduled = false;

  static gboolean dispatch(gpointer data) {
    auto self = *static_cast<std::shared_ptr<Poster>*>(data);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard g(self->mu);
      self->scheduled = false;
      if (!self->alive) return G_SOURCE_REMOVE;
      work.swap(self->queue);
    }
    for (auto& fn : work) {
      try {
        fn();
      } catch (...) {
      }
    }
    return G_SOURCE_REMOVE;
  }
  static void post(const std::shared_ptr<Poster>& self, std::function<void()> fn) {
    std::lock_guard g(self->mu);
    if (!self->alive) return;
    self->queue.push_back(std::move(fn));
    if (self->scheduled) return;
    self->scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &dispatch, new std::shared_ptr<Poster>(self),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Poster>*>(p); });
  }
  void close() {
    std::lock_guard g(mu);
    alive = false;
    queue.clear();
  }
};

// Runs the action of a row; the menu is held for as long as the action runs, since the
// action may replace it.
struct RowRef {
  std::shared_ptr<const TrayMenu> menu;
  size_t index;
  gulong handler = 0;
};

const char* const ROW_KEY = "zemtally-row";
const char* const RETIRED_KEY = "zemtally-retired";

void run_row(const std::shared_ptr<const TrayMenu>& menu, size_t i) {
  if (i >= menu->size()) return;
  const TrayMenuItem& it = (*menu)[i];
  if (it.separator || (it.enabled && !it.enabled())) return;
  std::function<void()> action = it.action;
  if (action) action();
}

bool ask(const std::function<bool()>& fn, bool otherwise) {
  if (!fn) return otherwise;
  try {
    return fn();
  } catch (...) {
    return otherwise;
  }
}

// Sets the rows' check marks and enabled states to what the menu's functions answer now.
void sync_states(GtkWidget* menu) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* k = kids; k; k = k->next) {
    GtkWidget* w = GTK_WIDGET(k->data);
    auto* ref = static_cast<RowRef*>(g_object_get_data(G_OBJECT(w), ROW_KEY));
    if (!ref || ref->index >= ref->menu->size()) continue;
    const TrayMenuItem& it = (*ref->menu)[ref->index];
    if (it.checked && GTK_IS_CHECK_MENU_ITEM(w)) {
      bool on = ask(it.checked, false);
      if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != on) {
        // Setting the state emits "activate", which must not run the row.
        g_signal_handler_block(w, ref->handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), on);
        g_signal_handler_unblock(w, ref->handler);
      }
    }
    gtk_widget_set_sensitive(w, ask(it.enabled, true));
  }
  g_list_free(kids);
}

void on_row_activate(GtkMenuItem* item, gpointer data) {
  auto* ref = static_cast<RowRef*>(data);
  auto keep = ref->menu;
  // The rows may outlive this call (the action may replace the menu): hold them.
  GtkWidget* menu = gtk_widget_get_parent(GTK_WIDGET(item));
  if (menu) g_object_ref(menu);
  try {
    run_row(keep, ref->index);
  } catch (...) {
  }
  // A check item turns its own mark on activation; the mark shows the state the action left
  // (a refused switch leaves it as it was). A menu that the action replaced is not asked: the
  // core has let its rows go.
  if (menu) {
    if (!g_object_get_data(G_OBJECT(menu), RETIRED_KEY)) sync_states(menu);
    g_object_unref(menu);
  }
}

// Fills a GTK menu with the rows, with the check and enabled states of this moment; rows it
// held before go.
void fill_menu(GtkWidget* m, const std::shared_ptr<const TrayMenu>& menu) {
  GList* old = gtk_container_get_children(GTK_CONTAINER(m));
  for (GList* k = old; k; k = k->next) gtk_container_remove(GTK_CONTAINER(m), GTK_WIDGET(k->data));
  g_list_free(old);
  for (size_t i = 0; i < menu->size(); ++i) {
    const TrayMenuItem& it = (*menu)[i];
    GtkWidget* w;
    if (it.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      if (it.checked) {
        w = gtk_check_menu_item_new_with_label(it.text.c_str());
        // Set before the handler is connected: setting it emits "activate".
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), ask(it.checked, false));
      } else {
        w = gtk_menu_item_new_with_label(it.text.c_str());
      }
      if (it.is_default) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(w));
        char* esc = g_markup_escape_text(it.text.c_str(), -1);
        std::string markup = std::string("<b>") + esc + "</b>";
        g_free(esc);
        gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
      }
      gtk_widget_set_sensitive(w, ask(it.enabled, true));
      auto* ref = new RowRef{menu, i};
      ref->handler = g_signal_connect_data(
          w, "activate", G_CALLBACK(on_row_activate), ref,
          [](gpointer data, GClosure*) { delete static_cast<RowRef*>(data); }, GConnectFlags(0));
      g_object_set_data(G_OBJECT(w), ROW_KEY, ref);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  gtk_widget_show_all(m);
}

GtkWidget* build_menu(const std::shared_ptr<const TrayMenu>& menu) {
  GtkWidget* m = gtk_menu_new();
  fill_menu(m, menu);
  return m;
}

// A menu lives in a toplevel of its own, which a plain unref does not end. Destroyed from the
// loop, so a row of it that is running its action finishes first.
void destroy_menu_later(GtkWidget* menu) {
  g_object_set_data(G_OBJECT(menu), RETIRED_KEY, GINT_TO_POINTER(1));
  g_idle_add(
      [](gpointer data) -> gboolean {
        GtkWidget* m = GTK_WIDGET(data);
        gtk_widget_destroy(m);
        g_object_unref(m);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(menu));
}

// What both backends share: the menu, the loop, the posting.
class GtkIconBase : public TrayIcon {
 public:
  GtkIconBase(TrayMenu menu) : menu_(std::make_shared<const TrayMenu>(std::move(menu))) {}
  ~GtkIconBase() override { poster_->close(); }

  void run() override {
    if (stopped_) return;
    in_loop_ = true;
    gtk_main();
    in_loop_ = false;
    poster_->close();
  }
  void stop() override {
    stopped_ = true;
    hide();
    if (in_loop_) gtk_main_quit();
  }
  void post(std::function<void()> fn) override { Poster::post(poster_, std::move(fn)); }

 protected:
  virtual void hide() = 0;
  bool owner_thread() const { return std::this_thread::get_id() == owner_; }

  std::shared_ptr<const TrayMenu> menu_;
  std::shared_ptr<Poster> poster_ = std::make_shared<Poster>();
  std::thread::id owner_ = std::this_thread::get_id();
  bool stopped_ = false;
  bool in_loop_ = false;
};

// ---- "gtk" ----------------------------------------------------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon : public GtkIconBase {
 public:
  StatusIcon(const TrayImage& image, const std::string& title, TrayMenu menu)
      : GtkIconBase(std::move(menu)) {
    GdkPixbuf* pb = to_pixbuf(image);
    icon_ = gtk_status_icon_new_from_pixbuf(pb);
    g_object_unref(pb);
    gtk_status_icon_set_title(icon_, "zemtally");
    gtk_status_icon_set_tooltip_text(icon_, title.c_str());
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       static_cast<StatusIcon*>(self)->on_activate();
                     }),
                     this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                       static_cast<StatusIcon*>(self)->popup();
                     }),
                     this);
    gtk_status_icon_set_visible(icon_, TRUE);
    redock_after_host_loss(icon_);
  }
  ~StatusIcon() override {
    if (!owner_thread()) return;  // GTK belongs to the tray's thread; the process is ending
    if (popup_) gtk_widget_destroy(popup_);
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
  }

  void set_image(const TrayImage& image) override {
    GdkPixbuf* pb = to_pixbuf(image);
    gtk_status_icon_set_from_pixbuf(icon_, pb);
    g_object_unref(pb);
  }
  void set_title(const std::string& title) override { gtk_status_icon_set_tooltip_text(icon_, title.c_str()); }
  // The popup is built when it opens. One that is open now shows the new rows at once: its
  // old rows would call into a menu that the core has let go.
  void set_menu(TrayMenu menu) override {
    menu_ = std::make_shared<const TrayMenu>(std::move(menu));
    if (!popup_) return;
    if (gtk_widget_get_visible(popup_)) {
      fill_menu(popup_, menu_);
    } else {
      destroy_menu_later(popup_);
      popup_ = nullptr;
    }
  }

 private:
  void hide() override {
    if (popup_) gtk_menu_popdown(GTK_MENU(popup_));
    gtk_status_icon_set_visible(icon_, FALSE);
  }
  void on_activate() {
    auto menu = menu_;
    for (size_t i = 0; i < menu->size(); ++i)
      if ((*menu)[i].is_default && !(*menu)[i].separator) {
        try {
          run_row(menu, i);
        } catch (...) {
        }
        return;
      }
    popup();
  }
  void popup() {
    if (popup_) destroy_menu_later(popup_);
    popup_ = build_menu(menu_);
    // Without an event of its own the popup takes the current one (and frees its copy).
    gtk_menu_popup_at_pointer(GTK_MENU(popup_), nullptr);
  }

  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* popup_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

class GtkStatusBackend : public TrayBackend {
 public:
  GtkStatusBackend() {
    init_gtk();
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display))
      throw TrayError("BackendError", "GTK status icons need an X11 display");
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    if (XGetSelectionOwner(x, XInternAtom(x, sel.c_str(), False)) == None)
      throw TrayError("BackendError", "no system tray on this display (nobody owns " + sel + ")");
  }
  std::string name() const override { return "gtk"; }
  std::unique_ptr<TrayIcon> create_icon(const std::string&, const TrayImage& image, const std::string& title,
                                        TrayMenu menu) override {
    return std::make_unique<StatusIcon>(image, title, std::move(menu));
  }
};

// ---- "appindicator" -------------------------------------------------------------------------

// The AppIndicator library, Ayatana's or the older one with the same interface.
struct IndicatorApi {
  decltype(&app_indicator_get_type) get_type;
  // Spelled out: newer libraries mark app_indicator_new deprecated, which decltype would warn of.
  AppIndicator* (*make)(const gchar*, const gchar*, AppIndicatorCategory);
  decltype(&app_indicator_set_status) set_status;
  decltype(&app_indicator_set_menu) set_menu;
  decltype(&app_indicator_set_icon_full) set_icon_full;
  decltype(&app_indicator_set_icon_theme_path) set_icon_theme_path;
  decltype(&app_indicator_set_title) set_title;
};

const IndicatorApi& indicator_api() {
  static std::mutex mu;
  static std::optional<IndicatorApi> api;
  std::lock_guard g(mu);
  if (api) return *api;
  std::string why;
  for (const char* lib : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    void* h = ::dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      why += std::string(why.empty() ? "" : "; ") + (e ? e : lib);
      continue;
    }
    IndicatorApi a{};
    bool ok = true;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      ok = ok && fn;
    };
    sym(a.get_type, "app_indicator_get_type");
    sym(a.make, "app_indicator_new");
    sym(a.set_status, "app_indicator_set_status");
    sym(a.set_menu, "app_indicator_set_menu");
    sym(a.set_icon_full, "app_indicator_set_icon_full");
    sym(a.set_icon_theme_path, "app_indicator_set_icon_theme_path");
    sym(a.set_title, "app_indicator_set_title");
    if (ok) {
      api = a;
      return *api;
    }
    why += std::string(why.empty() ? "" : "; ") + lib + " lacks a function";
  }
  throw TrayError("LoadError", "cannot load the AppIndicator library: " + why);
}

// An indicator without the library's own fallback: when the host goes away, the library would
// put up an XEmbed icon of its own (the "gtk" backend's business), and its fallback code makes
// a bad read where it adds the icon folder to the theme's search path (seen under
// AddressSanitizer as the host went away).
AppIndicator* new_indicator(const IndicatorApi& api, const std::string& id, const std::string& icon) {
  static const GType type = [&api] {
    GTypeQuery parent{};
    g_type_query(api.get_type(), &parent);
    // A library whose structures outgrew these headers gets no subclass: its own type serves.
    if (parent.type == 0 || parent.class_size > sizeof(AppIndicatorClass) ||
        parent.instance_size > sizeof(AppIndicator))
      return GType(0);
    return g_type_register_static_simple(
        api.get_type(), "ZemtallyIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
          auto* k = static_cast<AppIndicatorClass*>(klass);
          k->fallback = nullptr;
          k->unfallback = nullptr;
        },
        sizeof(AppIndicator), nullptr, GTypeFlags(0));
  }();
  if (!type) return api.make(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  return static_cast<AppIndicator*>(g_object_new(type, "id", id.c_str(), "category",
                                                 "ApplicationStatus", "icon-name", icon.c_str(),
                                                 nullptr));
}

class Indicator : public GtkIconBase {
 public:
  Indicator(const IndicatorApi& api, const std::string& name, const TrayImage& image,
            const std::string& title, TrayMenu menu)
      : GtkIconBase(std::move(menu)), api_(api) {
    // Icons go to the host as files: a private folder of ours, a new name for each image
    // (hosts cache by name).
    GError* err = nullptr;
    gchar* dir = g_dir_make_tmp("zemtally-tray-XXXXXX", &err);
    if (!dir) {
      std::string msg = err ? err->message : "cannot create a folder for the icon";
      g_clear_error(&err);
      throw TrayError("BackendError", msg);
    }
    dir_ = dir;
    g_free(dir);
    std::string first = write_icon(image);
    ind_ = new_indicator(api_, name, first);
    api_.set_icon_theme_path(ind_, dir_.c_str());
    api_.set_icon_full(ind_, first.c_str(), "zemtally");
    api_.set_title(ind_, title.c_str());
    gtk_menu_ = build_menu(menu_);
    g_object_ref_sink(gtk_menu_);
    api_.set_menu(ind_, GTK_MENU(gtk_menu_));
    api_.set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~Indicator() override {
    for (const auto& f : files_) ::unlink((dir_ + "/" + f + ".png").c_str());
    ::rmdir(dir_.c_str());
    if (!owner_thread()) return;
    if (ind_) g_object_unref(ind_);
    if (gtk_menu_) {
      gtk_widget_destroy(gtk_menu_);
      g_object_unref(gtk_menu_);
    }
  }

  void set_image(const TrayImage& image) override {
    std::string name = write_icon(image);
    api_.set_icon_full(ind_, name.c_str(), "zemtally");
    // Keep the previous file a little: the host may still be reading it.
    while (files_.size() > 2) {
      ::unlink((dir_ + "/" + files_.front() + ".png").c_str());
      files_.pop_front();
    }
  }
  void set_title(const std::string& title) override { api_.set_title(ind_, title.c_str()); }
  void set_menu(TrayMenu menu) override {
    menu_ = std::make_shared<const TrayMenu>(std::move(menu));
    GtkWidget* next = build_menu(menu_);
    g_object_ref_sink(next);
    api_.set_menu(ind_, GTK_MENU(next));
    if (gtk_menu_) {
      destroy_menu_later(gtk_menu_);
      g_object_unref(gtk_menu_);
    }
    gtk_menu_ = next;
  }

 private:
  void hide() override {
    if (ind_) api_.set_status(ind_, APP_INDICATOR_STATUS_PASSIVE);
  }
  std::string write_icon(const TrayImage& image) {
    std::string name = "zemtally-" + std::to_string(++serial_);
    GdkPixbuf* pb = to_pixbuf(image);
    GError* err = nullptr;
    std::string path = dir_ + "/" + name + ".png";
    gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
      std::string msg = err ? err->message : "cannot write the icon";
      g_clear_error(&err);
      throw TrayError("BackendError", msg);
    }
    files_.push_back(name);
    return name;
  }

  const IndicatorApi& api_;
  AppIndicator* ind_ = nullptr;
  GtkWidget* gtk_menu_ = nullptr;
  std::string dir_;
  std::deque<std::string> files_;
  unsigned serial_ = 0;
};

class IndicatorBackend : public TrayBackend {
 public:
  IndicatorBackend() : api_(indicator_api()) {
    init_gtk();
    // Without a watcher nobody shows the item (and the library would fall back to an XEmbed
    // icon, which is the "gtk" backend's business).
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      std::string msg = std::string("no D-Bus session bus: ") + (err ? err->message : "unknown error");
      g_clear_error(&err);
      throw TrayError("BackendError", msg);
    }
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    g_object_unref(bus);
    gboolean has = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    g_clear_error(&err);
    if (!has)
      throw TrayError("BackendError", "no StatusNotifierWatcher on the D-Bus session bus");
  }
  std::string name() const override { return "appindicator"; }
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const TrayImage& image,
                                        const std::string& title, TrayMenu menu) override {
    return std::make_unique<Indicator>(api_, name, image, title, std::move(menu));
  }

 private:
  const IndicatorApi& api_;
};

}  // namespace

std::unique_ptr<TrayBackend> open_module_backend(const std::string& name) {
  if (name == "gtk") return std::make_unique<GtkStatusBackend>();
  if (name == "appindicator") return std::make_unique<IndicatorBackend>();
  throw TrayError("ValueError", "no tray backend named '" + name + "' in this module");
}

}  // namespace zemtally::desktop
