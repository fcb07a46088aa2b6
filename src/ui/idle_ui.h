#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Notices around an idle episode: the going-offline countdown and the welcome back.
namespace zemtally::ui {

using CountdownTick = std::function<void(int)>;
using CountdownDone = std::function<void()>;

// The countdown thread's name. Linux keeps only the first 15 bytes of a thread's
// name, so the system shows "zemtally-idle-c".
inline constexpr const char* COUNTDOWN_THREAD_NAME = "zemtally-idle-countdown";

// "{h}h {m}m", "{m}m {s}s" or "{s}s" of the whole seconds (negative counts as 0).
std::string human_duration(double seconds);

// One desktop notification through notify-send, without waiting for it; when the
// tool cannot be started, the line "[zemtally] {title}: {body}" on standard output.
void notify(const std::string& title, const std::string& body);

// Ends a countdown early. The countdown thread is never waited for, so whoever owns the
// idle episode (an Agent) stops it when it goes: once stop() returns, no further notice of
// that countdown starts and its `on_done` does not run.
class CountdownStop {
 public:
  void stop();
  bool stopped() const;
  // Runs `f` unless stopped, under the lock that stop() takes.
  bool unless_stopped(const std::function<void()>& f);
  // Sleeps for `d` or until stopped; true when stopped.
  bool sleep_for(std::chrono::milliseconds d);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Starts the going-offline countdown on its own background thread and returns at
// once; the thread does not keep the process alive. `on_tick` receives each number
// as it is shown, `on_done` runs once at the end; both run on the countdown thread.
// `stop`, when given, ends the notifications early (an overlay, once shown, runs on).
void show_going_offline_countdown(int seconds = 5, CountdownTick on_tick = {},
                                  CountdownDone on_done = {},
                                  std::shared_ptr<CountdownStop> stop = nullptr);

// Notifies "Welcome again" with the time away and prints it.
void welcome_back(double offline_seconds);

namespace idle_ui_detail {

// The icon argument of notify: a logo file when one is found, else the theme name "zemtally".
std::string notify_icon();

// The overlay countdown on the calling thread: true when it was shown and has
// closed, false when the overlay cannot be used (nothing was shown).
bool gtk_countdown(int seconds, const CountdownTick& on_tick);

// A notification per second, `seconds` down to 1, ending early when `stop` is stopped.
void notification_countdown(int seconds, const CountdownTick& on_tick,
                            CountdownStop* stop = nullptr);

}  // namespace idle_ui_detail

}  // namespace zemtally::ui
