// The least the X11 questions of one tick can cost: straight xcb, the same requests the agent's
// own reader makes (the idle time of MIT-SCREEN-SAVER; the root's _NET_SUPPORTED and
// _NET_ACTIVE_WINDOW; the window's _NET_WM_NAME, WM_NAME and _NET_WM_PID), the process name from
// /proc, blocking replies, nothing else around it.
//
//   x11_floor TICKS INTERVAL_MS    prints the CPU time of the loop per tick in milliseconds
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x11_floor TICKS INTERVAL_MS\n");
    return 2;
  }
  const int ticks = std::atoi(argv[1]);
  const int interval_ms = std::atoi(argv[2]);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_atom_t supported = atom(c, "_NET_SUPPORTED"), active = atom(c, "_NET_ACTIVE_WINDOW"),
             net_name = atom(c, "_NET_WM_NAME"), net_pid = atom(c, "_NET_WM_PID");
  const auto any = static_cast<xcb_atom_t>(XCB_GET_PROPERTY_TYPE_ANY);
  volatile size_t sink = 0;
  double c0 = cpu_ms();
  for (int i = 0; i < ticks; ++i) {
    if (interval_ms > 0) ::usleep(static_cast<useconds_t>(interval_ms) * 1000);
    auto* idle = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
    if (idle) sink = sink + idle->ms_since_user_input;
    std::free(idle);
    auto s_ck = xcb_get_property(c, 0, root, supported, any, 0, 4096);
    auto a_ck = xcb_get_property(c, 0, root, active, any, 0, 1);
    std::free(xcb_get_property_reply(c, s_ck, nullptr));
    auto* a = xcb_get_property_reply(c, a_ck, nullptr);
    xcb_window_t w = 0;
    if (a && a->format == 32 && a->value_len > 0) std::memcpy(&w, xcb_get_property_value(a), 4);
    std::free(a);
    if (!w) continue;
    auto n_ck = xcb_get_property(c, 0, w, net_name, any, 0, 1 << 22);
    auto m_ck = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, any, 0, 1 << 22);
    auto p_ck = xcb_get_property(c, 0, w, net_pid, any, 0, 1);
    auto* n = xcb_get_property_reply(c, n_ck, nullptr);
    auto* m = xcb_get_property_reply(c, m_ck, nullptr);
    auto* p = xcb_get_property_reply(c, p_ck, nullptr);
    if (n) sink = sink + xcb_get_property_value_length(n);
    if (m) sink = sink + xcb_get_property_value_length(m);
    uint32_t pid = 0;
    if (p && p->format == 32 && p->value_len > 0) std::memcpy(&pid, xcb_get_property_value(p), 4);
    std::free(n);
    std::free(m);
    std::free(p);
    if (pid) {
      char path[64], comm[64];
      std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ssize_t got = ::read(fd, comm, sizeof comm);
        if (got > 0) sink = sink + static_cast<size_t>(got);
        ::close(fd);
      }
    }
  }
  double per_tick = ticks > 0 ? (cpu_ms() - c0) / ticks : 0.0;
  xcb_disconnect(c);
  std::printf("{\"cpu_ms_per_tick\": %.5f}\n", per_tick);
  return 0;
}
