// Drives the desktop modules through the core's loader, for the tests. Prints one line per
// event, flushed at once:
//   desktop_harness probe
//   desktop_harness tk|gtk|gtk+tk [--logo PATH] [--answer ok|slow|hold|fail|fail:TEXT|raise:TEXT]...
//     (slow: fails after 2 s; hold: until the window gives up on it, then prints STOPPED)
//     (gtk+tk: the GTK window, then the Tk window in the same process, as the sign-in does)
//   desktop_harness overlay SECONDS [--tick-throws N] [--under-loop]
//   desktop_harness overlays SECONDS DELAY_MS [--under-loop]
//     (two countdowns, the second started DELAY_MS after the first, each on its own thread)
//   desktop_harness tray BACKEND
//     (an icon with the rows "One", "Two" (a check mark) and "Quit" through the core's tray
//     facility; standard input takes "refresh" (a new menu replaces the old one) and "quit")
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <deque>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ui/desktop_modules.h"
#include "settings/install_layout.h"
#include "desktop/abi/desktop_abi.h"
#ifdef HARNESS_WITH_TRAY
#include <dlfcn.h>

#include <mutex>
#include <set>

#include "desktop/abi/tray_facility.h"
#endif

#ifdef HARNESS_WITH_GLIB
#include <glib.h>
#endif

using namespace zemtally::settings;
using namespace zemtally::ui;

namespace {

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

long ms_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

int probe() {
  say(std::string("PACKAGED ") + (is_packaged_build() ? "1" : "0"));
  auto res = resource_dir();
  say("RESOURCES " + (res ? res->string() : std::string("-")));
  for (const char* name : {ZEMTALLY_GTK_MODULE, ZEMTALLY_TK_MODULE}) {
    ModuleLoad m = load_desktop_module(name);
    say(std::string("MODULE ") + name + (m ? " OK " + m.path.string() : " ERROR " + m.error));
  }
  return 0;
}

int login(const std::string& which, int argc, char** argv) {
  std::optional<std::filesystem::path> logo;
  std::deque<std::string> answers;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--logo")) logo = argv[i + 1];
    else if (!std::strcmp(argv[i], "--answer")) answers.push_back(argv[i + 1]);
  }
  // On the runner's thread, one submit at a time.
  SubmitFn submit = [&](const std::string& user, const std::string& pass,
                        std::stop_token stop) -> LoginAnswer {
    say("SUBMIT [" + user + "] [" + pass + "]");
    std::string a = answers.empty() ? "fail" : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (a == "ok") return LoginAnswer::ok();
    if (a == "slow" || a == "hold") {  // an exchange that takes its time
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, stop, std::chrono::seconds(a == "slow" ? 2 : 60), [] { return false; });
      if (stop.stop_requested()) {
        say("STOPPED");
        return LoginAnswer::cancelled();
      }
      return LoginAnswer::failed();
    }
    if (a.rfind("raise:", 0) == 0) throw std::runtime_error(a.substr(6));
    if (a.rfind("fail:", 0) == 0) return LoginAnswer::failed(a.substr(5));
    return LoginAnswer::failed();
  };
  MessageFn on_message = [](const std::string& text) { say("MSG [" + text + "]"); };
  if (which == "gtk" || which == "gtk+tk") {
    auto r = gtk_login_window(logo, submit, on_message);
    say(r ? "RESULT closed signed_in=" + std::to_string(*r ? 1 : 0) : "RESULT cannot_start");
    if (which == "gtk") return 0;
  }
  TkResult r = tk_login_window(logo, submit, on_message);
  switch (r.outcome) {
    case TkResult::Outcome::closed: say("RESULT closed signed_in=" + std::to_string(r.signed_in ? 1 : 0)); break;
    case TkResult::Outcome::cannot_start: say("RESULT cannot_start kind=" + r.kind + " message=" + r.message); break;
    case TkResult::Outcome::failed: say("RESULT failed error=" + r.message); break;
  }
  return 0;
}

int overlay(int argc, char** argv) {
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  int throw_at = -1;
  bool under_loop = false;
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--tick-throws") && i + 1 < argc) throw_at = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--under-loop")) under_loop = true;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto run = [&](std::thread::id main_id) {
    bool shown = gtk_overlay_countdown(seconds, [&](int n) {
      say("TICK " + std::to_string(n) + " ms=" + std::to_string(ms_since(t0)) +
          (std::this_thread::get_id() == main_id ? " thread=main" : " thread=countdown"));
      if (n == throw_at) throw std::runtime_error("tick failed");
    });
    say(std::string("RESULT shown=") + (shown ? "1" : "0") + " ms=" + std::to_string(ms_since(t0)));
  };
  std::thread::id main_id = std::this_thread::get_id();
  if (!under_loop) {
    // A countdown thread of its own, as the agent runs it.
    std::thread t(run, main_id);
    t.join();
    return 0;
  }
#ifdef HARNESS_WITH_GLIB
  // The main thread drives the default main context, as a GTK tray would.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread t([&] {
    run(main_id);
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  t.join();
  g_main_loop_unref(loop);
  return 0;
#else
  say("RESULT unsupported");
  return 1;
#endif
}

// Two overlapping countdowns, as two idle episodes close together start them.
int overlays(int argc, char** argv) {
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  int delay = argc > 3 ? std::atoi(argv[3]) : 2000;
  bool under_loop = argc > 4 && !std::strcmp(argv[4], "--under-loop");
  auto t0 = std::chrono::steady_clock::now();
  auto one = [&](char id) {
    auto mine = std::chrono::steady_clock::now();
    bool shown = gtk_overlay_countdown(seconds, [&](int n) {
      say(std::string("TICK ") + id + " " + std::to_string(n) + " ms=" + std::to_string(ms_since(mine)));
    });
    say(std::string("DONE ") + id + " shown=" + (shown ? "1" : "0") + " ms=" + std::to_string(ms_since(mine)) +
        " at=" + std::to_string(ms_since(t0)));
  };
  auto both = [&] {
    std::thread a(one, 'A');
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::thread b(one, 'B');
    a.join();
    b.join();
  };
  if (!under_loop) {
    both();
    return 0;
  }
#ifdef HARNESS_WITH_GLIB
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread t([&] {
    both();
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  t.join();
  g_main_loop_unref(loop);
  return 0;
#else
  say("RESULT unsupported");
  return 1;
#endif
}

#ifdef HARNESS_WITH_TRAY
// GDK's event copies, counted: this executable's gdk_event_copy and gdk_event_free stand in
// front of the toolkit's for the toolkit's own calls (the executable exports them), so copies
// that nobody frees can be told apart from events GDK keeps in its own tables.
std::mutex copies_mu;
std::set<void*> live_copies;

void* gdk_function(const char* name) {
  void* lib = ::dlopen("libgdk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
  return lib ? ::dlsym(lib, name) : nullptr;
}

size_t live_event_copies() {
  std::lock_guard<std::mutex> g(copies_mu);
  return live_copies.size();
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void* gdk_event_copy(const void* event) {
  static auto real = reinterpret_cast<void* (*)(const void*)>(gdk_function("gdk_event_copy"));
  void* copy = real ? real(event) : nullptr;
  if (copy) {
    std::lock_guard<std::mutex> g(copies_mu);
    live_copies.insert(copy);
  }
  return copy;
}

extern "C" __attribute__((visibility("default"))) void gdk_event_free(void* event) {
  static auto real = reinterpret_cast<void (*)(void*)>(gdk_function("gdk_event_free"));
  {
    std::lock_guard<std::mutex> g(copies_mu);
    live_copies.erase(event);
  }
  if (real) real(event);
}

namespace {

// Each menu says which generation it is; the core lets a menu go when the next replaces it.
int tray(int argc, char** argv) {
  using namespace zemtally::desktop;
  ::setenv(TRAY_BACKEND_VARIABLE, argc > 2 ? argv[2] : "gtk", 1);
  std::unique_ptr<TrayBackend> backend;
  try {
    backend = open_tray_backend();
  } catch (const TrayError& e) {
    say("RESULT unavailable " + e.kind() + ": " + e.what());
    return 1;
  }
  std::unique_ptr<TrayIcon> icon;
  auto menu = [&](int gen) {
    auto row = [&, gen](const std::string& text) {
      TrayMenuItem it;
      it.text = text;
      it.action = [gen, text, &icon] {
        say("ACTIVATE " + std::to_string(gen) + " " + text);
        if (text == "Quit") icon->stop();
      };
      return it;
    };
    TrayMenu m = {row("One"), row("Two"), row("Quit")};
    m[1].checked = [gen] {
      say("CHECKED? " + std::to_string(gen));
      return false;
    };
    return m;
  };
  TrayImage img;
  img.width = img.height = 16;
  img.rgba.assign(16 * 16 * 4, 0);
  for (size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i + 1] = img.rgba[i + 3] = 255;
  icon = backend->create_icon("zemtally-harness", img, "harness", menu(1));
  std::atomic<int> gen{1};
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "refresh") {
        icon->post([&] {
          int g = ++gen;
          icon->set_menu(menu(g));
          say("REFRESHED " + std::to_string(g));
        });
      } else if (line == "quit") {
        icon->post([&] { icon->stop(); });
      }
    }
  });
  input.detach();
  say("READY");
  icon->run();
  icon.reset();
  backend.reset();
  say("LIVE_EVENT_COPIES " + std::to_string(live_event_copies()));
  say("STOPPED");
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "probe") return probe();
  if (mode == "tk" || mode == "gtk" || mode == "gtk+tk") return login(mode, argc, argv);
  if (mode == "overlay") return overlay(argc, argv);
  if (mode == "overlays") return overlays(argc, argv);
#ifdef HARNESS_WITH_TRAY
  if (mode == "tray") return tray(argc, argv);
#endif
  return 2;
}
