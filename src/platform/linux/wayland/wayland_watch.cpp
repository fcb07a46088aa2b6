#include "platform/linux/wayland/wayland_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <wayland-client.h>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace zemtally::platform::wayland {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

struct WaylandWatch::State {
  std::atomic<bool> running{false};     // a thread is serving the connection
  std::atomic<bool> idle_known{false};  // an idle notification is set up
  std::atomic<std::int64_t> idle_since_ns{0};  // when "idle" came; 0 while active
  std::mutex mu;
  bool toplevels_known = false;
  std::optional<Toplevel> focused;
};

namespace {

// Everything below lives on the watch thread only.
struct Handle {
  WaylandWatch::Toplevel pending, current;
  bool pending_active = false, active = false;
};

struct Conn {
  WaylandWatch::State* state = nullptr;
  bool want_toplevels = false;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  ext_idle_notifier_v1* ext_notifier = nullptr;
  ext_idle_notification_v1* ext_notification = nullptr;
  org_kde_kwin_idle* kde_idle = nullptr;
  org_kde_kwin_idle_timeout* kde_timeout = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, Handle> handles;
  wl_callback* globals_sync = nullptr;

  void publish_focus() {
    std::optional<WaylandWatch::Toplevel> focused;
    for (auto& [h, t] : handles)
      if (t.active) {
        focused = t.current;
        break;
      }
    std::lock_guard lock(state->mu);
    state->toplevels_known = toplevel_manager != nullptr;
    state->focused = std::move(focused);
  }

  ~Conn() {
    for (auto& [h, t] : handles) zwlr_foreign_toplevel_handle_v1_destroy(h);
    if (toplevel_manager) zwlr_foreign_toplevel_manager_v1_destroy(toplevel_manager);
    if (ext_notification) ext_idle_notification_v1_destroy(ext_notification);
    if (ext_notifier) ext_idle_notifier_v1_destroy(ext_notifier);
    if (kde_timeout) org_kde_kwin_idle_timeout_release(kde_timeout);
    if (kde_idle) org_kde_kwin_idle_destroy(kde_idle);
    if (seat) wl_seat_destroy(seat);
    if (globals_sync) wl_callback_destroy(globals_sync);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

void on_idle(Conn* c) { c->state->idle_since_ns.store(now_ns()); }
void on_resumed(Conn* c) { c->state->idle_since_ns.store(0); }

const ext_idle_notification_v1_listener EXT_IDLE = {
    [](void* data, ext_idle_notification_v1*) { on_idle(static_cast<Conn*>(data)); },
    [](void* data, ext_idle_notification_v1*) { on_resumed(static_cast<Conn*>(data)); },
};
const org_kde_kwin_idle_timeout_listener KDE_IDLE = {
    [](void* data, org_kde_kwin_idle_timeout*) { on_idle(static_cast<Conn*>(data)); },
    [](void* data, org_kde_kwin_idle_timeout*) { on_resumed(static_cast<Conn*>(data)); },
};

const zwlr_foreign_toplevel_handle_v1_listener HANDLE = {
    .title = [](void* data, zwlr_foreign_toplevel_handle_v1* h, const char* title) {
      static_cast<Conn*>(data)->handles[h].pending.title = title ? title : "";
    },
    .app_id = [](void* data, zwlr_foreign_toplevel_handle_v1* h, const char* app_id) {
      static_cast<Conn*>(data)->handles[h].pending.app_id = app_id ? app_id : "";
    },
    .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .state = [](void* data, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
      bool active = false;
      const auto* s = static_cast<const std::uint32_t*>(states->data);
      for (size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
        if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) active = true;
      static_cast<Conn*>(data)->handles[h].pending_active = active;
    },
    .done = [](void* data, zwlr_foreign_toplevel_handle_v1* h) {
      auto* c = static_cast<Conn*>(data);
      Handle& t = c->handles[h];
      t.current = t.pending;
      t.active = t.pending_active;
      c->publish_focus();
    },
    .closed = [](void* data, zwlr_foreign_toplevel_handle_v1* h) {
      auto* c = static_cast<Conn*>(data);
      c->handles.erase(h);
      zwlr_foreign_toplevel_handle_v1_destroy(h);
      c->publish_focus();
    },
    .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

const zwlr_foreign_toplevel_manager_v1_listener MANAGER = {
    .toplevel = [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) {
      auto* c = static_cast<Conn*>(data);
      c->handles[h];
      zwlr_foreign_toplevel_handle_v1_add_listener(h, &HANDLE, c);
    },
    .finished = [](void* data, zwlr_foreign_toplevel_manager_v1* m) {
      auto* c = static_cast<Conn*>(data);
      zwlr_foreign_toplevel_manager_v1_destroy(m);
      c->toplevel_manager = nullptr;
      c->publish_focus();
    },
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* c = static_cast<Conn*>(data);
  std::string_view iface(interface);
  if (iface == wl_seat_interface.name && !c->seat) {
    c->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (iface == ext_idle_notifier_v1_interface.name && !c->ext_notifier) {
    c->ext_notifier = static_cast<ext_idle_notifier_v1*>(
        wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
  } else if (iface == org_kde_kwin_idle_interface.name && !c->kde_idle) {
    c->kde_idle = static_cast<org_kde_kwin_idle*>(
        wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
  } else if (iface == zwlr_foreign_toplevel_manager_v1_interface.name && c->want_toplevels &&
             !c->toplevel_manager) {
    c->toplevel_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 2u)));
    zwlr_foreign_toplevel_manager_v1_add_listener(c->toplevel_manager, &MANAGER, c);
  }
}

const wl_registry_listener REGISTRY = {on_global, [](void*, wl_registry*, std::uint32_t) {}};

// Once every global is known: the standard notifier where offered, else KDE's.
const wl_callback_listener GLOBALS_DONE = {
    [](void* data, wl_callback* cb, std::uint32_t) {
      auto* c = static_cast<Conn*>(data);
      wl_callback_destroy(cb);
      c->globals_sync = nullptr;
      const auto timeout = static_cast<std::uint32_t>(WaylandWatch::IDLE_TIMEOUT.count());
      if (c->seat && c->ext_notifier) {
        c->ext_notification = ext_idle_notifier_v1_get_idle_notification(c->ext_notifier, timeout, c->seat);
        ext_idle_notification_v1_add_listener(c->ext_notification, &EXT_IDLE, c);
      } else if (c->seat && c->kde_idle) {
        c->kde_timeout = org_kde_kwin_idle_get_idle_timeout(c->kde_idle, c->seat, timeout);
        org_kde_kwin_idle_timeout_add_listener(c->kde_timeout, &KDE_IDLE, c);
      }
      c->state->idle_since_ns.store(0);
      c->state->idle_known.store(c->ext_notification || c->kde_timeout);
      c->publish_focus();
    },
};

void serve(std::shared_ptr<WaylandWatch::State> state, bool toplevels, int stop_fd) {
  {
    Conn c;
    c.state = state.get();
    c.want_toplevels = toplevels;
    c.display = wl_display_connect(nullptr);
    if (c.display) {
      c.registry = wl_display_get_registry(c.display);
      wl_registry_add_listener(c.registry, &REGISTRY, &c);
      c.globals_sync = wl_display_sync(c.display);
      wl_callback_add_listener(c.globals_sync, &GLOBALS_DONE, &c);
      const int fd = wl_display_get_fd(c.display);
      bool broken = false;
      while (!broken) {
        while (wl_display_prepare_read(c.display) != 0)
          if (wl_display_dispatch_pending(c.display) < 0) {
            broken = true;
            break;
          }
        if (broken) break;
        if (wl_display_flush(c.display) < 0 && errno != EAGAIN) {
          wl_display_cancel_read(c.display);
          break;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno != EINTR) {
          wl_display_cancel_read(c.display);
          break;
        }
        if (r > 0 && (p[1].revents & POLLIN)) {
          wl_display_cancel_read(c.display);
          break;
        }
        if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          if (wl_display_read_events(c.display) < 0) break;
        } else {
          wl_display_cancel_read(c.display);
        }
        if (wl_display_dispatch_pending(c.display) < 0) break;
      }
    }
  }
  state->idle_known.store(false);
  state->idle_since_ns.store(0);
  {
    std::lock_guard lock(state->mu);
    state->toplevels_known = false;
    state->focused.reset();
  }
  state->running.store(false);
}

}  // namespace

WaylandWatch::WaylandWatch(bool toplevels)
    : toplevels_(toplevels), state_(std::make_shared<State>()) {}

void WaylandWatch::ensure_running() {
  thread_.ensure(state_->running, [state = state_, toplevels = toplevels_](int stop_fd) {
    serve(state, toplevels, stop_fd);
  });
}

std::optional<double> WaylandWatch::idle_seconds() {
  ensure_running();
  if (!state_->idle_known.load()) return std::nullopt;
  std::int64_t since = state_->idle_since_ns.load();
  if (since == 0) return 0.0;
  double idle = static_cast<double>(now_ns() - since) / 1e9 +
                std::chrono::duration<double>(IDLE_TIMEOUT).count();
  return idle > 0 ? idle : 0.0;
}

std::optional<WaylandWatch::Toplevel> WaylandWatch::focused_toplevel() {
  ensure_running();
  std::lock_guard lock(state_->mu);
  return state_->focused;
}

}  // namespace zemtally::platform::wayland
