// Stands in for the user's hand in a headless KWin: a second Wayland client that reports
// user activity through org_kde_kwin_idle (simulate_user_activity), then ends.
#include <cstdio>
#include <cstring>

#include <wayland-client.h>

#include "idle-client-protocol.h"

namespace {

// Holds the two globals bound during the first roundtrip; main() uses them only after checking
// that both are set.
struct Globals {
  org_kde_kwin_idle* idle = nullptr;
  wl_seat* seat = nullptr;
};

// Binds the idle interface at version 1 whenever it is announced, but only the first wl_seat.
void global(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(iface, org_kde_kwin_idle_interface.name) == 0)
    g->idle = static_cast<org_kde_kwin_idle*>(wl_registry_bind(reg, name, &org_kde_kwin_idle_interface, 1));
  else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !g->seat)
    g->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
}

// Removals are ignored because the program lives for only a few roundtrips.
void global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY = {global, global_remove};

}  // namespace

int main() {
  wl_display* d = wl_display_connect(nullptr);
  if (!d) {
    std::fprintf(stderr, "kwin_activity: no Wayland display\n");
    return 1;
  }
  Globals g;
  wl_registry* reg = wl_display_get_registry(d);
  wl_registry_add_listener(reg, &REGISTRY, &g);
  // The roundtrip makes the compositor announce its globals, so global() has run for each of them
  // before the check below.
  wl_display_roundtrip(d);
  if (!g.idle || !g.seat) {
    std::fprintf(stderr, "kwin_activity: the compositor offers no org_kde_kwin_idle or seat\n");
    return 1;
  }
  // The timeout object, here 60000 ms, serves only as the handle for simulating activity; none of
  // its events are listened to.
  org_kde_kwin_idle_timeout* t = org_kde_kwin_idle_get_idle_timeout(g.idle, g.seat, 60000);
  org_kde_kwin_idle_timeout_simulate_user_activity(t);
  // This roundtrip sends the request and waits until the compositor has processed it; its result
  // decides the exit status.
  int r = wl_display_roundtrip(d);
  org_kde_kwin_idle_timeout_release(t);
  org_kde_kwin_idle_destroy(g.idle);
  wl_seat_destroy(g.seat);
  wl_registry_destroy(reg);
  // Sends the release and destroy requests before disconnecting.
  wl_display_roundtrip(d);
  wl_display_disconnect(d);
  return r < 0 ? 1 : 0;
}
