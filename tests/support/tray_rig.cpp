/*
 * Brings up the agent's tray on a private X server for end-to-end tests. The constructor starts
 * the server, writes a recording xdg-open into a tool folder and optionally starts the test tray
 * host, waiting for its "ready" line. Tests then write settings, start the agent with agent_env(),
 * wait for a "docked" line from the host to learn the icon window and position, click it through
 * xdotool and watch its pixels. host_seen keeps track of how much of the host's output has been
 * consumed, so each docked line is handled once.
 */
#include "tray_rig.h"

#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testutil {

// The needle passed to read_until is not expected in any output, so each call just reads for up to
// 100 ms before the search runs again.
size_t wait_output(Child& child, const std::string& needle, size_t from,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t at = child.output().find(needle, from);
    if (at != std::string::npos) return at + needle.size();
    if (std::chrono::steady_clock::now() >= deadline) return std::string::npos;
    child.read_until(std::string("\x01\x02 not in any output"), 100ms);
  }
}

TrayRig::TrayRig() : TrayRig(Options{}) {}

// xs is the first member, so the display exists before the host, server, folders and the body
// below use it.
TrayRig::TrayRig(const Options& opt)
    : xs(XServer::Options{.width = 1280, .height = 800, .window_manager = opt.window_manager,
                          .depth = opt.depth}) {
  // The recording xdg-open appends its first argument, one line per call, to opened.log.
  tools.script("xdg-open", "echo \"$1\" >> '" + (logs / "opened.log").string() + "'\n");
  if (opt.host) {
    std::vector<std::string> argv = {TRAY_HOST_BIN, "--size", std::to_string(opt.icon_size)};
    if (opt.argb) argv.push_back("--argb");
    host = std::make_unique<Child>(argv, xs.env());
    // read_until returns all output so far, so the check looks for "ready " anywhere in it; the
    // error carries that output.
    if (host->read_until("ready ", 10s).find("ready ") == std::string::npos)
      throw std::runtime_error("the tray host did not start: " + host->output());
  }
}

fs::path TrayRig::settings() const { return home.path() / ".config/zemtally/agent.toml"; }

std::string TrayRig::opened_urls() const {
  std::error_code ec;
  // No log file means xdg-open was never called, which gives "".
  if (!fs::exists(logs / "opened.log", ec)) return "";
  return read_file(logs / "opened.log");
}

ProcOptions TrayRig::agent_env() const {
  ProcOptions o = xs.env();
  o.env["HOME"] = home.str();
  o.cwd = home.str();
  for (const char* v : ACCOUNT_VARIABLES) o.env[v] = std::nullopt;
  for (const char* v :
       {"ZEMTALLY_ICON", "ZEMTALLY_TRAY_BACKEND", "ZEMTALLY_MODULE_DIR", "XDG_CURRENT_DESKTOP",
        "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"})
    o.env[v] = std::nullopt;
  // The tool folder comes first on PATH so the recording xdg-open is found before any real one.
  o.env["PATH"] = tools.str() + ":" + std::getenv("PATH");
  o.timeout = 60s;
  return o;
}

// A flush interval of 3600 s is far longer than a test runs.
void TrayRig::write_settings(const std::string& server_url, const std::string& token) {
  write_file(settings(), "[agent]\nserver_url = \"" + server_url + "\"\napi_token = \"" + token +
                             "\"\npoll_interval = 1\nflush_interval = 3600\n");
}

void TrayRig::start_agent(const std::vector<std::string>& args) { start_agent(args, agent_env()); }

void TrayRig::start_agent(const std::vector<std::string>& args, const ProcOptions& env) {
  std::vector<std::string> argv = {agent_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  agent = std::make_unique<Child>(argv, env);
}

// Example: host output "docked 4194305 4 4\n" gives `at` just after "docked ", `end` just after
// the newline, and a line without the newline that sscanf parses into the id and both coordinates.
bool TrayRig::wait_docked(std::chrono::milliseconds timeout) {
  size_t at = wait_output(*host, "docked ", host_seen, timeout);
  if (at == std::string::npos) return false;
  size_t end = wait_output(*host, "\n", at, 5s);
  if (end == std::string::npos) return false;
  std::string line = host->output().substr(at, end - 1 - at);
  // host_seen moves past the line even if parsing then fails, so a later call waits for the next
  // docked line.
  host_seen = end;
  unsigned long id = 0;
  if (std::sscanf(line.c_str(), "%lu %d %d", &id, &icon_x, &icon_y) != 3) return false;
  icon = static_cast<std::uint32_t>(id);
  return true;
}

void TrayRig::click_at(int x, int y, int button) {
  run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, xs.env());
  // The pause between the move and the click gives the pointer move time to take effect.
  std::this_thread::sleep_for(100ms);
  run({"xdotool", "click", std::to_string(button)}, xs.env());
}

void TrayRig::click_icon(int button) {
  // Aims at the middle of the icon's current root geometry.
  auto g = xs.geometry(icon);
  click_at(g.x + g.width / 2, g.y + g.height / 2, button);
}

std::uint32_t TrayRig::wait_icon_pixel(int x, int y, std::uint32_t want,
                                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint32_t seen = 0;
  while (true) {
    // Reading fails while the icon window is missing; the error is swallowed and the last colour
    // seen is kept.
    try {
      seen = xs.window_image(icon).at(x, y);
    } catch (const std::exception&) {
    }
    if (seen == want || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace testutil
