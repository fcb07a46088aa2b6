#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

// A headless gnome-shell on private session and system buses, its settings in a key file,
// with the agent's Shell extension from the build copied into a temporary data folder and
// enabled. WAYLAND_DISPLAY, and DISPLAY and XAUTHORITY of its XWayland, are in env().
class GnomeSession {
 public:
  static constexpr int WIDTH = 1280, HEIGHT = 800;

  // Empty when a session can start here, else why not.
  static std::string unavailable();

  GnomeSession();
  ~GnomeSession();
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  const ProcOptions& env() const { return env_; }
  std::string runtime() const { return (dir_ / "rt").string(); }
  std::string dir() const { return dir_.str(); }
  std::string log() const;  // the shell's output so far
  int pid() const;          // gnome-shell's

  // Starts a client in the session; it lives until close() or the session's end.
  Child& open(const std::vector<std::string>& argv);
  void close(Child& w);

  // Keys pressed through Mutter's remote-desktop interface: X keysyms in hex, "a+b" a chord.
  void press(const std::vector<std::string>& keysyms);
  // Closes the overview if it is open; false when it was already closed. The shell opens it at
  // start, possibly after a first window already has the focus, and while it is open neither
  // Alt+Tab nor an activation request switches windows.
  bool leave_overview();

  static bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit);

 private:
  std::string log_path() const { return (dir_ / "shell.log").string(); }
  bool has_owner(const std::string& name);

  TempDir dir_;
  std::string uuid_;
  ProcOptions env_;
  std::unique_ptr<Child> session_bus_, system_bus_, shell_;
  std::vector<std::unique_ptr<Child>> windows_;
};

}  // namespace testutil
