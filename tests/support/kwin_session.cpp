/*
 * Starts a headless KWin on a private D-Bus session bus for tests. The constructor creates a
 * temporary XDG tree and writes desktop entries that grant the screenshot interface to the given
 * executables. It also copies kwin_wayland into the temporary folder, starts dbus-daemon from a
 * generated configuration, and then runs KWin with a virtual output and XWayland. KWin launches
 * tell-env.sh, whose dump of its environment supplies the display variables once that file exists
 * and org.kde.KWin is owned. open(), activity() and send() run programs in env_, and the
 * destructor resumes, then terminates KWin before the bus.
 */
#include "kwin_session.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace testutil {

namespace {

// Trailing newlines and spaces are trimmed; an empty string means the tool was not found.
std::string which(const std::string& tool) {
  auto r = run({"sh", "-c", "command -v " + tool});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return r.status == 0 ? out : "";
}

// A session bus of the session's own, without service activation: nothing starts behind
// the test's back (portals, accessibility), and a missing name answers at once.
constexpr const char* BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

// Reports the first missing tool, in the listed order.
std::string KwinSession::unavailable() {
  for (const char* tool : {"kwin_wayland", "Xwayland", "gtk4-demo", "xterm", "dbus-daemon", "dbus-send"})
    if (which(tool).empty())
      return std::string(tool) +
             " is not installed (Debian packages kwin-wayland, qtwayland5, xwayland, gtk-4-examples, xterm, dbus-bin)";
  return "";
}

KwinSession::KwinSession(const std::vector<std::string>& authorised) {
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
  for (const char* d : {"home", "data/applications", "config", "cache", "bus"}) fs::create_directories(dir_ / d);
  // What KWin reads to let a program take screenshots: a desktop entry naming its executable.
  for (size_t n = 0; n < authorised.size(); ++n)
    write_file(dir_ / "data/applications" / ("authorised-" + std::to_string(n) + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=Authorised " + std::to_string(n) + "\nExec=" +
                   fs::canonical(authorised[n]).string() +
                   "\nNoDisplay=true\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n");
  // The copy is given owner rwx and read and execute for everyone else, and it is what KWin is
  // started from.
  fs::copy_file(which("kwin_wayland"), dir_ / "kwin_wayland");
  fs::permissions(dir_ / "kwin_wayland", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);

  std::string config = BUS_CONFIG;
  // The 5 replaced characters are "@DIR@"; unix:dir has the daemon create its socket inside the
  // bus folder.
  config.replace(config.find("@DIR@"), 5, (dir_ / "bus").string());
  write_file(dir_ / "bus.conf", config);
  bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                                          "--nofork", "--nopidfile", "--print-address=1"});
  // The first line is the bus address; the error includes whatever was read.
  std::string out = bus_->read_until("\n", 10s);
  if (out.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon did not start: " + out);

  env_.env = {{"HOME", (dir_ / "home").string()},
              {"XDG_RUNTIME_DIR", runtime()},
              {"XDG_DATA_HOME", (dir_ / "data").string()},
              {"XDG_CONFIG_HOME", (dir_ / "config").string()},
              {"XDG_CACHE_HOME", (dir_ / "cache").string()},
              {"DBUS_SESSION_BUS_ADDRESS", out.substr(0, out.find('\n'))},
              {"XDG_SESSION_TYPE", "wayland"},
              {"XDG_CURRENT_DESKTOP", "KDE"},
              {"KWIN_COMPOSE", "O2ES"},
              {"LIBGL_ALWAYS_SOFTWARE", "1"},
              {"GTK_A11Y", "none"},
              {"NO_AT_BRIDGE", "1"},
              {"WAYLAND_DISPLAY", std::nullopt},
              {"DISPLAY", std::nullopt},
              {"XAUTHORITY", std::nullopt},
              {"SWAYSOCK", std::nullopt},
              {"QT_QPA_PLATFORM", std::nullopt}};
  // KWin starts the program named after its options with its XWayland's display: a script
  // that writes down its environment tells the test which display that is.
  std::string env_file = (dir_ / "client.env").string();
  // The script writes to a .part file and then renames it, so the file the readiness check looks
  // for only ever appears complete.
  write_file(dir_ / "tell-env.sh", "#!/bin/sh\nenv > '" + env_file + ".part' && mv '" + env_file + ".part' '" +
                                       env_file + "'\n");
  fs::permissions(dir_ / "tell-env.sh", fs::perms::owner_all);
  // Its log goes to a file: a pipe nobody reads would fill and stall KWin.
  kwin_ = std::make_unique<Child>(
      std::vector<std::string>{"sh", "-c",
                               "exec '" + (dir_ / "kwin_wayland").string() + "' --virtual --width " +
                                   std::to_string(WIDTH) + " --height " + std::to_string(HEIGHT) +
                                   " --xwayland --no-lockscreen --no-global-shortcuts --no-kactivities '" +
                                   (dir_ / "tell-env.sh").string() + "' >'" + log_path() + "' 2>&1"},
      env_);
  // Both conditions must hold within 60 s: the environment file exists and KWin owns its bus name.
  if (!wait_for([&] { return fs::exists(env_file) && has_owner("org.kde.KWin"); }, 60s))
    throw std::runtime_error("KWin did not start: " + log());
  // A default only; the loop below replaces it with the script's value when one is present.
  env_.env["WAYLAND_DISPLAY"] = "wayland-0";
  std::istringstream lines(read_file(env_file));
  for (std::string line; std::getline(lines, line);) {
    for (const char* v : {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"}) {
      std::string prefix = std::string(v) + "=";
      // Only non-empty values are taken: "DISPLAY=:1" sets ":1", while "DISPLAY=" is skipped.
      if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size()) env_.env[v] = line.substr(prefix.size());
    }
  }
}

// KWin is resumed first, since a stopped process does not act on SIGTERM. It then gets 5 s, and if
// wait returns -1000 it is sent SIGKILL.
KwinSession::~KwinSession() {
  windows_.clear();
  if (kwin_) {
    ::kill(kwin_->pid(), SIGCONT);  // a test may have stopped it
    kwin_->kill(SIGTERM);
    if (kwin_->wait(5s) == -1000) kwin_->kill(SIGKILL);
    kwin_.reset();
  }
  bus_.reset();
}

std::string KwinSession::log() const {
  std::ifstream in(log_path());
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

int KwinSession::pid() const { return kwin_->pid(); }

Child& KwinSession::open(const std::vector<std::string>& argv) {
  windows_.push_back(std::make_unique<Child>(argv, env_));
  return *windows_.back();
}

void KwinSession::close(Child& w) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it)
    if (it->get() == &w) {
      windows_.erase(it);
      return;
    }
}

// Runs the helper in the session's environment and is true only when the helper exits with 0.
bool KwinSession::activity() { return run({KWIN_ACTIVITY_BIN}, env_).status == 0; }

// Calls dbus-send on the session bus with a 10 s limit, so a hung call cannot block the test.
ProcResult KwinSession::send(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"dbus-send", "--session", "--print-reply"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcOptions o = env_;
  o.timeout = 10s;
  return run(argv, o);
}

// Polls every 200 ms, then checks once more after the limit.
bool KwinSession::wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return ok();
}

// Uses the bus's NameHasOwner; a failed call counts as no owner.
bool KwinSession::has_owner(const std::string& name) const {
  auto r = send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:" + name});
  return r.status == 0 && r.out.find("boolean true") != std::string::npos;
}

}  // namespace testutil
