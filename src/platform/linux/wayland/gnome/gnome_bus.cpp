#include "platform/linux/wayland/gnome/gnome_bus.h"

#include "platform/linux/wayland/sd_bus_util.h"

namespace zemtally::platform::wayland::gnome {

using bus::connection_lost;
using Message = bus::Message;
using BusError = bus::Error;

SessionBus::SessionBus(std::chrono::milliseconds timeout)
    : timeout_us_(static_cast<std::uint64_t>(timeout.count()) * 1000) {}

SessionBus::~SessionBus() { drop(); }

void SessionBus::drop() {
  if (bus_) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

sd_bus* SessionBus::connect() {
  if (bus_ && sd_bus_is_open(bus_) > 0) return bus_;
  drop();
  // The handshake is bounded by the same time-out as the calls.
  sd_bus* bus = bus::open_session_bus(std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us_));
  if (!bus) return nullptr;
  sd_bus_set_method_call_timeout(bus, timeout_us_);
  bus_ = bus;
  return bus_;
}

std::optional<std::uint64_t> SessionBus::idle_ms() {
  sd_bus* bus = connect();
  if (!bus) return std::nullopt;
  Message call, reply;
  BusError err;
  int r = sd_bus_message_new_method_call(bus, &call.m, "org.gnome.Mutter.IdleMonitor",
                                         "/org/gnome/Mutter/IdleMonitor/Core",
                                         "org.gnome.Mutter.IdleMonitor", "GetIdletime");
  if (r >= 0) r = sd_bus_call(bus, call.m, timeout_us_, &err.e, &reply.m);
  if (r < 0) {
    if (connection_lost(r)) drop();
    return std::nullopt;
  }
  uint64_t ms = 0;
  if (sd_bus_message_read(reply.m, "t", &ms) < 0) return std::nullopt;
  return ms;
}

std::optional<ShellWindow> SessionBus::focused_window() {
  sd_bus* bus = connect();
  if (!bus) return std::nullopt;
  Message call, reply;
  BusError err;
  int r = sd_bus_message_new_method_call(bus, &call.m, SHELL_NAME, SHELL_PATH, SHELL_INTERFACE,
                                         "FocusedWindow");
  if (r >= 0) r = sd_bus_call(bus, call.m, timeout_us_, &err.e, &reply.m);
  if (r < 0) {
    if (connection_lost(r)) drop();
    return std::nullopt;
  }
  int found = 0;
  const char *title = nullptr, *wm_class = nullptr, *app_id = nullptr;
  int64_t pid = 0;
  if (sd_bus_message_read(reply.m, "bsxss", &found, &title, &pid, &wm_class, &app_id) < 0 || !found)
    return std::nullopt;
  return ShellWindow{title ? title : "", pid > 0 ? pid : 0, wm_class ? wm_class : "", app_id ? app_id : ""};
}

bool SessionBus::screenshot(const std::string& path) {
  sd_bus* bus = connect();
  if (!bus) return false;
  Message call, reply;
  BusError err;
  int r = sd_bus_message_new_method_call(bus, &call.m, SHELL_NAME, SHELL_PATH, SHELL_INTERFACE,
                                         "Screenshot");
  if (r >= 0) r = sd_bus_message_append(call.m, "s", path.c_str());
  // Painting and encoding the stage takes longer than a query.
  if (r >= 0) r = sd_bus_call(bus, call.m, timeout_us_ * 5, &err.e, &reply.m);
  if (r < 0) {
    if (connection_lost(r)) drop();
    return false;
  }
  int ok = 0;
  return sd_bus_message_read(reply.m, "b", &ok) >= 0 && ok;
}

}  // namespace zemtally::platform::wayland::gnome
