// Drives the desktop modules through the core's loader, for the tests. Prints one line per
// event, flushed at once:
//   desktop_harness probe
//   desktop_harness tk|gtk|gtk+tk [--logo PATH] [--answer ok|slow|fail|fail:TEXT|raise:TEXT]...
//     (gtk+tk: the GTK window, then the Tk window in the same process, as the sign-in does)
//   desktop_harness overlay SECONDS [--tick-throws N] [--under-loop]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/desktop_modules.h"
#include "agent/install_layout.h"
#include "desktop/desktop_abi.h"

#ifdef HARNESS_WITH_GLIB
#include <glib.h>
#endif

using namespace zemtally::agent;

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
  SubmitFn submit = [&](const std::string& user, const std::string& pass) -> LoginAnswer {
    say("SUBMIT [" + user + "] [" + pass + "]");
    std::string a = answers.empty() ? "fail" : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (a == "ok") return LoginAnswer::ok();
    if (a == "slow") {  // an exchange that takes its time, then fails
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "probe") return probe();
  if (mode == "tk" || mode == "gtk" || mode == "gtk+tk") return login(mode, argc, argv);
  if (mode == "overlay") return overlay(argc, argv);
  return 2;
}
