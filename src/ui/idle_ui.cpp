/*
 * Shows the notices of an idle episode: a going-offline countdown and a welcome-back notice with
 * the time away. The countdown runs on a detached thread; it tries the GTK overlay first and
 * otherwise sends one desktop notification per second. CountdownStop shares one mutex and
 * condition variable between the owner and that thread. A stop() therefore wakes a sleeping
 * countdown and waits for a notice being sent. notify uses notify-send (a tray balloon on Windows)
 * and prints a line when that cannot start.
 */
#include "ui/idle_ui.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ui/desktop_modules.h"
#include "ui/logo.h"
#include "support/files.h"
#include "support/process.h"
#ifdef _WIN32
#include "ui/windows/win_tray.h"
#endif

namespace zemtally::ui {

namespace {

#ifdef ZEMTALLY_PACKAGED
constexpr bool PACKAGED_BUILD = true;
#else
constexpr bool PACKAGED_BUILD = false;
#endif

void print_line(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}


}  // namespace

std::string human_duration(double seconds) {
  long long whole = 0;
  if (seconds >= 9.0e18) whole = 9'000'000'000'000'000'000LL;
  else if (seconds > 0) whole = static_cast<long long>(seconds);  // cut toward zero; NaN stays 0
  long long h = whole / 3600, rem = whole % 3600, m = rem / 60, s = rem % 60;
  if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m";
  if (m > 0) return std::to_string(m) + "m " + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

namespace idle_ui_detail {

std::string notify_icon() { return logo_file().value_or("zemtally"); }

bool gtk_countdown(int seconds, const CountdownTick& on_tick) {
  // This check is fixed at compile time; gtk_overlay_countdown also checks the packaged build at
  // run time.
  if (PACKAGED_BUILD) return false;
  // The GTK module, loaded at run time: false when it (or GTK, or a display) is missing.
  return gtk_overlay_countdown(seconds, on_tick);
}

// A count of zero or below sends no notice. Without a stop, the loop always runs to 1, about one
// second per number.
void notification_countdown(int seconds, const CountdownTick& on_tick, CountdownStop* stop) {
  for (int n = seconds; n >= 1; --n) {
    if (stop && stop->stopped()) return;
    if (on_tick) {
      // As in the overlay, a failing tick callback does not stop the countdown.
      try {
        on_tick(n);
      } catch (const std::exception&) {
      }
    }
    const std::string body = std::to_string(n) + "\u2026";
    // With a stop, the notice is sent under the stop's lock, so once stop() returns no further
    // notice begins. The sleep ends early and returns true when stopped.
    if (!stop) {
      notify("Going offline", body);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (!stop->unless_stopped([&] { notify("Going offline", body); }) ||
               stop->sleep_for(std::chrono::seconds(1))) {
      return;
    }
  }
}

}  // namespace idle_ui_detail

// On Windows the function returns before notify-send is tried. The process is not waited for; only
// failing to start it leads to the printed line.
void notify(const std::string& title, const std::string& body) {
#ifdef _WIN32
  // A balloon on the tray's icon; the output line where no tray runs.
  if (windows::show_notice(title, body)) return;
  print_line("[zemtally] " + title + ": " + body);
  return;
#endif
  std::string icon = idle_ui_detail::notify_icon();
  bool started = process::start_detached(
      {"notify-send", "-a", "zemtally", "-u", "normal", "-i", icon, title, body});
  if (!started) print_line("[zemtally] " + title + ": " + body);
}

// The flag is set under the lock; waiters are notified after it is released.
void CountdownStop::stop() {
  {
    std::lock_guard g(m_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool CountdownStop::stopped() const {
  std::lock_guard g(m_);
  return stopped_;
}

bool CountdownStop::unless_stopped(const std::function<void()>& f) {
  std::lock_guard g(m_);
  if (stopped_) return false;
  f();
  return true;
}

// The predicate makes this return true at once when already stopped, without sleeping.
bool CountdownStop::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock g(m_);
  return cv_.wait_for(g, d, [this] { return stopped_; });
}

// Everything is moved into a detached thread. The shared_ptr keeps the CountdownStop alive while
// the thread uses it. The overlay path ignores the stop, but on_done is still skipped once
// stopped.
void show_going_offline_countdown(int seconds, CountdownTick on_tick, CountdownDone on_done,
                                  std::shared_ptr<CountdownStop> stop) {
  std::thread t([seconds, on_tick = std::move(on_tick), on_done = std::move(on_done),
                 stop = std::move(stop)] {
    // The system keeps 15 bytes of a thread name.
    std::string name = std::string(COUNTDOWN_THREAD_NAME).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    try {
      if (!idle_ui_detail::gtk_countdown(seconds, on_tick))
        idle_ui_detail::notification_countdown(seconds, on_tick, stop.get());
      if (on_done && !(stop && stop->stopped())) on_done();
    } catch (const std::exception& e) {
      // Nothing here reaches a caller: the thread would otherwise end the process.
      std::fprintf(stderr, "[zemtally] countdown failed: %s\n", e.what());
    }
  });
  t.detach();
}

// The line is printed as well as notified, so the time away is recorded even where no notification
// shows.
void welcome_back(double offline_seconds) {
  std::string d = human_duration(offline_seconds);
  notify("Welcome again", "Total offline time: " + d);
  print_line("[zemtally] Welcome again \u2014 offline for " + d);
}

}  // namespace zemtally::ui
