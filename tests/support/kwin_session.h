#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

// A headless KWin (virtual output, GL compositing on the software renderer) with XWayland,
// on a private session bus that starts no services. The packaged kwin_wayland carries a file
// capability that an unprivileged container refuses to execute: a plain copy of it runs.
// Programs named with authorise() may take screenshots (a desktop entry in the temporary
// XDG_DATA_HOME names them). WAYLAND_DISPLAY, DISPLAY and XAUTHORITY are in env().
class KwinSession {
 public:
  static constexpr int WIDTH = 1280, HEIGHT = 800;

  // Empty when a session can start here, else why not.
  static std::string unavailable();

  // `authorised`: executables KWin lets take screenshots.
  explicit KwinSession(const std::vector<std::string>& authorised);
  ~KwinSession();
  KwinSession(const KwinSession&) = delete;
  KwinSession& operator=(const KwinSession&) = delete;

  const ProcOptions& env() const { return env_; }
  std::string runtime() const { return (dir_ / "rt").string(); }
  std::string dir() const { return dir_.str(); }
  std::string log() const;  // KWin's output so far
  int pid() const;          // KWin's

  // Starts a client in the session; it lives until close() or the session's end.
  Child& open(const std::vector<std::string>& argv);
  void close(Child& w);

  // User activity, as a second client reports it to KWin's idle interface.
  bool activity();
  // A method call on the session bus through dbus-send (--print-reply).
  ProcResult send(const std::vector<std::string>& args) const;

  static bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit);

 private:
  std::string log_path() const { return (dir_ / "kwin.log").string(); }
  bool has_owner(const std::string& name) const;

  TempDir dir_;
  ProcOptions env_;
  std::unique_ptr<Child> bus_, kwin_;
  std::vector<std::unique_ptr<Child>> windows_;
};

}  // namespace testutil
