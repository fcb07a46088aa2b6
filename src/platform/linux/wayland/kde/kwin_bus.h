#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/wayland/serving_thread.h"
#include "capture/image.h"

namespace zemtally::platform::wayland::kde::kwin {

// The object the KWin script reports to, on the agent's own connection.
inline constexpr const char* AGENT_PATH = "/com/zemtally/Agent/KWin";
inline constexpr const char* AGENT_INTERFACE = "com.zemtally.AgentKWin";
// The script's template, installed under <prefix>/share/zemtally/kwin/; the marker stands
// for the bus name of the agent that loads it.
inline constexpr const char* SCRIPT_FILE = "zemtally-focus.js";
inline constexpr const char* SCRIPT_MARKER = "@AGENT_BUS_NAME@";

// The active window as the script reports it; `pid` 0 when KWin knows none.
struct KwinWindow {
  std::string caption;
  std::int64_t pid = 0;
  std::string resource_class;
  std::string desktop_file;
};

// The template next to the executable (kwin/, as in a build tree), else in the package's
// share folder; empty when neither exists.
std::string find_script_template();

// The template with `bus_name` in place of its marker; nothing when the name is not a bus
// name (the text goes into a script that KWin runs).
std::optional<std::string> script_for(const std::string& tmpl, const std::string& bus_name);

// A lasting session-bus connection, served by a thread of its own, that loads the focus
// script into KWin and keeps what it reports; the tick only reads the last report. Reports
// count only from the connection that owns org.kde.KWin, and only while KWin answers a ping
// (a stalled KWin reads as no window within about 1.5 s). The script is unloaded when this
// ends. When the connection is lost the thread ends, and the next query starts a new one.
class FocusWatch {
 public:
  // `script_template`: the template's path (find_script_template()).
  explicit FocusWatch(std::string script_template);
  FocusWatch(const FocusWatch&) = delete;
  FocusWatch& operator=(const FocusWatch&) = delete;

  std::optional<KwinWindow> focused();

  struct State;  // shared with the thread

 private:
  void ensure_running();

  std::string template_;
  std::shared_ptr<State> state_;
  ServingThread thread_;  // last: it ends before the rest goes
};

// The whole workspace through org.kde.KWin.ScreenShot2 (CaptureWorkspace), whose pixels come
// through a pipe; nothing on any failure, a refusal included. The call waits at most
// `call_timeout`, the whole grab at most `limit`.
std::optional<image::RgbImage> capture_workspace(std::chrono::milliseconds call_timeout,
                                                 std::chrono::milliseconds limit);

}  // namespace zemtally::platform::wayland::kde::kwin
