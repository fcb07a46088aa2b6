#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/wayland/serving_thread.h"

namespace zemtally::platform::wayland {

// A lasting connection to the Wayland compositor, served by a thread of its own that
// sleeps until the compositor speaks: idle notifications must be asked for on a live
// connection, and their moments are taken as they arrive, not at the next tick. The
// tick only reads what the thread keeps. When the compositor goes away the thread ends,
// and the next query starts a new one.
class WaylandWatch {
 public:
  // The idle timeout asked of the compositor: idle time below it reads as 0.
  static constexpr std::chrono::milliseconds IDLE_TIMEOUT{1000};

  struct Toplevel {
    std::string title;
    std::string app_id;
  };

  // `toplevels`: also follow the windows through zwlr_foreign_toplevel_manager_v1.
  explicit WaylandWatch(bool toplevels);
  WaylandWatch(const WaylandWatch&) = delete;
  WaylandWatch& operator=(const WaylandWatch&) = delete;

  // Seconds since the last input; nothing while the compositor cannot tell (no
  // connection yet, or no idle protocol offered).
  std::optional<double> idle_seconds();
  // The activated window; nothing when none is, or the compositor does not list them.
  std::optional<Toplevel> focused_toplevel();

  struct State;  // shared with the thread

 private:
  void ensure_running();

  const bool toplevels_;
  std::shared_ptr<State> state_;
  ServingThread thread_;  // last: it ends before the rest goes
};

}  // namespace zemtally::platform::wayland
