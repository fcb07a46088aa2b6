#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct sd_bus;

namespace zemtally::platform::wayland::gnome {

// Our Shell extension's place on the session bus (packaging/gnome-shell/).
inline constexpr const char* SHELL_NAME = "com.zemtally.AgentShell";
inline constexpr const char* SHELL_PATH = "/com/zemtally/AgentShell";
inline constexpr const char* SHELL_INTERFACE = "com.zemtally.AgentShell";

// The focused window as the extension reads it; `pid` 0 when the window has none.
struct ShellWindow {
  std::string title;
  std::int64_t pid = 0;
  std::string wm_class;
  std::string app_id;  // the application's desktop id, e.g. "org.gnome.Terminal.desktop"
};

// A lasting connection to the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's
// bus socket). Every call waits at most `timeout`; a broken connection is dropped and
// opened again on the next call. Not shared between threads.
class SessionBus {
 public:
  explicit SessionBus(std::chrono::milliseconds timeout = std::chrono::seconds(1));
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Mutter's idle monitor: milliseconds since the last input, or nothing.
  std::optional<std::uint64_t> idle_ms();
  // The extension: the focused window, or nothing (no window, no extension, no answer).
  std::optional<ShellWindow> focused_window();
  // The extension writes a PNG of the whole stage to `path`, a new file directly inside
  // the user's runtime directory; true when it says it did.
  bool screenshot(const std::string& path);

 private:
  sd_bus* connect();
  void drop();

  sd_bus* bus_ = nullptr;
  std::uint64_t timeout_us_;
};

}  // namespace zemtally::platform::wayland::gnome
