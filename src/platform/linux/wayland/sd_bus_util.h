#pragma once
#include <poll.h>

#include <cerrno>
#include <chrono>

#include <systemd/sd-bus.h>

namespace zemtally::platform::wayland::bus {

// Owners of sd-bus objects that end with the scope.
struct Message {
  sd_bus_message* m = nullptr;
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { sd_bus_message_unref(m); }
};

struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&e); }
};

// A failure of the connection itself, as opposed to an error answer from the peer.
inline bool connection_lost(int r) {
  return r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE || r == -ESHUTDOWN;
}

// Connects to the user's session bus and waits for the handshake until `deadline`, or until
// `stop_fd` (when given) becomes readable. sd-bus itself would wait for a stalled daemon's
// handshake inside the first call, up to its own authentication time-out of 90 s, whatever
// time-out the call has. Returns a ready connection or nullptr.
inline sd_bus* open_session_bus(std::chrono::steady_clock::time_point deadline, int stop_fd = -1) {
  sd_bus* b = nullptr;
  if (sd_bus_open_user(&b) < 0) return nullptr;
  for (;;) {
    int r = sd_bus_is_ready(b);
    if (r > 0) return b;
    if (r < 0 || (r = sd_bus_process(b, nullptr)) < 0) break;
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int events = sd_bus_get_events(b);
    if (events < 0) break;
    pollfd p[2] = {{sd_bus_get_fd(b), static_cast<short>(events), 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) break;
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) break;
  }
  sd_bus_close_unref(b);
  return nullptr;
}

}  // namespace zemtally::platform::wayland::bus
