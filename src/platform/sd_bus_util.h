#pragma once
#include <cerrno>

#include <systemd/sd-bus.h>

namespace zemtally::platform::bus {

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

}  // namespace zemtally::platform::bus
