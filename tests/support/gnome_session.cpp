/*
 * Starts and tears down a headless GNOME Shell for tests. The constructor creates a temporary home
 * and XDG tree and copies in the agent's extension, picking its form by the shell's major version.
 * It then starts private session and system dbus-daemons, enables the extension through gsettings
 * with the keyfile backend, and launches gnome-shell on a virtual monitor. The order matters: env_
 * needs the bus addresses, gsettings and the shell need env_, and the display variables are filled
 * in only once the extension owns its bus name. open(), press(), leave_overview() and has_owner()
 * all run programs in that same environment.
 */
#include "gnome_session.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace testutil {

namespace {

// With --print-address=1, dbus-daemon writes its address as the first line on stdout, and the
// function waits up to 10 s for it. Both buses use the session configuration; the second one's
// address is given out as DBUS_SYSTEM_BUS_ADDRESS.
std::unique_ptr<Child> start_bus(std::string& address, const std::string& runtime) {
  ProcOptions opt;
  opt.env["XDG_RUNTIME_DIR"] = runtime;
  auto bus = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, opt);
  std::string out = bus->read_until("\n", 10s);
  if (out.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
  address = out.substr(0, out.find('\n'));
  return bus;
}

}  // namespace

// Checks the tools in order with `command -v` and reports the first one missing; an empty string
// means all were found.
std::string GnomeSession::unavailable() {
  for (const char* tool : {"gnome-shell", "gsettings", "dbus-daemon", "dbus-send", "foot", "xterm"})
    if (run({"sh", "-c", std::string("command -v ") + tool}).status != 0)
      return std::string(tool) + " is not installed (Debian packages gnome-shell, dbus-bin, foot, xterm)";
  return "";
}

GnomeSession::GnomeSession() {
  fs::create_directories(runtime());
  // The runtime folder is limited to its owner, as XDG_RUNTIME_DIR requires.
  fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir_ / "home");
  // The extension of the form this shell loads, as the package installs it.
  int major = 0;
  auto v = run({"gnome-shell", "--version"});
  std::smatch m;
  // Takes the first digits followed by a dot, so "GNOME Shell 46.2" gives 46. With no match, major
  // stays 0 and the form for versions before 45 is chosen.
  if (std::regex_search(v.out, m, std::regex("(\\d+)\\."))) major = std::stoi(m[1]);
  uuid_ = major >= 45 ? "zemtally-agent@zemtally" : "zemtally-agent-legacy@zemtally";
  fs::create_directories(dir_ / "data/gnome-shell/extensions");
  fs::copy(fs::path(ZEMTALLY_BUILD_DIR) / "gnome-shell" / uuid_, dir_ / "data/gnome-shell/extensions" / uuid_,
           fs::copy_options::recursive);

  std::string session_address, system_address;
  session_bus_ = start_bus(session_address, runtime());
  system_bus_ = start_bus(system_address, runtime());
  // Home and XDG folders point into the temporary folder, so the shell and its clients never touch
  // the user's own settings; the keyfile backend keeps settings in a plain file there.
  env_.env = {{"HOME", (dir_ / "home").string()},
              {"XDG_RUNTIME_DIR", runtime()},
              {"XDG_DATA_HOME", (dir_ / "data").string()},
              {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
              {"GSETTINGS_BACKEND", "keyfile"},
              {"DBUS_SESSION_BUS_ADDRESS", session_address},
              {"DBUS_SYSTEM_BUS_ADDRESS", system_address},
              {"XDG_SESSION_TYPE", "wayland"},
              {"XDG_CURRENT_DESKTOP", "GNOME"},
              {"WAYLAND_DISPLAY", std::nullopt},
              {"DISPLAY", std::nullopt},
              {"SWAYSOCK", std::nullopt}};
  // Runs before the shell starts, so the extension is already enabled when the shell reads its
  // settings.
  auto set = run({"gsettings", "set", "org.gnome.shell", "enabled-extensions", "['" + uuid_ + "']"}, env_);
  if (set.status != 0) throw std::runtime_error("gsettings: " + set.out);
  // Its log goes to a file: a pipe nobody reads would fill and stall the shell.
  shell_ = std::make_unique<Child>(
      std::vector<std::string>{"sh", "-c", "exec gnome-shell --headless --wayland --virtual-monitor " +
                                               std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) +
                                               " >'" + log_path() + "' 2>&1"},
      env_);
  // The session counts as up only once the extension owns its bus name, within 60 s; on failure
  // the error includes the shell's log.
  if (!wait_for([&] { return has_owner("com.zemtally.AgentShell"); }, 60s))
    throw std::runtime_error("the shell or its extension did not start: " + log());
  // Set only after start-up, as the first socket name in the fresh runtime folder.
  env_.env["WAYLAND_DISPLAY"] = "wayland-0";
  // Mutter names its XWayland display in its log; clients need its cookie too.
  std::smatch d;
  std::string text = log();
  // When the log names no X11 display, DISPLAY stays unset.
  if (std::regex_search(text, d, std::regex("Using public X11 display (:\\d+)"))) env_.env["DISPLAY"] = d[1].str();
  // If several authority files match, the last one found wins.
  for (const auto& e : fs::directory_iterator(runtime()))
    if (e.path().filename().string().rfind(".mutter-Xwaylandauth", 0) == 0)
      env_.env["XAUTHORITY"] = e.path().string();
}

// Clients go first, then the shell, then the buses the shell was using.
GnomeSession::~GnomeSession() {
  windows_.clear();
  shell_.reset();
  system_bus_.reset();
  session_bus_.reset();
}

// Reads the whole log; the result is empty if the file does not exist yet.
std::string GnomeSession::log() const {
  std::ifstream in(log_path());
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

int GnomeSession::pid() const { return shell_->pid(); }

Child& GnomeSession::open(const std::vector<std::string>& argv) {
  windows_.push_back(std::make_unique<Child>(argv, env_));
  return *windows_.back();
}

// Destroying the matching Child ends that client; an unknown reference is ignored.
void GnomeSession::close(Child& w) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it)
    if (it->get() == &w) {
      windows_.erase(it);
      return;
    }
}

// Runs the helper script with the keysyms as arguments in the session's environment; a non-zero
// exit throws with the script's output.
void GnomeSession::press(const std::vector<std::string>& keysyms) {
  std::vector<std::string> argv{ZEMTALLY_PYTHON3, std::string(ZEMTALLY_SOURCE_DIR) + "/tests/support/gnome_input.py"};
  argv.insert(argv.end(), keysyms.begin(), keysyms.end());
  auto r = run(argv, env_);
  if (r.status != 0) throw std::runtime_error("gnome_input: " + r.out);
}

bool GnomeSession::leave_overview() {
  auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Shell", "/org/gnome/Shell",
                "org.freedesktop.DBus.Properties.Get", "string:org.gnome.Shell", "string:OverviewActive"},
               env_);
  // Any reply without "boolean true", failed calls included, counts as already closed. The result
  // of the Set call is not checked.
  if (r.out.find("boolean true") == std::string::npos) return false;
  run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Shell", "/org/gnome/Shell",
       "org.freedesktop.DBus.Properties.Set", "string:org.gnome.Shell", "string:OverviewActive",
       "variant:boolean:false"},
      env_);
  return true;
}

// Polls every 200 ms, then checks once more after the limit, so a condition that became true
// during the last sleep still counts.
bool GnomeSession::wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return ok();
}

bool GnomeSession::has_owner(const std::string& name) {
  auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                         env_);
  return r.status == 0 && r.out.find("boolean true") != std::string::npos;
}

}  // namespace testutil
