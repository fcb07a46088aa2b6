// The GTK 3 module: the development run's sign-in window and the full-screen going-offline
// countdown.
//
// GTK may be driven by one thread at a time. Whoever runs GTK's default main context owns it:
// the sign-in window (main thread, before tracking starts) acquires it and runs its own loop.
// A countdown is always handed to that context: to a tray's loop when a tray drives GTK on the
// main thread, else to a countdown thread that drives it for as long as its own countdown
// lasts. The thread that asked for a countdown receives its ticks itself.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/abi/desktop_abi.h"
#include "desktop/modules/gtk/gtk_common.h"
#include "support/text.h"

namespace {

const char* const TITLE = "zemtally \xE2\x80\x94 Sign in";
const char* const EMPTY_FIELDS = "Enter your username and password.";
const char* const DEFAULT_FAILURE = "Sign-in failed";
const char* const CANCELLED = "Sign-in cancelled.";
// How often a window asks for the answer of the exchange under way.
const guint POLL_MS = 40;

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
  // An exchange under way on the core's thread; the timer that asks for its answer.
  bool busy = false;
  guint poll_source = 0;
};

void show_error(LoginWindow& w, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(w.error), text.c_str());
  if (w.params->on_message) w.params->on_message(w.params->ctx, text.c_str());
}

void stop_polling(LoginWindow& w) {
  if (w.poll_source) g_source_remove(w.poll_source);
  w.poll_source = 0;
}

void signed_in_now(LoginWindow& w) {
  w.signed_in = true;
  if (w.window) gtk_widget_destroy(w.window);
}

gboolean poll_answer(gpointer data) {
  LoginWindow& w = *static_cast<LoginWindow*>(data);
  const char* message = nullptr;
  int status = w.params->poll(w.params->ctx, &message);
  if (status == ZEMTALLY_SUBMIT_PENDING) return G_SOURCE_CONTINUE;
  w.poll_source = 0;
  w.busy = false;
  std::string text = message ? message : "";
  if (status == ZEMTALLY_SUBMIT_OK) {
    signed_in_now(w);
    return G_SOURCE_REMOVE;
  }
  // A raised error shows its own text: this window has no wording of its own for it.
  show_error(w, status == ZEMTALLY_SUBMIT_RAISED ? text
                : status == ZEMTALLY_SUBMIT_CANCELLED ? std::string(CANCELLED)
                : (text.empty() ? DEFAULT_FAILURE : text));
  gtk_widget_set_sensitive(w.button, TRUE);
  return G_SOURCE_REMOVE;
}

// Gives up the exchange under way; true when the sign-in had been saved all the same.
bool give_up(LoginWindow& w) {
  if (!w.busy) return false;
  stop_polling(w);
  w.busy = false;
  return w.params->cancel(w.params->ctx) == ZEMTALLY_SUBMIT_OK;
}

void on_submit(GtkWidget*, gpointer data) {
  LoginWindow& w = *static_cast<LoginWindow*>(data);
  if (!w.window || w.busy) return;
  std::string username = zemtally::text::trim(gtk_entry_get_text(GTK_ENTRY(w.username)));
  std::string password = gtk_entry_get_text(GTK_ENTRY(w.password));
  if (username.empty() || password.empty()) {
    show_error(w, EMPTY_FIELDS);
    return;
  }
  // The exchange runs on the core's thread; this loop goes on drawing and hearing the keys.
  if (w.params->submit(w.params->ctx, username.c_str(), password.c_str()) != 0) return;
  w.busy = true;
  gtk_widget_set_sensitive(w.button, FALSE);
  w.poll_source = g_timeout_add(POLL_MS, poll_answer, &w);
}

// Escape ends a wait for the server (it does not close the window).
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  LoginWindow& w = *static_cast<LoginWindow*>(data);
  if (event->keyval != GDK_KEY_Escape || !w.busy) return FALSE;
  if (give_up(w)) {
    signed_in_now(w);
  } else {
    show_error(w, CANCELLED);
    gtk_widget_set_sensitive(w.button, TRUE);
  }
  return TRUE;
}

void on_login_destroy(GtkWidget*, gpointer data) {
  LoginWindow& w = *static_cast<LoginWindow*>(data);
  // Closed while the server holds its answer: the wait ends with the window.
  if (give_up(w)) w.signed_in = true;
  stop_polling(w);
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
  // Wrapped at the window's width: a long message (or one long word, an address) takes more
  // lines, the window grows in height only.
  gtk_label_set_line_wrap_mode(GTK_LABEL(w.error), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(w.error), 1);
  add_row(box, w.error);
  w.button = gtk_button_new_with_label("Sign in & start tracking");
  add_row(box, w.button);

  g_signal_connect(w.button, "clicked", G_CALLBACK(on_submit), &w);
  g_signal_connect(w.password, "activate", G_CALLBACK(on_submit), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_login_destroy), &w);
  g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key), &w);

  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(w.username);
  g_main_loop_run(w.loop);
  if (w.window) gtk_widget_destroy(w.window);
  stop_polling(w);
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

// Countdowns may overlap (a second idle episode starts while the first still counts). Each
// keeps its own numbers and its own end; they share one window, which shows the newest.
//
// Whoever runs GTK's default context dispatches every countdown's ticks. That is the tray's
// loop when a tray drives GTK; otherwise the thread of one of the countdowns, which drives
// only until its own countdown has closed and then lets the context go, so that its caller is
// not held up by a later countdown: the thread of a countdown still running takes it over.
struct Countdown {
  int n = 0;      // the next number to show
  int shown = 0;  // the number on screen while this countdown is the one shown
  std::thread::id owner;
  zemtally_tick_fn on_tick = nullptr;
  void* tick_ctx = nullptr;
  GMainLoop* loop = nullptr;  // the owner's own loop, while its thread drives GTK
  // Under g_mu:
  std::deque<int> ticks;  // ticks for the owner's thread to deliver
  bool started = false, done = false, abandoned = false, failed = false;
  // The GTK side's reference, from the start to the close, so the owner may stop waiting at
  // any time.
  std::shared_ptr<Countdown> self;
};

std::mutex g_mu;
std::condition_variable g_cv;
bool g_driving = false;  // a countdown's thread holds the default context

// The one overlay window; touched only by the thread that runs the default context.
struct View {
  GtkWidget* window = nullptr;
  GtkWidget* count = nullptr;
  GtkCssProvider* css = nullptr;
  GdkScreen* screen = nullptr;
  std::vector<Countdown*> shown;  // oldest first; the last one is on screen
} g_view;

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

void view_number(int n) {
  if (g_view.count) gtk_label_set_text(GTK_LABEL(g_view.count), std::to_string(n).c_str());
}

// Builds and shows the window. On the GTK thread.
bool view_build(int first) {
  if (!gtk_ready()) return false;
  View& v = g_view;
  v.window = gtk_window_new(GTK_WINDOW_POPUP);
  GtkWindow* win = GTK_WINDOW(v.window);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_fullscreen(win);
  gtk_widget_set_app_paintable(v.window, TRUE);
  v.screen = gtk_widget_get_screen(v.window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(v.screen)) gtk_widget_set_visual(v.window, rgba);
  // A pop-up is not managed by the window manager, which would otherwise make it full-screen:
  // cover the monitor ourselves.
  GdkDisplay* display = gdk_screen_get_display(v.screen);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    gtk_window_move(win, r.x, r.y);
    gtk_widget_set_size_request(v.window, r.width, r.height);
  }

  v.css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(v.css, OVERLAY_CSS, -1, nullptr);
  gtk_style_context_add_provider_for_screen(v.screen, GTK_STYLE_PROVIDER(v.css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
  gtk_widget_set_halign(outer, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(outer, GTK_ALIGN_CENTER);
  GtkWidget* ring = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(ring), "ring");
  gtk_widget_set_halign(ring, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(outer), ring, FALSE, FALSE, 0);
  v.count = gtk_label_new(std::to_string(first).c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(v.count), "count");
  gtk_widget_set_halign(v.count, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(v.count, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(ring), v.count, TRUE, TRUE, 48);
  GtkWidget* label = gtk_label_new("GOING OFFLINE");
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "label");
  gtk_box_pack_start(GTK_BOX(outer), label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(v.window), outer);
  g_signal_connect(v.window, "draw", G_CALLBACK(overlay_draw), nullptr);
  gtk_widget_show_all(v.window);
  return true;
}

void view_destroy() {
  View& v = g_view;
  if (v.window) gtk_widget_destroy(v.window);
  v.window = nullptr;
  v.count = nullptr;
  if (v.css) {
    gtk_style_context_remove_provider_for_screen(v.screen, GTK_STYLE_PROVIDER(v.css));
    g_object_unref(v.css);
    v.css = nullptr;
  }
}

// A countdown takes the screen (the window is built for the first one).
bool view_add(Countdown* c) {
  if (!g_view.window && !view_build(c->n)) return false;
  g_view.shown.push_back(c);
  c->shown = c->n;
  view_number(c->shown);
  return true;
}

// A countdown closes: the one before it shows again, or the window goes with the last one.
void view_remove(Countdown* c) {
  auto& v = g_view.shown;
  v.erase(std::remove(v.begin(), v.end(), c), v.end());
  if (v.empty())
    view_destroy();
  else
    view_number(v.back()->shown);
}

gboolean overlay_close(gpointer data) {
  auto* c = static_cast<Countdown*>(data);
  view_remove(c);
  if (c->loop) g_main_loop_quit(c->loop);
  std::shared_ptr<Countdown> keep;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    c->done = true;
    keep.swap(c->self);
  }
  g_cv.notify_all();
  return G_SOURCE_REMOVE;  // `keep` may free the countdown here, after its last use
}

gboolean overlay_tick(gpointer data) {
  auto* c = static_cast<Countdown*>(data);
  int n = c->n;
  c->shown = n;
  if (!g_view.shown.empty() && g_view.shown.back() == c) view_number(n);
  if (std::this_thread::get_id() == c->owner) {
    if (c->on_tick) c->on_tick(c->tick_ctx, n);
  } else {
    {
      std::lock_guard<std::mutex> lk(g_mu);
      c->ticks.push_back(n);
    }
    g_cv.notify_all();
  }
  if (n <= 1) {
    g_timeout_add(800, overlay_close, c);
    return G_SOURCE_REMOVE;
  }
  c->n = n - 1;
  return G_SOURCE_CONTINUE;
}

gboolean overlay_first_tick(gpointer data) {
  if (overlay_tick(data) == G_SOURCE_CONTINUE) g_timeout_add(1000, overlay_tick, data);
  return G_SOURCE_REMOVE;
}

// Starts a countdown on whichever thread runs the default context.
gboolean overlay_start(gpointer data) {
  auto& ref = *static_cast<std::shared_ptr<Countdown>*>(data);
  Countdown* c = ref.get();
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (c->abandoned) return G_SOURCE_REMOVE;
    c->started = true;
    c->self = ref;
  }
  if (!view_add(c)) {
    if (c->loop) g_main_loop_quit(c->loop);
    {
      std::lock_guard<std::mutex> lk(g_mu);
      c->failed = true;
      c->done = true;
      c->self.reset();
    }
    g_cv.notify_all();
    return G_SOURCE_REMOVE;
  }
  g_idle_add(overlay_first_tick, c);
  return G_SOURCE_REMOVE;
}

void overlay_release(gpointer data) { delete static_cast<std::shared_ptr<Countdown>*>(data); }

int run_countdown(const zemtally_countdown_params* p) {
  using Clock = std::chrono::steady_clock;
  GMainContext* ctx = g_main_context_default();
  auto c = std::make_shared<Countdown>();
  c->n = p->seconds;
  c->owner = std::this_thread::get_id();
  c->on_tick = p->on_tick;
  c->tick_ctx = p->ctx;
  GSource* start = g_idle_source_new();
  g_source_set_priority(start, G_PRIORITY_DEFAULT);
  g_source_set_callback(start, overlay_start, new std::shared_ptr<Countdown>(c), overlay_release);
  g_source_attach(start, ctx);
  g_source_unref(start);

  const auto t0 = Clock::now();
  // A loop that does not take the job within a few seconds is not coming back.
  const auto start_deadline = t0 + std::chrono::seconds(3);
  const auto deadline = t0 + std::chrono::seconds(std::max(p->seconds, 0) + 10);
  std::unique_lock<std::mutex> lk(g_mu);
  while (true) {
    while (!c->ticks.empty()) {
      int n = c->ticks.front();
      c->ticks.pop_front();
      if (p->on_tick) {
        lk.unlock();
        p->on_tick(p->ctx, n);
        lk.lock();
      }
    }
    if (c->done) break;
    bool foreign = false;
    if (!g_driving) {
      if (g_main_context_acquire(ctx)) {
        // Drive GTK until this countdown has closed.
        g_driving = true;
        GMainLoop* loop = g_main_loop_new(ctx, FALSE);
        c->loop = loop;
        bool done = c->done;
        lk.unlock();
        if (!done) g_main_loop_run(loop);
        // Let a destroyed window's last events go before another thread takes the context.
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        lk.lock();
        c->loop = nullptr;
        g_main_loop_unref(loop);
        g_main_context_release(ctx);
        g_driving = false;
        lk.unlock();
        g_cv.notify_all();
        lk.lock();
        continue;
      }
      foreign = true;  // not a countdown's thread: the tray's loop
    }
    auto now = Clock::now();
    if (!c->started && now >= start_deadline) {
      c->abandoned = true;
      return 0;
    }
    if (now >= deadline) break;
    auto until = c->started ? deadline : start_deadline;
    // Another loop's owner may let the context go without telling: look again soon.
    if (foreign) until = std::min(until, now + std::chrono::milliseconds(200));
    g_cv.wait_until(lk, until);
  }
  return c->failed ? 0 : 1;
}

}  // namespace

extern "C" {

ZEMTALLY_DESKTOP_EXPORT uint32_t zemtally_desktop_abi(void) { return ZEMTALLY_DESKTOP_ABI_VERSION; }

ZEMTALLY_DESKTOP_EXPORT void zemtally_gtk_login(const zemtally_login_params* params,
                                                zemtally_login_result* result) {
  std::memset(result, 0, sizeof *result);
  if (!params || params->abi_version != ZEMTALLY_DESKTOP_ABI_VERSION || !params->submit ||
      !params->poll || !params->cancel) {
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
