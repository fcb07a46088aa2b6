#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil.h"

namespace testutil {

// A private headless sway (wlroots' headless backend, software rendering, no input
// devices) with XWayland. sway refuses to run as root: a test process running as root
// starts it, and everything that talks to it, as the unprivileged user "nobody", with a
// runtime folder of its own (mode 0700). Killed with everything it started at destruction.
class SwaySession {
 public:
  struct Options {
    int width = 1280;  // the mode of every output
    int height = 800;
    int outputs = 1;     // HEADLESS-1 to HEADLESS-n
    std::string config;  // further lines of sway's configuration (scales, transforms, places)
  };

  // Why no sway can be started here ("" when one can): the reason for a skipped test.
  static std::string unavailable();

  SwaySession();
  explicit SwaySession(const Options& opt);
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // A folder the session's user owns, for homes and files of programs run in the session.
  const std::string& home() const { return home_; }
  // A new empty folder owned by the session's user.
  std::string make_user_dir(const std::string& name) const;
  // Hands a file or folder to the session's user.
  void give(const std::string& path) const;
  const std::string& swaysock() const { return swaysock_; }
  int pid() const;

  // Variables for a client of this session: WAYLAND_DISPLAY, SWAYSOCK, XDG_RUNTIME_DIR,
  // HOME and XDG_SESSION_TYPE set; DISPLAY, XAUTHORITY and XDG_CURRENT_DESKTOP removed.
  ProcOptions env() const;
  // argv run as the session's user.
  std::vector<std::string> as_user(const std::vector<std::string>& argv) const;
  ProcResult run(const std::vector<std::string>& argv) const;
  ProcResult swaymsg(const std::vector<std::string>& args) const;
  // Starts a program from sway (it gets sway's DISPLAY for XWayland).
  bool exec(const std::string& command) const;
  nlohmann::json tree() const;
  // GET_OUTPUTS: each output's name, logical "rect", "scale" and "transform".
  nlohmann::json outputs() const;
  // The first window node with this title, waiting for it to appear.
  std::optional<nlohmann::json> find_window(const std::string& title,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Gives this window the focus and waits until the tree shows it.
  bool focus(const std::string& title) const;
  // Input as a user's: a key typed through the virtual keyboard, a pointer move.
  bool type_key() const;
  bool move_pointer() const;

 private:
  int width_, height_;
  uid_t uid_;
  gid_t gid_;
  bool switch_user_;
  std::unique_ptr<TempDir> dir_;
  std::string runtime_, home_, swaysock_, wayland_display_;
  std::unique_ptr<Child> sway_;
};

}  // namespace testutil
