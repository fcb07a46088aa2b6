// The GTK 3 module: the development run's sign-in window and the full-screen going-offline
// countdown.
//
// GTK may be driven by one thread at a time. Whoever runs GTK's default main context owns it:
// the sign-in window (main thread, before tracking starts) and a countdown (its own thread)
// acquire it and run their own loop. When another thread already runs that context (a tray
// driving GTK on the main thread), the countdown is handed to that loop instead, and its
// thread waits for it, still receiving the ticks itself.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/desktop_abi.h"
#include "desktop/gtk_common.h"
#include "support/text.h"

namespace {

const char* const TITLE = "zemtally \xE2\x80\x94 Sign in";
const char* const EMPTY_FIELDS = "Enter your username and password.";
const char* const DEFAULT_FAILURE = "Sign-in failed";

}  // namespace

// Opens the display once; answers whether GTK can be used. Call with the context owned.
// Shared with the tray's backends in this module (gtk_common.h).
bool zemtally::desktop::gtk_ready() {
  static std::mutex m;
  static bool ok = false;
  std::lock_guard<std::mutex> lk(m);
  if (!ok) {
    // The core formats numbers itself and must keep the C locale.
    static bool once = (gtk_disable_setlocale(), true);
    (void)once;
    ok = gtk_init_check(nullptr, nullptr);
#ifdef GDK_WINDOWING_X11
    // GDK ends the process on any X error nobody trapped. A window of ours can vanish
    // with another program (a tray host that dies takes the icon it embedded with it), and
    // the errors that follow are no reason to stop tracking: one trap that is never popped
    // takes every error the inner traps leave.
    if (ok && GDK_IS_X11_DISPLAY(gdk_display_get_default()))
      gdk_x11_display_error_trap_push(gdk_display_get_default());
#endif
  }
  return ok;
}

// GTK would destroy the status icon's window widget on that event while the status icon still
// uses it (the next redraw or host ends in a crash): keep the widget, give it a new window.
void zemtally::desktop::redock_after_host_loss(GtkStatusIcon* icon) {
#ifdef GDK_WINDOWING_X11
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  const guint32 xid = gtk_status_icon_get_x11_window_id(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* plug = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(l->data));
    if (w && GDK_IS_X11_WINDOW(w) && GDK_WINDOW_XID(w) == xid) plug = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  if (!plug) return;
  auto renew = +[](gpointer p) -> gboolean {
    GtkWidget* w = GTK_WIDGET(p);
    // Gone meanwhile with its status icon (the tray stopped): nothing to renew.
    GList* all = gtk_window_list_toplevels();
    const bool live = g_list_find(all, w) != nullptr;
    g_list_free(all);
    if (!live) return G_SOURCE_REMOVE;
    const bool shown = gtk_widget_get_visible(w);
    gtk_widget_hide(w);
    gtk_widget_unrealize(w);
    // Realized anew, it looks for a tray host and docks there, now or when one announces itself.
    if (shown) gtk_widget_show(w);
    return G_SOURCE_REMOVE;
  };
  g_signal_connect(plug, "destroy-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer renew) -> gboolean {
                     g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, reinterpret_cast<GSourceFunc>(renew),
                                     g_object_ref(w), g_object_unref);
                     return TRUE;  // handled: GTK leaves the widget alone
                   }),
                   reinterpret_cast<gpointer>(renew));
#else
  (void)icon;
#endif
}

namespace {

using zemtally::desktop::gtk_ready;

void copy_text(char* dst, size_t cap, const std::string& s) { std::snprintf(dst, cap, "%s", s.c_str()); }

// ---- Sign-in window ---------------------------------------------------------------------

struct LoginWindow {
  const zemtally_login_params* params;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* username = nullptr;
  GtkWidget* password = nullptr;
  GtkWidget* error = nullptr;
  GtkWidget* button = nullptr;
  bool signed_in = false;
};

void show_error(LoginWindow& w, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(w.error), text.c_str());
  if (w.params->on_message) w.params->on_message(w.params->ctx, text.c_str());
}

void on_submit(GtkWidget*, gpointer data) {
  LoginWindow& w = *static_cast<LoginWindow*>(data);
  if (!w.window) return;
  std::string username = zemtally::text::trim(gtk_entry_get_text(GTK_ENTRY(w.username)));
  std::string password = gtk_entry_get_text(GTK_ENTRY(w.password));
  if (username.empty() || password.empty()) {
    show_error(w, EMPTY_FIELDS);
    return;
  }
  gtk_widget_set_sensitive(w.button, FALSE);
  const char* message = nullptr;
  int status = w.params->submit(w.params->ctx, username.c_str(), password.c_str(), &message);
  std::string text = message ? message : "";
  if (status == ZEMTALLY_SUBMIT_OK) {
    w.signed_in = true;
    gtk_widget_destroy(w.window);
    return;
  }
  // A raised error shows its own text: this window has no wording of its own for it.
  show_error(w, status == ZEMTALLY_SUBMIT_RAISED ? text : (text.empty() ? DEFAULT_FAILURE : text));
  gtk_widget_set_sensitive(w.button, TRUE);
}

void on_login_destroy(GtkWidget*, gpointer data) {
  LoginWindow& w = *static_cast<LoginWindow*>(data);
  w.window = nullptr;
  g_main_loop_quit(w.loop);
}

void add_row(GtkWidget* box, GtkWidget* child) { gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0); }

void run_login(const zemtally_login_params* params, zemtally_login_result* result) {
  GMainContext* ctx = g_main_context_default();
  if (!g_main_context_acquire(ctx)) {
    result->outcome = ZEMTALLY_LOGIN_CANNOT_START;
    copy_text(result->kind, sizeof result->kind, "Busy");
    copy_text(result->message, sizeof result->message, "GTK is driven by another thread");
    return;
  }
  if (!gtk_ready()) {
    g_main_context_release(ctx);
    result->outcome = ZEMTALLY_LOGIN_CANNOT_START;
    copy_text(result->kind, sizeof result->kind, "GtkError");
    copy_text(result->message, sizeof result->message, "cannot open display");
    return;
  }
  LoginWindow w;
  w.params = params;
  w.loop = g_main_loop_new(ctx, FALSE);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), TITLE);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 400, 480);
  gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_set_margin_top(box, 28);
  gtk_widget_set_margin_bottom(box, 28);
  gtk_widget_set_margin_start(box, 28);
  gtk_widget_set_margin_end(box, 28);
  gtk_container_add(GTK_CONTAINER(w.window), box);

  if (params->logo_path && *params->logo_path) {
    GdkPixbuf* pix = gdk_pixbuf_new_from_file_at_scale(params->logo_path, 64, 64, TRUE, nullptr);
    if (pix) {
      add_row(box, gtk_image_new_from_pixbuf(pix));
      g_object_unref(pix);
    }
  }
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<span size=\"xx-large\" weight=\"bold\">zemtally</span>");
  add_row(box, title);
  add_row(box, gtk_label_new("Sign in with your work account"));
  w.username = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(w.username), "Username");
  add_row(box, w.username);
  w.password = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(w.password), "Password");
  gtk_entry_set_visibility(GTK_ENTRY(w.password), FALSE);
  add_row(box, w.password);
  w.error = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(w.error), TRUE);
  add_row(box, w.error);
  w.button = gtk_button_new_with_label("Sign in & start tracking");
  add_row(box, w.button);

  g_signal_connect(w.button, "clicked", G_CALLBACK(on_submit), &w);
  g_signal_connect(w.password, "activate", G_CALLBACK(on_submit), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_login_destroy), &w);

  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(w.username);
  g_main_loop_run(w.loop);
  if (w.window) gtk_widget_destroy(w.window);
  g_main_loop_unref(w.loop);
  // Let the destroyed window's last events go before another loop takes the context.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_release(ctx);
  result->outcome = ZEMTALLY_LOGIN_CLOSED;
  result->signed_in = w.signed_in ? 1 : 0;
}

// ---- Countdown overlay ------------------------------------------------------------------

const char* const OVERLAY_CSS =
    "window { background-color: rgba(6, 40, 28, 0.78); }\n"
    ".ring { background-color: #0B7A4B; border-radius: 999px; min-width: 240px; min-height: 240px; }\n"
    ".count { color: white; font-size: 108px; font-weight: 800; }\n"
    ".label { color: rgba(255,255,255,0.92); font-size: 18px; font-weight: 700; "
    "letter-spacing: 0.08em; }\n";

// One countdown; shared between the thread that asked for it and the GTK thread that shows it.
struct Overlay {
  int n = 0;
  GtkWidget* window = nullptr;
  GtkWidget* count = nullptr;
  GtkCssProvider* css = nullptr;
  GdkScreen* screen = nullptr;
  // Own loop: quit at the close. Hand-over: the asking thread waits on `cv`.
  GMainLoop* loop = nullptr;
  zemtally_tick_fn on_tick = nullptr;
  void* tick_ctx = nullptr;
  bool relay_ticks = false;  // hand-over: ticks go to the asking thread
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> ticks;
  bool started = false, done = false, abandoned = false, failed = false;
  // Hand-over: the GTK side's own reference, dropped at the close, so the asking thread may
  // stop waiting at any time.
  std::shared_ptr<Overlay> self;
};

gboolean overlay_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  // Painted here so the translucent stylesheet colour replaces what was there, not blends.
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  gtk_render_background(gtk_widget_get_style_context(widget), cr, 0, 0,
                        gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  return FALSE;
}

gboolean overlay_close(gpointer data) {
  auto* o = static_cast<Overlay*>(data);
  if (o->window) gtk_widget_destroy(o->window);
  o->window = nullptr;
  if (o->css) {
    gtk_style_context_remove_provider_for_screen(o->screen, GTK_STYLE_PROVIDER(o->css));
    g_object_unref(o->css);
    o->css = nullptr;
  }
  if (o->loop) g_main_loop_quit(o->loop);
  std::shared_ptr<Overlay> keep;
  {
    std::lock_guard<std::mutex> lk(o->m);
    o->done = true;
    keep.swap(o->self);
  }
  o->cv.notify_all();
  return G_SOURCE_REMOVE;  // `keep` may free the overlay here, after its last use
}

gboolean overlay_tick(gpointer data) {
  auto* o = static_cast<Overlay*>(data);
  int n = o->n;
  gtk_label_set_text(GTK_LABEL(o->count), std::to_string(n).c_str());
  if (o->relay_ticks) {
    {
      std::lock_guard<std::mutex> lk(o->m);
      o->ticks.push_back(n);
    }
    o->cv.notify_all();
  } else if (o->on_tick) {
    o->on_tick(o->tick_ctx, n);
  }
  if (n <= 1) {
    g_timeout_add(800, overlay_close, o);
    return G_SOURCE_REMOVE;
  }
  o->n = n - 1;
  return G_SOURCE_CONTINUE;
}

gboolean overlay_first_tick(gpointer data) {
  if (overlay_tick(data) == G_SOURCE_CONTINUE) g_timeout_add(1000, overlay_tick, data);
  return G_SOURCE_REMOVE;
}

// Builds and shows the window, and schedules the first tick. On the GTK thread.
bool overlay_build(Overlay* o) {
  if (!gtk_ready()) return false;
  o->window = gtk_window_new(GTK_WINDOW_POPUP);
  GtkWindow* win = GTK_WINDOW(o->window);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_fullscreen(win);
  gtk_widget_set_app_paintable(o->window, TRUE);
  o->screen = gtk_widget_get_screen(o->window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(o->screen)) gtk_widget_set_visual(o->window, rgba);
  // A pop-up is not managed by the window manager, which would otherwise make it full-screen:
  // cover the monitor ourselves.
  GdkDisplay* display = gdk_screen_get_display(o->screen);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    gtk_window_move(win, r.x, r.y);
    gtk_widget_set_size_request(o->window, r.width, r.height);
  }

  o->css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(o->css, OVERLAY_CSS, -1, nullptr);
  gtk_style_context_add_provider_for_screen(o->screen, GTK_STYLE_PROVIDER(o->css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
  gtk_widget_set_halign(outer, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(outer, GTK_ALIGN_CENTER);
  GtkWidget* ring = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(ring), "ring");
  gtk_widget_set_halign(ring, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(outer), ring, FALSE, FALSE, 0);
  o->count = gtk_label_new(std::to_string(o->n).c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(o->count), "count");
  gtk_widget_set_halign(o->count, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(o->count, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(ring), o->count, TRUE, TRUE, 48);
  GtkWidget* label = gtk_label_new("GOING OFFLINE");
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "label");
  gtk_box_pack_start(GTK_BOX(outer), label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(o->window), outer);
  g_signal_connect(o->window, "draw", G_CALLBACK(overlay_draw), nullptr);
  gtk_widget_show_all(o->window);

  g_idle_add(overlay_first_tick, o);
  return true;
}

// The countdown handed to the loop of another thread.
gboolean overlay_start_on_owner(gpointer data) {
  auto& ref = *static_cast<std::shared_ptr<Overlay>*>(data);
  Overlay* o = ref.get();
  {
    std::lock_guard<std::mutex> lk(o->m);
    if (o->abandoned) return G_SOURCE_REMOVE;
    o->started = true;
    o->self = ref;
  }
  if (!overlay_build(o)) {
    {
      std::lock_guard<std::mutex> lk(o->m);
      o->failed = true;
      o->done = true;
      o->self.reset();
    }
    o->cv.notify_all();
  }
  return G_SOURCE_REMOVE;
}

void overlay_release(gpointer data) {
  // The hand-over's last reference: see run_countdown.
  delete static_cast<std::shared_ptr<Overlay>*>(data);
}

int run_countdown(const zemtally_countdown_params* p) {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_acquire(ctx)) {
    Overlay o;
    o.n = p->seconds;
    o.on_tick = p->on_tick;
    o.tick_ctx = p->ctx;
    bool shown = overlay_build(&o);
    if (shown) {
      o.loop = g_main_loop_new(ctx, FALSE);
      g_main_loop_run(o.loop);
      g_main_loop_unref(o.loop);
      while (g_main_context_iteration(ctx, FALSE)) {
      }
    }
    g_main_context_release(ctx);
    return shown ? 1 : 0;
  }

  // Another thread runs GTK: show the countdown on its loop, and wait here.
  auto o = std::make_shared<Overlay>();
  o->n = p->seconds;
  o->relay_ticks = true;
  g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, overlay_start_on_owner,
                             new std::shared_ptr<Overlay>(o), overlay_release);
  std::unique_lock<std::mutex> lk(o->m);
  // A loop that does not take the job within a few seconds is not coming back.
  if (!o->cv.wait_for(lk, std::chrono::seconds(3), [&] { return o->started || o->done; })) {
    o->abandoned = true;
    return 0;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(p->seconds + 10);
  while (true) {
    while (!o->ticks.empty()) {
      int n = o->ticks.front();
      o->ticks.pop_front();
      if (p->on_tick) {
        lk.unlock();
        p->on_tick(p->ctx, n);
        lk.lock();
      }
    }
    if (o->done) break;
    if (o->cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
  }
  return o->failed ? 0 : 1;
}

}  // namespace

extern "C" {

ZEMTALLY_DESKTOP_EXPORT uint32_t zemtally_desktop_abi(void) { return ZEMTALLY_DESKTOP_ABI_VERSION; }

ZEMTALLY_DESKTOP_EXPORT void zemtally_gtk_login(const zemtally_login_params* params,
                                                zemtally_login_result* result) {
  std::memset(result, 0, sizeof *result);
  if (!params || params->abi_version != ZEMTALLY_DESKTOP_ABI_VERSION || !params->submit) {
    result->outcome = ZEMTALLY_LOGIN_CANNOT_START;
    copy_text(result->kind, sizeof result->kind, "AbiError");
    copy_text(result->message, sizeof result->message, "interface version mismatch");
    return;
  }
  run_login(params, result);
}

ZEMTALLY_DESKTOP_EXPORT int zemtally_gtk_countdown(const zemtally_countdown_params* params) {
  if (!params || params->abi_version != ZEMTALLY_DESKTOP_ABI_VERSION) return 0;
  return run_countdown(params);
}

}  // extern "C"
