/*
 * Runs a headless sway compositor with XWayland in a fresh temporary directory with its own
 * runtime and home directories. When the test runs as root, sway and every command run through the
 * session go through setpriv under the NOBODY_UID and NOGROUP_GID ids, and those directories are
 * handed to that user. The constructor writes a configuration, starts sway with its output in a
 * log, and waits for both the IPC socket and the Wayland socket to appear. The helpers then talk
 * to sway through swaymsg with env()'s variables, polling the tree JSON for windows and focus.
 */
#include "sway_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testutil {

namespace {

constexpr uid_t NOBODY_UID = 65534;
constexpr gid_t NOGROUP_GID = 65534;

// Splits PATH at colons and checks each non-empty entry for an executable of that name. For
// "/usr/bin:" it checks /usr/bin and skips the empty trailing entry rather than reading it as the
// current directory.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

// Polls every 50 ms, then calls the predicate once more after the deadline. So a condition that
// becomes true right at the end still counts, and a zero timeout still checks once.
template <typename F>
bool wait_until(F ok, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

// Pre-order, depth-first search through both tiled and floating children. A non-object, such as a
// null tree after a failed swaymsg, matches nothing. The pointer refers into `node` and lives only
// as long as it does.
const nlohmann::json* find_node(const nlohmann::json& node,
                                const std::function<bool(const nlohmann::json&)>& pred) {
  if (!node.is_object()) return nullptr;
  if (pred(node)) return &node;
  for (const char* key : {"nodes", "floating_nodes"})
    if (node.contains(key))
      for (const auto& kid : node[key])
        if (auto* hit = find_node(kid, pred)) return hit;
  return nullptr;
}

}  // namespace

// Names the first missing tool. Root also needs setpriv, because sway is then started
// unprivileged.
std::string SwaySession::unavailable() {
  for (const char* tool : {"sway", "swaymsg", "Xwayland"})
    if (!on_path(tool)) return std::string(tool) + " is not installed (Debian packages sway, xwayland)";
  if (::geteuid() == 0 && !on_path("setpriv"))
    return "running as root needs setpriv (util-linux) to start sway as an unprivileged user";
  return "";
}

SwaySession::SwaySession() : SwaySession(Options{}) {}

// switch_user_ follows the effective uid. uid_ and gid_ start as the real ids and are replaced
// when switching.
SwaySession::SwaySession(const Options& opt)
    : width_(opt.width), height_(opt.height), uid_(::getuid()), gid_(::getgid()),
      switch_user_(::geteuid() == 0) {
  if (switch_user_) {
    uid_ = NOBODY_UID;
    gid_ = NOGROUP_GID;
  }
  // 0755 lets the unprivileged user reach the configuration and its own directories. The runtime
  // directory is kept private to its owner.
  dir_ = std::make_unique<TempDir>();
  ::chmod(dir_->str().c_str(), 0755);
  runtime_ = make_user_dir("runtime");
  ::chmod(runtime_.c_str(), 0700);
  home_ = make_user_dir("home");
  std::string cfg = (dir_->path() / "sway.cfg").string();
  std::string lines;
  // One headless output per opt.outputs, named HEADLESS-1, HEADLESS-2 and so on, each at the
  // session's resolution. The caller's opt.config comes last.
  for (int i = 1; i <= opt.outputs; ++i)
    lines += "output HEADLESS-" + std::to_string(i) + " resolution " + std::to_string(width_) +
             "x" + std::to_string(height_) + "\n";
  write_file(cfg,
             lines + "xwayland enable\ndefault_border none\nfocus_follows_mouse no\n" + opt.config);
  ::chmod(cfg.c_str(), 0644);
  std::string log = (dir_->path() / "sway.log").string();

  ProcOptions o = env();
  // nullopt entries drop the variables, so values from the test's own environment do not reach
  // sway.
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["SWAYSOCK"] = std::nullopt;
  // wlroots' headless backend with no input devices and the pixman software renderer, so neither a
  // GPU nor a seat device is needed.
  o.env["WLR_BACKENDS"] = "headless";
  o.env["WLR_LIBINPUT_NO_DEVICES"] = "1";
  o.env["WLR_RENDERER"] = "pixman";
  o.env["WLR_HEADLESS_OUTPUTS"] = std::to_string(opt.outputs);
  std::vector<std::string> argv = as_user({"sway", "-c", cfg});
  // exec replaces the shell with sway (or setpriv), so the Child's pid and signals belong to the
  // compositor.
  std::string cmd = "exec";
  for (const auto& a : argv) cmd += " '" + a + "'";
  cmd += " >'" + log + "' 2>&1";
  sway_ = std::make_unique<Child>(std::vector<std::string>{"sh", "-c", cmd}, o);

  // Ready when the runtime directory holds both a sway-ipc.* socket and a wayland-* entry that is
  // not a .lock file. A listing error counts as not ready yet. get_version then confirms that IPC
  // answers; otherwise the error quotes sway's log.
  bool up = wait_until(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runtime_, ec)) {
          std::string name = e.path().filename().string();
          if (name.rfind("sway-ipc.", 0) == 0) swaysock_ = e.path().string();
          if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos)
            wayland_display_ = name;
        }
        return !swaysock_.empty() && !wayland_display_.empty();
      },
      15s);
  if (!up || swaymsg({"-t", "get_version"}).status != 0)
    throw std::runtime_error("sway did not start: " + read_file(log));
}

SwaySession::~SwaySession() {
  if (sway_) {
    // sway takes XWayland and its clients down with it.
    sway_->kill(SIGTERM);
    // A wait result of -1000 after 5 s is taken as still running, and SIGKILL follows.
    if (sway_->wait(5s) == -1000) sway_->kill(SIGKILL);
    sway_.reset();
  }
}

std::string SwaySession::make_user_dir(const std::string& name) const {
  fs::path p = dir_->path() / name;
  fs::create_directories(p);
  give(p.string());
  return p.string();
}

void SwaySession::give(const std::string& path) const {
  // Failure matters only when switching users. Otherwise the directory already belongs to the
  // caller.
  if (::chown(path.c_str(), uid_, gid_) != 0 && switch_user_)
    throw std::runtime_error("cannot hand " + path + " to the session's user");
}

int SwaySession::pid() const { return sway_ ? sway_->pid() : -1; }

// Lists overrides: the session's sockets once discovered, with X11, desktop and D-Bus session
// variables removed so that clients reach only this sway. Every command gets a 15 s timeout.
ProcOptions SwaySession::env() const {
  ProcOptions o;
  o.env["XDG_RUNTIME_DIR"] = runtime_;
  o.env["HOME"] = home_;
  o.env["XDG_SESSION_TYPE"] = "wayland";
  if (!wayland_display_.empty()) o.env["WAYLAND_DISPLAY"] = wayland_display_;
  if (!swaysock_.empty()) o.env["SWAYSOCK"] = swaysock_;
  for (const char* v : {"DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS"})
    o.env[v] = std::nullopt;
  o.timeout = 15s;
  return o;
}

std::vector<std::string> SwaySession::as_user(const std::vector<std::string>& argv) const {
  if (!switch_user_) return argv;
  // --clear-groups drops root's supplementary groups along with the uid and gid change.
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

ProcResult SwaySession::run(const std::vector<std::string>& argv) const {
  return testutil::run(as_user(argv), env());
}

ProcResult SwaySession::swaymsg(const std::vector<std::string>& args) const {
  // Always names the discovered IPC socket with -s rather than relying on SWAYSOCK.
  std::vector<std::string> argv = {"swaymsg", "-s", swaysock_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

bool SwaySession::exec(const std::string& command) const {
  return swaymsg({"exec", command}).status == 0;
}

nlohmann::json SwaySession::tree() const {
  auto r = swaymsg({"-t", "get_tree", "-r"});
  // null on failure. Unparsable output gives a discarded value instead of an exception, and
  // find_node matches neither.
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

nlohmann::json SwaySession::outputs() const {
  auto r = swaymsg({"-t", "get_outputs", "-r"});
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

std::optional<nlohmann::json> SwaySession::find_window(const std::string& title,
                                                       std::chrono::milliseconds timeout) const {
  std::optional<nlohmann::json> found;
  wait_until(
      [&] {
        auto t = tree();
        auto* n = find_node(t, [&](const nlohmann::json& n) {
          // Only nodes with a pid are windows, not workspaces or containers. The match is copied
          // out because each poll rebuilds the tree.
          return n.contains("pid") && n.value("name", nlohmann::json()).is_string() &&
                 n["name"] == title;
        });
        if (n) found = *n;
        return found.has_value();
      },
      timeout);
  return found;
}

bool SwaySession::focus(const std::string& title) const {
  // The title goes into sway's criteria as a regular expression anchored at both ends. The command
  // returns before focus shows, so the tree is polled for up to 5 s.
  if (swaymsg({"[title=\"^" + title + "$\"]", "focus"}).status != 0) return false;
  return wait_until(
      [&] {
        auto t = tree();
        return find_node(t, [&](const nlohmann::json& n) {
                 return n.value("focused", false) && n.value("name", nlohmann::json()) == title;
               }) != nullptr;
      },
      5s);
}

bool SwaySession::type_key() const {
  // Runs as the session's user inside its environment, so the keystroke reaches this sway as
  // client input.
  return run({"wtype", "-s", "200", "-d", "5", "x"}).status == 0;
}

bool SwaySession::move_pointer() const {
  // Moves the pointer through sway's own seat command, which needs no input device.
  return swaymsg({"seat", "-", "cursor", "move", "5", "5"}).status == 0;
}

}  // namespace testutil
