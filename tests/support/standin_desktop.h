#pragma once
// A stand-in desktop for in-process tests of the Linux backend: xdotool, xprop, xprintidle
// and notify-send are small scripts on PATH whose answers (window title, idle time) live in
// files, and the focused window belongs to a process of the same name as this one (a forked
// copy that waits: the agent never records windows of its own process).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testutil.h"

namespace testutil {

inline void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Stand-in desktop: the window title, the idle time and the notifications live in files.
struct Desktop {
  TempDir dir;
  std::filesystem::path state = dir / "state";
  std::filesystem::path bin = dir / "bin";
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  Desktop() {
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(bin);
    write_script(bin / "xdotool",
                 "case \"$1\" in\n"
                 "  getactivewindow) [ -f \"$ZT_STATE/title\" ] || exit 1; echo 4242 ;;\n"
                 "  getwindowname) cat \"$ZT_STATE/title\" ;;\n"
                 "  getwindowpid) cat \"$ZT_STATE/pid\" ;;\n"
                 "esac\n");
    write_script(bin / "xprop", "exit 1\n");
    write_script(bin / "xprintidle", "cat \"$ZT_STATE/idle_ms\"\n");
    write_script(bin / "notify-send", "echo \"$7|$8\" >> \"$ZT_STATE/notify.log\"\n");
    ::setenv("ZT_STATE", state.c_str(), 1);
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::unsetenv("DISPLAY");
    owner_ = ::fork();
    if (owner_ == 0) {
      ::pause();
      ::_exit(0);
    }
    write_file(state / "pid", std::to_string(owner_ > 0 ? owner_ : ::getppid()) + "\n");
    idle(0);
  }
  ~Desktop() {
    if (owner_ > 0) {
      ::kill(owner_, SIGKILL);
      ::waitpid(owner_, nullptr, 0);
    }
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  pid_t owner_ = -1;
  // PATH stays as set: a notify-send started unwaited may still be looking it up.

  void window(const std::string& title) { write_file(state / "title", title + "\n"); }
  void no_window() { std::filesystem::remove(state / "title"); }
  // The focused window belongs to this very process (the agent under test).
  void own_window(const std::string& title) {
    window(title);
    write_file(state / "pid", std::to_string(::getpid()) + "\n");
  }
  void idle(double seconds) {
    write_file(state / "idle_ms", std::to_string(static_cast<long long>(seconds * 1000)) + "\n");
  }
  std::string notifications() { return read_file(state / "notify.log"); }
};

}  // namespace testutil
